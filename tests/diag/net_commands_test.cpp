// test-labels: netns peer
// The test terminal's network commands: "dns" against dnsmasq as the name server
// of a network namespace of the test (two SRV records), "dhcp_cb" through the
// phone's provider, "http_list" and "http_tone" against Python's http.server on
// loopback with the audio manager checking and installing the ring.
#include "diag/net_commands.h"
#include "diag/test_commands.h"

#include "audio/audio_manager.h"
#include "diag/diag_phone.h"

#include "config/config_fixture.h"
#include "support/dns_responder.h"
#include "support/dnsmasq.h"
#include "support/http_server.h"
#include "support/shell_terminal.h"
#include "support/wav_image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

void run(std::vector<std::string> words) { qdtest::run_shell_command(std::move(words), tterm_cmd_table); }

std::string printed(qdtest::TerminalOutput& terminal, std::vector<std::string> words) {
    terminal.take();
    run(std::move(words));
    return terminal.take();
}

class NetCommandsTest : public configtest::ConfigTest {};

TEST_F(NetCommandsTest, DnsPrintsEachServerOfTheLookUp) {
    if (!qdtest::dnsmasq_available())
        GTEST_SKIP() << "dnsmasq is not installed";
    write_file("/etc/services", "sip\t\t5060/udp\n");
    const std::string log = path("/dnsmasq.log");
    qdtest::ChildResult result;
    std::string why;
    qdtest::DnsNamespaceOptions options;
    options.responder = false;
    options.resolver_timeout_s = 1;
    const bool ran = qdtest::run_with_dns(
        [&](qdtest::DnsResponder&) {
            qdtest::Dnsmasq dns;
            ASSERT_TRUE(dns.start({"--no-resolv", "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
                                   "--srv-host=_sip._udp.example.test,sip1.example.test,5070,10,0",
                                   "--srv-host=_sip._udp.example.test,sip2.example.test,5080,20,0"},
                                  53, log))
                << qdtest::read_text_file(log);
            qdtest::TerminalOutput terminal;
            // dnsmasq gives the last record first; the look-up keeps that order.
            EXPECT_EQ("Calling insrv_lookup(sip, udp, example.test)\nsip2.example.test:5080\n"
                      "sip1.example.test:5070\ninsrv_lookup completed(res=0)\n",
                      printed(terminal, {"dns", "sip", "udp", "example.test"}));
            // Without a domain (three words, or five and more) the query is "_sip._udp".
            for (const std::vector<std::string>& words :
                 {std::vector<std::string>{"dns", "sip", "udp"},
                  std::vector<std::string>{"dns", "sip", "udp", "example.test", "more"}}) {
                const std::string out = printed(terminal, words);
                EXPECT_EQ(0u, out.find("Calling insrv_lookup(sip, udp, (null))\n")) << out;
                EXPECT_EQ(std::string::npos, out.find("example.test")) << out;
                EXPECT_NE(std::string::npos, out.find("insrv_lookup completed(res=-")) << out;
            }
            EXPECT_EQ(" dns                 dns service proto [domain]\n", printed(terminal, {"dns", "sip"}));
            EXPECT_EQ(" dns                 dns service proto [domain]\n", printed(terminal, {"dns"}));
        },
        &result, &why, options);
    if (!ran)
        GTEST_SKIP() << why;
    EXPECT_TRUE(result.ok()) << "child: exit " << result.exit_code << " signal " << result.signal << "\n"
                             << result.out << result.err;
}

// The phone's side of "dhcp_cb".
class RecordingPhone : public QD::DiagPhoneProvider {
public:
    void RebootSystem() override {}
    void RequestReboot(bool) override {}
    void ReportDhcpStatus(int status) override { statuses.push_back(status); }
    bool IsStopRequested() override { return false; }
    std::vector<int> statuses;
};

