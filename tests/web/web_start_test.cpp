// test-labels: unit
// The web server's start and stop, its URL handlers, the file handler's refusal
// of paths outside the web folder, the answer heads, the output hooks and bad
// input, with curl and raw sockets on 127.0.0.1.
#include "esl/esl_debug_manager.h"
#include "support/command.h"
#include "support/traced_sim_root.h"
#include "web/web_start.h"

#include "web_site_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using webtest::Answer;
using webtest::parse_answer;

// curl with the arguments (a bounded run); its whole answer with the head.
Answer curl(const std::string& arguments) {
    std::string command = "curl -s -i --max-time 5 --path-as-is " + arguments + " 2>/dev/null";
    return parse_answer(qdtest::command_output(command));
}

int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the bytes and reads until the server closes or 3 s pass.
std::string http_exchange(uint16_t port, const std::string& request) {
    int fd = connect_to(port);
    if (fd < 0)
        return "";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    for (;;) {
        pollfd pfd = {fd, POLLIN, 0};
        if (::poll(&pfd, 1, 3000) <= 0)
            break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, size_t(n));
    }
    ::close(fd);
    return answer;
}

// The configuration handler's calls, recorded on the server's thread; the
// test reads and sets them under the lock.
std::mutex calls_lock;
std::vector<std::vector<std::string>> calls;
std::string site_answer; // what the recording handler writes

void clear_calls() {
    std::lock_guard<std::mutex> guard(calls_lock);
    calls.clear();
}

void set_site_answer(const std::string& answer) {
    std::lock_guard<std::mutex> guard(calls_lock);
    site_answer = answer;
}

int record_config(qdweb::Request* request, const char* prefix, const char* directory, int argument, const char* url,
                  const char* path, const char* query) {
    std::string answer;
    {
        std::lock_guard<std::mutex> guard(calls_lock);
        calls.push_back({prefix, directory, std::to_string(argument), url, path, query});
        answer = site_answer;
    }
    qdweb::WriteRaw(request, answer.data(), answer.size());
    return 1;
}

class WebStartTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        WebsDebugGroup::instance();
        ESL_Debug_Manager::instance()->set_group_config("webs", {true, 4, 35}, true);
        clear_calls();
        set_site_answer("recorded");
        // The program's folder with its web folder: a style sheet, a template and
        // a link that leads out of it.
        std::string dir = path("/prog");
        std::string web = dir + "/qd7web";
        ASSERT_EQ(0, std::system(("mkdir -p " + web + "/template " + web + "/a").c_str()));
        write_text(web + "/style.css", "body { color: red; }\n");
        write_text(web + "/template/MainMenu.html", "<html>[%sidemenu%]</html>\n");
        write_text(dir + "/secret.txt", "not for the web\n");
        ASSERT_EQ(0, ::symlink("/etc", (web + "/etc").c_str()));
        ASSERT_EQ(0, ::symlink((dir + "/secret.txt").c_str(), (web + "/leak.txt").c_str()));
        char cwd[512];
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
        old_cwd_ = cwd;
        ASSERT_EQ(0, ::chdir(dir.c_str()));
        SetConfigHandlerHook(record_config);
    }
    void TearDown() override {
        stop();
        SetConfigHandlerHook(nullptr);
        if (!old_cwd_.empty()) {
            EXPECT_EQ(0, ::chdir(old_cwd_.c_str()));
        }
        TracedSimRootTest::TearDown();
    }

    static void write_text(const std::string& file, const std::string& text) { std::ofstream(file) << text; }

    void start() {
        webServerSetPort(0);
        webServerFinished = 0;
        server_ = std::async(std::launch::async, [] { return webServerMain(htonl(INADDR_LOOPBACK)); });
        for (int i = 0; i < 500 && webServerPort() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port_ = webServerPort();
        ASSERT_NE(0, port_);
        base_ = "http://127.0.0.1:" + std::to_string(port_);
    }
    void stop() {
        if (!server_.valid())
            return;
        webServerFinished = 1;
        EXPECT_EQ(0, server_.get());
        EXPECT_EQ(0, webServerPort());
    }

    std::future<int> server_;
    uint16_t port_ = 0;
    std::string base_;
    std::string old_cwd_;
};

