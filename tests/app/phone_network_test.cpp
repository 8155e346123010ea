// test-labels: unit netns
// The phone's network bring-up: static settings checked and applied to the
// interface (only with "-netcfg", inside the test's own network namespace), the
// DHCP result written into the settings, the DHCP client's status changes after
// start-up, the Ethernet link watch on the global timer service and the
// manufacturing test start-up.
#include "app/phone_network.h"
#include "app/qd7phone.h"

#include "config/config_guards.h"
#include "core/program_options.h"
#include "core/qd_timer.h"
#include "core/quit_request.h"
#include "net/dhcp_client.h"
#include "phone_test_support.h"
#include "support/child.h"
#include "support/netns.h"
#include "system/home_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using phonetest::call_in_progress;
using phonetest::eventually;

std::atomic<int> g_drops{0};
void record_drop(bool) { ++g_drops; }

// The IPv4 address of an interface (host order), 0 when it has none.
uint32_t interface_address(const char* name) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr = {};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    uint32_t address = 0;
    if (::ioctl(fd, SIOCGIFADDR, &ifr) == 0)
        address = ntohl(reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr)->sin_addr.s_addr);
    ::close(fd);
    return address;
}

class PhoneNetworkTest : public phonetest::PhoneTest {
protected:
    void SetUp() override {
        PhoneTest::SetUp();
        make_dirs("/etc");
        make_dirs("/tmp");
        g_drops = 0;
        home_address_overrides().interface_name = "";
    }
    void TearDown() override {
        QD7phone::SetCallDropper(nullptr);
        home_address_overrides().interface_name = "";
        PhoneTest::TearDown();
    }

    static void set_static(const char* ip, const char* mask, const char* gateway, const char* host = "") {
        net_config_WA net;
        net->SetUseDhcp(false);
        net->ip_addr = ip;
        net->subnet_mask = mask;
        net->default_gateway = gateway;
        net->host_name = host;
        net->domain = "lab.example";
        net->primary_dns = "10.77.0.1";
        net->secondary_dns = "bogus";
    }
};

TEST_F(PhoneNetworkTest, StaticSettingsAreCheckedAndOnlyAppliedWithNetcfg) {
    QD7phone* phone = QD7phone::instance();
    const struct {
        const char* ip;
        const char* mask;
        const char* gateway;
        int result;
        const char* said; // the reason in the log (null: none)
    } cases[] = {
        {"", "255.255.255.0", "10.0.0.1", 1, "The network settings are incomplete: IP_ADDR is empty"},
        {"10.0.0.5", "", "10.0.0.1", 1, "The network settings are incomplete: SUBNET_MASK is empty"},
        {"10.0.0.5", "255.255.255.0", "10.0.0.x", 1,
         "The network settings are incomplete: DEFAULT_GATEWAY \"10.0.0.x\" is no address (an address is four "
         "decimal numbers from 0 to 255)"},
        // All ones is a /32 network's mask, but no host's address.
        {"10.0.0.5", "255.255.255.255", "10.0.0.1", 0, nullptr},
        {"255.255.255.255", "255.255.255.255", "10.0.0.1", 1,
         "The network settings are incomplete: IP_ADDR 255.255.255.255 is no host's address"},
        {"10.0.0.5", "255.255.255.0", "255.255.255.255", 1,
         "The network settings are incomplete: DEFAULT_GATEWAY 255.255.255.255 is no host's address"},
        // Only four decimal numbers make an address, as the settings pages take it.
        {"1.2.3", "255.255.255.0", "10.0.0.1", 1, "IP_ADDR \"1.2.3\" is no address"},
        {"10.0.0.5", "255.255.255.0", "10.1", 1, "DEFAULT_GATEWAY \"10.1\" is no address"},
        {"10.0.0.5 ", "255.255.255.0", "10.0.0.1", 1, "IP_ADDR \"10.0.0.5 \" is no address"},
        {"0x0a.0.0.5", "255.255.255.0", "10.0.0.1", 1, "IP_ADDR \"0x0a.0.0.5\" is no address"},
        {"", "", "", 1, "IP_ADDR is empty; SUBNET_MASK is empty; DEFAULT_GATEWAY is empty"},
        {"10.0.0.5", "255.255.255.0", "10.0.0.1", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " " + c.mask + " " + c.gateway);
        set_static(c.ip, c.mask, c.gateway);
        const size_t mark = trace_text().size();
        EXPECT_EQ(c.result, LinuxPostInit(phone));
        const std::string said = trace_text().substr(mark);
        if (c.said)
            EXPECT_NE(std::string::npos, said.find(c.said)) << said;
        else
            EXPECT_EQ(std::string::npos, said.find("incomplete")) << said;
    }
    EXPECT_FALSE(phone->UseDhcp());
    // Without "-netcfg" nothing was touched.
    EXPECT_FALSE(traced("Removing all settings from"));
    EXPECT_EQ(-1, ::access(path("/tmp/resolv.conf").c_str(), F_OK));
    EXPECT_EQ(-1, ::access(path("/etc/hostname").c_str(), F_OK));

    // A lease leaves what it does not give as it was stored: the log says which
    // of those the lease did not give.
    const struct {
        int32_t given;
        const char* mask;
        const char* gateway;
        const char* said;
    } leases[] = {
        {net_cfg::DHCP_ADDRESS | net_cfg::DHCP_MASK, "255.255.255.0", "",
         "DEFAULT_GATEWAY is empty and the DHCP lease gave no router (option 3)"},
        {net_cfg::DHCP_ADDRESS | net_cfg::DHCP_ROUTER, "", "10.0.0.1",
         "SUBNET_MASK is empty and the DHCP lease gave no mask (option 1)"},
        {net_cfg::DHCP_ADDRESS | net_cfg::DHCP_MASK | net_cfg::DHCP_ROUTER, "255.255.255.0", "10.0.0.x",
         "DEFAULT_GATEWAY \"10.0.0.x\" is no address (an address is four decimal numbers from 0 to 255)\n"},
    };
    for (const auto& l : leases) {
        set_static("10.0.0.5", l.mask, l.gateway);
        {
            net_config_WA net;
            net->SetUseDhcp(true);
            net->dhcp_fields = l.given;
        }
        const size_t mark = trace_text().size();
        EXPECT_EQ(1, LinuxPostInit(phone));
        const std::string said = trace_text().substr(mark);
        EXPECT_NE(std::string::npos, said.find(l.said)) << said;
    }
}

