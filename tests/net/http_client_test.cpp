// The HTTP/1.0 client against peers on 127.0.0.1 (raw TCP peers of the test and
// Python's http.server): the request on the wire, the outcome of each kind of
// reply, cancelling, the directory listing and the terminal commands.
// test-labels: unit peer
#include "config/config_providers.h"
#include "esl/esl_debug_manager.h"
#include "net/http_client.h"

#include "support/http_server.h"
#include "support/shell_terminal.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <unistd.h>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class HttpClientTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        ::unsetenv("http_proxy");
        ESL_Debug_Manager::instance()->set_group_config("http_cli", {true, 4, 35}, true);
    }
    void TearDown() override {
        ::unsetenv("http_proxy");
        TracedSimRootTest::TearDown();
    }

    struct Outcome {
        int result = 1;
        int32_t error = -1;
        std::string body;
    };
    // Polls the job to its end (bounded) and takes its body.
    static Outcome finish(HTTP_client& job) {
        Outcome out;
        void* data = nullptr;
        long length = 0;
        for (int i = 0; i < 4000 && (out.result = job.getData(&data, &length)) == 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        out.error = job.getError();
        if (data) {
            EXPECT_EQ('\0', static_cast<char*>(data)[length]); // NUL after the body
            out.body.assign(static_cast<char*>(data), size_t(length));
            std::free(data);
        }
        return out;
    }
};

const char kRequestTail[] = "User-Agent: hget/0.5\r\nPragma: no-cache\r\nAccept: */*\r\n\r\n";