TEST_F(WebStartTest, StartTracesAndStopsWithoutBrowsers) {
    start();
    stop();
    for (const char* line : {"current dir:'", "web dir:'", "/prog/qd7web' ", "web IP:'127.0.0.1' ",
                             "webs: Listening for HTTP requests at address 127.0.0.1",
                             "WEB SERVER:: BEFORE EVENT LOOP ", "WEB SERVER:: AFTER EVENT LOOP "})
        EXPECT_TRUE(traced(line)) << line << "\n" << trace_text();
}

TEST_F(WebStartTest, HomePageRedirectsAndSiteUrlsReachTheConfigurationHandler) {
    start();
    Answer home = curl(base_ + "/");
    EXPECT_EQ(302, home.status);
    EXPECT_EQ(base_ + "/qd7config?action=main", home.headers["location"]);
    home = curl("-H 'Host: phone.example' " + base_);
    EXPECT_EQ("http://phone.example/qd7config?action=main", home.headers["location"]);
    // Without a Host header: the host name.
    Answer bare = parse_answer(http_exchange(port_, "GET / HTTP/1.0\r\n\r\n"));
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(302, bare.status);
    EXPECT_EQ(std::string("http://") + host + "/qd7config?action=main", bare.headers["location"]);
    EXPECT_TRUE(traced("HOMEPAGE HANDLER "));

    struct Case {
        const char* url;
        std::vector<std::string> call; // prefix, directory, argument, url, path, query
    };
    const Case cases[] = {
        {"/qd7config?action=main", {"/qd7config", "", "0", "/qd7config?action=main", "/qd7config", "action=main"}},
        {"/qd7configX?x=1", {"/qd7config", "", "0", "/qd7configX?x=1", "/qd7configX", "x=1"}},
        {"/qd7_flash.cfg", {"/qd7_flash.cfg", "", "0", "/qd7_flash.cfg", "/qd7_flash.cfg", ""}},
        {"/qd7upload?form=Maint_FWupd", {"/qd7upload", "", "0", "/qd7upload?form=Maint_FWupd", "/qd7upload", "form=Maint_FWupd"}},
    };
    for (const Case& c : cases) {
        clear_calls();
        Answer answer = curl(base_ + c.url);
        EXPECT_EQ(200, answer.status) << c.url;
        EXPECT_EQ("recorded", answer.body) << c.url;
        std::lock_guard<std::mutex> guard(calls_lock);
        ASSERT_EQ(1u, calls.size()) << c.url;
        EXPECT_EQ(c.call, calls[0]) << c.url;
    }
}

TEST_F(WebStartTest, FilesOnlyFromInsideTheWebFolder) {
    start();
    Answer css = curl(base_ + "/style.css");
    EXPECT_EQ(200, css.status);
    EXPECT_EQ("text/css", css.headers["content-type"]);
    EXPECT_EQ("body { color: red; }\n", css.body);
    EXPECT_EQ("21", css.headers["content-length"]);
    Answer raw = curl(base_ + "/template/MainMenu.html");
    EXPECT_EQ(200, raw.status);
    EXPECT_EQ("<html>[%sidemenu%]</html>\n", raw.body); // served as it is
    for (const char* url : {"/missing.css", "/a", "/../x", "/%2e%2e/secret.txt", "/a/%2E%2E/%2e%2e/secret.txt",
                            "/a/%2E%2E/%2e%2e/etc/passwd", "/etc/passwd", "/leak.txt", "/a%5c..%5csecret.txt",
                            "/style.css%00.png"}) {
        Answer answer = curl(base_ + url);
        EXPECT_EQ(404, answer.status) << url;
        EXPECT_EQ(std::string::npos, answer.body.find("not for the web")) << url;
        EXPECT_EQ(std::string::npos, answer.body.find("root:")) << url;
    }
}

TEST_F(WebStartTest, AnswerHeadsFromTheSiteOrTheServer) {
    start();
    set_site_answer("HTTP/1.0 403 Forbidden\r\nX-Site: kept\r\nContent-Type: text/plain\r\n\r\nno");
    Answer own = curl(base_ + "/qd7config");
    EXPECT_EQ(403, own.status);
    EXPECT_EQ("kept", own.headers["x-site"]);
    EXPECT_EQ("text/plain", own.headers["content-type"]);
    EXPECT_EQ("2", own.headers["content-length"]);
    EXPECT_EQ("no", own.body);
    set_site_answer("<html>page</html>");
    Answer plain = curl(base_ + "/qd7config");
    EXPECT_EQ(200, plain.status);
    EXPECT_EQ("text/html", plain.headers["content-type"]);
    EXPECT_EQ("17", plain.headers["content-length"]);
}

