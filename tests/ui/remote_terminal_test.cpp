// test-labels: unit
// The remote terminal server: the shell's pseudo-terminal and standard error
// through its pipe, the start-up's failures, one TCP client on 127.0.0.1 that
// must give the phone's password, the log history and "tail", the "sh" command,
// the TCP side opened and closed while it runs, and where the shell's output,
// the log and standard input go with and without a client.
#include "config/config_fixture.h"
#include "core/login_hold.h"
#include "core/manual_timer_clock.h"
#include "diag/test_commands.h"
#include "support/descriptors.h"
#include "support/processes.h"
#include "support/pty.h"
#include "support/shell_terminal.h"
#include "ui/remote_terminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char kPassword[] = "7391";

template <class P> bool eventually(P predicate) {
    for (int i = 0; i < 500; ++i) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

// A connection to 127.0.0.1 from the loopback address `from` (host order).
int connect_to(int port, uint32_t from = INADDR_LOOPBACK) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(from);
    if (from != INADDR_LOOPBACK && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads from the socket until the text came, the peer closed, or ms passed.
std::string read_until(int fd, const std::string& until, bool* closed = nullptr, int ms = 3000) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while ((until.empty() || got.find(until) == std::string::npos) && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1)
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

void say(FILE* out, const char* text) {
    std::fputs(text, out);
    std::fflush(out);
}

void log_line(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

struct stat stderr_stat() {
    struct stat st;
    ::fstat(STDERR_FILENO, &st);
    return st;
}

bool same_stderr(const struct stat& a) {
    struct stat b = stderr_stat();
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What can be read from the descriptor until the text came or ms passed (every
// byte read so far; nothing waited for when until is empty).
std::string read_fd(int fd, const std::string& until, int ms = 3000) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        const bool waiting = !until.empty() && got.find(until) == std::string::npos;
        if (::poll(&p, 1, waiting ? 20 : 0) == 1) {
            char buffer[512];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, size_t(n));
            continue;
        }
        if (!waiting || std::chrono::steady_clock::now() >= deadline)
            break;
    }
    return got;
}

namespace fault {
int attr_calls = 0;
int fail_at = 0;
int set_attr_failing_at(int fd, int when, const struct termios* mode) {
    if (++attr_calls == fail_at) {
        errno = EIO;
        return -1;
    }
    return ::tcsetattr(fd, when, mode);
}
FILE* no_stream(int, const char*) {
    errno = EMFILE;
    return nullptr;
}
int no_pipe(int*) {
    errno = ENFILE;
    return -1;
}
} // namespace fault

class RemoteTerminalTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("RTERM", {true, 5, 35}, true);
        general_info_WA general;
        general->password = kPassword;
    }
    void TearDown() override {
        QD::RTerminal::instance()->Shutdown();
        configtest::ConfigTest::TearDown();
    }
    // A client that gave the password.
    int login(QD::RTerminal* rt) {
        const int fd = connect_to(rt->ListeningPort());
        EXPECT_GE(fd, 0);
        EXPECT_EQ("Password: ", read_until(fd, "Password: "));
        const std::string line = std::string(kPassword) + "\r\n";
        EXPECT_EQ(ssize_t(line.size()), ::send(fd, line.data(), line.size(), 0));
        return fd;
    }
};

