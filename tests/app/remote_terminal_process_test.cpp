// test-labels: netns
// The remote terminal of a running program: qd7 embedded with "-rt 9023" and
// DEBUG_SOCKETS on, in a network namespace of the test. A TCP client that gives
// the phone's password runs "sh echo hi" on its debug shell; one with a wrong
// password is closed with nothing relayed. A quit while a command runs ends the
// command and goes ahead at once. Commands left in the background hold none of
// the phone's sockets, and end with a restart, which binds the sockets again.
#include "app/qd7_process_fixture.h"
#include "support/processes.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using qdtest::read_text_file;

constexpr int kPort = 9023;
// The settings' default phone password.
constexpr const char* kPassword = "418263";

class RemoteTerminalProcess : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        seed_desk_set("01446");
        seed_settings("TOVB2", "[GENERAL_INFO]\nDEBUG_SOCKETS=Yes\n\n");
        ASSERT_TRUE(use_shared_network());
        start_phone();
    }
    void start_phone() {
        start({"-e", "-eb", "-nfs", "-noredir", "-hip", "127.0.0.1", "-rt", std::to_string(kPort).c_str()});
        ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
    }
    void TearDown() override {
        kill_left_over();
        Qd7Process::TearDown();
    }

    // A TCP connection to the program's port, made inside its namespace.
    int connect_to_program() {
        int fd = -1;
        std::thread inside([&] {
            const int ns = ::open(netns_path().c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
                return;
            ::close(ns);
            for (int attempt = 0; attempt < 50 && fd < 0; ++attempt) {
                fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in sa;
                std::memset(&sa, 0, sizeof sa);
                sa.sin_family = AF_INET;
                sa.sin_port = htons(kPort);
                sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                    ::close(fd);
                    fd = -1;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        });
        inside.join();
        return fd;
    }
    // What arrives until the text came, the peer closed (closed set) or 10 s passed.
    static std::string read_until(int fd, const std::string& until, bool* closed = nullptr) {
        std::string got;
        for (int i = 0; i < 200 && got.find(until) == std::string::npos; ++i) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            char buffer[512];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (closed)
                    *closed = true;
                break;
            }
            got.append(buffer, size_t(n));
        }
        return got;
    }
    static void send_text(int fd, const std::string& text) {
        ASSERT_EQ(ssize_t(text.size()), ::send(fd, text.data(), text.size(), MSG_NOSIGNAL));
    }
};

TEST_F(RemoteTerminalProcess, ThePasswordOpensTheDebugShellAndShRunsACommand) {
    const int client = connect_to_program();
    ASSERT_GE(client, 0);
    EXPECT_EQ("Password: ", read_until(client, "Password: "));
    send_text(client, std::string(kPassword) + "\r\n");
    send_text(client, "sh echo hi\r");
    std::string got = read_until(client, "Result code: ");
    if (got.find("Result code: 0") == std::string::npos)
        got += read_until(client, "0");
    EXPECT_NE(std::string::npos, got.find("hi\r\n")) << got;
    EXPECT_NE(std::string::npos, got.find("\r\n\r\nResult code: 0")) << got;
    ::close(client);
}

// The ordered shut-down (of a quit, and of a restart alike) waits for the debug
// shell, which waited for its command: it ends the command first, as an
// interrupt does, and leaves none behind.
TEST_F(RemoteTerminalProcess, AQuitEndsARunningCommandAndGoesAheadAtOnce) {
    const std::string seconds = "300." + std::to_string(::getpid());
    const int client = connect_to_program();
    ASSERT_GE(client, 0);
    EXPECT_EQ("Password: ", read_until(client, "Password: "));
    send_text(client, std::string(kPassword) + "\r\n");
    send_text(client, "sh sleep " + seconds + " > /dev/null\r");
    bool running = false;
    for (int i = 0; i < 200 && !running; ++i) {
        running = qdtest::processes_with_command({"sleep", seconds}).size() == 1;
        if (!running)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(running) << read_text_file(work("stderr"));
    ::kill(pid_, SIGTERM);
    const int code = wait_exit();
    const std::string log = read_text_file(work("stderr"));
    EXPECT_EQ(0, code) << log;
    EXPECT_NE(std::string::npos, log.find("Shutdown tterm...")) << log;
    EXPECT_NE(std::string::npos, log.find("Terminating phone...")) << log;
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = qdtest::processes_with_command({"sleep", seconds}).empty();
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the command outlived the program";
    qdtest::kill_processes_with_command({"sleep", seconds}); // what a fault left
    ::close(client);
}

// "sh" and "system" alike: a command put in the background gets none of the
// phone's descriptors (its SIP and RTP sockets among them) and none of its
// blocked or ignored signals, and ends with the phone when the web site
// restarts it; the new phone binds its sockets.
TEST_F(RemoteTerminalProcess, CommandsInTheBackgroundHoldNoSocketAndEndWithARestart) {
    const int client = connect_to_program();
    ASSERT_GE(client, 0);
    EXPECT_EQ("Password: ", read_until(client, "Password: "));
    send_text(client, std::string(kPassword) + "\r\n");
    std::vector<std::vector<std::string>> sleeps;
    for (const char* word : {"sh", "system"}) {
        SCOPED_TRACE(word);
        // This test's own sleep for each: 300.<pid>1, 300.<pid>2.
        const std::string seconds = "300." + std::to_string(::getpid()) + std::to_string(sleeps.size() + 1);
        const std::vector<std::string> sleep = {"sleep", seconds};
        sleeps.push_back(sleep);
        send_text(client, std::string(word) + " " + sleep[0] + " " + sleep[1] + " &\r");
        std::vector<pid_t> found;
        for (int i = 0; i < 200 && found.empty(); ++i) {
            found = qdtest::processes_with_command(sleep);
            if (found.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(1u, found.size()) << read_text_file(work("stderr"));
        EXPECT_EQ("", qdtest::unclean_start(found[0]));
    }
    EXPECT_NE(std::string::npos, read_until(client, "Result code: 0").find("Result code: 0"));

    ASSERT_TRUE(site_login(kPassword)) << read_text_file(work("stderr"));
    site_curl("'http://127.0.0.1/qd7config?action=Reboot'");
    EXPECT_EQ(75, wait_exit()) << read_text_file(work("stderr"));
    ::close(client);
    for (const std::vector<std::string>& sleep : sleeps) {
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = qdtest::processes_with_command(sleep).empty();
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(gone) << sleep[1] << ": the command outlived the phone";
    }
    start_phone();
    const std::string log = read_text_file(work("stderr"));
    EXPECT_EQ(std::string::npos, log.find("Cannot open the RTP sockets")) << log;
    EXPECT_EQ(std::string::npos, log.find("error code 98")) << log;
    for (const std::vector<std::string>& sleep : sleeps)
        qdtest::kill_processes_with_command(sleep); // what a fault left
}

TEST_F(RemoteTerminalProcess, AWrongPasswordIsClosedWithNothingRelayed) {
    const int client = connect_to_program();
    ASSERT_GE(client, 0);
    EXPECT_EQ("Password: ", read_until(client, "Password: "));
    // One piece: the connection is closed as soon as the wrong password is read.
    send_text(client, "wrong\r\nsh echo hi\r");
    bool closed = false;
    const std::string got = read_until(client, "never", &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ("", got);
    ::close(client);
    EXPECT_TRUE(wait_for(work("stderr"), "wrong password from 127.0.0.1")) << read_text_file(work("stderr"));
    EXPECT_EQ(std::string::npos, read_text_file(work("stderr")).find(kPassword));
}

} // namespace