TEST_F(WebStartTest, OutputHooksByGroupLevel) {
    ESL_Debug_Manager::instance()->set_group_config("webs", {true, 0, 35}, true);
    websErrorHook(2, "Can't get hostname");
    websTraceHook(0, "trace at level 0\n");
    EXPECT_TRUE(traced("err.type=2: Can't get hostname"));
    EXPECT_FALSE(traced("trace at level 0"));
    ESL_Debug_Manager::instance()->set_group_config("webs", {true, 3, 35}, true);
    websTraceHook(0, "trace with level 3\n");
    EXPECT_FALSE(traced("trace with level 3"));
    ESL_Debug_Manager::instance()->set_group_config("webs", {true, 4, 35}, true);
    websTraceHook(1, "trace with level 4\n");
    EXPECT_TRUE(traced("trace with level 4"));
    ESL_Debug_Manager::instance()->set_group_config("webs", {false, 4, 35}, true);
    websErrorHook(1, "switched off");
    EXPECT_FALSE(traced("switched off"));
}

TEST_F(WebStartTest, ABrowsersParallelConnectionsAreServedWithinTheLimitOfAnAddress) {
    start();
    // Twelve connections from one address, all open at once (kept alive), then a
    // request on each: a browser's six and a few more are served, the rest refused.
    std::vector<int> open;
    for (int i = 0; i < 12; ++i) {
        const int fd = connect_to(port_);
        ASSERT_GE(fd, 0);
        open.push_back(fd);
    }
    const std::string get = "GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> status;
    for (int fd : open) {
        ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
        std::string answer;
        char buf[4096];
        while (answer.find("red; }") == std::string::npos) {
            pollfd pfd = {fd, POLLIN, 0};
            if (::poll(&pfd, 1, 3000) <= 0)
                break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            answer.append(buf, size_t(n));
        }
        status.push_back(answer.empty() ? 0 : parse_answer(answer).status);
    }
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(200, status[i]) << "connection " << i;
    size_t served = 0;
    for (int code : status)
        served += code == 200;
    EXPECT_GE(served, 6u);
    EXPECT_LT(served, open.size()); // a limit remains
    for (int fd : open)
        ::close(fd);
}

TEST_F(WebStartTest, BadInputGetsAnErrorOrAClosedConnectionAndTheLoopGoesOn) {
    start();
    // A malformed request line, a 10 MB head, a body longer than announced, a
    // body above the limit, a client gone mid-request.
    std::string answer = http_exchange(port_, "NONSENSE\r\n\r\n");
    EXPECT_TRUE(answer.empty() || parse_answer(answer).status == 400) << answer;
    std::string big_head = "GET /style.css HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10 * 1024 * 1024, 'a') + "\r\n\r\n";
    answer = http_exchange(port_, big_head);
    EXPECT_TRUE(answer.empty() || parse_answer(answer).status >= 400) << answer.substr(0, 100);
    answer = http_exchange(port_, "POST /qd7config HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 3\r\n\r\na=1&b=2&c=3");
    EXPECT_EQ(200, parse_answer(answer).status);
    answer = http_exchange(port_, "POST /qd7config HTTP/1.0\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'x'));
    EXPECT_EQ(413, parse_answer(answer).status);
    int gone = connect_to(port_);
    ASSERT_GE(gone, 0);
    std::string partial = "GET /style.css HTTP/1.1\r\nHost: x\r\n";
    ::send(gone, partial.data(), partial.size(), MSG_NOSIGNAL);
    ::close(gone);
    // Many idle connections: the server keeps within its limits.
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        idle.push_back(fd);
    }
    for (int fd : idle)
        ::close(fd);
    Answer after;
    for (int i = 0; i < 50 && after.status != 200; ++i) {
        after = curl(base_ + "/style.css");
        if (after.status != 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(200, after.status);
}

} // namespace