TEST_F(RemoteTerminalTest, StartFailuresAreLoggedAndLeaveStandardErrorAlone) {
    struct Case {
        const char* logged;
        void (*fault)(QD::PtyCalls& pty, QD::RTerminalCalls& calls);
    };
    const Case cases[] = {
        {"Init: failed to set slave terminal device to raw mode. Input/output error(5)",
         [](QD::PtyCalls& pty, QD::RTerminalCalls&) {
             fault::fail_at = 1;
             pty.set_attr = fault::set_attr_failing_at;
         }},
        {"Init: failed to set master terminal device to raw mode. Input/output error(5)",
         [](QD::PtyCalls& pty, QD::RTerminalCalls&) {
             fault::fail_at = 2;
             pty.set_attr = fault::set_attr_failing_at;
         }},
        {"Init: failed to fdopen slave terminal device. Too many open files(24)",
         [](QD::PtyCalls&, QD::RTerminalCalls& calls) { calls.open_stream = fault::no_stream; }},
        {"Init: failed to create pipe failed. Too many open files in system(23)",
         [](QD::PtyCalls&, QD::RTerminalCalls& calls) { calls.make_pipe = fault::no_pipe; }},
    };
    const struct stat before = stderr_stat();
    QD::RTerminal* rt = QD::RTerminal::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        QD::PtyCalls pty = QD::SetPtyCalls(nullptr);
        QD::RTerminalCalls calls = QD::SetRTerminalCalls(nullptr);
        c.fault(pty, calls);
        fault::attr_calls = 0;
        QD::SetPtyCalls(&pty);
        QD::SetRTerminalCalls(&calls);
        EXPECT_EQ(-1, rt->Init(0, INADDR_LOOPBACK, false));
        QD::SetPtyCalls(nullptr);
        QD::SetRTerminalCalls(nullptr);
        EXPECT_TRUE(traced(c.logged));
        EXPECT_TRUE(same_stderr(before));
        EXPECT_EQ(nullptr, rt->inputFile());
    }
    // Then it starts, and says so whether or not the TCP side opens.
    ASSERT_EQ(0, rt->Init(8023, INADDR_LOOPBACK, false));
    EXPECT_TRUE(traced("Init: remote terminal server started on 127.0.0.1:8023"));
    EXPECT_FALSE(same_stderr(before));
    EXPECT_STREQ("ansi", rt->termName());
    EXPECT_FALSE(rt->useCbreak());
    EXPECT_EQ(0, rt->setCursorVisibility(0));
    EXPECT_EQ(1, rt->setCursorVisibility(1));
    rt->Shutdown();
    EXPECT_TRUE(same_stderr(before));
    EXPECT_TRUE(traced("Shutdown: begin"));
    EXPECT_TRUE(traced("Shutdown: end"));
}

TEST_F(RemoteTerminalTest, ClientsGiveThePasswordAndTheFirstKeepsTheShell) {
    QD::RTerminal* rt = QD::RTerminal::instance();
    ASSERT_EQ(0, rt->Init(0, INADDR_LOOPBACK, true));
    ASSERT_GT(rt->ListeningPort(), 0);

    // Nothing is relayed before the password.
    const int first = connect_to(rt->ListeningPort());
    ASSERT_GE(first, 0);
    EXPECT_EQ("Password: ", read_until(first, "Password: "));
    say(rt->outputFile(), "before login\n");
    log_line("logged before login\n");
    ASSERT_EQ(2, ::send(first, "ls", 2, 0)); // not a line yet
    EXPECT_EQ("", read_until(first, "login", nullptr, 300));
    EXPECT_FALSE(rt->HasClient());
    const std::string rest = std::string("x") + kPassword + "\r\n";
    // "lsx7391" is not the password: refused and closed.
    ASSERT_EQ(ssize_t(rest.size()), ::send(first, rest.data(), rest.size(), 0));
    bool closed = false;
    EXPECT_EQ("", read_until(first, "", &closed));
    EXPECT_TRUE(closed);
    ::close(first);
    // Logged right after the close.
    EXPECT_TRUE(eventually([&] { return traced("Remote terminal: wrong password from 127.0.0.1"); }));
    EXPECT_FALSE(traced(kPassword));

    // With it: the shell, standard error with CR LF, and typing.
    const int client = login(rt);
    ASSERT_TRUE(eventually([&] { return rt->HasClient(); }));
    // Logged just after the client is taken or let go.
    EXPECT_TRUE(eventually([&] { return traced("Remote terminal: 127.0.0.1 gave the password"); }));
    say(rt->outputFile(), "qd7> \n");
    EXPECT_NE(std::string::npos, read_until(client, "qd7> \r\n").find("qd7> \r\n"));
    log_line("captured error line\n");
    EXPECT_NE(std::string::npos, read_until(client, "captured error line\r\n").find("captured error line\r\n"));
    ASSERT_EQ(3, ::send(client, "ls\r", 3, 0)); // CR reaches the shell as LF
    EXPECT_EQ("ls\n", read_stream(rt->inputFile(), 3));

    // While it has the shell a second connection is closed unasked, from any
    // address, and the first keeps the shell.
    for (uint32_t from : {uint32_t(INADDR_LOOPBACK), uint32_t(INADDR_LOOPBACK + 1)}) {
        const int second = connect_to(rt->ListeningPort(), from);
        ASSERT_GE(second, 0);
        closed = false;
        EXPECT_EQ("", read_until(second, "", &closed));
        EXPECT_TRUE(closed);
        ::close(second);
    }
    EXPECT_EQ(2, traced_count("refused, a client has the shell"));
    say(rt->outputFile(), "still first\n");
    EXPECT_NE(std::string::npos, read_until(client, "still first").find("still first"));
    EXPECT_TRUE(rt->HasClient());

    // The client leaves: the relay goes on without it, and the next one gets in.
    ::close(client);
    EXPECT_TRUE(eventually([&] { return !rt->HasClient(); }));
    // Logged just after the client is taken or let go.
    EXPECT_TRUE(eventually([&] { return traced("Remote terminal: client disconnected"); }));
    const int next = login(rt);
    ASSERT_TRUE(eventually([&] { return rt->HasClient(); }));
    say(rt->outputFile(), "now next\n");
    EXPECT_NE(std::string::npos, read_until(next, "now next").find("now next"));
    ::close(next);
    EXPECT_TRUE(eventually([&] { return !rt->HasClient(); }));
}

