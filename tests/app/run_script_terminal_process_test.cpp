// test-labels: netns peer pty slow
// scripts/run --console on a terminal of its own (a pseudo-terminal whose
// session it leads, as a terminal window runs it, or as a job of an interactive
// shell there), in a network namespace of the test, during a call from a SIPp
// caller that the phone answered: the terminal closed (its master side), the
// phone ends with the script, as a stop ends it, with a BYE for its call.
// Ctrl-C there does what it does to qd7 run on the terminal by itself: it ends
// a debug-shell command that runs, and the phone goes on; with none running it
// stops the phone.
// And a start of qd7 whose SIP or RTP port another socket holds says so, naming
// the port and the process that holds it, and ends instead of saying it started;
// one whose web port another program holds says so too, naming the port, its
// holder and the port the site is on instead (or that it has none), and starts.
#include "app/qd7_process_fixture.h"
#include "support/netns.h"
#include "support/pty.h"
#include "support/sipp_caller.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <iterator>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using qdtest::read_text_file;

// Calls the phone and is answered; then waits (at most 60 s) for the phone's BYE
// and answers it.
const std::string kCallerScenario = qdtest::answered_caller_scenario("caller the phone hangs up on", R"(
  <recv request="BYE" timeout="60000" />
)" + qdtest::ok_to_last_request());

// What the first process of the script's PID namespace needs, made before it
// is cloned: it makes only system calls until its exec.
struct TerminalStart {
    const char* netns = nullptr;
    const char* terminal = nullptr; // the slave side's path
    const char* program = nullptr;
    const char* const* argv = nullptr;
    const char* const* envp = nullptr;
    int parent = -1; // the test process (a pidfd)
    int master = -1; // the terminal's master side, the test's alone
};

// The first process of a PID namespace (with its own /proc) in the test's
// network namespace: it starts the program as the leader of a session whose
// controlling terminal is the pseudo-terminal, reaps what is orphaned, and ends
// once no other process is left in the namespace, with the program's status
// (128 + the signal that ended it). Its end ends every process left in the
// namespace.
int terminal_init(void* data) {
    const TerminalStart& start = *static_cast<const TerminalStart*>(data);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Held here, it would keep the terminal from hanging up when the test closes it.
    ::close(start.master);
    struct pollfd parent = {start.parent, POLLIN, 0};
    if (::poll(&parent, 1, 0) != 0)
        ::_exit(124);
    ::setpgid(0, 0);
    const int fd = ::open(start.netns, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
        ::_exit(125);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        ::_exit(125);
    const pid_t leader = ::fork();
    if (leader == 0) {
        // As a terminal window starts its program: every signal at its default
        // and none blocked, whatever the test's runner had (one started in the
        // background ignores SIGINT and SIGQUIT, which a shell then cannot trap).
        struct sigaction default_action = {};
        default_action.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
            ::sigaction(sig, &default_action, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setsid();
        // Opened by a session leader with no terminal: its controlling terminal.
        const int terminal = ::open(start.terminal, O_RDWR);
        if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0)
            ::_exit(126);
        ::dup2(terminal, STDIN_FILENO);
        ::dup2(terminal, STDOUT_FILENO);
        ::dup2(terminal, STDERR_FILENO);
        if (terminal > STDERR_FILENO)
            ::close(terminal);
        ::execve(start.program, const_cast<char* const*>(start.argv), const_cast<char* const*>(start.envp));
        ::_exit(127);
    }
    int code = 70;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(-1, &status, 0);
        if (done == leader)
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno == ECHILD)
            ::_exit(code);
    }
}

