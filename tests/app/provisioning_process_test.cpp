// test-labels: netns peer
// A phone provisioned by its network, end to end: qd7 starts over a desk set whose
// stored settings only say "use DHCP", on a link whose far end is a server
// namespace of the test. dnsmasq leases it an address and names itself as the
// provisioning server (option 66) and as the time server (option 42); the phone
// fetches the model's common file and its own file by TFTP from it, registers with
// the kamailio the files name, takes its time from the test's NTP server (which
// runs 400 days ahead of the host), and its web site, reached over the link at the
// leased address, shows the provisioned settings and that time.
// A lease of a /32 network (mask 255.255.255.255) with a router, name server,
// domain and time server brings the phone up as DHCP clients take such a lease:
// the address alone on the link, a route to the router on it and the default
// route through the router; its web site answers on the LAN.
#include "app/qd7_process_fixture.h"
#include "support/kamailio_process.h"
#include "support/ntp_responder.h"
#include "support/peer_child.h"
#include "support/server_netns.h"

#include <arpa/inet.h>
#include <cstdio>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using qdtest::read_text_file;

constexpr const char* kServer = "10.77.0.1";
constexpr uint32_t kServerAddress = 0x0A4D0001;
constexpr int64_t kClockAhead_s = 400 * 86400;
constexpr int kTimezoneMinutes = -300;
constexpr const char* kWebPassword = "418263";

// What a command prints (standard output and error); bounded by curl's own limits.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The date of the local time `minutes` east of UTC at that moment, as "%Y-%m-%d".
std::string date_at(time_t when, int minutes) {
    const time_t local = when + time_t(minutes) * 60;
    struct tm broken;
    ::gmtime_r(&local, &broken);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &broken);
    return text;
}

class ProvisioningRun : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        for (const char* tool : {"/usr/sbin/dnsmasq", qdtest::kKamailioPath, "/usr/bin/curl", "/usr/bin/nsenter"})
            if (::access(tool, X_OK) != 0)
                GTEST_SKIP() << tool << " is not installed";
        seed_desk_set();
        // The interface set-up writes the host name and the resolver's file there.
        make_dirs("/etc");
        make_dirs("/tmp");
        write_file("/work/qd7.ini",
                   "[QD7phone]\nenabled = 1\nmax_level = 2\n[CfgMgr]\nenabled = 1\nmax_level = 2\n"
                   "[SIP]\nenabled = 1\nmax_level = 2\n");
        // The web site's pages, beside the program.
        ASSERT_EQ(0, std::system(("cp -r " QD_SOURCE_DIR "/src/web/qd7web " + work("")).c_str()));
    }
    void TearDown() override {
        if (dnsmasq_ > 0)
            qdtest::stop_peer(dnsmasq_);
        Qd7Process::TearDown();
    }

    // curl run in the server namespace: the answer with its headers.
    std::string http(const std::string& arguments) const {
        return output_of(server_.prefix() + "curl -s -i --max-time 10 " + arguments);
    }

    // dnsmasq at the server's end of the link, leasing 10.77.0.50 to 10.77.0.60
    // for an hour with the options given; ready once its log shows `ready`.
    void start_dnsmasq(const std::vector<std::string>& options, const char* ready) {
        std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0",
                                         "--interface=peer0", "--bind-interfaces",
                                         "--dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,3600",
                                         "--dhcp-authoritative", "--no-ping",
                                         "--dhcp-leasefile=" + path("/dnsmasq.leases"), "--pid-file=", "--user=root",
                                         "--log-dhcp", "--log-facility=-"};
        args.insert(args.end(), options.begin(), options.end());
        dnsmasq_ = qdtest::spawn_peer(args, dnsmasq_log(), server_.path());
        ASSERT_TRUE(qdtest::wait_peer_ready(dnsmasq_, 5000, [&] {
            return read_text_file(dnsmasq_log()).find(ready) != std::string::npos;
        })) << read_text_file(dnsmasq_log());
    }
    std::string dnsmasq_log() const { return path("/dnsmasq.log"); }
    // The address dnsmasq acknowledged for the board, empty when none.
    std::string leased_address() const {
        std::smatch lease;
        const std::string served = read_text_file(dnsmasq_log());
        if (!std::regex_search(served, lease,
                               std::regex(std::string("DHCPACK\\(peer0\\) (10\\.77\\.0\\.[0-9]+) ") + kBoardAddress)))
            return "";
        return lease[1].str();
    }
    // The test's time server at the server's address, `ahead_us` ahead of the host.
    std::unique_ptr<qdtest::NtpResponder> time_server(int64_t ahead_us) {
        auto ntp = std::make_unique<qdtest::NtpResponder>(kServerAddress, 123, &server_);
        ntp->set_script([ahead_us](const std::string& request) {
            return qdtest::NtpResponder::answer(request, ahead_us);
        });
        return ntp;
    }
    // Whether the time server was asked from the address.
    static bool asked_from(qdtest::NtpResponder& ntp, const std::string& address) {
        for (const qdtest::NtpResponder::Request& r : ntp.received())
            if (r.from == ntohl(::inet_addr(address.c_str())))
                return true;
        return false;
    }

    qdtest::ServerNetns server_;
    pid_t dnsmasq_ = -1;
};

