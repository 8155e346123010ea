#include "core/signals.h"

#include "core/emergency_log.h"

#include "core/crash_report_info.h"
#include "core/stack_walk.h"
#include "esl/esl_assert.h"
#include "esl/esl_format.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_object_manager.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

std::atomic<bool> fatal_signal_seen{false};

namespace {

// Where assertion failures of this module say they come from.
const char kSourceName[] = "../Shared/Common/Signals";

Signal_Data sign_data[kSignalTableSize];
char log_dir[4096] = "/tmp/";

std::atomic<int> crash_nesting{0};
std::atomic<bool> termination_flag{false};
std::atomic<int> termination_sig{0};

// Threads (kernel ids) with a report in progress, so that a second signal on
// such a thread does not wait for its own report.
constexpr int kReporterSlots = 16;
std::atomic<pid_t> reporters[kReporterSlots];

// A report that finds another one running waits at most this many 10-ms steps,
// then writes its own anyway (the other may be stuck on a lock).
constexpr int kNestingWaitSteps = 300;

constexpr size_t kReportBufferSize = 600;

const char kStars[] = "*************************************************";
const char kDashes[] =
    "--------------------------------------------------------------------------------\n";
const char kExiting[] = "exiting...\n";
const char kTraceTitle[] = "Stack trace:\n";

// The "signal" group once it exists; cleared when it is destroyed so that a late
// message does not use it.
std::atomic<SignalDebugGroup*> cached_group{nullptr};

ESL_Debug_Group* signal_group() {
    SignalDebugGroup* group = cached_group.load(std::memory_order_acquire);
    if (group == nullptr && ESL_Object_Manager::active()) {
        group = ESL_Singleton<SignalDebugGroup>::instance();
        cached_group.store(group, std::memory_order_release);
    }
    return group;
}

void sig_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void sig_log(int level, const char* fmt, ...) {
    ESL_Debug_Group* group = signal_group();
    if (group == nullptr || !group->is_enabled(level))
        return;
    va_list args;
    va_start(args, fmt);
    group->vprint(level, fmt, args);
    va_end(args);
}

// The signal's description without translation (no lock, no allocation).
const char* sig_text(int sig) {
    const char* text = sigdescr_np(sig);
    return text ? text : "Unknown signal";
}

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void write_text(int fd, const char* text) { write_all(fd, text, std::strlen(text)); }

pid_t current_tid() { return static_cast<pid_t>(::gettid()); }

bool reporting_here(pid_t tid) {
    for (auto& slot : reporters)
        if (slot.load(std::memory_order_acquire) == tid)
            return true;
    return false;
}

int claim_reporter_slot(pid_t tid) {
    for (int i = 0; i < kReporterSlots; ++i) {
        pid_t expected = 0;
        if (reporters[i].compare_exchange_strong(expected, tid))
            return i;
    }
    return -1;
}

void write_banner(int sig, const siginfo_t* info) {
    char buf[kReportBufferSize];
    std::memset(buf, 0, sizeof buf);
    int n = esl_snprintf(buf, sizeof buf, "\n%s\nSignal (%d) '%s' received in process %d\n%s\n", kStars, sig,
                         sig_text(sig), static_cast<int>(::getpid()), kStars);
    if (info != nullptr && n > 0 && static_cast<size_t>(n) < sizeof buf) {
        // The address is printed whole: cut to 32 bits it would name another place.
        esl_snprintf(buf + n, sizeof buf - static_cast<size_t>(n),
                     "Siginfo:\n  signal = %d\n  errno  = %d\n  code   = 0x%08x\n  pid    = %d\n  uid    = %d\n"
                     "  addr   = 0x%08lx\n  fd     = %d\n",
                     info->si_signo, info->si_errno, static_cast<unsigned>(info->si_code), static_cast<int>(info->si_pid),
                     static_cast<int>(info->si_uid), reinterpret_cast<unsigned long>(info->si_addr), info->si_fd);
    }
    write_text(STDERR_FILENO, buf);
}

// A UDP socket connected to the crash collector of the PBX, or -1.
int open_report_socket() {
    char address[64];
    uint16_t port = 0;
    if (!QD::CrashReportInfo::reportTarget(address, sizeof address, &port))
        return -1;
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &to.sin_addr) != 1)
        return -1;
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    if (::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

void write_trace(int sig, siginfo_t* info, void* context) {
    void* frames[30];
    int count = ::backtrace(frames, 30);
    write_all(STDERR_FILENO, kTraceTitle, sizeof kTraceTitle);
    if (count > 0)
        ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    write_all(STDERR_FILENO, kDashes, sizeof kDashes);

    char device[32];
    QD::CrashReportInfo::deviceName(device, sizeof device);
    char name[kReportBufferSize];
    esl_snprintf(name, sizeof name, "%s/%s.%d.%d.%s", log_dir, "stack_trace", sig, static_cast<int>(::getpid()),
                 device);

    int sock = open_report_socket();
    // Not through a link, and for the owner only: the log directory may be
    // shared, and the report runs with whatever rights the process has.
    int file = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0 && sock < 0) {
        int error = errno;
        char message[kReportBufferSize + 128];
        esl_snprintf(message, sizeof message, "open(%s) failed, errno %d (%s)\n", name, error, error_text(error));
        write_text(STDERR_FILENO, message);
        return;
    }

    char firmware[128];
    QD::CrashReportInfo::firmwareVersion(firmware, sizeof firmware);
    char header[kReportBufferSize];
    std::memset(header, 0, sizeof header);
    esl_snprintf(header, sizeof header, "--------------- %s.%d time: %d ---------------\n%s %s\n", device,
                 static_cast<int>(::getpid()), static_cast<int>(::time(nullptr)), "Korvan TOVB2 -", firmware);
    if (file >= 0)
        write_text(file, header);
    if (sock >= 0) {
        ssize_t sent = ::send(sock, header, sizeof header, MSG_NOSIGNAL);
        (void)sent; // nobody acknowledges the report
    }
    print_stack_trace(sig, info, context, sock >= 0 ? sock : file);
    if (file >= 0)
        ::close(file);
    if (sock >= 0)
        ::close(sock);
}

