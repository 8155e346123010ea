// The web site's server entry point, login and password change against the
// stored web password, over real connections on 127.0.0.1.
// test-labels: unit
#include "config/config_guards.h"
#include "web/web_config.h"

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

std::string post(uint16_t port, const char* form, const std::string& body) {
    return http_exchange(port, std::string("POST /goform/") + form + " HTTP/1.0\r\nContent-Type: "
                          "application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class WebConfigTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        {
            general_info_WA general;
            general->password = "418263";
        }
        webServerSetPort(0);
        server_ = std::async(std::launch::async, [] { return webServerMain(); });
        for (int i = 0; i < 300 && webServerPort() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port_ = webServerPort();
        ASSERT_NE(0, port_);
    }
    void TearDown() override {
        webServerStop();
        EXPECT_EQ(0, server_.get());
        EXPECT_EQ(0, webServerPort());
        ConfigTest::TearDown();
    }
    std::future<int> server_;
    uint16_t port_ = 0;
};

TEST_F(WebConfigTest, LoginComparesWithTheStoredPassword) {
    trace_everything();
    ESL_Debug_Manager::instance()->set_group_config("WEB", {true, 5, 35}, true);
    struct Case {
        const char* body;
        const char* status;
    };
    const Case cases[] = {
        {"password=418263", "HTTP/1.0 302 Found"},
        {"password=41826", "HTTP/1.0 401 Unauthorized"},
        {"password=4182634", "HTTP/1.0 401 Unauthorized"},
        {"password=", "HTTP/1.0 401 Unauthorized"},
        {"user=x", "HTTP/1.0 401 Unauthorized"},
        {"password=%34%31%38%32%36%33", "HTTP/1.0 302 Found"}, // encoded digits
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status, status_line(post(port_, "formLogin", c.body))) << c.body;
    EXPECT_EQ("HTTP/1.0 404 Not Found", status_line(http_exchange(port_, "GET /goform/formNothing HTTP/1.0\r\n\r\n")));
    EXPECT_EQ("HTTP/1.0 400 Bad Request", status_line(http_exchange(port_, "NONSENSE\r\n\r\n")));
    EXPECT_EQ(std::string::npos, trace_text().find("418263"));
    EXPECT_NE(std::string::npos, trace_text().find("failed login from 127.0.0.1"));
}

TEST_F(WebConfigTest, PasswordChangeNeedsTheCurrentOneAndFourDigitsOrMore) {
    struct Case {
        const char* body;
        const char* status;
        const char* stored; // afterwards
    };
    const Case cases[] = {
        {"old_password=1111&password=5678&confirm=5678", "HTTP/1.0 401 Unauthorized", "418263"},
        {"old_password=418263&password=123&confirm=123", "HTTP/1.0 400 Bad Request", "418263"},
        {"old_password=418263&password=12a4&confirm=12a4", "HTTP/1.0 400 Bad Request", "418263"},
        {"old_password=418263&password=+1234&confirm=+1234", "HTTP/1.0 400 Bad Request", "418263"},
        {"old_password=418263&password=1234&confirm=1235", "HTTP/1.0 400 Bad Request", "418263"},
        {"old_password=418263&password=1234&confirm=1234", "HTTP/1.0 302 Found", "1234"},
        {"old_password=1234&password=00000000&confirm=00000000", "HTTP/1.0 302 Found", "00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(c.status, status_line(post(port_, "formMaint_Pwd", c.body)));
        EXPECT_EQ(c.stored, std::string(general_info_RA()->password.c_str()));
    }
    EXPECT_TRUE(qdweb::CheckPassword("00000000"));
    EXPECT_FALSE(qdweb::CheckPassword("418263"));
}

TEST_F(WebConfigTest, SecondServerOnATakenPortCannotStart) {
    webServerSetPort(port_);
    EXPECT_EQ(-1, webServerMain());
    EXPECT_EQ("HTTP/1.0 302 Found", status_line(post(port_, "formLogin", "password=418263")));
}

} // namespace
