#include "core/netlog_device.h"

#include "esl/esl_format.h"
#include "esl/esl_sys_basics.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const size_t kQueueMax = 500;
const int kSenderWaitMs = 100;
const size_t kTextMax = 1024; // one call's text, with its terminator
const size_t kReadMax = 512;

std::atomic<NetLog_Debug_Device*> g_device{nullptr};

std::mutex g_address_lock;
in_addr g_listen_address = {htonl(INADDR_LOOPBACK)};
uint16_t g_listen_port = 5555;
std::atomic<uint16_t> g_bound_port{0};

void note(const char* text) { std::fprintf(stderr, "[NetLog] %s\n", text); }

void error(const char* text) { std::fprintf(stderr, "[NetLog] %s: Err(%s)\n", text, error_text(errno)); }

} // namespace

// ---- the device -------------------------------------------------------------------

NetLog_Debug_Device::NetLog_Debug_Device()
    : enabled_(false), running_(false), client_(0), wake_{-1, -1}, server_(this), sender_(this) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_[0] = wake_[1] = -1;
}

NetLog_Debug_Device::~NetLog_Debug_Device() {
    stop();
    // Threads that never ran end with their objects, below.
    for (int fd : wake_)
        if (fd >= 0)
            ::close(fd);
    NetLog_Debug_Device* self = this;
    g_device.compare_exchange_strong(self, nullptr);
}

NetLog_Debug_Device* NetLog_Debug_Device::instance() { return g_device.load(); }

void NetLog_Debug_Device::lock(int) { mutex_.acquire(); }

void NetLog_Debug_Device::unlock() { mutex_.release(); }

bool NetLog_Debug_Device::is_enabled() const { return enabled_.load(); }

void NetLog_Debug_Device::set_enabled(bool on) { enabled_.store(on); }

void NetLog_Debug_Device::shutdown() { stop(); }

void NetLog_Debug_Device::vprintf(const char* fmt, va_list args) {
    if (!enabled_.load())
        return;
    char text[kTextMax];
    esl_vsnprintf(text, sizeof text, fmt, args);
    const char* run = text;
    for (const char* p = text;; ++p) {
        if (*p != '\n' && *p != '\0')
            continue;
        line_.append(run, static_cast<size_t>(p - run));
        if (*p == '\0')
            break;
        line_ += "\r\n";
        {
            QD::MonitorLock guard(&cond_);
            queue_.push_back(line_);
            if (queue_.size() > kQueueMax) {
                queue_.pop_front();
                if (client_.load() != 0)
                    error("some data lost");
            }
            guard.notifyAll();
        }
        line_.clear();
        run = p + 1;
    }
}

void NetLog_Debug_Device::start() {
    if (running_)
        return;
    server_.start();
    sender_.start();
    running_ = true;
    note("started");
}

void NetLog_Debug_Device::stop() {
    if (!running_)
        return;
    server_.stop();
    sender_.stop();
    running_ = false;
    note("stopped");
}

void NetLog_Debug_Device::set_socket(int fd) {
    client_.store(fd);
    if (fd) {
        char text[64];
        std::snprintf(text, sizeof text, "connected to sock %d", fd);
        note(text);
    } else {
        note("disconnected");
    }
}

int NetLog_Debug_Device::socket() const { return client_.load(); }

void NetLog_Debug_Device::set_listen_address(const char* dotted_address, uint16_t port) {
    std::lock_guard<std::mutex> guard(g_address_lock);
    in_addr address;
    if (dotted_address && ::inet_pton(AF_INET, dotted_address, &address) == 1)
        g_listen_address = address;
    g_listen_port = port;
}

uint16_t NetLog_Debug_Device::listen_port() { return g_bound_port.load(); }

// ---- the sender -------------------------------------------------------------------

NetLog_Debug_Device::LogSender::LogSender(NetLog_Debug_Device* device) : ESL_Thread("LogSender"), device_(device) {}

void NetLog_Debug_Device::LogSender::wakeup() {
    QD::MonitorLock guard(&device_->cond_);
    guard.notifyAll();
}

void NetLog_Debug_Device::LogSender::execute() { device_->send_lines(this); }

void NetLog_Debug_Device::send_lines(LogSender* thread) {
    ESL_String line;
    for (;;) {
        QD::MonitorLock guard(&cond_);
        do
            guard.wait(kSenderWaitMs);
        while (!thread->stop_requested() && queue_.empty());

        const bool stopping = thread->stop_requested();
        if (stopping)
            set_enabled(false);

        int fd;
        while ((fd = client_.load()) != 0 && !queue_.empty()) {
            line = queue_.front();
            queue_.pop_front();
            cond_.unlock();
            const ssize_t sent = ::send(fd, line.c_str(), line.length(), MSG_NOSIGNAL);
            if (sent < 0) {
                error("send");
                // The server owns the socket while it runs: shutting it down ends
                // the server's read, which closes it.
                ::shutdown(fd, SHUT_RDWR);
                int expected = fd;
                if (client_.compare_exchange_strong(expected, 0))
                    set_socket(0);
            }
            cond_.lock();
        }

        if (stopping) {
            cond_.unlock();
            fd = client_.load();
            if (fd != 0)
                close_client(fd);
            cond_.lock(); // released by the guard
            return;
        }
    }
}

