// The TFTP client against a scripted peer on 127.0.0.1: what it acknowledges,
// stores, discards and reports for each way a server may answer.
// test-labels: unit
#include "esl/esl_debug_manager.h"
#include "net/tftp_client.h"

#include "support/tftp_server.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <functional>
#include <string>
#include <vector>

namespace {

using qdtest::ScriptedTftpServer;

class TftpClientTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("tftp", {true, 5, 35}, true);
    }
};

std::string bytes(size_t n, char seed = 'a') {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += char(seed + i % 23);
    return s;
}

TEST_F(TftpClientTest, DownloadsAsTheServerAnswers) {
    using S = ScriptedTftpServer;
    struct Case {
        const char* what;
        std::function<void(S&, std::vector<std::string>&)> script; // collects what came back
        int result;
        std::string content;
        std::vector<std::string> answers; // the client's packets the script collected
        std::vector<std::string> traced, not_traced;
    };
    const std::string full = bytes(512), rest = bytes(100, 'A');
    const Case cases[] = {
        {"empty file",
         [](S& s, std::vector<std::string>& got) {
             s.data(1, "");
             got.push_back(s.next(s.transfer_fd()));
             got.push_back(s.next(s.transfer_fd(), 1000)); // nothing more
         },
         0, "", {S::ack(1), ""}, {"done: 0"}, {"received"}},
        {"512 bytes end with an empty block",
         [&](S& s, std::vector<std::string>& got) {
             s.data(1, full);
             got.push_back(s.next(s.transfer_fd()));
             s.data(2, "");
             got.push_back(s.next(s.transfer_fd()));
         },
         512, full, {S::ack(1), S::ack(2)}, {"received 512 bytes"}, {}},
        {"a repeated block is acknowledged again and stored once",
         [&](S& s, std::vector<std::string>& got) {
             s.data(1, full);
             got.push_back(s.next(s.transfer_fd()));
             s.data(1, full);
             got.push_back(s.next(s.transfer_fd()));
             s.data(2, rest);
             got.push_back(s.next(s.transfer_fd()));
         },
         612, full + rest, {S::ack(1), S::ack(1), S::ack(2)}, {"ACK missing"}, {}},
        {"a third port and another address are discarded, the packet sent again",
         [&](S& s, std::vector<std::string>& got) {
             s.data(1, full);
             got.push_back(s.next(s.transfer_fd()));
             s.send(s.third_fd(), S::data_packet(2, "third port"));
             got.push_back(s.next(s.transfer_fd()));
             s.send(s.foreign_fd(), S::data_packet(2, "other address"));
             got.push_back(s.next(s.transfer_fd()));
             s.data(2, rest);
             got.push_back(s.next(s.transfer_fd()));
         },
         612, full + rest, {S::ack(1), S::ack(1), S::ack(1), S::ack(2)}, {"receive packet timeout"}, {}},
        {"a datagram too short for a header is discarded",
         [&](S& s, std::vector<std::string>& got) {
             s.send(s.transfer_fd(), std::string{0, 3});
             got.push_back(s.next(s.request_fd())); // the request again
             s.data(1, rest);
             got.push_back(s.next(s.transfer_fd()));
         },
         100, rest, {std::string("\0\1f.cfg\0octet\0", 14), S::ack(1)}, {"receive packet timeout"}, {}},
        {"packets that do not fit the transfer are discarded",
         [&](S& s, std::vector<std::string>& got) {
             s.data(1, full);
             got.push_back(s.next(s.transfer_fd()));
             s.send(s.transfer_fd(), S::ack(2)); // would skip block 2
             got.push_back(s.next(s.transfer_fd()));
             s.data(3, "x"); // would end the file early
             got.push_back(s.next(s.transfer_fd()));
             s.data(2, rest);
             got.push_back(s.next(s.transfer_fd()));
         },
         612, full + rest, {S::ack(1), S::ack(1), S::ack(1), S::ack(2)}, {}, {"ACK missing"}},
        {"server error with an empty message",
         [](S& s, std::vector<std::string>& got) {
             s.send(s.transfer_fd(), S::error_packet(1, ""));
             got.push_back(s.next(s.transfer_fd(), 1000));
         },
         -1, "", {S::error_packet(0, "Communication error")}, {"server error: File not found"}, {}},
        {"server error with its own message",
         [](S& s, std::vector<std::string>&) { s.send(s.transfer_fd(), S::error_packet(2, "no access here")); },
         -1, "", {}, {"server error: no access here"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::truncate(trace_path().c_str(), 0);
        std::vector<std::string> got;
        char* buffer = nullptr;
        int result;
        std::string request;
        {
            ScriptedTftpServer server([&](S& s) { c.script(s, got); });
            TFTPClient client("127.0.0.1", nullptr, nullptr, 0, server.port());
            result = client.get("f.cfg", &buffer, true);
            request = server.request();
        }
        EXPECT_EQ(std::string("\0\1f.cfg\0octet\0", 14), request);
        EXPECT_EQ(c.result, result);
        if (result >= 0) {
            EXPECT_EQ(c.content, std::string(buffer, size_t(result)));
        }
        std::free(buffer);
        EXPECT_EQ(c.answers, got);
        for (const std::string& text : c.traced)
            EXPECT_TRUE(traced(text)) << text << "\n" << trace_text();
        for (const std::string& text : c.not_traced)
            EXPECT_FALSE(traced(text)) << text << "\n" << trace_text();
    }
}

TEST_F(TftpClientTest, ErrorsOfTheServerAndOfTheClient) {
    // The server's code stays the last error; its text is the table's.
    {
        ScriptedTftpServer server([](ScriptedTftpServer& s) { s.send(s.transfer_fd(), s.error_packet(1, "")); });
        TFTPClient client("127.0.0.1", nullptr, nullptr, 0, server.port());
        char* buffer = nullptr;
        EXPECT_EQ(-1, client.get("f.cfg", &buffer, true));
        std::free(buffer);
        EXPECT_EQ(1, client.error());
        EXPECT_STREQ("File not found", client.error_string());
    }
    // A file past the caller's maximum: the server is told, the error is 3.
    std::string told;
    {
        ScriptedTftpServer server([&](ScriptedTftpServer& s) {
            s.data(1, bytes(512));
            s.next(s.transfer_fd());
            s.data(2, bytes(512));
            told = s.next(s.transfer_fd());
        });
        TFTPClient client("127.0.0.1", nullptr, nullptr, 0, server.port());
        char* buffer = nullptr;
        EXPECT_EQ(-1, client.get("f.cfg", &buffer, true, 600));
        std::free(buffer);
        EXPECT_EQ(3, client.error());
        EXPECT_STREQ("Disk full or allocation error", client.error_string());
    }
    EXPECT_EQ(ScriptedTftpServer::error_packet(0, "Communication error"), told);
    // A name longer than 506 characters is never requested.
    {
        std::string first;
        ScriptedTftpServer server([&](ScriptedTftpServer& s) { first = s.request(); });
        TFTPClient client("127.0.0.1", nullptr, nullptr, 0, server.port());
        char* buffer = nullptr;
        EXPECT_EQ(-1, client.get(std::string(507, 'n').c_str(), &buffer, true));
        std::free(buffer);
        EXPECT_TRUE(traced("remote-filename too long"));
        EXPECT_EQ(8, client.error());
    }
    // The texts of the codes.
    const char* texts[] = {"Undefined error",        "File not found",      "Access violation",
                           "Disk full or allocation error", "Illegal TFTP operation", "Unknown transfer ID",
                           "File already exists",    "No such user",        "Server not found"};
    for (int code = 0; code < 9; ++code)
        EXPECT_STREQ(texts[code], TFTPClient::error_text(code));
    EXPECT_STREQ("", TFTPClient::error_text(9));
    EXPECT_STREQ("", TFTPClient::error_text(-1));
    // A server that does not resolve, and one that is no host by the phone's
    // host rule, which the C library would read as another host (127.0.0.1 for
    // the last three).
    for (const char* remote : {"", "no.such.host.invalid", "::1", "10.0.0.256", "127.1", "2130706433", "0x7f.0.0.1"}) {
        try {
            TFTPClient wrong(remote, nullptr, nullptr, 0);
            ADD_FAILURE() << remote << " constructed";
        } catch (const ESL_Exception& e) {
            EXPECT_STREQ("Can not construct tftp client. Wrong remote ip address.", e.message());
        }
    }
    for (const char* remote : {"10.0.0.256", "127.1", "2130706433", "0x7f.0.0.1"})
        EXPECT_TRUE(traced("[ERR] Host '" + std::string(remote) +
                           "' refused: an address is four decimal numbers from 0 to 255"))
            << remote;
}

TEST_F(TftpClientTest, QuickDownloadFromASilentServerSendsTwiceAndReportsServerNotFound) {
    std::vector<std::string> sent; // to the request port
    {
        ScriptedTftpServer server([&](ScriptedTftpServer& s) {
            sent.push_back(s.request());
            for (std::string p; sent.size() < 5 && !(p = s.next(s.request_fd(), 7000)).empty();)
                sent.push_back(p);
        });
        TFTPClient client("127.0.0.1", nullptr, nullptr, 0, server.port());
        char* buffer = nullptr;
        EXPECT_EQ(-1, client.get("f.cfg", &buffer, true));
        std::free(buffer);
        EXPECT_EQ(8, client.error());
        EXPECT_STREQ("Server not found", client.error_string());
    }
    EXPECT_TRUE(traced("Absolutely nothing was received from TFTP server"));
    EXPECT_EQ(1, traced_count("last retry"));
    EXPECT_EQ(1, traced_count("requesting remote file: 'f.cfg'"));
    // The request twice, then the closing error packet.
    const std::string rrq("\0\1f.cfg\0octet\0", 14);
    EXPECT_EQ((std::vector<std::string>{rrq, rrq, ScriptedTftpServer::error_packet(0, "Communication error")}), sent);
}

TEST_F(TftpClientTest, UploadsFromMemoryAndDescriptorsBlockByBlock) {
    const std::string content = bytes(1100);
    std::string stored;
    std::string request;
    {
    ScriptedTftpServer server([&](ScriptedTftpServer& s) {
        s.send(s.transfer_fd(), s.ack(0));
        for (unsigned block = 1; block < 10; ++block) {
            const std::string packet = s.next(s.transfer_fd());
            if (packet.size() < 4)
                break;
            stored += packet.substr(4);
            s.send(s.transfer_fd(), s.ack(block));
            if (packet.size() < 516)
                break;
        }
    });
    TFTPClient client("127.0.0.1", nullptr, nullptr, 0, server.port());
    EXPECT_EQ(1100, client.put("up.bin", {content.data(), int(content.size())}));
    EXPECT_EQ(std::string("\0\2up.bin\0octet\0", 15), server.request());
    // No descriptor to read from or write to.
    EXPECT_EQ(-1, client.put_fd("up.bin", 0));
    EXPECT_EQ(-1, client.get_fd("up.bin", 0, true));
    }
    EXPECT_EQ(content, stored);
}

} // namespace
