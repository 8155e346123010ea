#include "ui/remote_terminal.h"

#include "config/config_guards.h"
#include "core/qd_exception.h"
#include "esl/esl_singleton.h"
#include "ui/terminal.h"
#include "ui/ui_manager.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace QD {

namespace {

// Sends to a client without ever blocking the server thread (a client that does
// not read would otherwise stop standard error, and with it the log) and without
// SIGPIPE; false when the client is gone or does not keep up.
bool send_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool remote_access_allowed() {
    general_info_RA general;
    return general->debug_sockets;
}

} // namespace

namespace {
// The terminal whose server thread copies the captured standard error.
std::atomic<RTerminal*> g_capturing{nullptr};
} // namespace

RTerminal* RTerminal::instance() {
    return ESL_Singleton<RTerminal>::instance();
}

RTerminal::RTerminal() : KLog(ESL_Singleton<UIDebugGroup>::instance()) {}

RTerminal::~RTerminal() {
    shutdown();
}

int RTerminal::Init(int port, uint32_t address, bool enable) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (master_ < 0) {
            // Keys one by one and unechoed (the shell echoes itself); CR still
            // arrives as LF and output lines end in CR LF, as a remote terminal
            // program expects.
            try {
                PseudoTerminalPair(&master_, &slave_);
            } catch (const QDException& e) {
                error("Remote terminal: %s: %s", e.message(), std::strerror(errno));
                master_ = slave_ = -1;
                return -1;
            }
            struct termios mode;
            if (set_raw_mode(slave_) != 0 || ::tcgetattr(slave_, &mode) != 0) {
                error("Remote terminal: cannot set the pseudo-terminal's modes: %s", std::strerror(errno));
                ::close(master_);
                ::close(slave_);
                master_ = slave_ = -1;
                return -1;
            }
            mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
            mode.c_iflag |= ICRNL;
            mode.c_oflag |= OPOST | ONLCR;
            ::tcsetattr(slave_, TCSANOW, &mode);
            // Typed input that the shell does not take is dropped rather than
            // blocking the thread that also drains the shell's output.
            ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
            if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
                error("Remote terminal: cannot create its wake-up pipe: %s", std::strerror(errno));
                ::close(master_);
                ::close(slave_);
                master_ = slave_ = -1;
                return -1;
            }
            int in_fd = ::fcntl(slave_, F_DUPFD_CLOEXEC, 0);
            int out_fd = ::fcntl(slave_, F_DUPFD_CLOEXEC, 0);
            in_ = in_fd >= 0 ? ::fdopen(in_fd, "r") : nullptr;
            out_ = out_fd >= 0 ? ::fdopen(out_fd, "w") : nullptr;
            if (in_)
                std::setvbuf(in_, nullptr, _IONBF, 0);
            // Standard error goes into the terminal from now on.
            std::fflush(stderr);
            saved_stderr_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
            ::dup2(slave_, STDERR_FILENO);
            console_in_ = ::isatty(STDIN_FILENO) ? STDIN_FILENO : -1;
            stop_ = false;
            server_ = std::thread(&RTerminal::run, this);
            g_capturing = this;
            info("Remote terminal started");
        }
    }
    if (!in_ || !out_)
        return -1;
    if (!enable)
        return 0;
    return EnableSocketConnection(true, port, address);
}

int RTerminal::EnableSocketConnection(bool enable, int port, uint32_t address) {
    if (!enable) {
        apply(false, -1);
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!server_.joinable()) {
            warning("Remote terminal: not started, no TCP access");
            return -1;
        }
    }
    if (!remote_access_allowed()) {
        warning("Remote terminal: TCP access refused, DEBUG_SOCKETS is off");
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error("Remote terminal: socket failed: %s", std::strerror(errno));
        return -1;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
        error("Remote terminal: cannot listen on port %d: %s", port, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len);
    int bound = ntohs(sa.sin_port);
    apply(true, fd);
    {
        std::lock_guard<std::mutex> guard(lock_);
        port_ = bound;
    }
    info("Remote terminal listening on port %d", bound);
    return 0;
}

void RTerminal::apply(bool open, int fd) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!server_.joinable()) {
        guard.unlock();
        // No server thread: nothing polls the descriptors.
        close_client();
        close_listener();
        if (open)
            listener_ = fd;
        return;
    }
    // One change at a time.
    done_.wait(guard, [this] { return !request_.pending; });
    request_.pending = true;
    request_.open = open;
    request_.fd = fd;
    wake();
    done_.wait(guard, [this] { return !request_.pending || stop_; });
    if (request_.pending) {
        // Stopped meanwhile.
        request_.pending = false;
        if (open)
            ::close(fd);
    }
}

void RTerminal::wake() {
    char c = 0;
    if (wake_[1] >= 0 && ::write(wake_[1], &c, 1) < 0) {
        // Full: the thread wakes anyway.
    }
}

void RTerminal::close_listener() {
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
        std::lock_guard<std::mutex> guard(lock_);
        port_ = 0;
    }
}

