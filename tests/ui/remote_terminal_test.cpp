// test-labels: unit
// The remote terminal: the shell's pseudo-terminal, standard error captured into
// it, one TCP client on 127.0.0.1, and the listener allowed only by DEBUG_SOCKETS.
#include "config/config_fixture.h"
#include "ui/remote_terminal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

template <class P> bool eventually(P predicate) {
    for (int i = 0; i < 300; ++i) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads from the socket until the text came, the peer closed, or 2 s passed.
std::string read_until(int fd, const std::string& until, bool* closed = nullptr) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1)
            continue;
        char buffer[512];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        got.append(buffer, size_t(n));
    }
    return got;
}

std::string read_stream(FILE* in, size_t count) {
    std::string got;
    while (got.size() < count) {
        int c = std::fgetc(in);
        if (c == EOF)
            break;
        got += char(c);
    }
    return got;
}

class RemoteTerminalTest : public configtest::ConfigTest {
protected:
    void allow_remote(bool on) {
        general_info_WA general;
        general->debug_sockets = on;
    }
    struct stat stderr_before() {
        struct stat st;
        ::fstat(STDERR_FILENO, &st);
        return st;
    }
};

TEST_F(RemoteTerminalTest, ClientSeesTheShellAndStandardErrorAndTypesIntoTheShell) {
    allow_remote(true);
    struct stat before = stderr_before();
    QD::RTerminal* rt = QD::RTerminal::instance();
    ASSERT_EQ(0, rt->Init(0, INADDR_LOOPBACK, true));
    ASSERT_NE(nullptr, rt->input());
    ASSERT_NE(nullptr, rt->output());
    int port = rt->ListeningPort();
    ASSERT_GT(port, 0);

    int client = connect_to(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(eventually([&] { return rt->HasClient(); }));

    std::fputs("qd7> \n", rt->output());
    std::fflush(rt->output());
    EXPECT_NE(std::string::npos, read_until(client, "qd7> \r\n").find("qd7> \r\n"));
    std::fprintf(stderr, "captured error line\n");
    std::fflush(stderr);
    EXPECT_NE(std::string::npos, read_until(client, "captured error line").find("captured error line"));

    // A carriage return typed by the client reaches the shell as a new line.
    ASSERT_EQ(3, ::send(client, "ls\r", 3, 0));
    EXPECT_EQ("ls\n", read_stream(rt->input(), 3));

    // One client at a time.
    int second = connect_to(port);
    ASSERT_GE(second, 0);
    bool second_closed = false;
    EXPECT_NE(std::string::npos, read_until(second, "Remote terminal is in use\r\n", &second_closed).find("in use"));
    read_until(second, "never", &second_closed);
    EXPECT_TRUE(second_closed);
    ::close(second);

    // Closing the listener ends the client's session and refuses new ones.
    EXPECT_EQ(0, rt->EnableSocketConnection(false, 0, 0));
    bool closed = false;
    read_until(client, "never", &closed);
    EXPECT_TRUE(closed);
    ::close(client);
    EXPECT_EQ(0, rt->ListeningPort());
    EXPECT_EQ(-1, connect_to(port));

    // And it opens again.
    ASSERT_EQ(0, rt->EnableSocketConnection(true, 0, INADDR_LOOPBACK));
    client = connect_to(rt->ListeningPort());
    EXPECT_GE(client, 0);

    rt->shutdown();
    if (client >= 0) {
        closed = false;
        read_until(client, "never", &closed);
        EXPECT_TRUE(closed);
        ::close(client);
    }
    // Standard error is the process's own again.
    struct stat after = stderr_before();
    EXPECT_EQ(before.st_dev, after.st_dev);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(nullptr, rt->input());
}

TEST_F(RemoteTerminalTest, WithoutDebugSocketsTheShellRunsButNoPortIsOpened) {
    allow_remote(false);
    QD::RTerminal* rt = QD::RTerminal::instance();
    EXPECT_EQ(-1, rt->Init(0, INADDR_LOOPBACK, true));
    EXPECT_NE(nullptr, rt->input());
    EXPECT_NE(nullptr, rt->output());
    EXPECT_EQ(0, rt->ListeningPort());
    EXPECT_EQ(-1, rt->EnableSocketConnection(true, 0, INADDR_LOOPBACK));
    EXPECT_TRUE(traced("DEBUG_SOCKETS is off"));
    // Disabled from the start: nothing is asked of the settings.
    rt->shutdown();
    EXPECT_EQ(0, rt->Init(0, 0, false));
    EXPECT_EQ(0, rt->ListeningPort());
    rt->shutdown();
}

TEST_F(RemoteTerminalTest, APortInUseFailsTheListenerButKeepsTheShell) {
    allow_remote(true);
    int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, ::listen(blocker, 1));
    socklen_t len = sizeof sa;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &len);
    QD::RTerminal* rt = QD::RTerminal::instance();
    EXPECT_EQ(-1, rt->Init(ntohs(sa.sin_port), INADDR_LOOPBACK, true));
    EXPECT_NE(nullptr, rt->output());
    EXPECT_TRUE(traced("cannot listen on port"));
    rt->shutdown();
    ::close(blocker);
}

TEST_F(RemoteTerminalTest, AClientThatDoesNotReadIsDroppedAndStandardErrorGoesOn) {
    allow_remote(true);
    // The copy for the process's own standard error goes nowhere in this test.
    int own = ::dup(STDERR_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
    QD::RTerminal* rt = QD::RTerminal::instance();
    ASSERT_EQ(0, rt->Init(0, INADDR_LOOPBACK, true));
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(rt->ListeningPort()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_TRUE(eventually([&] { return rt->HasClient(); }));

    // Far more than the socket holds, and the client never reads.
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::string line(1023, 'x');
        line += '\n';
        for (int i = 0; i < 8192; ++i)
            if (::write(STDERR_FILENO, line.data(), line.size()) < 0)
                break;
        written = true;
    });
    EXPECT_TRUE(eventually([&] { return written.load(); }));
    if (!written) {
        ::shutdown(client, SHUT_RDWR); // frees the writer if it hangs
    }
    writer.join();
    EXPECT_FALSE(rt->HasClient());
    EXPECT_TRUE(traced("does not take its output"));
    ::close(client);
    rt->shutdown();
    ::dup2(own, STDERR_FILENO);
    ::close(own);
}

} // namespace
