// test-labels: netns peer
// Stored settings that a start keeps as written but the phone cannot run with
// (as provisioning or an older settings file leave them), one row each: qd7
// started over a simulated desk set, kamailio its registrar in its network
// namespace. The phone starts with the default in the value's place, registers,
// answers an OPTIONS on its SIP port, keeps its web site and its RTP ports, and
// its log names the value once; the stored settings keep the value.
#include "app/qd7_process_fixture.h"
#include "support/kamailio_process.h"
#include "support/udp_listener.h"

#include <fcntl.h>
#include <functional>
#include <memory>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using qdtest::read_text_file;

constexpr const char* kPassword = "418263";

class UnusableSettingsProcess;

struct Row {
    const char* name;
    std::string sip_lines;          // lines of SIP_CONFIG besides the registration's
    std::string general_lines;      // lines of GENERAL_INFO besides the password
    std::vector<std::string> named; // "KEY=value" the log names once
    std::function<void(UnusableSettingsProcess&)> check; // what else the row shows
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class UnusableSettingsProcess : public qdtest::Qd7Process, public ::testing::WithParamInterface<Row> {
public:
    using Qd7Process::site_curl;
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        if (::access("/usr/bin/nsenter", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0)
            GTEST_SKIP() << "nsenter or curl is missing";
        seed_desk_set();
        install_site_pages();
        ASSERT_TRUE(use_shared_network());
    }

    // The answer of the phone's SIP port to an OPTIONS sent from inside its
    // namespace ("" when none came within a few seconds).
    std::string options_answer(uint16_t port) const {
        std::string answer;
        const std::string ns = netns_path();
        std::thread([&] {
            const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0)
                ::close(fd);
            if (!entered)
                return;
            qdtest::UdpListener peer;
            const std::string from = "127.0.0.1:" + std::to_string(peer.port());
            const std::string request = "OPTIONS sip:2001@127.0.0.1:" + std::to_string(port) +
                                        " SIP/2.0\r\nVia: SIP/2.0/UDP " + from +
                                        ";branch=z9hG4bK-usable\r\nFrom: <sip:test@" + from +
                                        ">;tag=usable\r\nTo: <sip:2001@127.0.0.1>\r\nCall-ID: usable-options\r\n"
                                        "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
            if (!peer.ok() || !peer.send_to(port, request))
                return;
            std::string datagram;
            for (int i = 0; i < 5 && peer.receive(&datagram, 1000); ++i) {
                if (datagram.compare(0, 8, "SIP/2.0 ") == 0 && datagram.compare(8, 1, "1") != 0) {
                    answer = datagram;
                    return;
                }
            }
        }).join();
        return answer;
    }
    std::string log() const { return read_text_file(work("stderr")); }
    // The body of an answer of site_curl.
    static std::string body_of(const std::string& answer) {
        const size_t at = answer.find("\r\n\r\n");
        return at == std::string::npos ? "" : answer.substr(at + 4);
    }
    pid_t pid() const { return pid_; }
};

TEST_P(UnusableSettingsProcess, ThePhoneStartsWithTheDefaultRegistersAndSaysSoOnce) {
    const Row& row = GetParam();
    qdtest::KamailioOptions options;
    options.users["2001"] = "secret";
    options.netns = netns_path();
    qdtest::KamailioProcess registrar(options);
    ASSERT_TRUE(registrar.start()) << registrar.log();
    const std::string settings =
        "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\nSUBNET_MASK=255.0.0.0\nDEFAULT_GATEWAY=127.0.0.1\n"
        "TFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\n\n[SIP_CONFIG]\nPROXY_ADDR=127.0.0.1\nPROXY_PORT=" +
        std::to_string(registrar.port()) + "\nREGISTER_W_PROXY=Yes\nBACKUP_PROXY_ADDR=\nDEVICE_ID=2001\n"
                                           "AUTH_PASSWORD=secret\n" +
        row.sip_lines + "\n[AUDIO_INFO]\nSTARTUP_TONE=0\n\n[GENERAL_INFO]\nPASSWORD=" + kPassword + "\n" +
        row.general_lines + "\n" + board_validity_section();
    write_file("/work/TOVB1.cfg", settings);
    start({"-e", "-eb", "-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"});

    // Registered: the start-up waits for it.
    ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << log() << registrar.log();
    ASSERT_TRUE(registrar.wait_saved(1, 10000)) << registrar.log();
    const std::vector<std::string> bound = registrar.bindings("2001");
    ASSERT_EQ(1u, bound.size()) << registrar.rpc({"ul.dump"});
    EXPECT_NE(std::string::npos, bound[0].find("@127.0.0.1:5060")) << bound[0];
    for (const qdtest::KamailioRegister& r : registrar.registers())
        EXPECT_EQ("3600", r.expires) << registrar.log();
    // Its SIP port, its RTP ports and its web site.
    const std::string answer = options_answer(5060);
    EXPECT_EQ(0u, answer.find("SIP/2.0 200 ")) << answer << log();
    for (uint16_t port : {33000, 33007, 34000, 34007})
        EXPECT_TRUE(qdtest::process_udp_port_bound(pid(), port)) << port << "\n" << log();
    EXPECT_TRUE(site_login(kPassword)) << log();
    // Said once; stored as it was.
    const std::string stored = read_text_file(work("TOVB1.cfg"));
    for (const std::string& named : row.named) {
        EXPECT_EQ(1u, qdtest::count_in(work("stderr"), named + " of [")) << named << "\n" << log();
        EXPECT_NE(std::string::npos, stored.find("\n" + named + "\n")) << named << "\n" << stored;
    }
    if (row.check)
        row.check(*this);

    ::kill(pid(), SIGTERM);
    EXPECT_EQ(0, wait_exit()) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Values, UnusableSettingsProcess,
    ::testing::Values(
        Row{"RtpPortsPast65535", "RTP_START_PORT=65535\n", "", {"RTP_START_PORT=65535"}, nullptr},
        // The phone's RTP ports would hold its SIP port: it answered "in use by
        // qd7", itself, and ended.
        Row{"SipPortAmongTheRtpPorts", "PHONE_SIP_PORT=33000\nRTP_START_PORT=33000\n", "", {"PHONE_SIP_PORT=33000"},
            nullptr},
        Row{"SipPort0AndRtpPortsPast65535", "PHONE_SIP_PORT=0\nRTP_START_PORT=65530\n", "",
            {"PHONE_SIP_PORT=0", "RTP_START_PORT=65530"}, nullptr},
        Row{"RegistrationLifetime0", "REGISTRATION_EXPIRES=0\n", "", {"REGISTRATION_EXPIRES=0"}, nullptr},
        Row{"ZoneOfLetters", "", "TIMEZONE=abc\n", {"TIMEZONE=abc"},
            [](UnusableSettingsProcess& t) {
                // The default zone, which the Date and Time page shows.
                const std::string page =
                    UnusableSettingsProcess::body_of(t.site_curl("'http://127.0.0.1/qd7config?action=USettings_DateTime'"));
                EXPECT_NE(std::string::npos, page.find(" SELECTED>GMT-08:00</option>")) << page;
            }},
        Row{"LanguageThePhoneDoesNotHave", "", "LANGUAGE=xx_XX\n", {"LANGUAGE=xx_XX"},
            [](UnusableSettingsProcess& t) {
                const std::string text = t.log();
                EXPECT_EQ(std::string::npos, text.find("set_locale: failed")) << text;
                EXPECT_EQ(std::string::npos, text.find("locale='xx_XX'")) << text;
            }}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