TEST_F(PhoneNetworkTest, NetcfgSetsTheInterfaceUpInsideTheNamespace) {
    QD7phone* phone = QD7phone::instance();
    phone->SetNetConfig(true);
    UiStoppedForFork quiet(*this);
    QD_RUN_IN_NETNS([&] {
        set_static("10.77.0.5", "255.255.255.0", "10.77.0.254");
        EXPECT_EQ(0, LinuxPostInit(phone));
        EXPECT_TRUE(traced("Removing all settings from eth0..."));
        EXPECT_TRUE(traced("Initializing interface eth0..."));
        EXPECT_TRUE(traced("Setting DNS specific parameters..."));
        EXPECT_EQ(0x0A4D0005u, interface_address("eth0"));
        EXPECT_EQ(0x0A4D0005u, GetHomeIpAddress());
        // An empty host name is the address; the broken second server is left out.
        EXPECT_EQ("10.77.0.5\n", read_file(("/etc/hostname")));
        EXPECT_EQ("nameserver 10.77.0.1\nsearch lab.example\n", read_file("/tmp/resolv.conf"));

        // Zero-padded numbers are decimal, never octal.
        set_static("010.077.000.006", "255.255.255.000", "010.077.000.253", "desk");
        EXPECT_EQ(0, LinuxPostInit(phone));
        EXPECT_EQ(0x0A4D0006u, interface_address("eth0"));
        EXPECT_EQ(0x0A4D0006u, GetHomeIpAddress());

        // A router off the address's network: refused, and the log says why.
        set_static("10.77.0.5", "255.255.255.0", "192.168.99.1");
        EXPECT_EQ(2, LinuxPostInit(phone));
        EXPECT_TRUE(traced("Couldn't initialize interface eth0: the system refused the default route through "
                           "192.168.99.1 (Network is unreachable); the router 192.168.99.1 is not on the network "
                           "of 10.77.0.5 with mask 255.255.255.0"));

        // An interface the system does not have is refused.
        home_address_overrides().interface_name = "eth7";
        EXPECT_EQ(2, LinuxPostInit(phone));
        EXPECT_TRUE(traced("Couldn't remove all settings from eth7: the system refused the address 0.0.0.0 on "
                           "eth7 (No such device)"));
    });
}