// Puts back the action in force before the handler was installed, without the
// trace line of reset_signal_handle (the signal handler must not format through
// the debug manager).
void restore_action_quietly(int sig) {
    if (sig <= 0 || sig >= kSignalTableSize || !sign_data[sig].installed)
        return;
    ::sigaction(sig, &sign_data[sig].action, nullptr);
    std::memset(&sign_data[sig], 0, sizeof sign_data[sig]);
}

void set_default_action(int sig) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    if (sig > 0 && sig < kSignalTableSize)
        sign_data[sig].installed = 0;
}

} // namespace

SignalDebugGroup::~SignalDebugGroup() {
    SignalDebugGroup* self = this;
    cached_group.compare_exchange_strong(self, nullptr);
}

const char* signal_log_dir() { return log_dir; }

const char* device_name() { return QD::CrashReportInfo::currentDeviceName(); }

Signal_Data* get_sign_data(int sig) {
    if (sig < 0 || sig >= kSignalTableSize) {
        sig_log(0, "Error: get_sign_data (%d). %d >= %d\n", sig, sig, kSignalTableSize);
        return &sign_data[0];
    }
    return &sign_data[sig];
}

int log_signal_not_handled(int sig) {
    sig_log(2, "Signal (%d) '%s' not handled\n", sig, sig_text(sig));
    return 0;
}

int reset_signal_handle(int sig) {
    Signal_Data* entry = get_sign_data(sig);
    if (!entry->installed) {
        sig_log(0, "reset_signal_handle: Signal %d was not previously installed\n", sig);
        return -1;
    }
    if (::sigaction(sig, &entry->action, nullptr) != 0) {
        sig_log(0, "reset_signal_handle: Error: unable to setup handle for signal %d :\n%s\n", sig, sig_text(sig));
        return -1;
    }
    std::memset(entry, 0, sizeof *entry);
    sig_log(2, "Signal handler for (%d) '%s' restored\n", sig, sig_text(sig));
    return 0;
}

int install_signal_handler(int sig, signal_info_handler handler, bool force) {
    Signal_Data* entry = get_sign_data(sig);
    if (entry->installed)
        reset_signal_handle(sig);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);

    struct sigaction current;
    if (::sigaction(sig, nullptr, &current) != 0) {
        sig_log(0, "Error: unable to setup handle for signal %d :\n%s\n", sig, sig_text(sig));
        return -1;
    }
    if (!force && !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) {
        sig_log(1, "Signal (%d) installation ignored\n", sig);
        return 1;
    }
    // The previous action is recorded before the new one can fire.
    entry->action = current;
    if (::sigaction(sig, &action, nullptr) != 0) {
        sig_log(0, "Error: unable to setup handle for signal %d :\n%s\n", sig, sig_text(sig));
        return -1;
    }
    entry->installed = 1;
    sig_log(2, "Signal handler for (%d) '%s' installed\n", sig, sig_text(sig));
    return 0;
}

