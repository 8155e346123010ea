// test-labels: netns peer slow
// The phone on DHCP as the README runs it: scripts/run in a network namespace
// whose link "eth0" leads to dnsmasq in a namespace of its own, with settings
// that say "use DHCP" and "-netcfg". With QD_SIM_NETNS=1 the phone puts the
// lease on eth0 and its web site answers there. Without it the phone may not
// change that network: it says so in one line and goes on with the address it
// has (scripts/run's 127.0.0.1), or, with none on its interface, stops at
// "Network init failed"; its DHCP client ends, so no renewal says it again.
#include "app/qd7_process_fixture.h"
#include "support/command.h"
#include "support/dnsmasq.h"
#include "support/server_netns.h"

#include <regex>
#include <string>
#include <vector>

namespace {

using qdtest::count_in;
using qdtest::read_text_file;

class DhcpRunScript : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        if (!qdtest::dnsmasq_available() || ::access("/usr/bin/curl", X_OK) != 0 ||
            ::access("/usr/bin/nsenter", X_OK) != 0)
            GTEST_SKIP() << "dnsmasq, curl or nsenter is missing";
        // scripts/run seeds the desk set as on a first start.
        ::unlink(path("/proc/cpuinfo").c_str());
        ::unlink(path("/proc/cmdline").c_str());
        ASSERT_TRUE(use_shared_network());
        std::string why;
        if (!link_to_server(server_, "10.77.0.1/24", &why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(dnsmasq_.start({"--port=0", "--interface=peer0", "--bind-interfaces",
                                    "--dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,1h",
                                    "--dhcp-option=option:router,10.77.0.1",
                                    "--dhcp-leasefile=" + path("/dnsmasq.leases")},
                                   67, path("/dnsmasq.log"), server_.path()))
            << read_text_file(path("/dnsmasq.log"));
        // The settings of scripts/run's root, on DHCP; the DHCP client's own
        // lines in the log too.
        write_file("/TOVB1.cfg", "[NET_CONFIG]\nUSE_DHCP=Yes\nTFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\n\n"
                                 "[SIP_CONFIG]\nPROXY_ADDR=\nBACKUP_PROXY_ADDR=\n\n[AUDIO_INFO]\nSTARTUP_TONE=0\n\n"
                                 "[GENERAL_INFO]\nPASSWORD=418263\n\n" +
                                     board_validity_section());
        write_file("/qd7.ini", "[QD7phone]\nenabled = 1\nmax_level = 2\n[dhcp]\nenabled = 1\nmax_level = 2\n");
    }

    // The IPv4 address of eth0 in the phone's namespace, empty when it has none.
    std::string eth0_address() const {
        const std::string shown =
            qdtest::command_output("nsenter --net=" + netns_path() + " ip -4 -o addr show dev eth0 2>&1");
        std::smatch address;
        return std::regex_search(shown, address, std::regex("inet ([0-9.]+)/")) ? address[1].str() : "";
    }

    qdtest::ServerNetns server_;
    qdtest::Dnsmasq dnsmasq_;
};

TEST_F(DhcpRunScript, ALeaseThePhoneMayNotApplyIsSaidOnceAndTheReadmesWayAppliesIt) {
    const std::string not_applied = "simulation: the DHCP lease ";
    const struct Case {
        const char* name;
        std::vector<const char*> args;
        bool may_change; // QD_SIM_NETNS=1
        const char* said; // the end of the line about the lease, null: none
    } cases[] = {
        {"scripts/run's own address", {"--console", "-netcfg"}, false, "it goes on with its address 127.0.0.1"},
        {"no address on the interface", {"--console", "-hif", "eth0", "-netcfg"}, false,
         "with no address on eth0 it stops here"},
        {"the README's way", {"--console", "-hif", "eth0", "-netcfg"}, true, nullptr},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunScriptPlace place;
        if (c.may_change)
            place.env.push_back("QD_SIM_NETNS=1");
        // Each run's output a file of its own: none holds what a run before wrote.
        place.out = "/run" + std::to_string(++run) + ".out";
        start_run_script(c.args, place);
        const std::string out = path(place.out);
        ASSERT_TRUE(wait_for(out, "Startup complete.")) << read_text_file(out);
        const std::string log = read_text_file(out);
        std::smatch acked;
        const std::string served = read_text_file(path("/dnsmasq.log"));
        ASSERT_TRUE(std::regex_search(served, acked,
                                      std::regex(std::string("DHCPACK\\(peer0\\) (10\\.77\\.0\\.[0-9]+) ") +
                                                 kBoardAddress)))
            << served;
        const std::string lease = acked[1].str();
        if (c.said) {
            // One line that names the lease, the interface and what to do.
            EXPECT_EQ(1u, count_in(out, not_applied)) << log;
            EXPECT_NE(std::string::npos,
                      log.find(not_applied + lease + " is not applied to eth0: the phone changes a network only "
                                                     "when run in a network namespace of its own with "
                                                     "QD_SIM_NETNS=1 (README, \"The phone on DHCP\"); " +
                               c.said))
                << log;
            EXPECT_EQ(0u, count_in(out, "not applied to the host")) << log;
            // Its DHCP client has ended: no renewal says it again.
            EXPECT_NE(std::string::npos, log.find("thread stopped")) << log;
            EXPECT_EQ("", eth0_address());
            const bool stopped = std::string(c.said).find("stops here") != std::string::npos;
            EXPECT_EQ(stopped, log.find("reason=Network_init_failed") != std::string::npos) << log;
            EXPECT_EQ(!stopped, log.find("Enter state QD7_IDLE") != std::string::npos) << log;
        } else {
            EXPECT_EQ(0u, count_in(out, not_applied)) << log;
            EXPECT_EQ(lease, eth0_address()) << log;
            EXPECT_NE(std::string::npos, log.find("Enter state QD7_IDLE")) << log;
            // The web site, reached over the link at the leased address.
            const std::string answer = qdtest::command_output(server_.prefix() +
                                                              "curl -s -i --max-time 10 http://" + lease + "/ 2>&1");
            EXPECT_EQ(0u, answer.find("HTTP/1.")) << answer;
        }
        ASSERT_EQ(5, ::write(run_input_, "quit\n", 5));
        EXPECT_EQ(0, wait_exit()) << read_text_file(out);
        if (c.said) {
            EXPECT_EQ(1u, count_in(out, not_applied)) << read_text_file(out);
        }
    }
}

} // namespace