TEST_F(PhoneNetworkTest, DhcpResultIsWrittenDottedAndClearsAMissingHostName) {
    QD7phone* phone = QD7phone::instance();
    {
        net_config_WA net;
        net->host_name = "old-name";
        net->domain = "kept.example";
    }
    DHCP_Config& d = phone->DhcpRecord();
    d = DHCP_Config();
    d.valid = DHCP_Config::VALID_IP | DHCP_Config::VALID_MASK | DHCP_Config::VALID_GATEWAY |
              DHCP_Config::VALID_DNS1 | DHCP_Config::VALID_TFTP | DHCP_Config::VALID_NTP;
    d.ip = 0x0A4D0032;
    d.mask = 0xFFFFFF00;
    d.gateway = 0x0A4D0001;
    d.dns[0] = 0x0A4D0001;
    d.ntp = 0x0A4D0009;
    d.tftp = "10.77.0.1";
    phone->ApplyDhcpConfig();
    {
        net_config_RA net;
        EXPECT_EQ("10.77.0.50", std::string(net->ip_addr.c_str()));
        EXPECT_EQ("255.255.255.0", std::string(net->subnet_mask.c_str()));
        EXPECT_EQ("10.77.0.1", std::string(net->default_gateway.c_str()));
        EXPECT_EQ("10.77.0.1", std::string(net->primary_dns.c_str()));
        EXPECT_EQ("10.77.0.9", std::string(net->sntp_server_addr.c_str()));
        EXPECT_EQ("", std::string(net->host_name.c_str()));
        EXPECT_EQ("kept.example", std::string(net->domain.c_str()));
        EXPECT_EQ(int32_t(d.valid | DHCP_Config::VALID_HOST_NAME), net->dhcp_fields);
    }
    // The provisioning server is the one DHCP named unless a fixed one is set.
    EXPECT_TRUE(phone->HasTftpServer());
    {
        net_config_WA net;
        net->SetTftpAddrFixed(true);
        net->tftp_server_addr = "";
    }
    EXPECT_FALSE(phone->HasTftpServer());

    const struct {
        int status;
        const char* name;
    } names[] = {{0, "DHCP_BUSY"},   {1, "DHCP_CFG_READY"}, {2, "DHCP_CFG_UNAVAILABLE"},
                 {3, "DHCP_STOPPED"}, {4, "DHCP_ERROR"},    {5, "DHCP_UNKNOWN"}, {-1, "DHCP_UNKNOWN"}};
    for (const auto& n : names)
        EXPECT_STREQ(n.name, QD7phone::DhcpStatusName(n.status));
}

TEST_F(PhoneNetworkTest, LostLeaseDropsCallsShowsProgressAndRestartsOnlyAfterTheCall) {
    QD7phone* phone = QD7phone::instance();
    QD7phone::SetCallDropper(record_drop);

    // During the start-up the phone's own loop handles the client.
    phone->SetState(QD7phone::QD7_START_NETCFG);
    DHCP_StatusCB(nullptr, DHCP_CFG_UNAVAILABLE);
    EXPECT_TRUE(traced("Ignored DHCP_StatusCB(DHCP_CFG_UNAVAILABLE)"));
    EXPECT_EQ(nullptr, g_dhcp_busy_report);

    phone->SetState(QD7phone::QD7_IDLE);
    phone->SetNetworkUp(true);
    DHCP_StatusCB(nullptr, DHCP_CFG_UNAVAILABLE);
    EXPECT_FALSE(phone->IsNetworkUp());
    EXPECT_EQ(1, g_drops.load());
    EXPECT_TRUE(traced("Starting DHCP progress bar.."));
    ASSERT_NE(nullptr, g_dhcp_busy_report);
    EXPECT_TRUE(eventually([] { return g_dhcp_busy_report->posted(); }));
    EXPECT_EQ(std::vector<int>{15}, recorder.drain());
    // A second loss keeps the one report.
    DHCPBusyReport* report = g_dhcp_busy_report;
    DHCP_StatusCB(nullptr, DHCP_CFG_UNAVAILABLE);
    EXPECT_EQ(report, g_dhcp_busy_report);

    // The lease comes back during a call: the report goes, the restart waits.
    call_in_progress() = true;
    auto ready = std::async(std::launch::async, [] { DHCP_StatusCB(nullptr, DHCP_CFG_READY); });
    EXPECT_EQ(std::future_status::timeout, ready.wait_for(std::chrono::milliseconds(500)));
    EXPECT_EQ(nullptr, g_dhcp_busy_report);
    EXPECT_TRUE(traced("Removing DHCP progress bar.."));
    EXPECT_TRUE(traced("DHCP progress bar removed"));
    EXPECT_FALSE(g_restart_requested);
    // The waiting restart ends with the program's stop.
    phone->RequestStop();
    EXPECT_EQ(std::future_status::ready, ready.wait_for(std::chrono::seconds(5)));
    EXPECT_FALSE(g_restart_requested);
    std::vector<int> seen = recorder.drain();
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), 16));
}

