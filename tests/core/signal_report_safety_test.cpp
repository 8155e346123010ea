// The fatal-signal report inside a signal handler that interrupted the syslog
// sender or anything else: it allocates nothing on the crashing thread, never
// waits for the sender's lock, and still reaches the process log and ends the
// process. The signal-path syslog send itself, on a local socket.
// test-labels: unit
#include "core/tov_log_fixture.h"
#include "signal_test_support.h"

#include "system/stack_dump.h"

#include <atomic>
#include <sys/syscall.h>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocation hooks (its public interface; GCC does not
// ship the header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));
#endif

namespace {

using namespace tovtest;
using sigtest::count_of;

// The thread whose allocations are watched (0: none).
std::atomic<long> g_watched_tid{0};

#if defined(__SANITIZE_ADDRESS__)
void on_malloc(const volatile void *, size_t) {
    if (g_watched_tid.load() != 0 && g_watched_tid.load() == ::syscall(SYS_gettid)) {
        static const char kMarker[] = "ALLOCATION IN REPORT\n";
        ssize_t n = ::write(STDERR_FILENO, kMarker, sizeof kMarker - 1);
        (void)n;
    }
}
void on_free(const volatile void *) {}
#endif

// In a child: the log device as the process log (console copy on), signal
// handlers with the signal-safe stack dump, one line through the sender so its
// socket exists.
void start_logging_child() {
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ESL_Debug_Manager::set_device_factory(log_device_factory);
    ESL_Object_Manager::initialize();
    install_default_signal_handlers();
    QD::CrashReportInfo::setStackDump(print_stack_dump_from_signal);
    if (QD::Tov_Log_Device::initialize() != 0)
        ::_exit(3);
    QD::Tov_Log_Device::instance()->set_console(true);
    group().print(0, "warm up\n");
}

class SignalReportSafetyTest : public TovLogDeviceTest {};

TEST_F(SignalReportSafetyTest, ReportCompletesWhileAnotherThreadHoldsTheSyslogSender) {
    qdtest::ChildOptions options;
    options.timeout_ms = 20000;
    qdtest::ChildResult r = qdtest::run_in_child(
        [] {
            start_logging_child();
            std::atomic<bool> held{false};
            std::thread holder([&held] {
                QD::SyslogSenderLock().lock();
                held = true;
                for (;;)
                    ::pause();
            });
            holder.detach();
            while (!held)
                ::usleep(1000);
            sigtest::fault_here();
        },
        options);
    EXPECT_FALSE(r.timed_out) << r.err;
    ASSERT_TRUE(r.signaled) << r.err;
    EXPECT_EQ(SIGSEGV, r.signal);
    size_t line = r.err.find("Signal (11) <Segmentation fault> received, pid:");
    ASSERT_NE(std::string::npos, line) << r.err;
    size_t start = r.err.find("========= stackdump start ========", line);
    ASSERT_NE(std::string::npos, start) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("fault_here", start)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("========= stackdump end   ========", start)) << r.err;
}

TEST_F(SignalReportSafetyTest, ReportAllocatesNothingOnTheCrashingThread) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the address sanitizer's allocation hooks";
#else
    qdtest::ChildOptions options;
    options.timeout_ms = 20000;
    qdtest::ChildResult r = qdtest::run_in_child(
        [] {
            start_logging_child();
            __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
            g_watched_tid.store(::syscall(SYS_gettid));
            sigtest::fault_here();
        },
        options);
    EXPECT_FALSE(r.timed_out) << r.err;
    ASSERT_TRUE(r.signaled) << r.err;
    EXPECT_EQ(SIGSEGV, r.signal);
    EXPECT_EQ(0u, count_of(r.err, "ALLOCATION IN REPORT")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Signal (11) <Segmentation fault> received, pid:")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("========= stackdump end   ========")) << r.err;
#endif
}

TEST_F(SignalReportSafetyTest, SignalPathSendUsesTheSyslogFormatAndSkipsABusySender) {
    UnixReceiver receiver(log_socket());
    ASSERT_TRUE(receiver.ok());
    QD::OpenSyslog("tovc", LOG_PID, LOG_USER);
    QD::SendSyslog(LOG_INFO, "first");
    std::string got;
    ASSERT_TRUE(receiver.receive(&got));

    ASSERT_TRUE(QD::SendSyslogFromSignal(LOG_ERR, "Signal (11) <Segmentation fault> received"));
    ASSERT_TRUE(receiver.receive(&got));
    EXPECT_TRUE(std::regex_match(got, std::regex(header_pattern(LOG_USER | LOG_ERR) +
                                                 "Signal \\(11\\) <Segmentation fault> received")))
        << got;
    // The local date and hour are the normal sender's.
    std::string normal = QD::FormatSyslogMessage(LOG_ERR, "x", static_cast<long>(::time(nullptr)));
    EXPECT_EQ(normal.substr(0, normal.find(':')), got.substr(0, got.find(':'))) << normal << "\n" << got;

    {
        std::lock_guard<std::mutex> busy(QD::SyslogSenderLock());
        EXPECT_FALSE(QD::SendSyslogFromSignal(LOG_ERR, "dropped"));
    }
    EXPECT_FALSE(receiver.receive(&got, 200)) << got;
    QD::CloseSyslog();
}

} // namespace