TEST_F(RemoteTerminalTest, GuessingIsHeldBackAndRefusedConnectionsKeepNoDescriptor) {
    qdtest::ScopedManualClock clock;
    QD::RTerminal* rt = QD::RTerminal::instance();
    ASSERT_EQ(0, rt->Init(0, INADDR_LOOPBACK, true));
    const uint32_t guesser = INADDR_LOOPBACK + 1; // 127.0.0.2
    // The TCP sockets of the process: the terminal's listening one and those of
    // the connections it relays, the test's clients.
    const std::set<int> before = qdtest::tcp_sockets();
    // Five wrong passwords from one address; each connection is closed as soon as
    // its guess is refused (the client's own socket is the one left open).
    for (int i = 1; i <= QD::LoginHold::kFailures; ++i) {
        const int fd = connect_to(rt->ListeningPort(), guesser);
        ASSERT_GE(fd, 0);
        EXPECT_EQ("Password: ", read_until(fd, "Password: "));
        ASSERT_EQ(6, ::send(fd, "0000\r\n", 6, 0));
        EXPECT_TRUE(eventually([&] { return traced_count("wrong password from 127.0.0.2") == i; })) << i;
        // The relay logs the refusal before it closes its end.
        EXPECT_TRUE(eventually([&] { return qdtest::tcp_sockets().size() == before.size() + 1; }))
            << i << ": " << ::testing::PrintToString(qdtest::tcp_sockets());
        bool closed = false;
        read_until(fd, "", &closed);
        EXPECT_TRUE(closed) << i;
        ::close(fd);
    }
    // Now even the right password is not asked for: closed unasked, after one
    // line that says for how long.
    for (int i = 0; i < 20; ++i) {
        const int fd = connect_to(rt->ListeningPort(), guesser);
        ASSERT_GE(fd, 0);
        bool closed = false;
        std::string got = read_until(fd, "", &closed);
        EXPECT_EQ("Logins from this address are held for 30 seconds (too many wrong passwords)\r\n", got) << i;
        EXPECT_TRUE(closed) << i;
        const std::string line = std::string(kPassword) + "\r\n";
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] { return traced_count("127.0.0.2 refused, too many wrong passwords") == 20; }));
    EXPECT_FALSE(rt->HasClient());
    EXPECT_TRUE(eventually([&] { return qdtest::tcp_sockets() == before; }))
        << ::testing::PrintToString(qdtest::tcp_sockets());
    // Another address is not held.
    const int other = login(rt);
    ASSERT_TRUE(eventually([&] { return rt->HasClient(); }));
    ::close(other);
    ASSERT_TRUE(eventually([&] { return !rt->HasClient(); }));
    // After the hold the address may try again, and the right password lets it in.
    clock->advance_ms(QD::LoginHold::kHoldMs);
    const int fd = connect_to(rt->ListeningPort(), guesser);
    ASSERT_GE(fd, 0);
    EXPECT_EQ("Password: ", read_until(fd, "Password: "));
    const std::string line = std::string(kPassword) + "\r\n";
    ASSERT_EQ(ssize_t(line.size()), ::send(fd, line.data(), line.size(), 0));
    EXPECT_TRUE(eventually([&] { return rt->HasClient(); }));
    // Logged just after the client is taken or let go.
    EXPECT_TRUE(eventually([&] { return traced("Remote terminal: 127.0.0.2 gave the password"); }));
    ::close(fd);
}

