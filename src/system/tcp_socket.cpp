#include "tcp_socket.h"

#include "socket_common.h"
#include "system/sys_utils.h"

#include "esl/esl_assert.h"
#include "esl/esl_format.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <new>
#include <unistd.h>

namespace {

void check_connected(int32_t fd) {
    if (fd == -1)
        throw Socket_Error(ECONNABORTED, "TCP, socket not connected");
}

} // namespace

TCP_Socket::TCP_Socket(uint16_t port, const IP_Address* local) : socket_(-1), family_(4) {
    int version = 4;
    socket_ = ip_socket(SOCK_STREAM, IPPROTO_TCP, local, &version);
    family_ = version;
    sock_log();
    if (socket_ < 0) {
        int error = errno;
        SOCK_TRACE(0, "TCP, socket() failed, error %d (%s)\n", error, error_text(error));
        socket_ = -1;
        throw Socket_Error(error, "TCP, socket() failed");
    }
    try {
        set_nonblocking();
        int on = 1;
        (void)::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage addr{};
        ip_to_sockaddr(&addr, port, local);
        int error = sock_bind(socket_, addr, port);
        if (error != 0) {
            SOCK_TRACE(0, "TCP.%d, bind(%d) failed, error %d (%s)\n", socket_, static_cast<int>(port), error,
                       error_text(error));
            close();
            throw Socket_Error(error, "TCP, bind(%d) failed", static_cast<int>(port));
        }
        read_local();
        keepalive(true);
    } catch (...) {
        abandon();
        throw;
    }
}

TCP_Socket::TCP_Socket(int32_t descriptor) : socket_(descriptor), family_(4) {
    ESL_ASSERT(socket_ >= 0);
    sock_log();
    try {
        set_nonblocking();
        if (::fcntl(socket_, F_SETFD, FD_CLOEXEC) == -1) {
            int error = errno;
            SOCK_TRACE(0, "TCP.%d, fcntl(FD_CLOEXEC) failed, error %d (%s)\n", socket_, error, error_text(error));
        }
        family_ = sock_family(socket_);
        read_local();
        read_peer();
        keepalive(true);
    } catch (...) {
        abandon();
        throw;
    }
}

TCP_Socket::~TCP_Socket() { close(); }

void TCP_Socket::abandon() {
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
}

void TCP_Socket::set_nonblocking() {
    int flags = ::fcntl(socket_, F_GETFL);
    if (flags == -1 || ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK) == -1) {
        int error = errno;
        SOCK_TRACE(0, "TCP.%d, fcntl() failed, error %d (%s)\n", socket_, error, error_text(error));
        throw Socket_Error(error, "TCP, fcntl() failed");
    }
}

void TCP_Socket::read_local() {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int error = errno;
        SOCK_TRACE(0, "TCP.%d, getsockname() failed, error %d (%s)\n", socket_, error, error_text(error));
        return;
    }
    ip_from_sockaddr(&local_, reinterpret_cast<const sockaddr*>(&addr));
}

void TCP_Socket::read_peer() {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int error = errno;
        SOCK_TRACE(0, "TCP.%d, getpeername() failed, error %d (%s)\n", socket_, error, error_text(error));
        return;
    }
    ip_from_sockaddr(&peer_, reinterpret_cast<const sockaddr*>(&addr));
}

void TCP_Socket::open(uint32_t ip, int32_t port, int32_t timeout_ms) {
    IP_Address address(ip);
    address.port = static_cast<uint16_t>(port);
    if (family_ == 6) {
        SOCK_TRACE(3, "TCP.%d, open, converting to IPv6\n", socket_);
        ip_map_ipv4_to_ipv6(&address);
    }
    open(address, timeout_ms);
}

