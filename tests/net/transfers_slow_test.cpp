// The full waits of the TFTP and HTTP clients against peers on 127.0.0.1 that
// fall silent: every send and attempt of a normal download, a new attempt that
// continues the file, and the HTTP time-outs of a silent server.
// test-labels: slow
#include "esl/esl_debug_manager.h"
#include "net/http_client.h"
#include "net/tftp_client.h"

#include "support/http_server.h"
#include "support/tftp_server.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using qdtest::ScriptedTftpServer;

class TransfersSlowTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("tftp", {true, 5, 35}, true);
    }
};

const std::string kRequest("\0\1f.cfg\0octet\0", 14);

TEST_F(TransfersSlowTest, NormalDownloadFromASilentServerMakesThreeAttemptsOfFiveSends) {
    std::vector<std::string> sent; // to the request port, in order
    {
        ScriptedTftpServer server([&](ScriptedTftpServer& s) {
            sent.push_back(s.request());
            for (std::string p; sent.size() < 30 && !(p = s.next(s.request_fd(), 8000)).empty();)
                sent.push_back(p);
        });
        TFTPClient client("127.0.0.1", nullptr, nullptr, 0, server.port());
        char* buffer = nullptr;
        EXPECT_EQ(-1, client.get("f.cfg", &buffer, false));
        std::free(buffer);
        EXPECT_EQ(8, client.error());
    }
    const std::string closing = ScriptedTftpServer::error_packet(0, "Communication error");
    std::vector<std::string> attempt(5, kRequest);
    attempt.push_back(closing);
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i)
        expected.insert(expected.end(), attempt.begin(), attempt.end());
    EXPECT_EQ(expected, sent);
    EXPECT_EQ(3, traced_count("requesting remote file: 'f.cfg'"));
    EXPECT_EQ(3, traced_count("last retry"));
    EXPECT_EQ(0, traced_count("retrying"));
}

TEST_F(TransfersSlowTest, ANewAttemptContinuesTheFileFromTheBlocksStored) {
    std::string content;
    for (int i = 0; i < 4 * 512 + 100; ++i)
        content += char('a' + i % 19);
    auto block = [&](unsigned n) { return content.substr((n - 1) * 512, 512); };
    std::vector<std::string> acks;
    char* buffer = nullptr;
    int result;
    {
        ScriptedTftpServer server([&](ScriptedTftpServer& s) {
            // Blocks 1 to 4, then silence until the client gives the attempt up.
            for (unsigned n = 1; n <= 4; ++n) {
                s.data(n, block(n));
                acks.push_back(s.next(s.transfer_fd()));
            }
            for (std::string p; !(p = s.next(s.transfer_fd(), 8000)).empty();)
                if (p[1] == 5)
                    break; // its closing error packet
            // The new attempt's request on the request port: blocks 1 to 5 again.
            if (s.next(s.request_fd(), 8000) != kRequest)
                return;
            for (unsigned n = 1; n <= 5; ++n) {
                s.data(n, n == 5 ? content.substr(4 * 512) : block(n));
                acks.push_back(s.next(s.transfer_fd()));
            }
        });
        TFTPClient client("127.0.0.1", nullptr, nullptr, 0, server.port());
        result = client.get("f.cfg", &buffer, false);
    }
    ASSERT_EQ(int(content.size()), result);
    EXPECT_TRUE(content == std::string(buffer, size_t(result)));
    std::free(buffer);
    std::vector<std::string> expected;
    for (unsigned n : {1, 2, 3, 4, 1, 2, 3, 4, 5})
        expected.push_back(ScriptedTftpServer::ack(n));
    EXPECT_EQ(expected, acks);
    EXPECT_EQ(1, traced_count("retrying remote file: 'f.cfg'"));
    EXPECT_EQ(1, traced_count("received 2148 bytes"));
}

TEST_F(TransfersSlowTest, HttpJobsOfSilentServersTimeOut) {
    struct Case {
        const char* what;
        const char* reply; // sent before the silence; null: the connection is never accepted
    };
    const Case cases[] = {
        {"nothing after the connection", nullptr},
        {"a byte, then silence", "H"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<qdtest::SilentHttpServer> silent;
        std::unique_ptr<qdtest::RawHttpPeer> stalled;
        std::string url;
        if (c.reply) {
            stalled = std::make_unique<qdtest::RawHttpPeer>(c.reply, true);
            url = stalled->url("/x");
        } else {
            silent = std::make_unique<qdtest::SilentHttpServer>();
            url = silent->url() + "/x";
        }
        HTTP_client job(url.c_str(), 100);
        void* data = nullptr;
        long length = 0;
        int result = 1;
        for (int i = 0; i < 900 && (result = job.getData(&data, &length)) == 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(2, result);
        EXPECT_EQ(HTTP_client::ERR_TIMEOUT, job.getError());
        EXPECT_EQ(nullptr, data);
    }
    EXPECT_EQ(2, traced_count("select err.110(Connection timed out)"));
}

} // namespace