TEST_F(ProvisioningRun, LeaseSettingsFilesRegistrationTimeAndWebSite) {
    ASSERT_TRUE(use_shared_network());
    std::string why;
    if (!link_to_server(server_, std::string(kServer) + "/24", &why))
        GTEST_SKIP() << why;

    // Stored settings: DHCP, no fixed provisioning server, no proxy.
    write_file("/work/TOVB1.cfg", "[NET_CONFIG]\nUSE_DHCP=Yes\nTFTP_ADDR_FIXED=No\nTFTP_SERVER_ADDR=\n\n"
                                  "[SIP_CONFIG]\nPROXY_ADDR=\nBACKUP_PROXY_ADDR=\n\n[AUDIO_INFO]\nSTARTUP_TONE=0\n\n" +
                                      board_validity_section());
    // The model's file names the registrar's port and the site's formats; the
    // phone's own file names the registrar, the phone's account and the site's
    // password.
    const std::string own_file = std::string("TOVB1/") + kSerialNo + ".cfg";
    write_file("/tftp/TOVB1_common.cfg", "[SIP_CONFIG]\nPROXY_PORT=5060\nREGISTER_W_PROXY=Yes\n"
                                         "REGISTRATION_EXPIRES=3600\n\n[GENERAL_INFO]\nTIMEZONE=" +
                                             std::to_string(kTimezoneMinutes) + "\nDATE_FMT=%Y-%m-%d\n");
    write_file("/tftp/" + own_file, std::string("[SIP_CONFIG]\nPROXY_ADDR=") + kServer +
                                        "\nDEVICE_ID=2001\nDISPLAY_NAME=Front Desk\nAUTH_PASSWORD=secret\n\n"
                                        "[GENERAL_INFO]\nPASSWORD=" + kWebPassword + "\n");

    ASSERT_NO_FATAL_FAILURE(start_dnsmasq({"--dhcp-option=option:router," + std::string(kServer),
                                           "--dhcp-option=option:ntp-server," + std::string(kServer),
                                           "--dhcp-option=66," + std::string(kServer), "--enable-tftp",
                                           "--tftp-root=" + path("/tftp")},
                                          "TFTP root is"));
    const std::unique_ptr<qdtest::NtpResponder> ntp = time_server(kClockAhead_s * 1000000);
    ASSERT_TRUE(ntp->ok());

    qdtest::KamailioOptions options;
    options.address = kServer;
    options.port = 5060;
    options.users["2001"] = "secret";
    options.netns = server_.path();
    qdtest::KamailioProcess registrar(options);
    ASSERT_TRUE(registrar.start()) << registrar.log();

    const time_t started = ::time(nullptr);
    start({"-e", "-eb", "-nfs", "-noredir", "-netcfg"});
    const std::string log = work("stderr");
    ASSERT_TRUE(wait_for(log, "Enter state QD7_START_TFTP")) << read_text_file(log) << read_text_file(dnsmasq_log());
    ASSERT_TRUE(wait_for(log, "Startup complete.")) << read_text_file(log) << registrar.log();

    // The lease: the phone's board address got an address of the range.
    const std::string address = leased_address();
    const std::string served = read_text_file(dnsmasq_log());
    ASSERT_FALSE(address.empty()) << served;
    // Both files went to it, the model's first.
    const size_t common_sent = served.find("sent " + path("/tftp/TOVB1_common.cfg") + " to " + address);
    const size_t own_sent = served.find("sent " + path("/tftp/" + own_file) + " to " + address);
    ASSERT_NE(std::string::npos, common_sent) << served;
    ASSERT_NE(std::string::npos, own_sent) << served;
    EXPECT_LT(common_sent, own_sent);

    // Registered at the proxy the file named, from the leased address, with the
    // file's account.
    ASSERT_TRUE(registrar.wait_saved(1, 10000)) << registrar.log();
    const std::vector<std::string> bound = registrar.bindings("2001");
    ASSERT_EQ(1u, bound.size()) << registrar.rpc({"ul.dump"});
    EXPECT_NE(std::string::npos, bound[0].find("@" + address)) << bound[0];
    const std::string text = read_text_file(log);
    for (const char* line : {"Enter state QD7_START_NETCFG", "Enter state QD7_START_TFTP", "TFTP: ",
                             "Enter state QD7_START_SYSTEM_TIME", "Enter state QD7_START_SIP_REGISTR",
                             "Primary registration result 0", "Enter state QD7_IDLE", "Startup complete."}) {
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
    }
    EXPECT_NE(std::string::npos, text.find("TFTP: " + std::to_string(read_file("/tftp/" + own_file).size()) +
                                           " bytes read from " + own_file))
        << text;
    // The lease was put into effect: the host name is its address (DHCP named none).
    EXPECT_EQ(address + "\n", read_file("/etc/hostname"));
    // The provisioned settings were stored.
    const std::string stored = read_file("/work/TOVB1.cfg");
    for (const std::string& line : {std::string("PROXY_ADDR=") + kServer, std::string("DEVICE_ID=2001"),
                                    std::string("IP_ADDR=") + address})
        EXPECT_NE(std::string::npos, stored.find(line + "\n")) << line << "\n" << stored;

    // The time server was asked from the leased address.
    EXPECT_TRUE(asked_from(*ntp, address));

    // The web site over the link: log in with the provisioned password.
    const std::string site = "http://" + address + "/qd7config";
    const std::string login = http("--data-raw 'form=Login&Save=Login&password=" + std::string(kWebPassword) + "' '" +
                                   site + "'");
    const size_t sid = login.find("qd7sid=");
    ASSERT_NE(std::string::npos, sid) << login;
    const std::string cookie = "-H 'Cookie: " + login.substr(sid, 7 + 32) + "' ";
    const std::string sip = http(cookie + "'" + site + "?action=PSettings_SIP'");
    for (const char* field : {"id='proxy_addr'[^>]* value='10\\.77\\.0\\.1'", "id='proxy_port'[^>]* value='5060'"})
        EXPECT_TRUE(std::regex_search(sip, std::regex(field))) << field << "\n" << sip;
    const std::string comm = http(cookie + "'" + site + "?action=Info_Comm'");
    EXPECT_NE(std::string::npos, comm.find("<td id=\"tftp_addr\">" + std::string(kServer) + "</td>")) << comm;
    EXPECT_NE(std::string::npos, comm.find("<td id=\"config_file\">OK</td>")) << comm;
    // The times are the server's, in the file's time zone and date format.
    const std::string times = http(cookie + "'" + site + "?action=Info_Times'");
    const time_t fetched = ::time(nullptr);
    EXPECT_NE(std::string::npos, times.find("GMT-05:00")) << times;
    std::smatch registered;
    ASSERT_TRUE(std::regex_search(times, registered, std::regex("id=\"registered\">([0-9-]+) "))) << times;
    const std::string early = date_at(started + kClockAhead_s, kTimezoneMinutes);
    const std::string late = date_at(fetched + kClockAhead_s, kTimezoneMinutes);
    EXPECT_TRUE(registered[1].str() == early || registered[1].str() == late)
        << registered[1].str() << " is neither " << early << " nor " << late << "\n" << times;

    ::kill(pid_, SIGTERM);
    EXPECT_EQ(0, wait_exit()) << read_text_file(log);
    qdtest::stop_peer(dnsmasq_);
}