int install_plain_signal_handler(int sig, signal_plain_handler handler) {
    Signal_Data* entry = get_sign_data(sig);
    if (entry->installed)
        reset_signal_handle(sig);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    struct sigaction previous;
    if (::sigaction(sig, &action, &previous) != 0) {
        sig_log(0, "Error: unable to setup handle for signal %d :\n%s\n", sig, sig_text(sig));
        return -1;
    }
    entry->action = previous;
    entry->installed = 1;
    sig_log(2, "Signal handler for (%d) '%s' installed\n", sig, sig_text(sig));
    return 0;
}

int block_signal(int sig) {
    sigset_t signal_set;
    sigemptyset(&signal_set);
    sigaddset(&signal_set, sig);
    if (::pthread_sigmask(SIG_BLOCK, &signal_set, nullptr) != 0)
        esl_assertion_failed(kSourceName, __LINE__, "!pthread_sigmask(1, &signal_set, 0)");
    sig_log(2, "Signal (%d) '%s' blocked\n", sig, sig_text(sig));
    return 0;
}

int unblock_signal(int sig) {
    sigset_t signal_set;
    sigemptyset(&signal_set);
    sigaddset(&signal_set, sig);
    if (::pthread_sigmask(SIG_UNBLOCK, &signal_set, nullptr) != 0)
        esl_assertion_failed(kSourceName, __LINE__, "!pthread_sigmask(2, &signal_set, 0)");
    sig_log(2, "Signal (%d) '%s' unblocked\n", sig, sig_text(sig));
    return 0;
}

void fatal_signal_handler(int sig, siginfo_t* info, void* context, unsigned options) {
    int saved_errno = errno;
    pid_t self = current_tid();
    if (reporting_here(self)) {
        // A second signal while this thread reports cannot wait for its own
        // report: a fault ends the process by the default action at once, other
        // signals are not reported.
        if (options & (SIGNAL_RESTORE | SIGNAL_RAISE)) {
            set_default_action(sig);
            ::raise(sig);
        }
        errno = saved_errno;
        return;
    }
    for (int step = 0; crash_nesting.load() > 0 && step < kNestingWaitSteps; ++step)
        sleep_ms(10);
    crash_nesting.fetch_add(1);
    int slot = claim_reporter_slot(self);

    if (options & SIGNAL_BANNER)
        write_banner(sig, info);
    if (options & SIGNAL_TRACE)
        write_trace(sig, info, context);
    fatal_signal_seen.store(true);
    if (options & SIGNAL_LOG) {
        // The log line and the stack dump are formatted into fixed buffers and
        // written through the emergency sink: the handler may have interrupted
        // the allocator, the debug manager or the syslog sender, in this thread
        // or another, so nothing here allocates or waits for a lock.
        char line[160];
        esl_snprintf(line, sizeof line, "Signal (%d) <%s> received, pid:%d", sig, sig_text(sig),
                     static_cast<int>(::getpid()));
        QD::EmergencyLog(0, line);
        if (void (*dump)() = QD::CrashReportInfo::stackDump())
            dump();
    }
    if (options & (SIGNAL_RESTORE | SIGNAL_RAISE))
        restore_action_quietly(sig);
    if (options & SIGNAL_RAISE)
        ::raise(sig); // blocked while this handler runs: arrives with the restored action

    if (slot >= 0)
        reporters[slot].store(0, std::memory_order_release);
    int nesting = crash_nesting.load();
    while (nesting > 0 && !crash_nesting.compare_exchange_weak(nesting, nesting - 1)) {
    }
    errno = saved_errno;
}

void crash_handler(int sig, siginfo_t* info, void* context) {
    fatal_signal_handler(sig, info, context, SIGNAL_BANNER | SIGNAL_TRACE | SIGNAL_LOG | SIGNAL_RESTORE);
}

void abort_handler(int sig, siginfo_t* info, void* context) {
    fatal_signal_handler(sig, info, context, SIGNAL_BANNER | SIGNAL_TRACE | SIGNAL_LOG | SIGNAL_RESTORE | SIGNAL_RAISE);
}

