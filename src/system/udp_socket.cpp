#include "udp_socket.h"

#include "socket_common.h"
#include "system/sys_utils.h"

#include "esl/esl_assert.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

UDP_Socket::UDP_Socket(bool broadcast, uint16_t port, const IP_Address* local)
    : socket_(-1), family_(4), broadcast_(broadcast) {
    int version = 4;
    socket_ = ip_socket(SOCK_DGRAM, IPPROTO_UDP, local, &version);
    family_ = version;
    sock_log();
    if (socket_ < 0) {
        int error = errno;
        SOCK_TRACE(0, "UDP, socket() failed, error %d (%s)\n", error, error_text(error));
        throw Socket_Error(error, "UDP, socket() failed");
    }
    if (broadcast_) {
        int on = 1;
        (void)::setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    sockaddr_storage addr{};
    ip_to_sockaddr(&addr, port, local);
    int error = sock_bind(socket_, addr, port);
    if (error != 0) {
        SOCK_TRACE(0, "UDP.%d, bind(%d) failed, error %d (%s)\n", socket_, static_cast<int>(port), error,
                   error_text(error));
        ::close(socket_);
        socket_ = -1;
        throw Socket_Error(error, "UDP, bind(%d) failed", static_cast<int>(port));
    }
}

UDP_Socket::UDP_Socket(int32_t descriptor) : socket_(descriptor), family_(4), broadcast_(false) {
    ESL_ASSERT(socket_ >= 0);
    sock_log();
    family_ = sock_family(socket_);
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &value, &len) == 0)
        broadcast_ = value != 0;
}

UDP_Socket::~UDP_Socket() {
    ESL_ASSERT(socket_ != -1);
    ::close(socket_);
}

void UDP_Socket::setrbuf_size(uint32_t size) {
    SOCK_TRACE(2, "UDP.%d, setrbuf_size(%u)\n", socket_, size);
    int value = static_cast<int>(size);
    if (::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &value, sizeof value) != 0) {
        int error = errno;
        SOCK_TRACE(0, "UDP.%d, setrbuf_size(%u) failed, error %d (%s)\n", socket_, size, error, error_text(error));
    }
    uint32_t real = 0;
    socklen_t len = sizeof real;
    if (::getsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &real, &len) != 0)
        return;
    SOCK_TRACE(0, "UDP.%d, real rbuf_size = %u\n", socket_, real);
    if (real != size)
        SOCK_TRACE(1, "UDP.%d, real rbuf_size %u != %u, use sysctl to adjust rmem_max\n", socket_, real, size);
}

void UDP_Socket::send_to(uint32_t ip, uint16_t port, const void* data, size_t length) {
    IP_Address address(ip);
    address.port = port;
    if (family_ == 6) {
        SOCK_TRACE(3, "UDP.%d, sendto, converting to IPv6\n", socket_);
        ip_map_ipv4_to_ipv6(&address);
    }
    send_to(address, data, length);
}

void UDP_Socket::send_to(const IP_Address& address, const void* data, size_t length) {
    SOCK_TRACE(3, "UDP.%d, sendto(%pe, 0x%x, %u)\n", socket_, &address,
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), static_cast<unsigned>(length));
    sockaddr_storage to{};
    ip_to_sockaddr(&to, address.port, &address);
    ssize_t sent = ::sendto(socket_, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent != static_cast<ssize_t>(length)) {
        int error = errno;
        SOCK_TRACE(0, "UDP.%d, sendto %pe failed (%d), error %d (%s)\n", socket_, &address, static_cast<int>(sent),
                   error, error_text(error));
    }
}

void UDP_Socket::broadcast(uint16_t port, const void* data, size_t length) {
    ESL_ASSERT(broadcast_);
    send_to(0xFFFFFFFFu, port, data, length);
}

bool UDP_Socket::wait_data(int32_t timeout_ms) {
    int bytes_available = 0;
    ESL_ASSERT(::ioctl(socket_, FIONREAD, &bytes_available) == 0);
    if (bytes_available != 0)
        return true;
    short revents = 0;
    int r = sock_wait(socket_, POLLIN, Sock_Deadline(timeout_ms), &revents);
    if (r < 0) {
        int error = errno;
        SOCK_TRACE(sock_failure_level(error), "UDP.%d, select failed, error %d (%s)\n", socket_, error,
                   error_text(error));
        return false;
    }
    return r > 0 && revents != 0;
}

int32_t UDP_Socket::recv_from(IP_Address* address, void* buffer, size_t size) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(socket_, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        int error = errno;
        SOCK_TRACE(0, "UDP.%d, recv_from failed, error %d (%s)\n", socket_, error, error_text(error));
        n = 0;
    }
    if (n > 0) {
        if (address)
            ip_from_sockaddr(address, reinterpret_cast<const sockaddr*>(&from));
        SOCK_TRACE(3, "UDP.%d, recv_from: %d bytes from %ps\n", socket_, static_cast<int>(n), &from);
    }
    return static_cast<int32_t>(n);
}

int32_t UDP_Socket::recv_from(uint32_t* ip, uint16_t* port, void* buffer, size_t size) {
    IP_Address address;
    int32_t n = recv_from(&address, buffer, size);
    if (n != 0) {
        if (ip)
            *ip = ip_get_ipv4(&address);
        if (port)
            *port = address.port;
    }
    return n;
}

int UDP_Socket::ioctl(int32_t request, void* argument) {
    int r = ::ioctl(socket_, static_cast<unsigned long>(request), argument);
    if (r == -1) {
        int error = errno;
        SOCK_TRACE(0, "UDP.%d, ioctl(%d, 0x%x) failed, error %d (%s)\n", socket_, request,
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(argument)), error, error_text(error));
    }
    return r;
}