TEST_F(PhoneNetworkTest, RegainedLeaseOrClientErrorRestartsTheIdlePhone) {
    QD7phone* phone = QD7phone::instance();
    phone->SetState(QD7phone::QD7_IDLE);
    for (int status : {DHCP_CFG_READY, DHCP_ERROR}) {
        qdtest::ChildResult r = qdtest::run_in_child([phone, status] {
            phone->SetNetworkUp(status == DHCP_CFG_READY ? false : true);
            DHCP_StatusCB(nullptr, status);
            EXPECT_TRUE(g_restart_requested);
            EXPECT_FALSE(phone->IsNetworkUp());
            qdtest::exit_with_test_status();
        });
        EXPECT_TRUE(r.ok()) << status << "\n" << r.err;
    }
    // Network up and nothing that needs a restart: the phone goes on.
    phone->SetNetworkUp(true);
    DHCP_StatusCB(nullptr, DHCP_CFG_READY);
    DHCP_StatusCB(nullptr, DHCP_BUSY);
    DHCP_StatusCB(nullptr, DHCP_STOPPED);
    EXPECT_FALSE(g_restart_requested);
    EXPECT_EQ(2 + 3, traced_count("Exit DHCP_StatusCB")); // the children trace into the same file
}

TEST_F(PhoneNetworkTest, ShortLinkLossIsIgnoredLongOneShowsNotConnectedAndRestartsOnReturn) {
    QD::Timer* gtimer = ESL_Singleton<QD::Timer>::instance();
    gtimer->start(2, ESL_String(""));
    QD7phone* phone = QD7phone::instance();

    QD7phone::OnLinkChange(false);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    QD7phone::OnLinkChange(true);
    EXPECT_TRUE(traced("Ethernet DOWN"));
    EXPECT_TRUE(traced("Ethernet UP after <2 sec DOWN, skip reboot"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // past the first timer's due time
    EXPECT_FALSE(traced("trigger event"));
    EXPECT_FALSE(phone->IsLinkDown());
    EXPECT_TRUE(recorder.drain().empty());

    QD7phone::OnLinkChange(false);
    EXPECT_TRUE(eventually([this] { return traced("Ethernet DOWN >2 sec, trigger event"); }));
    EXPECT_TRUE(phone->IsLinkDown());
    EXPECT_EQ(std::vector<int>{4}, recorder.drain());
    // Nothing reaches the screen any more.
    EXPECT_FALSE(phone->PostSystemEvent(10, false));
    EXPECT_TRUE(recorder.drain().empty());

    qdtest::ChildResult r = qdtest::run_in_child([phone] {
        QD7phone::OnLinkChange(true);
        EXPECT_TRUE(g_restart_requested);
        EXPECT_FALSE(phone->IsLinkDown());
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_TRUE(traced("Ethernet UP after >2 sec DOWN, reboot"));
    gtimer->stop();
}

TEST_F(PhoneNetworkTest, ManufacturingTestStartUpShowsItsEventOnly) {
    QD7phone* phone = QD7phone::instance();
    phone->SetNetConfig(true);
    {
        UiStoppedForFork quiet(*this);
        QD_RUN_IN_NETNS([&] {
            phone->StartupTestNetwork();
            EXPECT_EQ(0xC0A80002u, interface_address("eth0"));
            EXPECT_TRUE(traced("Startup complete."));
        });
    }
    phone->SetNetConfig(false);
    phone->StartupTestNetwork();
    EXPECT_EQ(std::vector<int>{28}, recorder.drain());
    EXPECT_EQ(QD7phone::QD7_ZERO_STATE, phone->GetState());
}

} // namespace