TEST_F(RemoteTerminalTest, TheLogHistoryKeepsTheLastLinesForTail) {
    QD::RTerminal* rt = QD::RTerminal::instance();
    ASSERT_EQ(0, rt->Init(0, INADDR_LOOPBACK, false));
    const size_t start = rt->HistorySize(); // the start-up's own lines
    for (int i = 1; i <= 5; ++i)
        log_line("line " + std::to_string(i) + "\n");
    ASSERT_TRUE(eventually([&] { return rt->HistorySize() == start + 5; }));
    EXPECT_EQ("line 3\nline 4\nline 5\n", std::string(rt->tail(3).c_str()));
    EXPECT_EQ(rt->tail(int(start + 5)), rt->tail(1000));

    // A line split over two reads of the pipe is two entries.
    log_line("first half ");
    ASSERT_TRUE(eventually([&] { return rt->HistorySize() == start + 6; }));
    log_line("second half\n");
    ASSERT_TRUE(eventually([&] { return rt->HistorySize() == start + 7; }));
    EXPECT_EQ("first half second half\n", std::string(rt->tail(2).c_str()));

    // At most 500 entries.
    std::string many;
    for (int i = 0; i < 600; ++i)
        many += "bulk " + std::to_string(i) + "\n";
    log_line(many);
    ASSERT_TRUE(eventually([&] { return std::string(rt->tail(1).c_str()) == "bulk 599\n"; }));
    EXPECT_EQ(500u, rt->HistorySize());

    // The test terminal's "tail": any count of words, the first read as a number
    // (a word that is not one reads as 0), 500 lines without one.
    const std::string last3 = "bulk 597\nbulk 598\nbulk 599\n";
    const struct {
        std::vector<std::string> words;
        std::string printed;
    } cases[] = {
        {{"tail", "3"}, last3},
        {{"tail", "3", "more", "words"}, last3},
        {{"tail", "3x"}, last3},
        {{"tail", "1"}, "bulk 599\n"},
        {{"tail", "x"}, ""},
        {{"tail", "0"}, ""},
        {{"tail", "-2"}, ""},
        {{"tail"}, std::string(rt->tail(500).c_str())},
        {{"tail", "100000"}, std::string(rt->tail(500).c_str())},
    };
    qdtest::TerminalOutput terminal;
    for (const auto& c : cases) {
        std::string name;
        for (const std::string& word : c.words)
            name += word + " ";
        SCOPED_TRACE(name);
        qdtest::run_shell_command(c.words, tterm_cmd_table);
        EXPECT_EQ(c.printed, terminal.take());
    }
}