TEST_F(NetCommandsTest, DhcpWordsReachThePhoneWithTheirCodes) {
    qdtest::TerminalOutput terminal;
    RecordingPhone phone;
    QD::DiagPhoneProvider* before = QD::SetDiagPhoneProvider(&phone);
    const std::string help = " dhcp_cb             DHCP callback (BUSY | READY | ERROR)\n";
    const struct {
        std::vector<std::string> words;
        int code; // -1: the help line
    } cases[] = {
        {{"dhcp_cb", "ready"}, 1},   {{"dhcp_cb", "READY"}, 1}, {{"dhcp_cb", "Busy"}, 0},
        {{"dhcp_cb", "UNAVAIL"}, 2}, {{"dhcp_cb", "error"}, 4}, {{"dhcp_cb", "stopped"}, -1},
        {{"dhcp_cb", "3"}, -1},      {{"dhcp_cb", "readyy"}, -1}, {{"dhcp_cb"}, -1},
        {{"dhcp_cb", "ready", "x"}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.size() > 1 ? c.words[1] : "(none)");
        phone.statuses.clear();
        EXPECT_EQ(c.code < 0 ? help : "", printed(terminal, c.words));
        EXPECT_EQ(c.code < 0 ? std::vector<int>{} : std::vector<int>{c.code}, phone.statuses);
    }
    QD::SetDiagPhoneProvider(nullptr);
    EXPECT_EQ("dhcp_cb: no phone to report to\n", printed(terminal, {"dhcp_cb", "ready"}));
    QD::SetDiagPhoneProvider(before);
}

TEST_F(NetCommandsTest, HttpListAndRingDownloadFromAFolderServer) {
    make_dirs("/srv/rings");
    const std::vector<uint8_t> ulaw = qdtest::wav(7, 1, 8000, 8, 1600);
    std::ofstream(path("/srv/rings/low.wav"), std::ios::binary)
        .write(reinterpret_cast<const char*>(ulaw.data()), std::streamsize(ulaw.size()));
    write_file("/srv/rings/high.WAV", "not a sound");
    write_file("/srv/rings/notes.txt", "x");
    qdtest::HttpFolderServer server(path("/srv"), path("/http.log"));
    ASSERT_TRUE(server.running()) << qdtest::read_text_file(path("/http.log"));
    AudioManager::instance();
    qdtest::TerminalOutput terminal;

    const std::string listed = printed(terminal, {"http_list", server.url() + "/rings/", "wav"});
    EXPECT_NE(std::string::npos, listed.find("\nlow.wav\n")) << listed;
    EXPECT_NE(std::string::npos, listed.find("\nhigh.WAV\n")) << listed;
    EXPECT_EQ(std::string::npos, listed.find("notes.txt")) << listed;
    EXPECT_NE(std::string::npos, printed(terminal, {"http_list", server.url() + "/rings/", "mp3"})
                                      .find("No mp3 files found\n"));

    EXPECT_NE(std::string::npos,
              printed(terminal, {"http_tone", server.url() + "/rings/low.wav"}).find("SetRingType OK\n"));
    EXPECT_NE(std::string::npos,
              printed(terminal, {"http_tone", server.url() + "/rings/notes.txt"}).find("SetRingType ERR\n"));

    // Nothing listens: the HTTP client's own failure.
    const std::string closed = "http://127.0.0.1:" + std::to_string(qdtest::free_tcp_port()) + "/";
    EXPECT_NE(std::string::npos, printed(terminal, {"http_list", closed, "wav"}).find("get_data: error "));
    EXPECT_NE(std::string::npos, printed(terminal, {"http_tone", closed + "a.wav"}).find("get_data: error "));

    const struct {
        std::vector<std::string> words;
        const char* help;
    } counts[] = {
        {{"http_list", server.url()}, " http_list           Gets file list from http page. Usage: http_list url ext\n"},
        {{"http_list", server.url(), "wav", "x"},
         " http_list           Gets file list from http page. Usage: http_list url ext\n"},
        {{"http_tone"}, " http_tone           Sets int_cust_ring from given URL. Usage: http_tone url\n"},
        {{"http_tone", server.url(), "x"}, " http_tone           Sets int_cust_ring from given URL. Usage: http_tone url\n"},
    };
    for (const auto& c : counts)
        EXPECT_EQ(c.help, printed(terminal, c.words));
}

} // namespace
