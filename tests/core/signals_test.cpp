#include "signal_test_support.h"

#include "core/stack_walk.h"
#include "esl/esl_debug_manager.h"

#include "support/udp_listener.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

using namespace sigtest;

namespace {

const char kStars[] = "*************************************************";
const std::string kDashLine = std::string(80, '-') + "\n" + std::string(1, '\0');

std::string banner(int sig, const char* text, int pid) {
    return std::string("\n") + kStars + "\nSignal (" + std::to_string(sig) + ") '" + text + "' received in process " +
           std::to_string(pid) + "\n" + kStars + "\n";
}

} // namespace

TEST_F(SignalTest, SegmentationFaultReportsAndEndsByTheSignal) {
    qdtest::ChildResult r = qdtest::run_in_child([] {
        start_child();
        QD::CrashReportInfo::setFirmwareVersion("4.1.7");
        std::printf("page=%lx\n", reinterpret_cast<unsigned long>(fault_page()));
        std::fflush(stdout);
        fault_here();
        std::printf("survived\n");
    });
    ASSERT_TRUE(r.signaled) << r.err;
    EXPECT_EQ(SIGSEGV, r.signal);
    EXPECT_EQ(std::string::npos, r.out.find("survived"));
    int pid = child_pid(r);
    ASSERT_GT(pid, 0);

    // Standard error: banner, signal details, symbolic trace, dashes, log line.
    size_t at = r.err.find(banner(SIGSEGV, "Segmentation fault", pid));
    ASSERT_NE(std::string::npos, at) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("page=([0-9a-f]+)")));
    std::string details = "Siginfo:\n  signal = 11\n  errno  = 0\n  code   = 0x00000002\n";
    EXPECT_NE(std::string::npos, r.err.find(details, at)) << r.err;
    char addr[64];
    std::snprintf(addr, sizeof addr, "  addr   = 0x%08lx\n", std::strtoul(m[1].str().c_str(), nullptr, 16));
    EXPECT_NE(std::string::npos, r.err.find(addr, at)) << r.err;
    size_t trace = r.err.find(std::string("Stack trace:\n") + '\0', at);
    ASSERT_NE(std::string::npos, trace) << r.err;
    size_t dashes = r.err.find(kDashLine, trace);
    ASSERT_NE(std::string::npos, dashes) << r.err;
    std::string symbolic = r.err.substr(trace, dashes - trace);
    EXPECT_NE(std::string::npos, symbolic.find("crash_handler")) << symbolic;
    EXPECT_NE(std::string::npos, symbolic.find("test_core_signals_test(")) << symbolic;
    EXPECT_NE(std::string::npos,
              r.err.find("Signal (11) <Segmentation fault> received, pid:" + std::to_string(pid) + "\n", dashes))
        << r.err;

    // The crash file: the header, then the frames starting at the faulting code.
    std::string file = qdtest::read_text_file(crash_file(SIGSEGV, pid));
    std::regex header("^--------------- QD7\\." + std::to_string(pid) +
                      " time: ([0-9]+) ---------------\nKorvan TOVB2 - 4\\.1\\.7\n");
    ASSERT_TRUE(std::regex_search(file, m, header)) << file;
    long stamp = std::atol(m[1].str().c_str());
    EXPECT_LE(std::labs(stamp - static_cast<long>(::time(nullptr))), 60);
    std::vector<unsigned> frames;
    ASSERT_TRUE(parse_frames(file.substr(m[0].length()), &frames)) << file;
    ASSERT_GE(frames.size(), 2u);
    EXPECT_NE(std::string::npos, function_at(frames[0]).find("fault_here")) << function_at(frames[0]);
    struct stat st;
    ASSERT_EQ(0, ::stat(crash_file(SIGSEGV, pid).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

// What each kind of handler does with a signal, and whether the process lives.
TEST_F(SignalTest, HandlersByKind) {
    struct Case {
        const char* name;
        int sig;
        void (*cause)();
        bool banner, trace, log;
        int death; // 0: the process goes on
    } cases[] = {
        {"abort", SIGABRT, [] { std::abort(); }, true, true, true, SIGABRT},
        {"quit", SIGQUIT, [] { ::raise(SIGQUIT); }, true, false, false, SIGQUIT},
        {"profiling timer", SIGPROF, [] { ::raise(SIGPROF); }, true, false, false, SIGPROF},
        {"broken pipe", SIGPIPE, [] { ::raise(SIGPIPE); }, true, false, false, 0},
        {"hang-up", SIGHUP, [] { ::raise(SIGHUP); }, true, false, false, 0},
        {"cpu limit, asynchronous", SIGXCPU, [] { ::raise(SIGXCPU); }, true, true, true, 0},
        {"bus error, asynchronous", SIGBUS, [] { ::raise(SIGBUS); }, true, true, true, 0},
        {"trace request", SIGUSR1, [] { ::raise(SIGUSR1); }, false, true, false, 0},
        {"user signal 2", SIGUSR2, [] { ::raise(SIGUSR2); }, false, false, false, 0},
        {"child", SIGCHLD, [] { ::raise(SIGCHLD); }, false, false, false, 0},
    };
    for (const Case& c : cases) {
        static void (*cause)();
        cause = c.cause;
        qdtest::ChildResult r = qdtest::run_in_child([] {
            start_child();
            std::fprintf(stderr, "<start>");
            cause();
            std::printf("alive\n");
        });
        int pid = child_pid(r);
        std::string err = r.err.substr(r.err.find("<start>") + 7);
        SCOPED_TRACE(std::string(c.name) + "\n" + err);
        if (c.death) {
            EXPECT_TRUE(r.signaled);
            EXPECT_EQ(c.death, r.signal);
        } else {
            EXPECT_TRUE(r.ok());
            EXPECT_NE(std::string::npos, r.out.find("alive"));
        }
        EXPECT_EQ(c.banner, err.find(banner(c.sig, sigdescr_np(c.sig), pid)) != std::string::npos);
        EXPECT_EQ(c.trace, err.find("Stack trace:") != std::string::npos);
        EXPECT_EQ(c.trace, ::access(crash_file(c.sig, pid).c_str(), F_OK) == 0);
        EXPECT_EQ(c.log, err.find("Signal (" + std::to_string(c.sig) + ") <") != std::string::npos);
        if (!c.banner && !c.trace) {
            EXPECT_EQ("", err);
        }
    }
}

TEST_F(SignalTest, AsynchronousFaultLeavesThePreviousActionForTheNextOne) {
    qdtest::ChildResult r = qdtest::run_in_child([] {
        start_child();
        ::raise(SIGXCPU);
        std::printf("first survived\n");
        std::fflush(stdout);
        ::raise(SIGXCPU);
        std::printf("second survived\n");
    });
    EXPECT_NE(std::string::npos, r.out.find("first survived"));
    EXPECT_EQ(std::string::npos, r.out.find("second survived"));
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(SIGXCPU, r.signal);
    EXPECT_EQ(1u, count_of(r.err, "Stack trace:"));
}

TEST_F(SignalTest, BrokenPipeOnlyNoticedAndTheSendFails) {
    qdtest::ChildResult r = qdtest::run_in_child([] {
        start_child();
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        ::close(fds[1]);
        errno = 0;
        ssize_t n = ::send(fds[0], "x", 1, 0);
        std::printf("send=%d errno=%d\n", static_cast<int>(n), errno);
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("send=-1 errno=" + std::to_string(EPIPE))) << r.out;
    EXPECT_NE(std::string::npos, r.err.find(banner(SIGPIPE, "Broken pipe", child_pid(r))));
    EXPECT_EQ(std::string::npos, r.err.find("Stack trace:"));
}

TEST_F(SignalTest, TraceRequestTwiceWritesTwoTraces) {
    qdtest::ChildResult r = qdtest::run_in_child([] {
        start_child();
        std::thread worker([] {
            ::raise(SIGUSR1);
            ::raise(SIGUSR1);
        });
        worker.join();
        std::printf("done\n");
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(2u, count_of(r.err, "Stack trace:"));
    EXPECT_EQ(2u, count_of(r.err, kDashLine));
    std::vector<unsigned> frames;
    std::string file = qdtest::read_text_file(crash_file(SIGUSR1, child_pid(r)));
    size_t end = file.find("\nKorvan TOVB2 - \n");
    ASSERT_NE(std::string::npos, end) << file;
    EXPECT_TRUE(parse_frames(file.substr(end + 17), &frames)) << file;
    EXPECT_FALSE(frames.empty());
}

TEST_F(SignalTest, ContinueSignalBreaksABlockingCallSilently) {
    qdtest::ChildResult r = qdtest::run_in_child([] {
        start_child();
        int fds[2];
        ::pipe(fds);
        std::atomic<int> result{1}, error{0};
        std::atomic<bool> started{false};
        std::thread reader([&] {
            started = true;
            char c;
            result = static_cast<int>(::read(fds[0], &c, 1));
            error = errno;
        });
        while (!started)
            ::usleep(1000);
        std::fprintf(stderr, "<mark>");
        for (int i = 0; i < 200 && result == 1; ++i) {
            ::pthread_kill(reader.native_handle(), SIGCONT);
            ::usleep(10000);
        }
        reader.join();
        std::fprintf(stderr, "<end>");
        std::printf("read=%d errno=%d\n", result.load(), error.load());
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("read=-1 errno=" + std::to_string(EINTR))) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("<mark><end>")) << r.err;
}

TEST_F(SignalTest, TerminationSignalSetsTheFlagOnce) {
    qdtest::ChildResult r = qdtest::run_in_child([] {
        start_child();
        std::printf("before=%d\n", termination_requested() ? 1 : 0);
        ::raise(SIGTERM);
        ::raise(SIGINT);
        std::printf("after=%d signal=%d\n", termination_requested() ? 1 : 0, termination_signal());
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("before=0"));
    EXPECT_NE(std::string::npos, r.out.find("after=1 signal=15"));
    EXPECT_NE(std::string::npos, r.err.find(std::string("App QD7 got termination signal 15 ...\nexiting...\n") + '\0'));
    EXPECT_EQ(1u, count_of(r.err, "exiting"));
}

TEST_F(SignalTest, WaitForSignalsTakesTheFirstOne) {
    qdtest::ChildResult r = qdtest::run_in_child([] {
        start_child();
        block_signal(SIGHUP);
        ::raise(SIGHUP);
        wait_for_signals(SIGUSR2, SIGHUP, 0);
        std::printf("flag=%d signal=%d\n", termination_requested() ? 1 : 0, termination_signal());
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("flag=1 signal=1")) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("Got signal 1 ...\nexiting...\n")) << r.err;
}

namespace {
void user_handler(int) {}
void user_info_handler(int, siginfo_t*, void*) {}

signal_info_handler info_handler_of(int sig) {
    struct sigaction a;
    ::sigaction(sig, nullptr, &a);
    return (a.sa_flags & SA_SIGINFO) ? a.sa_sigaction : nullptr;
}
} // namespace

TEST_F(SignalTest, InstallsTheTableAndRestoresThePreviousActions) {
    qdtest::ChildResult r = qdtest::run_in_child([] {
        struct rlimit none = {0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        ESL_Object_Manager::initialize();
        // Actions in force before: an ignored pipe and quit, a program's own
        // handlers for faults and SIGUSR2.
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGQUIT, SIG_IGN);
        ::signal(SIGSEGV, SIG_IGN);
        ::signal(SIGUSR2, user_handler);
        struct sigaction own;
        std::memset(&own, 0, sizeof own);
        own.sa_sigaction = user_info_handler;
        own.sa_flags = SA_SIGINFO;
        ::sigaction(SIGBUS, &own, nullptr);
        struct sigaction cont_before;
        ::sigaction(SIGCONT, nullptr, &cont_before);

        install_default_signal_handlers();
        struct Expect {
            int sig;
            signal_info_handler handler;
        } expected[] = {
            {SIGFPE, crash_handler},   {SIGILL, crash_handler},           {SIGSEGV, crash_handler},
            {SIGBUS, crash_handler},   {SIGSYS, crash_handler},           {SIGABRT, abort_handler},
            {SIGTRAP, crash_handler},  {SIGPIPE, nullptr},                {SIGXCPU, crash_handler},
            {SIGXFSZ, crash_handler},  {SIGPWR, crash_handler},           {SIGQUIT, nullptr},
            {SIGHUP, notice_handler},  {SIGALRM, notice_handler},         {SIGVTALRM, notice_handler},
            {SIGPROF, default_action_handler}, {SIGIO, notice_handler},   {SIGURG, notice_handler},
            {SIGCONT, ignore_handler}, {SIGTSTP, default_action_handler}, {SIGTTIN, notice_handler},
            {SIGTTOU, notice_handler}, {SIGUSR1, trace_handler},          {SIGUSR2, ignore_handler},
            {SIGCHLD, nullptr},
        };
        for (const Expect& e : expected) {
            EXPECT_EQ(e.handler, info_handler_of(e.sig)) << e.sig;
            EXPECT_EQ(e.handler != nullptr, get_sign_data(e.sig)->installed != 0) << e.sig;
        }
        struct sigaction term;
        ::sigaction(SIGTERM, nullptr, &term);
        EXPECT_EQ(termination_handler, term.sa_handler);
        EXPECT_EQ(0, term.sa_flags & (SA_SIGINFO | SA_RESTART));
        struct sigaction segv;
        ::sigaction(SIGSEGV, nullptr, &segv);
        EXPECT_EQ(SA_SIGINFO, segv.sa_flags & (SA_SIGINFO | SA_RESTART | SA_NODEFER));
        sigset_t mask;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        EXPECT_TRUE(sigismember(&mask, SIGWINCH));

        restore_signal_handlers();
        struct sigaction a;
        ::sigaction(SIGSEGV, nullptr, &a);
        EXPECT_EQ(SIG_IGN, a.sa_handler);
        ::sigaction(SIGUSR2, nullptr, &a);
        EXPECT_EQ(user_handler, a.sa_handler);
        EXPECT_EQ(user_info_handler, info_handler_of(SIGBUS));
        ::sigaction(SIGPIPE, nullptr, &a);
        EXPECT_EQ(SIG_IGN, a.sa_handler);
        ::sigaction(SIGCONT, nullptr, &a);
        EXPECT_EQ(cont_before.sa_handler, a.sa_handler);
        ::sigaction(SIGTERM, nullptr, &a);
        EXPECT_EQ(SIG_DFL, a.sa_handler);
        for (int sig = 1; sig < kSignalTableSize; ++sig)
            EXPECT_EQ(0, get_sign_data(sig)->installed) << sig;
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Signal (13) installation ignored\n")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Signal (3) installation ignored\n")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Signal (11) installation ignored\n")) << r.err;
}

TEST_F(SignalTest, TableErrorsAndRaisedLevelMessages) {
    write_file("/prog.ini", "[signal]\nenabled=1\nmax_level=2\nprint_gname=1\n");
    qdtest::ChildResult r = qdtest::run_in_child([] {
        start_child();
        EXPECT_EQ(get_sign_data(0), get_sign_data(200));
        EXPECT_EQ(-1, reset_signal_handle(SIGCHLD));
        unblock_signal(SIGWINCH);
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    for (const char* text : {"Error: get_sign_data (200). 200 >= 128\n",
                             "reset_signal_handle: Signal 17 was not previously installed\n",
                             "Signal handler for (11) 'Segmentation fault' installed\n",
                             "Signal (17) 'Child exited' not handled\n", "Signal (28) 'Window changed' blocked\n",
                             "Signal (28) 'Window changed' unblocked\n"})
        EXPECT_NE(std::string::npos, r.err.find(text)) << text << "\n" << r.err;
}

TEST_F(SignalTest, CrashReportGoesToAKvPbxOnly) {
    struct Case {
        const char* name;
        const char* address;
        bool third_party;
        bool datagrams;
    } cases[] = {
        {"KV PBX", "127.0.0.1", false, true},
        {"third-party proxy", "127.0.0.1", true, false},
        {"no address yet", "", false, false},
        {"not a dotted address", "pbx.example", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qdtest::UdpListener listener;
        ASSERT_TRUE(listener.ok());
        static const Case* current;
        static uint16_t port;
        current = &c;
        port = listener.port();
        qdtest::ChildResult r = qdtest::run_in_child([] {
            start_child();
            QD::CrashReportInfo::setFirmwareVersion("2.0");
            QD::CrashReportInfo::setTarget(current->address, current->third_party, port);
            fault_here();
        });
        ASSERT_TRUE(r.signaled) << r.err;
        int pid = child_pid(r);
        std::string file = qdtest::read_text_file(crash_file(SIGSEGV, pid));
        std::string header_text = "--------------- QD7." + std::to_string(pid) + " time: ";
        ASSERT_EQ(0u, file.find(header_text)) << file;
        size_t header_end = file.find("Korvan TOVB2 - 2.0\n");
        ASSERT_NE(std::string::npos, header_end);
        header_end += 19;
        std::string datagram;
        if (!c.datagrams) {
            EXPECT_FALSE(listener.receive(&datagram, 300));
            std::vector<unsigned> frames;
            EXPECT_TRUE(parse_frames(file.substr(header_end), &frames));
            EXPECT_FALSE(frames.empty());
            continue;
        }
        EXPECT_EQ(header_end, file.size()) << "frames went to the collector";
        ASSERT_TRUE(listener.receive(&datagram));
        ASSERT_EQ(600u, datagram.size());
        EXPECT_EQ(file + std::string(600 - file.size(), '\0'), datagram);
        std::vector<unsigned> frames;
        std::string one;
        while (listener.receive(&one, 300)) {
            EXPECT_EQ(14u, one.size());
            EXPECT_TRUE(parse_frames(one, &frames)) << one;
        }
        ASSERT_FALSE(frames.empty());
        EXPECT_NE(std::string::npos, function_at(frames[0]).find("fault_here"));
    }
}

TEST_F(SignalTest, CrashFileNeverFollowsALinkAndAMissingDirectoryIsReported) {
    std::string target = path("/victim");
    write_file("/victim", "keep");
    static std::string link_dir, missing_dir, victim;
    link_dir = path("/log/");
    missing_dir = path("/nowhere/");
    victim = target;
    qdtest::ChildResult r = qdtest::run_in_child([] {
        start_child();
        std::string name = link_dir + "/stack_trace.10." + std::to_string(::getpid()) + ".QD7";
        ::symlink(victim.c_str(), name.c_str());
        ::raise(SIGUSR1);
        ::setenv("KV_LOG_PATH", missing_dir.c_str(), 1);
        install_default_signal_handlers();
        ::raise(SIGUSR1);
        std::printf("alive\n");
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ("keep", read_file("/victim"));
    int pid = child_pid(r);
    std::string first = "open(" + link_dir + "/stack_trace.10." + std::to_string(pid) + ".QD7) failed, errno " +
                        std::to_string(ELOOP) + " (" + std::strerror(ELOOP) + ")\n";
    std::string second = "open(" + missing_dir + "/stack_trace.10." + std::to_string(pid) + ".QD7) failed, errno " +
                         std::to_string(ENOENT) + " (No such file or directory)\n";
    EXPECT_NE(std::string::npos, r.err.find(first)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(second)) << r.err;
}

namespace {
std::atomic<bool> in_dump{false};

void faulting_dump() { fault_here(); }

void stuck_dump() {
    in_dump = true;
    for (int i = 0; i < 3000; ++i) // 30 s, far beyond the test
        ::usleep(10000);
}
} // namespace

TEST_F(SignalTest, FaultInsideAReportEndsTheProcessAtOnce) {
    qdtest::ChildOptions options;
    options.timeout_ms = 20000;
    qdtest::ChildResult r = qdtest::run_in_child(
        [] {
            start_child();
            QD::CrashReportInfo::setStackDump(faulting_dump);
            ::raise(SIGXCPU);
            std::printf("survived\n");
        },
        options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.signaled) << r.err;
    EXPECT_EQ(SIGSEGV, r.signal);
    EXPECT_EQ(1u, count_of(r.err, "Stack trace:")) << "the nested fault writes no report";
}

TEST_F(SignalTest, ReportOfAnotherThreadIsWaitedForOnlyABoundedTime) {
    qdtest::ChildOptions options;
    options.timeout_ms = 20000;
    qdtest::ChildResult r = qdtest::run_in_child(
        [] {
            start_child();
            QD::CrashReportInfo::setStackDump(stuck_dump);
            std::thread stuck([] { ::raise(SIGXCPU); });
            while (!in_dump)
                ::usleep(1000);
            ::raise(SIGUSR1);
            std::printf("main went on\n");
            std::fflush(stdout);
            ::_exit(0);
        },
        options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("main went on"));
    EXPECT_EQ(2u, count_of(r.err, "Stack trace:"));
}

TEST_F(SignalTest, AddressFileIsLoadedAtInstall) {
    write_file("/tovb/tovb.addr", "400000\n400100\n");
    qdtest::ChildResult r = qdtest::run_in_child([] {
        ESL_Object_Manager::initialize();
        std::printf("loaded=%d\n", install_default_signal_handlers() ? 1 : 0);
    });
    EXPECT_TRUE(r.ok());
    EXPECT_NE(std::string::npos, r.out.find("loaded=1"));
    EXPECT_NE(std::string::npos, r.err.find("Address file loaded successfuly. Size: 2; Capasity: 13000\n"));
}

TEST_F(SignalTest, FaultWhileAnotherThreadHoldsTheTraceLockStillEnds) {
    qdtest::ChildOptions options;
    options.timeout_ms = 20000;
    qdtest::ChildResult r = qdtest::run_in_child(
        [] {
            start_child();
            std::atomic<bool> held{false};
            std::thread holder([&held] {
                ESL_Debug_Manager::instance()->try_lock();
                held = true;
                for (;;)
                    ::pause();
            });
            holder.detach();
            while (!held)
                ::usleep(1000);
            fault_here();
        },
        options);
    EXPECT_FALSE(r.timed_out);
    ASSERT_TRUE(r.signaled) << r.err;
    EXPECT_EQ(SIGSEGV, r.signal);
    EXPECT_NE(std::string::npos, r.err.find("Signal (11) 'Segmentation fault' received")) << r.err;
    // The log line does not go through the debug manager, so its lock does not matter.
    EXPECT_NE(std::string::npos, r.err.find("<Segmentation fault> received")) << r.err;
}