void TCP_Socket::open(const IP_Address& address, int32_t timeout_ms) {
    ESL_Guard<ESL_Mutex> recv_guard(recv_lock_);
    ESL_Guard<ESL_Mutex> send_guard(send_lock_);
    SOCK_TRACE(3, "TCP.%d, open(%pe, %d)\n", socket_, &address, timeout_ms);
    sockaddr_storage to{};
    ip_to_sockaddr(&to, address.port, &address);
    if (::connect(socket_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        int error = errno;
        if (error != EINPROGRESS) {
            SOCK_TRACE(0, "TCP.%d, (%pe) connect failed, error %d (%s)\n", socket_, &address, error,
                       error_text(error));
            char text[80];
            esl_snprintf(text, sizeof text, "TCP, connect failed: %pe", &address);
            throw Socket_Error(error, "%s", text);
        }
        int r = sock_wait(socket_, POLLIN | POLLOUT, Sock_Deadline(timeout_ms));
        if (r < 0) {
            error = errno;
            SOCK_TRACE(sock_failure_level(error), "TCP.%d, open: select() failed, error 0x%08x (%s)\n", socket_,
                       error, error_text(error));
            throw Socket_Error(sock_thrown_error(error), "TCP, open: select() failed");
        }
        if (r == 0) {
            SOCK_TRACE(0, "TCP.%d, open: select() timed out\n", socket_);
            close();
            throw Socket_Error(ETIMEDOUT, "TCP, open: select() timedout");
        }
        int pending = 0;
        socklen_t len = sizeof pending;
        if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
            error = errno;
            SOCK_TRACE(0, "TCP.%d, open: getsockopt() failed, error %d, (%s)\n", socket_, error,
                       error_text(error));
            pending = 0;
        }
        if (pending != 0) {
            SOCK_TRACE(0, "TCP.%d, (%pe) open: connect failed, error %d (%s)\n", socket_, &address, pending,
                       error_text(pending));
            throw Socket_Error(pending, "TCP, open: connect() failed");
        }
    }
    read_local();
    read_peer();
}

void TCP_Socket::listen() {
    ESL_Guard<ESL_Mutex> recv_guard(recv_lock_);
    ESL_Guard<ESL_Mutex> send_guard(send_lock_);
    SOCK_TRACE(3, "TCP.%d, listen()\n", socket_);
    if (::listen(socket_, 128) != 0) {
        int error = errno;
        SOCK_TRACE(0, "TCP.%d, listen failed, error %d (%s)\n", socket_, error, error_text(error));
        throw Socket_Error(error, "TCP, listen() failed");
    }
}

TCP_Socket* TCP_Socket::accept(int32_t timeout_ms, void* placement, size_t placement_size) {
    ESL_Guard<ESL_Mutex> recv_guard(recv_lock_);
    ESL_Guard<ESL_Mutex> send_guard(send_lock_);
    SOCK_TRACE(3, "TCP.%d, accept(%d, 0x%x, %u)\n", socket_, timeout_ms,
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(placement)), static_cast<unsigned>(placement_size));
    // One deadline for all waits: skipped clients do not extend the time-out.
    Sock_Deadline deadline(timeout_ms);
    for (;;) {
        int r = sock_wait(socket_, POLLIN, deadline);
        if (r < 0) {
            int error = errno;
            SOCK_TRACE(sock_failure_level(error), "TCP.%d, select failed, error %d (%s)\n", socket_, error,
                       error_text(error));
            throw Socket_Error(sock_thrown_error(error), "TCP, accept: select() failed");
        }
        if (r == 0)
            return nullptr;
        int fd = ::accept(socket_, nullptr, nullptr);
        int error = errno;
        if (fd >= 0) {
            // Linux hands out a connection that the client reset while it waited in
            // the queue; it has no peer any more, so it is skipped like one the
            // kernel dropped.
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 && errno == ENOTCONN) {
                ::close(fd);
                fd = -1;
                error = ECONNABORTED;
            }
        }
        if (fd >= 0) {
            if (placement) {
                ESL_ASSERT(placement_size == sizeof(TCP_Socket));
                return new (placement) TCP_Socket(fd);
            }
            return new TCP_Socket(fd);
        }
        if (error == EPROTO || error == EAGAIN || error == ECONNABORTED) {
            SOCK_TRACE(0, "TCP.%d, accept, client died quickly (%d, %s)\n", socket_, error, error_text(error));
            continue;
        }
        SOCK_TRACE(0, "TCP.%d, accept failed, error %d (%s)\n", socket_, error, error_text(error));
        throw Socket_Error(error, "TCP, accept() failed");
    }
}

void TCP_Socket::send(const void* data, size_t length) {
    ESL_Guard<ESL_Mutex> guard(send_lock_);
    SOCK_TRACE(3, "TCP.%d, send(0x%08x, %u)\n", socket_, static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)),
               static_cast<unsigned>(length));
    check_connected(socket_);
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL: a peer that has gone away gives EPIPE, never SIGPIPE.
        ssize_t n = ::send(socket_, p, length, MSG_NOSIGNAL);
        if (n >= 0) {
            p += n;
            length -= static_cast<size_t>(n);
            SOCK_TRACE(4, "TCP.%d, written %d bytes\n", socket_, static_cast<int>(n));
            continue;
        }
        int error = errno;
        if (error != EAGAIN) {
            SOCK_TRACE(sock_failure_level(error), "TCP.%d, send: write() failed, error %d (%s)\n", socket_, error,
                       error_text(error));
            throw Socket_Error(sock_thrown_error(error), "TCP, send: write() failed");
        }
        SOCK_TRACE(4, "TCP.%d, write returns EWOULDBLOCK\n", socket_);
        short revents = 0;
        int r = sock_wait(socket_, POLLOUT, Sock_Deadline(-1), &revents);
        if (r < 0) {
            error = errno;
            SOCK_TRACE(sock_failure_level(error), "TCP.%d, send: select() failed, error %d (%s)\n", socket_, error,
                       error_text(error));
            throw Socket_Error(sock_thrown_error(error), "TCP, send: select() failed");
        }
        ESL_ASSERT(revents != 0);
    }
}