void RTerminal::close_client() {
    if (client_ >= 0) {
        ::close(client_);
        client_ = -1;
        info("Remote terminal: client disconnected");
    }
    std::lock_guard<std::mutex> guard(lock_);
    has_client_ = false;
}

void RTerminal::accept_client() {
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener_, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    if (client_ >= 0) {
        static const char busy[] = "Remote terminal is in use\r\n";
        send_all(fd, busy, sizeof busy - 1);
        ::close(fd);
        warning("Remote terminal: refused %s:%d, a client is connected", address, ntohs(peer.sin_port));
        return;
    }
    client_ = fd;
    {
        std::lock_guard<std::mutex> guard(lock_);
        has_client_ = true;
    }
    info("Remote terminal: client %s:%d connected", address, ntohs(peer.sin_port));
}

void RTerminal::to_outputs(const char* data, size_t length) {
    if (saved_stderr_ >= 0) {
        // Carriage returns are for the terminal program, not for the log.
        size_t start = 0;
        for (size_t i = 0; i <= length; ++i) {
            if (i == length || data[i] == '\r') {
                if (i > start && !WriteAll(saved_stderr_, data + start, i - start))
                    break;
                start = i + 1;
            }
        }
    }
    if (client_ >= 0 && !send_all(client_, data, length)) {
        warning("Remote terminal: the client does not take its output");
        close_client();
    }
}

void RTerminal::run() {
    ::pthread_setname_np(::pthread_self(), "rterm");
    char buffer[1024];
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stop_)
                break;
        }
        // Listener changes asked for by other threads.
        bool pending;
        Request request;
        {
            std::lock_guard<std::mutex> guard(lock_);
            pending = request_.pending;
            request = request_;
        }
        if (pending) {
            close_client();
            close_listener();
            if (request.open)
                listener_ = request.fd;
            std::lock_guard<std::mutex> guard(lock_);
            request_.pending = false;
            done_.notify_all();
        }
        struct pollfd p[5];
        int n = 0;
        p[n++] = {wake_[0], POLLIN, 0};
        p[n++] = {master_, POLLIN, 0};
        int console = -1, listener = -1, client = -1;
        if (console_in_ >= 0) {
            console = n;
            p[n++] = {console_in_, POLLIN, 0};
        }
        if (listener_ >= 0) {
            listener = n;
            p[n++] = {listener_, POLLIN, 0};
        }
        if (client_ >= 0) {
            client = n;
            p[n++] = {client_, POLLIN, 0};
        }
        int r = ::poll(p, static_cast<nfds_t>(n), -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            error("Remote terminal: poll failed: %s", std::strerror(errno));
            break;
        }
        if (p[0].revents) {
            char drain[16];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            copying_ = true;
            ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got > 0)
                to_outputs(buffer, static_cast<size_t>(got));
            copying_ = false;
        }
        if (console >= 0 && p[console].revents) {
            ssize_t got = ::read(console_in_, buffer, sizeof buffer);
            if (got > 0)
                WriteAll(master_, buffer, static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                console_in_ = -1;
        }
        if (listener >= 0 && (p[listener].revents & POLLIN))
            accept_client();
        if (client >= 0 && client_ >= 0 && p[client].revents) {
            ssize_t got = ::read(client_, buffer, sizeof buffer);
            if (got > 0)
                WriteAll(master_, buffer, static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                close_client();
        }
    }
    close_client();
    close_listener();
}

int RTerminal::ListeningPort() {
    std::lock_guard<std::mutex> guard(lock_);
    return port_;
}

bool RTerminal::HasClient() {
    std::lock_guard<std::mutex> guard(lock_);
    return has_client_;
}

void RTerminal::DrainCapturedOutput(unsigned long max_ms) {
    RTerminal* terminal = g_capturing.load();
    if (!terminal)
        return;
    // Written bytes pass the slave's output queue and the kernel's hand-over to
    // the master before the server thread can read them: wait until all three
    // stay empty for a few checks in a row.
    int quiet = 0;
    for (unsigned long waited = 0; waited < max_ms && quiet < 5; waited += 2) {
        int queued = 0;
        int readable = 0;
        if (::ioctl(terminal->slave_, TIOCOUTQ, &queued) != 0 || ::ioctl(terminal->master_, FIONREAD, &readable) != 0)
            return;
        quiet = (queued == 0 && readable == 0 && !terminal->copying_.load()) ? quiet + 1 : 0;
        ::usleep(2000);
    }
}

void RTerminal::shutdown() {
    g_capturing = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
        done_.notify_all();
    }
    if (server_.joinable()) {
        wake();
        server_.join();
    } else {
        close_client();
        close_listener();
    }
    if (saved_stderr_ >= 0) {
        std::fflush(stderr);
        ::dup2(saved_stderr_, STDERR_FILENO);
        ::close(saved_stderr_);
        saved_stderr_ = -1;
    }
    if (in_) {
        std::fclose(in_);
        in_ = nullptr;
    }
    if (out_) {
        std::fclose(out_);
        out_ = nullptr;
    }
    for (int* fd : {&master_, &slave_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

} // namespace QD