void notice_handler(int sig, siginfo_t* info, void* context) {
    fatal_signal_handler(sig, info, context, SIGNAL_BANNER);
}

void default_action_handler(int sig, siginfo_t* info, void* context) {
    fatal_signal_handler(sig, info, context, SIGNAL_BANNER | SIGNAL_RESTORE | SIGNAL_RAISE);
}

void trace_handler(int sig, siginfo_t* info, void* context) {
    fatal_signal_handler(sig, info, context, SIGNAL_TRACE);
}

void ignore_handler(int, siginfo_t*, void*) {}

void termination_handler(int sig) {
    if (termination_flag.load())
        return;
    int saved_errno = errno;
    char message[128];
    esl_snprintf(message, sizeof message, "App %s got termination signal %d ...\n", device_name(), sig);
    write_text(STDERR_FILENO, message);
    termination_sig.store(sig);
    termination_flag.store(true);
    write_all(STDERR_FILENO, kExiting, sizeof kExiting);
    errno = saved_errno;
}

bool termination_requested() { return termination_flag.load(); }

int termination_signal() { return termination_sig.load(); }

void wait_for_signals(int sig, ...) {
    sigset_t wanted;
    sigemptyset(&wanted);
    va_list args;
    va_start(args, sig);
    for (int s = sig; s != 0; s = va_arg(args, int))
        sigaddset(&wanted, s);
    va_end(args);
    // sigwait only takes signals that are blocked; otherwise a handler would.
    ::pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
    int got = 0;
    if (::sigwait(&wanted, &got) != 0)
        return;
    if (termination_flag.load())
        return;
    std::fprintf(stderr, "Got signal %d ...\n", got);
    std::fprintf(stderr, "%s", kExiting);
    std::fflush(stderr);
    termination_sig.store(got);
    termination_flag.store(true);
}

void restore_signal_handlers() {
    for (int sig = 0; sig < kSignalTableSize; ++sig)
        if (sign_data[sig].installed)
            reset_signal_handle(sig);
}

bool install_default_signal_handlers() {
    // A second start puts the first one's saved actions back before it records
    // the actions in force.
    restore_signal_handlers();
    if (const char* path = std::getenv("KV_LOG_PATH"))
        esl_snprintf(log_dir, sizeof log_dir, "%s", path);
    std::memset(sign_data, 0, sizeof sign_data);
    signal_group();
    stack_walk_prepare();

    install_signal_handler(SIGFPE, crash_handler, true);
    install_signal_handler(SIGILL, crash_handler, true);
    install_signal_handler(SIGSEGV, crash_handler, true);
    install_signal_handler(SIGBUS, crash_handler, true);
    install_signal_handler(SIGSYS, crash_handler, true);
    install_signal_handler(SIGABRT, abort_handler, true);
    install_signal_handler(SIGTRAP, crash_handler, true);
    install_signal_handler(SIGPIPE, notice_handler, false);
    install_signal_handler(SIGXCPU, crash_handler, true);
    install_signal_handler(SIGXFSZ, crash_handler, true);
    install_signal_handler(SIGPWR, crash_handler, true);
    install_plain_signal_handler(SIGTERM, termination_handler);
    install_plain_signal_handler(SIGINT, termination_handler);
    install_signal_handler(SIGQUIT, default_action_handler, false);
    install_signal_handler(SIGHUP, notice_handler, false);
    install_signal_handler(SIGALRM, notice_handler, false);
    install_signal_handler(SIGVTALRM, notice_handler, false);
    install_signal_handler(SIGPROF, default_action_handler, false);
    install_signal_handler(SIGIO, notice_handler, false);
    if (!get_sign_data(SIGIO)->installed)
        install_signal_handler(SIGIO, notice_handler, false);
    install_signal_handler(SIGURG, notice_handler, false);
    log_signal_not_handled(SIGCHLD);
    install_signal_handler(SIGCONT, ignore_handler, true);
    install_signal_handler(SIGTSTP, default_action_handler, false);
    install_signal_handler(SIGTTIN, notice_handler, false);
    install_signal_handler(SIGTTOU, notice_handler, false);
    install_signal_handler(SIGUSR1, trace_handler, true);
    install_signal_handler(SIGUSR2, ignore_handler, true);
    block_signal(SIGWINCH);

    return load_addr_file("/tovb/tovb.addr");
}