int32_t TCP_Socket::_send(const void* data, size_t length) {
    ESL_Guard<ESL_Mutex> guard(send_lock_);
    SOCK_TRACE(3, "TCP.%d, send(0x%08x, %u)\n", socket_, static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)),
               static_cast<unsigned>(length));
    check_connected(socket_);
    ssize_t n = ::send(socket_, data, length, MSG_NOSIGNAL);
    if (n >= 0) {
        SOCK_TRACE(4, "TCP.%d, written %d bytes\n", socket_, static_cast<int>(n));
        return static_cast<int32_t>(n);
    }
    int error = errno;
    if (error == EAGAIN) {
        SOCK_TRACE(4, "TCP.%d, write returns EWOULDBLOCK\n", socket_);
        return 0;
    }
    SOCK_TRACE(sock_failure_level(error), "TCP.%d, _send: write() failed, error %d (%s)\n", socket_, error,
               error_text(error));
    throw Socket_Error(sock_thrown_error(error), "TCP, _send: write() failed");
}

int32_t TCP_Socket::recv(void* buffer, size_t size) {
    ESL_Guard<ESL_Mutex> guard(recv_lock_);
    SOCK_TRACE(3, "TCP.%d, recv(0x%08x, %u)\n", socket_, static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)),
               static_cast<unsigned>(size));
    check_connected(socket_);
    ssize_t n;
    for (;;) {
        n = ::read(socket_, buffer, size);
        if (n >= 0) {
            SOCK_TRACE(4, "TCP.%d, read %d bytes\n", socket_, static_cast<int>(n));
            break;
        }
        int error = errno;
        if (error != EAGAIN) {
            SOCK_TRACE(sock_failure_level(error), "TCP.%d, recv: read() failed, error %d (%s)\n", socket_, error,
                       error_text(error));
            throw Socket_Error(sock_thrown_error(error), "TCP, recv: read() failed");
        }
        SOCK_TRACE(4, "TCP.%d, read returns EWOULDBLOCK\n", socket_);
        short revents = 0;
        int r = sock_wait(socket_, POLLIN, Sock_Deadline(-1), &revents);
        if (r < 0) {
            error = errno;
            SOCK_TRACE(sock_failure_level(error), "TCP.%d, recv: select() failed, error %d (%s)\n", socket_, error,
                       error_text(error));
            throw Socket_Error(sock_thrown_error(error), "TCP, recv: select() failed");
        }
        ESL_ASSERT(revents != 0);
    }
    if (n == 0) {
        SOCK_TRACE(1, "TCP.%d, recv, connection has been closed\n", socket_);
        throw Socket_Error(ENOTCONN, "TCP, recv, connection has been closed");
    }
    return static_cast<int32_t>(n);
}

void TCP_Socket::recv_exact(void* buffer, size_t length) {
    ESL_Guard<ESL_Mutex> guard(recv_lock_);
    char* p = static_cast<char*>(buffer);
    while (length > 0) {
        int32_t n = recv(p, length);
        p += n;
        length -= static_cast<size_t>(n);
    }
}

void TCP_Socket::keepalive(bool on) {
    ESL_ASSERT(socket_ >= 0);
    SOCK_TRACE(3, "TCP.%d, keepalive(%d)\n", socket_, on ? 1 : 0);
    int value = on ? 1 : 0;
    if (::setsockopt(socket_, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) != 0) {
        int error = errno;
        SOCK_TRACE(0, "TCP.%d, keepalive: setsockopt error %d (%s)\n", socket_, error, error_text(error));
        throw Socket_Error(error, "TCP, keepalive, setsockopt failed");
    }
}

void TCP_Socket::close() {
    SOCK_TRACE(3, "TCP.%d, close\n", socket_);
    if (socket_ >= 0) {
        ESL_ASSERT(!::close(socket_));
        socket_ = -1;
    }
}

int32_t TCP_Socket::release() {
    SOCK_TRACE(3, "TCP.%d, release\n", socket_);
    int32_t fd = socket_;
    if (socket_ >= 0)
        socket_ = -1;
    return fd;
}
