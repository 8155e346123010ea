// The web site's server entry point over real connections on 127.0.0.1: unknown
// URLs, bad requests and the next port when the first is taken.
// test-labels: unit
#include "config/config_guards.h"
#include "web/web_start.h"

#include "../config/config_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Sends one request and returns the whole answer.
std::string http_exchange(uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (;;) {
            struct pollfd pfd = {fd, POLLIN, 0};
            if (::poll(&pfd, 1, 3000) <= 0)
                break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            answer.append(buf, size_t(n));
        }
    }
    ::close(fd);
    return answer;
}

// The status code and reason ("302 Found"), without the protocol version.
std::string status_line(const std::string& answer) {
    std::string line = answer.substr(0, answer.find("\r\n"));
    return line.compare(0, 5, "HTTP/") == 0 ? line.substr(line.find(' ') + 1) : line;
}

class WebConfigTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        {
            general_info_WA general;
            general->password = "418263";
        }
        start(0);
    }
    void start(uint16_t first_port) {
        webServerSetPort(first_port);
        webServerFinished = 0;
        server_ = std::async(std::launch::async, [] { return webServerMain(htonl(INADDR_LOOPBACK)); });
        for (int i = 0; i < 300 && webServerPort() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port_ = webServerPort();
        ASSERT_NE(0, port_);
    }
    void TearDown() override {
        stop();
        ConfigTest::TearDown();
    }
    void stop() {
        webServerFinished = 1;
        if (server_.valid()) {
            EXPECT_EQ(0, server_.get());
        }
        EXPECT_EQ(0, webServerPort());
    }
    std::future<int> server_;
    uint16_t port_ = 0;
};

TEST_F(WebConfigTest, UnknownFormsAndBadRequests) {
    EXPECT_EQ("404 Not Found", status_line(http_exchange(port_, "GET /goform/formNothing HTTP/1.0\r\n\r\n")));
    EXPECT_EQ("404 Not Found", status_line(http_exchange(port_, "GET /goform/formLogin HTTP/1.0\r\n\r\n")));
    const std::string nonsense = http_exchange(port_, "NONSENSE\r\n\r\n");
    EXPECT_TRUE(nonsense.empty() || status_line(nonsense) == "400 Bad Request") << nonsense;
}

TEST_F(WebConfigTest, ServerOnATakenPortMovesUp) {
    const uint16_t first = port_;
    stop();
    // Someone else listens on the port now: the server takes one of the next five.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(first);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at));
    ASSERT_EQ(0, ::listen(taken, 1));
    start(first);
    EXPECT_GT(port_, first);
    EXPECT_LE(port_, first + 5);
    EXPECT_EQ("200 OK", status_line(http_exchange(port_, "GET /qd7config HTTP/1.0\r\n\r\n")));
    ::close(taken);
}

} // namespace