TEST_F(HttpClientTest, OutcomeOfEachKindOfReply) {
    struct Case {
        const char* reply;
        long max;
        int result;
        int32_t error;
        const char* body;
        const char* trace; // a line of the run, or null
    };
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\n12345678", 8, 0, 0, "12345678", nullptr},
        {"HTTP/1.0 200 OK\n\nbare line feeds", 100, 0, 0, "bare line feeds", nullptr},
        {"HTTP/1.0 200 OK\r\n\r\n123456789", 8, 2, 9, nullptr, "body larger than 8 bytes"},
        {"HTTP/1.0 404 Not Found\r\n\r\nnothing here", 100, 2, 7, nullptr, "HTTP status 404 (Not Found)"},
        {"HTTP/1.0 500 Internal Server Error\r\n\r\n", 100, 2, 8, nullptr, "HTTP status 500"},
        {"HTTP/1.0 503 Busy\r\n\r\nlater", 100, 2, 8, nullptr, "HTTP status 503 (Busy)"},
        {"HTTP/1.0 401 Unauthorized\r\n\r\n", 100, 2, 5, nullptr, "HTTP status 401 (Unauthorized)"},
        {"HTTP/1.0 403 Forbidden\r\n\r\n", 100, 2, 6, nullptr, "HTTP status 403 (Forbidden)"},
        {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\n", 100, 2, 7, nullptr, "HTTP status 200 (OK)"},
        {"HTTP/1.0 200 OK\r\nServer: x\r\nno blank line", 100, 2, 7, nullptr, nullptr},
        {"HTTP/1.0\r\n\r\nno status", 100, 2, 7, nullptr, nullptr},
        {"", 100, 2, 7, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        Outcome out;
        {
            qdtest::RawHttpPeer peer(c.reply);
            HTTP_client job(peer.url("/ring.wav").c_str(), c.max);
            out = finish(job);
        }
        EXPECT_EQ(c.result, out.result);
        EXPECT_EQ(c.error, out.error);
        EXPECT_EQ(c.body ? c.body : "", out.body);
        if (c.trace) {
            EXPECT_TRUE(traced(c.trace)) << trace_text();
        }
    }
}

TEST_F(HttpClientTest, RequestOnTheWire) {
    using Peer = qdtest::RawHttpPeer;
    const std::string host = "Host: 127.0.0.1\r\n";
    struct Case {
        const char* what;
        std::function<std::string(const Peer&)> url;
        bool proxy; // http_proxy names the peer
        std::string request_head;
    };
    const Case cases[] = {
        {"spaces become %20, everything else stays",
         [](const Peer& p) { return p.url("/sounds/my ring 1.wav?x=a+b"); }, false,
         "GET /sounds/my%20ring%201.wav?x=a+b HTTP/1.0\r\n" + host},
        {"no scheme: http", [](const Peer& p) { return "127.0.0.1:" + std::to_string(p.port()) + "/x.wav"; }, false,
         "GET /x.wav HTTP/1.0\r\n" + host},
        {"no path: /", [](const Peer& p) { return "http://127.0.0.1:" + std::to_string(p.port()); }, false,
         "GET / HTTP/1.0\r\n" + host},
        {"scheme in capitals", [](const Peer& p) { return "HTTP://127.0.0.1:" + std::to_string(p.port()) + "/"; },
         false, "GET / HTTP/1.0\r\n" + host},
        {"another scheme: the whole URL to the proxy", [](const Peer&) { return std::string("ftp://files.example/a b"); },
         true, "GET ftp://files.example/a%20b HTTP/1.0\r\n" + host},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer("HTTP/1.0 200 OK\r\n\r\nx");
        if (c.proxy)
            ::setenv("http_proxy", peer.url("/ignored").c_str(), 1);
        {
            HTTP_client job(c.url(peer).c_str(), 100);
            const Outcome out = finish(job);
            EXPECT_EQ(0, out.result);
            EXPECT_EQ("x", out.body);
        }
        ::unsetenv("http_proxy");
        EXPECT_EQ(c.request_head + kRequestTail, peer.end());
    }
    // Without a proxy another scheme is refused before anything is sent.
    HTTP_client job("ftp://files.example/a", 100);
    const Outcome out = finish(job);
    EXPECT_EQ(2, out.result);
    EXPECT_EQ(HTTP_client::ERR_REQUEST, out.error);
    EXPECT_TRUE(traced("cannot operate on ftp URLs without a proxy"));
}

TEST_F(HttpClientTest, BadURLsAreRefusedWithTheRequestCode) {
    const std::string long_host = "http://" + std::string(4096, 'h') + "/x";
    const std::string long_scheme = std::string(50, 's') + "://host/x";
    const std::string long_url = "http://127.0.0.1/" + std::string(8192, 'p');
    for (const std::string& url : {long_host, long_scheme, long_url, std::string("http://:80/"),
                                   std::string("http://no.such.host.invalid/x")}) {
        SCOPED_TRACE(url.substr(0, 60));
        HTTP_client job(url.c_str(), 100);
        const Outcome out = finish(job);
        EXPECT_EQ(2, out.result);
        EXPECT_EQ(HTTP_client::ERR_REQUEST, out.error);
    }
    EXPECT_TRUE(traced("*** Request too large (>8192 bytes)"));
    EXPECT_TRUE(traced("Unknown host no.such.host.invalid"));
}

// The host of a URL by the phone's one host rule: four decimal numbers, leading
// zeros decimal; a text of digits and dots that is no address, or that the C
// library would read in its older forms (short, octal, hexadecimal, one
// number), is refused before anything is sent, never taken for another host.
TEST_F(HttpClientTest, HostsAreReadByTheOneHostRule) {
    struct Case {
        const char* host;
        bool reached;
    } cases[] = {
        {"127.0.0.1", true},   {"127.000.000.001", true}, {"127.1", false},       {"127.0.1", false},
        {"2130706433", false}, {"0x7f.0.0.1", false},     {"0177.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        qdtest::RawHttpPeer peer("HTTP/1.0 200 OK\r\n\r\nx");
        {
            HTTP_client job(("http://" + std::string(c.host) + ":" + std::to_string(peer.port()) + "/").c_str(), 100);
            const Outcome out = finish(job);
            EXPECT_EQ(c.reached ? 0 : 2, out.result);
            EXPECT_EQ(c.reached ? 0 : HTTP_client::ERR_REQUEST, out.error);
        }
        EXPECT_EQ(c.reached, !peer.end().empty());
        EXPECT_EQ(!c.reached, traced("[ERR] Host '" + std::string(c.host) +
                                     "' refused: an address is four decimal numbers from 0 to 255"));
    }
}

TEST_F(HttpClientTest, CancelAndDestroyEndAWaitingJobAtOnce) {
    // A byte, then silence: cancel makes the outcome 2 with code 0 at once.
    {
        qdtest::RawHttpPeer peer("H", true);
        HTTP_client job(peer.url("/x").c_str(), 100);
        for (int i = 0; i < 500 && !traced("data_size"); ++i) // the byte has arrived
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(job.cancel());
        void* data = reinterpret_cast<void*>(1);
        long length = 7;
        EXPECT_EQ(2, job.getData(&data, &length));
        EXPECT_EQ(nullptr, data);
        EXPECT_EQ(0, length);
        EXPECT_EQ(0, job.getError());
    }
    // After the end, cancel is refused.
    {
        qdtest::RawHttpPeer peer("HTTP/1.0 200 OK\r\n\r\nx");
        HTTP_client job(peer.url("/x").c_str(), 100);
        EXPECT_EQ(0, finish(job).result);
        EXPECT_FALSE(job.cancel());
        EXPECT_TRUE(traced("Job not active; cancel request ignored"));
    }
    // The destructor of a job that waits for a connection's next byte wakes it:
    // the job ends without a time-out.
    ::truncate(trace_path().c_str(), 0);
    {
        qdtest::RawHttpPeer peer("HTTP/1.0 200 OK\r\n\r\n", true);
        auto job = std::make_unique<HTTP_client>(peer.url("/x").c_str(), 100);
        for (int i = 0; i < 500 && !traced("data_size"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        job.reset();
    }
    EXPECT_TRUE(traced("Job stopped"));
    EXPECT_FALSE(traced("select err")) << trace_text();
}

TEST_F(HttpClientTest, DirectoryListingNamesTheFilesOfTheExtension) {
    struct Case {
        const char* text;
        const char* extension;
        std::vector<std::string> names; // {"<null>"}: no list
    };
    const Case cases[] = {
        {"<A HREF=\"ring1.wav\">ring1.wav</A>", "WAV", {"ring1.wav"}},
        {"<a href=\"/s/a.wav\"> a.wav </a>\n<a href=\"b.txt\">b.txt</a>\n<A  HREF=\"c.WAV\">c.WAV</A>\n", "wav",
         {"a.wav", "c.WAV"}},
        {"<A HREF=\"1.wav\">1.wav</A><br><A HREF=\"2.wav\">2.wav</A><br><A HREF=\"3.wav\">3.wav</A>", "WAV",
         {"1.wav", "2.wav", "3.wav"}},
        {"<A HREF=\"x.wav\">x.wav</A>", "mp3", {}},
        {"no links at all", "WAV", {}},
        {"<A HREF=\"x.wav\">x.wav</A>", "\\(wav\\)", {"<null>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        std::unique_ptr<std::list<QD::String>> names(HTTP_client::parse_listing(&text[0], c.extension));
        std::vector<std::string> got;
        if (!names)
            got.push_back("<null>");
        else
            for (const QD::String& name : *names)
                got.push_back(name.c_str());
        EXPECT_EQ(c.names, got);
    }
    EXPECT_EQ(nullptr, HTTP_client::parse_listing(nullptr, "WAV"));
}

// The audio manager's side of installing a ring, as the terminal command uses it.
class RecordingTones : public QD::ConfigToneProvider {
public:
    bool SetRingType(int32_t channel, int32_t type, const void* data, uint32_t size) override {
        installed.push_back({channel, type, std::string(static_cast<const char*>(data), size)});
        return true;
    }
    bool SetSecondCallTone(int32_t, const void*, uint32_t) override { return false; }
    bool SetClick(int32_t) override { return false; }
    bool SetHoldTone(int32_t) override { return false; }
    bool CheckSound(const void* data, uint32_t size) override {
        return size >= 4 && std::string(static_cast<const char*>(data), 4) == "RIFF";
    }
    struct Ring {
        int32_t channel, type;
        std::string data;
    };
    std::vector<Ring> installed;
};

TEST_F(HttpClientTest, TerminalCommandsAgainstAFolderServer) {
    make_dirs("/srv/sounds");
    write_file("/srv/sounds/ring1.wav", "RIFF....WAVEfmt ");
    write_file("/srv/sounds/bad.wav", "not a sound");
    write_file("/srv/sounds/notes.txt", "x");
    qdtest::HttpFolderServer server(path("/srv"), path("/http.log"));
    ASSERT_TRUE(server.running());
    RecordingTones tones;
    QD::ConfigToneProvider* before = QD::SetConfigToneProvider(&tones);
    qdtest::TerminalOutput term;

    HTTP_client::get_data((server.url() + "/sounds/").c_str(), "WAV");
    std::string printed = term.take();
    EXPECT_NE(std::string::npos, printed.find("Waiting get_data() to complete..\n")) << printed;
    EXPECT_NE(std::string::npos, printed.find("bad.wav\n")) << printed;
    EXPECT_NE(std::string::npos, printed.find("ring1.wav\n")) << printed;
    EXPECT_EQ(std::string::npos, printed.find("notes.txt")) << printed;

    HTTP_client::get_data((server.url() + "/sounds/").c_str(), "mp3");
    EXPECT_NE(std::string::npos, term.take().find("No mp3 files found\n"));
    HTTP_client::get_data((server.url() + "/missing/").c_str(), "WAV");
    EXPECT_NE(std::string::npos, term.take().find("get_data: error 7\n"));

    HTTP_client::download_ring_file((server.url() + "/sounds/ring1.wav").c_str());
    EXPECT_NE(std::string::npos, term.take().find("SetRingType OK\n"));
    HTTP_client::download_ring_file((server.url() + "/sounds/bad.wav").c_str());
    EXPECT_NE(std::string::npos, term.take().find("SetRingType ERR\n"));
    ASSERT_EQ(1u, tones.installed.size());
    EXPECT_EQ(0, tones.installed[0].channel);
    EXPECT_EQ(4, tones.installed[0].type);
    EXPECT_EQ("RIFF....WAVEfmt ", tones.installed[0].data);
    QD::SetConfigToneProvider(before);
}

} // namespace