// ---- the server -------------------------------------------------------------------

NetLog_Debug_Device::LogServer::LogServer(NetLog_Debug_Device* device) : ESL_Thread("LogServer"), device_(device) {}

void NetLog_Debug_Device::LogServer::wakeup() {
    if (device_->wake_[1] >= 0) {
        const char byte = 1;
        ssize_t ignored = ::write(device_->wake_[1], &byte, 1);
        (void)ignored;
    }
    ESL_Thread::wakeup();
}

void NetLog_Debug_Device::LogServer::execute() { device_->serve(this); }

void NetLog_Debug_Device::close_client(int fd) {
    int result;
    do
        result = ::close(fd);
    while (result != 0 && errno == EINTR);
    char text[64];
    if (result == 0) {
        std::snprintf(text, sizeof text, "sock %d closed", fd);
        note(text);
    } else {
        std::snprintf(text, sizeof text, "sock %d not closed", fd);
        error(text);
    }
    // Only the client that is still the connected one is forgotten.
    int expected = fd;
    if (client_.compare_exchange_strong(expected, 0))
        set_socket(0);
}

void NetLog_Debug_Device::serve(LogServer* thread) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        error("socket");
        return;
    }
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const linger reset = {1, 0}; // closing resets the connection
    ::setsockopt(listener, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    char text[64];
    std::snprintf(text, sizeof text, "created sock %d", listener);
    note(text);

    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    {
        std::lock_guard<std::mutex> guard(g_address_lock);
        address.sin_addr = g_listen_address;
        address.sin_port = htons(g_listen_port);
    }
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error("bind");
        ::close(listener);
        return;
    }
    if (::listen(listener, 1) != 0) {
        error("listen");
        ::close(listener);
        return;
    }
    socklen_t length = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        g_bound_port.store(ntohs(address.sin_port));

    int client = 0;
    for (;;) {
        if (thread->stop_requested())
            break;
        // poll, not select: descriptor numbers of 1024 and above are fine.
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {listener, POLLIN, 0};
        int client_slot = -1, wake_slot = -1;
        if (client > 0) {
            client_slot = static_cast<int>(count);
            fds[count++] = {client, POLLIN, 0};
        }
        if (wake_[0] >= 0) {
            wake_slot = static_cast<int>(count);
            fds[count++] = {wake_[0], POLLIN, 0};
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue; // the wake-up signal, or another one: the loop looks again
            error("poll");
            break;
        }
        if (wake_slot >= 0 && fds[wake_slot].revents != 0) {
            char drain[16];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        // An error or hang-up counts as ready: the read or accept that follows sees it.
        const bool listener_ready = fds[0].revents != 0;
        const bool client_ready = client_slot >= 0 && fds[client_slot].revents != 0;
        const int first = listener < client || client <= 0 ? listener : client;
        const int second = first == listener ? client : listener;
        for (int fd : {first, second}) {
            if (fd <= 0 || !(fd == listener ? listener_ready : client_ready))
                continue;
            if (fd == listener) {
                sockaddr_in peer;
                socklen_t peer_length = sizeof peer;
                const int accepted =
                    ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
                if (accepted < 0) {
                    error("accept");
                } else if (client > 0) {
                    // One client at a time: a second one is turned away at once.
                    ::close(accepted);
                } else {
                    char dotted[INET_ADDRSTRLEN] = "";
                    ::inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
                    std::fprintf(stderr, "[NetLog] connect from host %s, port %hd.\n", dotted,
                                 static_cast<short>(ntohs(peer.sin_port)));
                    client = accepted;
                    set_socket(accepted);
                }
            } else {
                char data[kReadMax + 1];
                const ssize_t n = ::read(fd, data, kReadMax);
                if (n < 0)
                    error("read");
                if (n <= 0 || data[0] == 3) {
                    close_client(fd);
                    client = 0;
                } else {
                    data[n < static_cast<ssize_t>(kReadMax) ? n : kReadMax - 1] = '\0';
                    std::fprintf(stderr, "[NetLog] got message: `%s'\n", data);
                }
            }
        }
    }
    ::close(listener);
    g_bound_port.store(0);
}

// ---- the factory ------------------------------------------------------------------

ESL_Debug_Device* netlog_device_factory(const char* name) {
    if (std::strcmp(name, "netlog") == 0) {
        NetLog_Debug_Device* device = new NetLog_Debug_Device();
        g_device.store(device);
        return device;
    }
    g_device.store(nullptr);
    return nullptr;
}
