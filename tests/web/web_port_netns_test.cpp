// test-labels: netns root
// The web server's port: 80, or the next free one up to 85, in a network
// namespace of the test's own.
#include "esl/esl_debug_manager.h"
#include "support/netns.h"
#include "support/traced_sim_root.h"
#include "web/web_start.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

int take_port(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class WebPortTest : public qdtest::TracedSimRootTest {};

TEST_F(WebPortTest, EightyOrTheNextFreePortUpToEightyFive) {
    QD_RUN_IN_NETNS([this] {
        WebsDebugGroup::instance();
        ESL_Debug_Manager::instance()->set_group_config("webs", {true, 4, 35}, true);
        ASSERT_EQ(0, ::chdir(path("/").c_str()));
        struct Case {
            int taken; // ports 80 .. 80 + taken - 1 are taken
            int expected;
        };
        for (const Case& c : {Case{0, 80}, Case{1, 81}, Case{5, 85}, Case{6, 0}}) {
            std::vector<int> held;
            for (int i = 0; i < c.taken; ++i) {
                held.push_back(take_port(80 + i));
                ASSERT_GE(held.back(), 0);
            }
            webServerSetPort(80);
            webServerFinished = 0;
            auto server = std::async(std::launch::async, [] { return webServerMain(0); });
            for (int i = 0; i < 500 && !traced("WEB SERVER:: BEFORE EVENT LOOP"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(c.expected, webServerPort()) << c.taken;
            webServerFinished = 1;
            EXPECT_EQ(0, server.get());
            for (int fd : held)
                ::close(fd);
            if (c.expected == 0)
                EXPECT_TRUE(traced("err.type=2: Couldn't open a socket on ports 80 - 85"));
            else
                EXPECT_TRUE(traced("webs: Listening for HTTP requests at address 0.0.0.0"));
            ::truncate(trace_path().c_str(), 0);
        }
    });
}

} // namespace