TEST_F(RemoteTerminalTest, ShRunsTheLineThroughTheShellAndShowsItsResult) {
    QD::RTerminal* rt = QD::RTerminal::instance();
    ASSERT_EQ(0, rt->Init(0, INADDR_LOOPBACK, false));
    qdtest::TerminalOutput terminal;
    qdtest::run_shell_command({"sh"});
    EXPECT_EQ(" sh                  Execute shell command. sh <cmd>\n", terminal.take());

    struct Case {
        std::vector<std::string> words;
        const char* output; // in the history, "" none
        int code;
    } cases[] = {
        {{"sh", "echo", "hi"}, "hi\n", 0},
        // /bin/sh -c "<cmd>" 1>&2: $0 is the last argument.
        {{"sh", "echo", "$0"}, "1>&2\n", 0},
        {{"sh", "false"}, "", 1},
        {{"sh", "exit", "3"}, "", 3},
        {{"sh", "kill", "-9", "$$"}, "", 137},
        {{"sh", "no_such_command_here"}, "", 127},
        // The output of every command of a list, whatever ends it.
        {{"sh", "echo", "one;", "echo", "two"}, "one\ntwo\n", 0},
        {{"sh", "echo", "one", "&&", "echo", "two;"}, "one\ntwo\n", 0},
        {{"sh", "echo", "one;", "echo", "two", "#", "and", "a", "note"}, "one\ntwo\n", 0},
        {{"sh", "echo", "one;", "echo", "two", "&", "wait"}, "one\ntwo\n", 0},
        {{"sh", "for", "w", "in", "one", "two;", "do", "echo", "$w;", "done"}, "one\ntwo\n", 0},
        // A command's own redirection still counts.
        {{"sh", "echo", "hidden", ">/dev/null;", "echo", "shown"}, "shown\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[1] + (c.words.size() > 2 ? " " + c.words[2] : ""));
        // What the case before wrote (an error message) is in the history.
        QD::RTerminal::DrainCapturedOutput(2000);
        const size_t before = rt->HistorySize();
        qdtest::run_shell_command(c.words);
        EXPECT_EQ("\n\nResult code: " + std::to_string(c.code) + "\n", terminal.take());
        const std::string output = c.output;
        const size_t lines = size_t(std::count(output.begin(), output.end(), '\n'));
        if (lines > 0) {
            EXPECT_TRUE(eventually([&] { return rt->HistorySize() >= before + lines; }));
            EXPECT_EQ(output, std::string(rt->tail(int(rt->HistorySize() - before)).c_str()));
        }
    }
    EXPECT_EQ(-1, QD::RTerminal::run_command(nullptr));
}

std::atomic<int> interrupts{0};
void count_interrupt(int) { ++interrupts; }

TEST_F(RemoteTerminalTest, AnInterruptKillsTheCommandNotTheProgram) {
    struct sigaction mine;
    std::memset(&mine, 0, sizeof mine);
    mine.sa_handler = count_interrupt;
    struct sigaction before;
    ASSERT_EQ(0, ::sigaction(SIGINT, &mine, &before));
    auto handler = [] {
        struct sigaction during;
        ::sigaction(SIGINT, nullptr, &during);
        return reinterpret_cast<void*>(during.sa_handler);
    };
    // The interrupt comes, in rounds, the moment the command shows as running, so
    // that one sent between the command's start and its guard's is caught; or
    // the moment the guard's handler is in place, before the command may be
    // recorded, handled here while the command's thread goes on recording it.
    for (int round = 0; round < 60; ++round) {
        const bool at_handler = round % 2 == 1;
        SCOPED_TRACE(std::to_string(round) + (at_handler ? ": at the handler" : ": at the command"));
        std::atomic<int> status{0};
        std::atomic<bool> ended{false};
        std::thread shell([&] {
            status = QD::RTerminal::run_command("sleep 30");
            ended = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool guarded = false;
        if (at_handler) {
            while (!(guarded = handler() != reinterpret_cast<void*>(count_interrupt)) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            EXPECT_TRUE(guarded) << "the handler never changed";
        } else {
            while (QD::ShellChildGuard::instance()->Child() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            guarded = handler() != reinterpret_cast<void*>(count_interrupt);
            EXPECT_NE(0, QD::ShellChildGuard::instance()->Child());
            EXPECT_TRUE(guarded) << "the command shows as running before its interrupt handler is in place";
        }
        if (guarded)
            ::kill(::getpid(), SIGINT);
        // Not killed: no 30 s wait for the failure.
        EXPECT_TRUE(eventually([&] { return ended.load(); })) << "the command runs on";
        if (!ended) {
            while (QD::ShellChildGuard::instance()->Child() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            if (const pid_t child = QD::ShellChildGuard::instance()->Child())
                ::kill(child, SIGKILL);
        }
        shell.join();
        EXPECT_EQ(137, QD::RTerminal::result_code(status));
        EXPECT_EQ(0, interrupts.load());
        EXPECT_EQ(0, QD::ShellChildGuard::instance()->Child());
        if (HasFailure())
            break;
    }
    struct sigaction now;
    ::sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(reinterpret_cast<void*>(count_interrupt), reinterpret_cast<void*>(now.sa_handler));
    ::kill(::getpid(), SIGINT);
    EXPECT_TRUE(eventually([] { return interrupts.load() == 1; }));
    ::sigaction(SIGINT, &before, nullptr);
}

int processes_running(const std::vector<std::string>& words) {
    return int(qdtest::processes_with_command(words).size());
}

// The shell forks for a command with a redirection (each command gets one):
// the interrupt ends the command's program too, not only the shell.
TEST_F(RemoteTerminalTest, AnInterruptEndsTheCommandsProgramsToo) {
    const std::string seconds = "30." + std::to_string(::getpid()); // this test's own sleep
    std::atomic<int> status{0};
    std::atomic<bool> ended{false};
    std::thread shell([&] {
        status = QD::RTerminal::run_command(("sleep " + seconds + "; true").c_str());
        ended = true;
    });
    ASSERT_TRUE(eventually([&] { return processes_running({"sleep", seconds}) == 1; }));
    ASSERT_NE(0, QD::ShellChildGuard::instance()->Child());
    ::kill(::getpid(), SIGINT);
    EXPECT_TRUE(eventually([&] { return ended.load(); })) << "the command runs on";
    EXPECT_TRUE(eventually([&] { return processes_running({"sleep", seconds}) == 0; }))
        << "the command's program outlived the interrupt";
    if (!ended)
        ::kill(QD::ShellChildGuard::instance()->Child(), SIGKILL);
    shell.join();
    EXPECT_EQ(137, QD::RTerminal::result_code(status));
    qdtest::kill_processes_with_command({"sleep", seconds}); // what a fault left
}

// A body that starts commands and threads runs in a process of its own: a new
// run of this program (a death test of the thread-safe style), not a fork of
// the test process, whose other threads may hold the memory allocator's locks
// at the fork. It tells what it found wrong on standard error and ends with 1
// then, else with 0.
class BodyReport {
public:
    void check(bool ok, const std::string& what) {
        if (!ok)
            problems_ += what + "\n";
    }
    [[noreturn]] void end() {
        std::fputs(problems_.c_str(), stderr);
        std::fflush(nullptr);
        ::_exit(problems_.empty() ? 0 : 1);
    }

private:
    std::string problems_;
};

// Runs the command as the "sh" command does and waits (bounded) for its end;
// with a program given, an interrupt comes once that program runs. A command
// that does not end is interrupted (137). Its result code.
int run_bounded(const std::string& command, const std::vector<std::string>& program, BodyReport& report) {
    std::atomic<int> status{0};
    std::atomic<bool> ended{false};
    std::thread shell([&] {
        status = QD::RTerminal::run_command(command.c_str());
        ended = true;
    });
    // The interrupt reaches the guard once the command shows as running.
    auto interrupt = [&] {
        report.check(eventually([] { return QD::ShellChildGuard::instance()->Child() != 0; }),
                     command + ": never shown as running");
        ::kill(::getpid(), SIGINT);
    };
    if (!program.empty()) {
        report.check(eventually([&] { return processes_running(program) == 1; }), command + ": never ran");
        interrupt();
    }
    const bool done = eventually([&] { return ended.load(); });
    report.check(done, command + ": stopped, or runs on");
    if (!done)
        interrupt();
    shell.join();
    return QD::RTerminal::result_code(status);
}

// A command whose standard input is the program's controlling terminal (a
// console) reads it and sets its mode as before the command had a process group
// of its own, when it was stopped there as a background group of the terminal
// and waited for for good; the interrupt still ends the command's whole group.
TEST_F(RemoteTerminalTest, ACommandReadsAndSetsTheConsoleThatControlsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [] {
        BodyReport report;
        qdtest::PtyPair console;
        // The console becomes this process's controlling terminal (its group the
        // terminal's foreground) and standard input.
        const bool console_set = console.open() && console.type("typed\n") && ::setsid() >= 0 &&
                                 ::ioctl(console.slave, TIOCSCTTY, 0) == 0 &&
                                 ::dup2(console.slave, STDIN_FILENO) == STDIN_FILENO;
        report.check(console_set, std::string("no console: ") + std::strerror(errno));
        if (!console_set)
            report.end();
        const std::string seconds = "30." + std::to_string(::getpid());
        const std::vector<std::string> sleep = {"sleep", seconds};
        struct Case {
            std::string command;
            std::vector<std::string> interrupted; // the program that runs when the interrupt comes
            int code;
        } cases[] = {
            {"read x && test \"$x\" = typed", {}, 0},
            {"stty sane", {}, 0},
            {"sleep " + seconds + "; true", sleep, 137},
        };
        for (const Case& c : cases) {
            const int code = run_bounded(c.command, c.interrupted, report);
            report.check(code == c.code, c.command + ": result code " + std::to_string(code));
        }
        report.check(eventually([&] { return processes_running(sleep) == 0; }),
                     "the command's program outlived the interrupt");
        qdtest::kill_processes_with_command(sleep); // what a fault left
        report.end();
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

// The program's end (its shut-down, a restart, a reboot) ends the running
// command as an interrupt does, and every command started after it as it starts.
TEST_F(RemoteTerminalTest, TheProgramsEndEndsTheRunningCommandAndEveryLaterOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a process of its own: the end is for the rest of the process.
    auto body = [] {
        BodyReport report;
        const std::string seconds = "30." + std::to_string(::getpid());
        const std::string command = "sleep " + seconds + "; true";
        std::atomic<int> status{0};
        std::atomic<bool> ended{false};
        std::thread shell([&] {
            status = QD::RTerminal::run_command(command.c_str());
            ended = true;
        });
        report.check(eventually([&] {
            return processes_running({"sleep", seconds}) == 1 && QD::ShellChildGuard::instance()->Child() != 0;
        }), "the command never ran");
        QD::ShellChildGuard::instance()->EndCommands();
        const bool done = eventually([&] { return ended.load(); });
        report.check(done, "the command runs on");
        if (!done)
            ::kill(::getpid(), SIGINT);
        shell.join();
        report.check(QD::RTerminal::result_code(status) == 137, "the command was not killed");
        report.check(eventually([&] { return processes_running({"sleep", seconds}) == 0; }),
                     "the command's program outlived the end");
        // Started after the end: killed as it starts, whenever that is.
        for (int round = 0; round < 20; ++round) {
            const int code = QD::RTerminal::result_code(QD::RTerminal::run_command(command.c_str()));
            report.check(code == 137, "a later command ended with " + std::to_string(code));
        }
        report.check(eventually([&] { return processes_running({"sleep", seconds}) == 0; }),
                     "a later command's program ran on");
        qdtest::kill_processes_with_command({"sleep", seconds}); // what a fault left
        report.end();
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

// A command starts with descriptors 0-2 alone, no signal blocked and none
// ignored, whatever the program holds (its sockets, SIGPIPE ignored) and the
// shell's thread blocks; what it leaves running in the background, after its
// shell has ended, ends with the program.
TEST_F(RemoteTerminalTest, ACommandStartsCleanAndWhatItLeavesInTheBackgroundEndsWithTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [] {
        BodyReport report;
        const int socket = ::socket(AF_INET, SOCK_DGRAM, 0); // open across an exec
        std::signal(SIGPIPE, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal : {SIGINT, SIGTERM, SIGCONT, SIGWINCH})
            sigaddset(&blocked, signal);
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr); // the shell's thread inherits it
        const std::vector<std::string> sleep = {"sleep", "30." + std::to_string(::getpid())};
        int code = -2;
        const std::string command = "sleep " + sleep[1] + " > /dev/null 2>&1 &"; // holds no pipe of the test
        std::thread shell([&] { code = QD::RTerminal::result_code(QD::RTerminal::run_command(command.c_str())); });
        shell.join();
        report.check(socket >= 0 && code == 0, "result code " + std::to_string(code));
        std::vector<pid_t> found;
        report.check(eventually([&] { return (found = qdtest::processes_with_command(sleep)).size() == 1; }),
                     "the command's program never ran");
        for (const pid_t pid : found) {
            const std::string unclean = qdtest::unclean_start(pid);
            report.check(unclean.empty(), "the command's program started with" + unclean);
        }
        QD::ShellChildGuard::instance()->EndCommands();
        report.check(eventually([&] { return qdtest::processes_with_command(sleep).empty(); }),
                     "the command's program outlived the end");
        qdtest::kill_processes_with_command(sleep); // what a fault left
        report.end();
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

TEST_F(RemoteTerminalTest, TheTcpSideOpensAndClosesWhileTheShellRuns) {
    QD::RTerminal* rt = QD::RTerminal::instance();
    // A port in use: logged, the shell runs without the TCP side.
    int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, ::listen(blocker, 1));
    socklen_t len = sizeof sa;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &len);
    const int taken = ntohs(sa.sin_port);
    ASSERT_EQ(0, rt->Init(taken, INADDR_LOOPBACK, true));
    EXPECT_NE(nullptr, rt->outputFile());
    EXPECT_EQ(0, rt->ListeningPort());
    EXPECT_TRUE(traced("Init: bind failed on 127.0.0.1:" + std::to_string(taken) + ". Address already in use(98)"));
    // A request to open tries again, and fails again while the port is taken.
    EXPECT_FALSE(rt->EnableSocketConnection(true, taken, INADDR_LOOPBACK));
    EXPECT_TRUE(traced("RTerminal::EnableSocketConnection failed!"));
    ::close(blocker);
    ASSERT_TRUE(rt->EnableSocketConnection(true, taken, INADDR_LOOPBACK));
    EXPECT_EQ(taken, rt->ListeningPort());
    // Open already: nothing changes.
    EXPECT_TRUE(rt->EnableSocketConnection(true, 0, INADDR_LOOPBACK));
    EXPECT_EQ(taken, rt->ListeningPort());

    const int client = login(rt);
    ASSERT_TRUE(eventually([&] { return rt->HasClient(); }));
    // Closing drops the client and the listener.
    EXPECT_TRUE(rt->EnableSocketConnection(false, 0, 0));
    bool closed = false;
    read_until(client, "never", &closed);
    EXPECT_TRUE(closed);
    ::close(client);
    EXPECT_FALSE(rt->HasClient());
    EXPECT_EQ(0, rt->ListeningPort());
    EXPECT_EQ(-1, connect_to(taken));
    EXPECT_TRUE(rt->EnableSocketConnection(false, 0, 0));
}

TEST_F(RemoteTerminalTest, StreamsWithAndWithoutAClient) {
    // Standard input and output are pipes here (not terminals); standard error a
    // terminal or a pipe. No gtest output while they are replaced: the checks
    // come after they are back.
    const struct {
        const char* name;
        bool stderr_terminal;
    } cases[] = {{"standard error a terminal", true}, {"standard error a pipe", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int in[2], out[2], err[2] = {-1, -1};
        qdtest::PtyPair console;
        ASSERT_EQ(0, ::pipe2(in, O_CLOEXEC));
        ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC | O_NONBLOCK));
        if (c.stderr_terminal) {
            ASSERT_TRUE(console.open());
            err[0] = console.master;
            err[1] = console.slave;
        } else {
            ASSERT_EQ(0, ::pipe2(err, O_CLOEXEC | O_NONBLOCK));
        }
        std::fflush(stdout);
        std::fflush(stderr);
        const int own[3] = {::dup(STDIN_FILENO), ::dup(STDOUT_FILENO), ::dup(STDERR_FILENO)};
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);

        QD::RTerminal* rt = QD::RTerminal::instance();
        const int started = rt->Init(0, INADDR_LOOPBACK, true);
        const int shell_in = started == 0 ? ::fileno(rt->inputFile()) : -1;
        // No client: typed input reaches the shell, its output standard output,
        // the log the standard error of before.
        const std::string typed = "typed text\n";
        const bool typed_sent = ::write(in[1], typed.data(), typed.size()) == ssize_t(typed.size());
        const std::string shell_got = shell_in >= 0 ? read_fd(shell_in, typed) : "";
        say(rt->outputFile(), "shell alone\n");
        const std::string out_alone = read_fd(out[0], "shell alone\n");
        log_line("log alone\n");
        const std::string err_alone = read_fd(err[0], "log alone");

        // A client: the shell's output and the log go to it; the log also to
        // standard error when that is a pipe, which would lose it otherwise.
        int client = connect_to(rt->ListeningPort());
        std::string prompt = client >= 0 ? read_until(client, "Password: ") : "";
        const std::string line = std::string(kPassword) + "\r\n";
        if (client >= 0)
            ::send(client, line.data(), line.size(), MSG_NOSIGNAL);
        const bool connected = eventually([&] { return rt->HasClient(); });
        log_line("log with a client\n");
        const std::string client_log = client >= 0 ? read_until(client, "log with a client\r\n") : "";
        say(rt->outputFile(), "shell to the client\n");
        const std::string client_shell = client >= 0 ? read_until(client, "shell to the client\r\n") : "";
        const std::string err_with_client = read_fd(err[0], "");
        const std::string out_with_client = read_fd(out[0], "");
        if (client >= 0)
            ::close(client);
        rt->Shutdown();

        std::fflush(stdout);
        for (int fd = 0; fd < 3; ++fd) {
            ::dup2(own[fd], fd);
            ::close(own[fd]);
        }
        for (int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
        if (!c.stderr_terminal) {
            ::close(err[0]);
            ::close(err[1]);
        }

        ASSERT_EQ(0, started);
        EXPECT_TRUE(typed_sent);
        EXPECT_EQ(typed, shell_got) << "standard input that is not a terminal reaches the shell";
        EXPECT_NE(std::string::npos, out_alone.find("shell alone\n")) << out_alone;
        EXPECT_EQ(std::string::npos, err_alone.find("shell alone")) << err_alone;
        EXPECT_NE(std::string::npos, err_alone.find("log alone")) << err_alone;
        EXPECT_EQ(std::string::npos, out_alone.find("log alone")) << out_alone;
        EXPECT_EQ("Password: ", prompt);
        EXPECT_TRUE(connected);
        EXPECT_NE(std::string::npos, client_log.find("log with a client\r\n")) << client_log;
        EXPECT_NE(std::string::npos, client_shell.find("shell to the client\r\n")) << client_shell;
        EXPECT_EQ(!c.stderr_terminal, err_with_client.find("log with a client") != std::string::npos)
            << err_with_client;
        EXPECT_EQ(std::string::npos, err_with_client.find("shell to the client")) << err_with_client;
        EXPECT_EQ(std::string::npos, out_with_client.find("shell to the client")) << out_with_client;
    }
}

TEST_F(RemoteTerminalTest, AClientThatDoesNotReadIsDroppedAndTheLogGoesOn) {
    // The copy for the process's own standard error goes nowhere in this test.
    int own = ::dup(STDERR_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
    QD::RTerminal* rt = QD::RTerminal::instance();
    ASSERT_EQ(0, rt->Init(0, INADDR_LOOPBACK, true));
    const int client = login(rt);
    ASSERT_TRUE(eventually([&] { return rt->HasClient(); }));
    int small = 4096;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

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
    if (!written)
        ::shutdown(client, SHUT_RDWR); // frees the writer if it hangs
    writer.join();
    EXPECT_TRUE(eventually([&] { return !rt->HasClient(); }));
    EXPECT_TRUE(traced("does not take its output"));
    EXPECT_LE(rt->HistorySize(), 500u);
    ::close(client);
    rt->Shutdown();
    ::dup2(own, STDERR_FILENO);
    ::close(own);
}

} // namespace
