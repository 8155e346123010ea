#include "core/quit_request.h"

#include "core/qd_log.h"
#include "core/signals.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "esl/esl_thread.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

bool g_quit_requested = false;
bool g_restart_requested = false;

namespace {

Quit_Stop_Hook stop_hook = nullptr;

// The pipe between the handlers and the thread; -1 while none is installed.
volatile sig_atomic_t signal_pipe_write = -1;
int signal_pipe_read = -1;

void quit_signal_handler(int sig) {
    int saved_errno = errno;
    int fd = signal_pipe_write;
    if (fd >= 0) {
        unsigned char byte = static_cast<unsigned char>(sig);
        ssize_t r = ::write(fd, &byte, 1);
        (void)r; // a full pipe already holds a request
    }
    errno = saved_errno;
}

// Reads signal numbers from the pipe and passes them on; a 0 byte is its own
// wake-up for a stop.
class QuitSignalThread : public ESL_Thread {
public:
    QuitSignalThread() : ESL_Thread("QuitSignal") {}
    ~QuitSignalThread() override = default;

    void wakeup() override {
        unsigned char byte = 0;
        ssize_t r = ::write(signal_pipe_write, &byte, 1);
        (void)r;
    }

protected:
    void execute() override {
        while (!stop_requested()) {
            pollfd p{signal_pipe_read, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0)
                continue; // interrupted
            unsigned char bytes[16];
            ssize_t n = ::read(signal_pipe_read, bytes, sizeof bytes);
            for (ssize_t i = 0; i < n; ++i)
                if (bytes[i] != 0)
                    OnQuitSignal(bytes[i]);
        }
    }
};

QuitSignalThread* signal_thread = nullptr;

} // namespace

namespace QD {

Monitor& QuitMonitor() {
    static Monitor monitor;
    return monitor;
}

} // namespace QD

void OnQuitSignal(int) {
    QD::MonitorLock lock(&QD::QuitMonitor());
    if (stop_hook)
        stop_hook();
    g_quit_requested = true;
    lock.notifyAll();
}

void Reboot() {
    {
        QD::MonitorLock lock(&QD::QuitMonitor());
        g_restart_requested = true;
    }
    ESL_Singleton<QD::GlobalLog>::instance()->info("***** REBOOTING *****");
    OnQuitSignal(0);
}

namespace {
std::string start_failure;
} // namespace

void QuitForStartFailure(const char* reason) {
    {
        QD::MonitorLock lock(&QD::QuitMonitor());
        if (start_failure.empty())
            start_failure = reason && *reason ? reason : "(no reason given)";
    }
    OnQuitSignal(0);
}

std::string StartFailure() {
    QD::MonitorLock lock(&QD::QuitMonitor());
    return start_failure;
}

Quit_Stop_Hook SetQuitStopHook(Quit_Stop_Hook hook) {
    QD::MonitorLock lock(&QD::QuitMonitor());
    Quit_Stop_Hook before = stop_hook;
    stop_hook = hook;
    return before;
}

bool QuitRequested() {
    QD::MonitorLock lock(&QD::QuitMonitor());
    return g_quit_requested;
}

bool WaitForQuitRequest(unsigned long ms) {
    QD::MonitorLock lock(&QD::QuitMonitor());
    while (!g_quit_requested) {
        if (lock.wait(ms) == ETIMEDOUT && ms != 0)
            break;
    }
    return g_quit_requested;
}

void InstallQuitSignalHandlers() {
    if (signal_thread != nullptr)
        return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ESL_Singleton<QD::GlobalLog>::instance()->error("quit signals: no pipe (%s)", error_text(errno));
        return;
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    signal_pipe_read = fds[0];
    signal_pipe_write = fds[1];
    signal_thread = new QuitSignalThread();
    signal_thread->start();
    install_plain_signal_handler(SIGINT, quit_signal_handler);
    install_plain_signal_handler(SIGTERM, quit_signal_handler);
    // A signal that came during the start, before these handlers, is not lost.
    if (termination_requested())
        OnQuitSignal(termination_signal());
}

void RemoveQuitSignalHandlers() {
    if (signal_thread == nullptr)
        return;
    install_plain_signal_handler(SIGINT, termination_handler);
    install_plain_signal_handler(SIGTERM, termination_handler);
    signal_thread->stop();
    delete signal_thread;
    signal_thread = nullptr;
    int fd = signal_pipe_write;
    signal_pipe_write = -1;
    ::close(fd);
    ::close(signal_pipe_read);
    signal_pipe_read = -1;
}