class RunScriptTerminalProcess : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        // scripts/run seeds the root as on a first start.
        ::unlink(path("/proc/cpuinfo").c_str());
        ::unlink(path("/proc/cmdline").c_str());
        write_file("/caller.xml", kCallerScenario);
        ASSERT_TRUE(use_shared_network());
    }
    void TearDown() override {
        stop_reading();
        Qd7Process::TearDown();
    }

    // Starts args on the terminal as start_on_terminal does and, when typed is
    // not empty, types it at the shell's prompt; returns once the phone has
    // started. The shell may drop what comes while it sets up the terminal: what
    // it did not take as typed it cannot run, and it is typed again.
    void start_script_on_terminal(const std::vector<std::string>& args, const std::string& typed) {
        start_on_terminal(args);
        if (!typed.empty()) {
            ASSERT_TRUE(terminal_shows("ready> ")) << shown();
            std::string seen;
            for (int i = 0; i < 5 && seen != "Startup complete."; ++i) {
                const size_t from = shown().size();
                ASSERT_TRUE(pty_.type(typed));
                seen = terminal_shows_one_of({"Startup complete.", "command not found"}, from);
                if (seen == "command not found") {
                    ASSERT_TRUE(terminal_shows("ready> ", from)) << shown();
                }
            }
        }
        ASSERT_TRUE(terminal_shows("Startup complete.")) << shown();
    }

    // Starts the program (argv[0] its path) on the pseudo-terminal as
    // scripts/run's tests start it (QD_RUN_ROOT the root, QD_RUN_BUILD the
    // folder of the program under test), in a PID namespace of its own that
    // ends with the test; what the terminal shows is read from then on.
    void start_on_terminal(const std::vector<std::string>& args) {
        kill_left_over();
        ASSERT_TRUE(pty_.open());
        char name[PATH_MAX];
        ASSERT_EQ(0, ::ptsname_r(pty_.master, name, sizeof name));
        // The terminal as a terminal window sets it up: lines, echo, signals.
        struct termios tio;
        ASSERT_EQ(0, ::tcgetattr(pty_.slave, &tio));
        tio.c_iflag = ICRNL | IXON;
        tio.c_oflag = OPOST | ONLCR;
        tio.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
        // and the usual control characters (^C, ^\\, DEL, ^U, ^D, ...): none
        // left as whatever the pair was opened with (a '-' as the line's kill
        // character erased what came before it).
        std::fill(std::begin(tio.c_cc), std::end(tio.c_cc), cc_t(0));
        tio.c_cc[VINTR] = 0x03;
        tio.c_cc[VQUIT] = 0x1c;
        tio.c_cc[VERASE] = 0x7f;
        tio.c_cc[VKILL] = 0x15;
        tio.c_cc[VEOF] = 0x04;
        tio.c_cc[VSTART] = 0x11;
        tio.c_cc[VSTOP] = 0x13;
        tio.c_cc[VSUSP] = 0x1a;
        tio.c_cc[VREPRINT] = 0x12;
        tio.c_cc[VWERASE] = 0x17;
        tio.c_cc[VLNEXT] = 0x16;
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        ASSERT_EQ(0, ::tcsetattr(pty_.slave, TCSANOW, &tio));
        // Only the session's process holds the slave side.
        ::close(pty_.slave);
        pty_.slave = -1;
        std::string program = QD7_BINARY;
        const std::string build = program.substr(0, program.rfind('/'));
        const std::string ns = netns_path();
        std::vector<const char*> argv;
        for (const std::string& arg : args)
            argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        const std::string root_var = "QD_RUN_ROOT=" + root();
        const std::string build_var = "QD_RUN_BUILD=" + build;
        std::vector<const char*> envp;
        for (char** entry = environ; *entry; ++entry)
            if (std::strncmp(*entry, "QD_RUN_", 7) != 0 && std::strncmp(*entry, "TERM=", 5) != 0 &&
                std::strncmp(*entry, "PS1=", 4) != 0)
                envp.push_back(*entry);
        envp.push_back(root_var.c_str());
        envp.push_back(build_var.c_str());
        envp.push_back("TERM=xterm");
        envp.push_back("PS1=ready> "); // an interactive shell's prompt
        envp.push_back(nullptr);
        TerminalStart start;
        start.netns = ns.c_str();
        start.terminal = name;
        start.program = args[0].c_str();
        start.argv = argv.data();
        start.envp = envp.data();
        start.master = pty_.master;
        start.parent = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
        ASSERT_GE(start.parent, 0) << std::strerror(errno);
        std::vector<char> stack(256 * 1024);
        pid_ = ::clone(terminal_init, stack.data() + stack.size(), CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, &start);
        const int clone_error = errno;
        ::close(start.parent);
        ASSERT_GT(pid_, 0) << "no PID namespace: " << std::strerror(clone_error);
        ::setpgid(pid_, pid_);
        run_script_ = true; // kill_left_over ends the namespace's first process
        shown_.clear();
        reading_ = true;
        reader_ = std::thread([this] {
            while (reading_) {
                struct pollfd p = {pty_.master, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                char buf[4096];
                const ssize_t n = ::read(pty_.master, buf, sizeof buf);
                if (n <= 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                std::lock_guard<std::mutex> lock(shown_lock_);
                shown_.append(buf, size_t(n));
            }
        });
    }
    std::string shown() {
        std::lock_guard<std::mutex> lock(shown_lock_);
        return shown_;
    }
    // Waits (at most 60 s) until the terminal has shown the text after what it
    // had shown at `from`.
    bool terminal_shows(const std::string& text, size_t from = 0) {
        for (int i = 0; i < 1200; ++i) {
            const std::string now = shown();
            if (now.size() > from && now.find(text, from) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Waits (at most 60 s) until the terminal has shown one of the texts after
    // what it had shown at `from`: the first found, empty for none.
    std::string terminal_shows_one_of(const std::vector<std::string>& texts, size_t from) {
        for (int i = 0; i < 1200; ++i) {
            const std::string now = shown();
            for (const std::string& text : texts)
                if (now.size() > from && now.find(text, from) != std::string::npos)
                    return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::string();
    }
    void stop_reading() {
        reading_ = false;
        if (reader_.joinable())
            reader_.join();
    }
    // The terminal goes: its window is closed (the master side).
    void hang_up() {
        stop_reading();
        pty_.close();
    }
    // Lifts the handset or puts it back, as the front-end does.
    void set_hook(bool on_hook) const {
        write_file("/proc/sys/dev/kv/hook.new", on_hook ? "1\n" : "0\n");
        ASSERT_EQ(0,
                  std::rename(path("/proc/sys/dev/kv/hook.new").c_str(), path("/proc/sys/dev/kv/hook").c_str()));
    }
    // The exit code of the namespace's first process (the program's status) once
    // every process there has ended, -1 when that did not come within 60 s.
    int wait_end() {
        for (int i = 0; i < 1200; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    qdtest::PtyPair pty_;
    std::thread reader_;
    std::atomic<bool> reading_{false};
    std::mutex shown_lock_;
    std::string shown_;
};

TEST_F(RunScriptTerminalProcess, ClosingTheTerminalEndsThePhoneAsAStopDoesWithAByeForItsCall) {
    const std::string script = std::string(QD_SOURCE_DIR) + "/scripts/run";
    struct Case {
        const char* name;
        std::vector<std::string> args; // what the terminal runs
        std::string typed;              // then typed there
        int code;                       // the status of what the terminal runs
    } cases[] = {
        // The script's status: the phone's, ended by SIGTERM.
        {"scripts/run --console run by the terminal", {script, "--console"}, "", 0},
        // The shell's own: ended by the hang-up, after it passed it on to its job.
        {"scripts/run --console as a job of the terminal's interactive shell",
         {"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"},
         "'" + script + "' --console\n",
         128 + SIGHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(work("sipp.msg").c_str());
        set_hook(true);
        ASSERT_NO_FATAL_FAILURE(start_script_on_terminal(c.args, c.typed));

        start_sipp({"-sf", path("/caller.xml"), "127.0.0.1:5060", "-i", "127.0.0.1", "-p", "5070", "-m", "1",
                    "-nostdin", "-timeout", "90s", "-trace_msg", "-message_file", work("sipp.msg")});
        ASSERT_TRUE(wait_for(work("sipp.msg"), "SIP/2.0 180")) << read_text_file(work("sipp.out")) << shown();
        set_hook(false); // answered
        ASSERT_TRUE(wait_for(work("sipp.msg"), "ACK sip:")) << read_text_file(work("sipp.out")) << shown();

        const size_t before = shown().size();
        hang_up();
        // The script waits for the phone, which ends its call as a stop does;
        // then nothing is left running.
        const int code = wait_end();
        const int sipp = wait_sipp(30000);
        stop_sipp();
        const std::string messages = read_text_file(work("sipp.msg"));
        EXPECT_EQ(c.code, code) << "(-1: not all ended within 60 s) after:\n" << shown().substr(before);
        EXPECT_EQ(0, sipp) << read_text_file(work("sipp.out"));
        EXPECT_NE(std::string::npos, messages.find("BYE sip:")) << messages;
        kill_left_over();
        set_hook(true);
    }
}

TEST_F(RunScriptTerminalProcess, CtrlCEndsTheDebugShellsCommandAndWithNoneStopsThePhone) {
    const std::string script = std::string(QD_SOURCE_DIR) + "/scripts/run";
    struct Case {
        const char* name;
        std::vector<std::string> args; // what the terminal runs
        std::string typed;              // then typed there
    } cases[] = {
        {"scripts/run --console run by the terminal", {script, "--console"}, ""},
        {"scripts/run --console as a job of the terminal's interactive shell",
         {"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"},
         "'" + script + "' --console\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_script_on_terminal(c.args, c.typed));
        ASSERT_TRUE(terminal_shows("QD7 > ")) << shown();
        // The command's output, not the echo of its line, says it runs.
        size_t from = shown().size();
        ASSERT_TRUE(pty_.type("sh echo be''gun; sleep 300\n"));
        ASSERT_TRUE(terminal_shows("begun", from)) << shown().substr(from);
        from = shown().size();
        ASSERT_TRUE(pty_.type("\x03"));
        ASSERT_TRUE(terminal_shows("Result code:", from)) << shown().substr(from);
        // The phone goes on: its test terminal runs the next command to its end
        // (a phone that stops ends the commands that run), and it has not
        // begun to stop.
        from = shown().size();
        ASSERT_TRUE(pty_.type("sh sleep 2; echo st''ill\n"));
        EXPECT_TRUE(terminal_shows("still", from)) << shown().substr(from);
        ASSERT_TRUE(terminal_shows("Result code:", from)) << shown().substr(from);
        EXPECT_EQ(std::string::npos, shown().find("============ Stop")) << shown();
        // With no command running, Ctrl-C stops the phone, and the script ends
        // with its status.
        from = shown().size();
        ASSERT_TRUE(pty_.type("\x03"));
        if (!c.typed.empty()) {
            ASSERT_TRUE(terminal_shows("ready> ", from)) << shown().substr(from);
            ASSERT_TRUE(pty_.type("echo \"scripts/run ended with $?\"; exit\n"));
            EXPECT_TRUE(terminal_shows("scripts/run ended with 0", from)) << shown().substr(from);
        }
        EXPECT_EQ(0, wait_end()) << "(-1: not all ended within 60 s) after:\n" << shown().substr(from);
        EXPECT_NE(std::string::npos, shown().find("============ Stop", from)) << shown().substr(from);
        stop_reading();
        pty_.close();
        kill_left_over();
    }
}

// A UDP socket bound to the port of 127.0.0.1 in the program's network
// namespace, letting others share it or not; -1 when it cannot be made.
int hold_port(const std::string& netns, uint16_t port, bool shared) {
    int held = -1;
    qdtest::on_thread_in_netns(netns, [&] {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        if (shared)
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
            held = s;
        else
            ::close(s);
    });
    return held;
}

class PortsInUseProcess : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        seed_desk_set();
        seed_settings("TOVB1");
        ASSERT_TRUE(use_shared_network());
    }
};

TEST_F(PortsInUseProcess, AStartWhosePortAnotherProgramHoldsSaysWhichAndWhatHoldsItAndEnds) {
    const struct Case {
        const char* name;
        uint16_t port;
        bool shared; // the holder lets others bind the port too, as the phone's own SIP socket does
        const char* which;
    } cases[] = {
        {"the SIP port, held by a socket that shares it (another phone's)", 5060, true, "SIP"},
        {"the SIP port, held by a socket that shares nothing", 5060, false, "SIP"},
        {"the first RTP port", 33000, false, "RTP"},
        {"the RTCP port of a pair of the encrypted calls' range", 34003, false, "RTP"},
    };
    const std::string holder = "process " + std::to_string(::getpid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int held = hold_port(netns_path(), c.port, c.shared);
        ASSERT_GE(held, 0) << std::strerror(errno);
        start({"-e", "-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"});
        const int code = wait_exit();
        ::close(held);
        const std::string log = read_text_file(work("stderr"));
        const std::string said = std::string("qd7: the phone did not start: its ") + c.which + " port " +
                                 std::to_string(c.port) + " (UDP) is in use by " + holder;
        EXPECT_EQ(69, code) << "(-1: it went on running)\n" << log;
        EXPECT_NE(std::string::npos, log.find(said)) << log;
        EXPECT_EQ(std::string::npos, log.find("Startup complete.")) << log;
        kill_left_over();
    }
    // The ports free again: the phone starts.
    start({"-e", "-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"});
    EXPECT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
}

// A TCP socket listening on the port in the program's network namespace: on
// 127.0.0.1, or on every IPv6 and IPv4 address (as many servers listen); -1
// when it cannot be made.
int hold_tcp_port(const std::string& netns, uint16_t port, bool dual_stack) {
    int held = -1;
    qdtest::on_thread_in_netns(netns, [&] {
        const int s = ::socket(dual_stack ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1, zero = 0;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int bound;
        if (dual_stack) {
            ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            sockaddr_in6 at{};
            at.sin6_family = AF_INET6;
            at.sin6_port = htons(port);
            at.sin6_addr = in6addr_any;
            bound = ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
        } else {
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(port);
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound = ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
        }
        if (bound == 0 && ::listen(s, 4) == 0)
            held = s;
        else
            ::close(s);
    });
    return held;
}

// The phone needs no web site for its calls, and the site takes the next free
// port: it starts, and its log (the console) says which port is held, by what,
// and where the site is, or that it has none.
TEST_F(PortsInUseProcess, AWebPortAnotherProgramHoldsIsNamedWithItsHolderAndThePhoneStartsAllTheSame) {
    if (::access("/usr/bin/nsenter", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0)
        GTEST_SKIP() << "nsenter or curl is missing";
    install_site_pages();
    const struct Case {
        const char* name;
        int ports;       // 80 and the ports above it held
        bool dual_stack; // held on every IPv6 and IPv4 address, else on 127.0.0.1
        const char* said;
        const char* site; // the port the site answers on, null for none
    } cases[] = {
        {"port 80 on 127.0.0.1", 1, false, "the site is on port 81 instead", "81"},
        {"port 80 on every address, IPv6 and IPv4", 1, true, "the site is on port 81 instead", "81"},
        {"ports 80 to 85", 6, false,
         "and the ports up to 85 could not be opened either: the phone has no web site", nullptr},
    };
    const std::string holder = "process " + std::to_string(::getpid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> held;
        for (int i = 0; i < c.ports; ++i) {
            held.push_back(hold_tcp_port(netns_path(), uint16_t(80 + i), c.dual_stack));
            ASSERT_GE(held.back(), 0) << std::strerror(errno);
        }
        start({"-e", "-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"});
        const std::string said = "The web site's port 80 (TCP) is in use by " + holder;
        EXPECT_TRUE(wait_for(work("stderr"), said)) << read_text_file(work("stderr"));
        EXPECT_TRUE(wait_for(work("stderr"), c.said)) << read_text_file(work("stderr"));
        EXPECT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
        if (c.site) {
            EXPECT_EQ("302", site_curl(std::string("-o /dev/null -w '%{http_code}' http://127.0.0.1:") + c.site + "/"));
        }
        kill_left_over();
        for (int fd : held)
            ::close(fd);
    }
    // Free again: the site is on port 80, and nothing is said.
    start({"-e", "-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"});
    EXPECT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
    std::string answer;
    for (int i = 0; i < 100 && (answer = site_curl("-o /dev/null -w '%{http_code}' http://127.0.0.1/")) != "302"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ("302", answer);
    EXPECT_EQ(std::string::npos, read_text_file(work("stderr")).find("The web site's port")) << read_text_file(work("stderr"));
}

} // namespace
