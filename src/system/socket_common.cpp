#include "socket_common.h"

#include "sim/root_privilege.h"

#include <ctime>
#include <memory>
#include <netinet/in.h>

namespace {

int64_t monotonic_ns() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

Sock_Deadline::Sock_Deadline(int32_t timeout_ms)
    : unlimited_(timeout_ms < 0), end_ns_(unlimited_ ? 0 : monotonic_ns() + int64_t(timeout_ms) * 1000000) {}

int Sock_Deadline::remaining_ms() const {
    if (unlimited_)
        return -1;
    int64_t left = end_ns_ - monotonic_ns();
    if (left <= 0)
        return 0;
    // Round up so that a wait never ends before the deadline.
    return static_cast<int>((left + 999999) / 1000000);
}

int sock_wait(int fd, short events, const Sock_Deadline& deadline, short* revents) {
    pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    int r = ::poll(&p, 1, deadline.remaining_ms());
    if (revents)
        *revents = p.revents;
    return r;
}

int sock_bind(int fd, const sockaddr_storage& addr, uint16_t port) {
    std::unique_ptr<qd::sim::RootPrivilege> root;
    if (port > 0 && port < 1024)
        root.reset(new qd::sim::RootPrivilege);
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int error = rc == 0 ? 0 : errno;
    root.reset();
    return error;
}

int32_t sock_family(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.ss_family == AF_INET6)
        return 6;
    return 4;
}