TEST_F(ProvisioningRun, AHostLeaseReachesItsRouterOnTheLink) {
    ASSERT_TRUE(use_shared_network());
    std::string why;
    if (!link_to_server(server_, std::string(kServer) + "/24", &why))
        GTEST_SKIP() << why;
    write_file("/work/TOVB1.cfg", "[NET_CONFIG]\nUSE_DHCP=Yes\nTFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\n\n"
                                  "[SIP_CONFIG]\nPROXY_ADDR=\nBACKUP_PROXY_ADDR=\n\n[AUDIO_INFO]\nSTARTUP_TONE=0\n\n" +
                                      board_validity_section());
    // The mask option overrides the range's.
    ASSERT_NO_FATAL_FAILURE(start_dnsmasq({"--dhcp-option=option:netmask,255.255.255.255",
                                           "--dhcp-option=option:router," + std::string(kServer),
                                           "--dhcp-option=option:dns-server," + std::string(kServer),
                                           "--dhcp-option=option:domain-name,lab.example",
                                           "--dhcp-option=option:ntp-server," + std::string(kServer)},
                                          "DHCP, IP range"));
    const std::unique_ptr<qdtest::NtpResponder> ntp = time_server(0);
    ASSERT_TRUE(ntp->ok());

    start({"-e", "-eb", "-nfs", "-noredir", "-netcfg"});
    const std::string log = work("stderr");
    ASSERT_TRUE(wait_for(log, "Startup complete.")) << read_text_file(log) << read_text_file(dnsmasq_log());
    const std::string address = leased_address();
    ASSERT_FALSE(address.empty()) << read_text_file(dnsmasq_log());
    const std::string text = read_text_file(log);
    EXPECT_NE(std::string::npos, text.find("Enter state QD7_IDLE")) << text;
    EXPECT_NE(std::string::npos, read_file("/work/TOVB1.cfg").find("SUBNET_MASK=255.255.255.255\n"));

    // The address alone, the router on the link, the default route through it.
    const std::string in_phone = "nsenter --net=" + netns_path() + " ";
    EXPECT_NE(std::string::npos, output_of(in_phone + "ip -4 -o addr show dev eth0").find("inet " + address + "/32 "));
    const std::string routes = output_of(in_phone + "ip -4 route");
    EXPECT_NE(std::string::npos, routes.find(std::string(kServer) + " dev eth0")) << routes;
    EXPECT_NE(std::string::npos, routes.find(std::string("default via ") + kServer + " dev eth0")) << routes;
    // The time server was asked, through the router, from the leased address.
    EXPECT_TRUE(asked_from(*ntp, address));
    // The web site from the LAN.
    const std::string answer = http("http://" + address + "/");
    EXPECT_EQ(0u, answer.find("HTTP/1.")) << answer;

    ::kill(pid_, SIGTERM);
    EXPECT_EQ(0, wait_exit()) << read_text_file(log);
    qdtest::stop_peer(dnsmasq_);
}

} // namespace
