// The test process's open descriptors of one kind. A count of every descriptor
// of the process says nothing about the code a test drives: the test's other
// threads (the trace's device, the configuration store's saving, timers, the
// sanitizers' runtime) open and close files of their own meanwhile. A test that
// checks that its code leaves nothing open looks at the descriptors of the kind
// that code opens, by number.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>

namespace qdtest {

// The open descriptors whose /proc/self/fd link ("socket:[123]", "/dev/pts/3",
// "pipe:[45]", a file's path) the predicate accepts, by number.
inline std::set<int> open_descriptors_where(const std::function<bool(int fd, const std::string& link)>& wanted) {
    std::set<int> found;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return found;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own)
            continue;
        char link[256];
        const ssize_t n = ::readlinkat(own, entry->d_name, link, sizeof link - 1);
        if (n < 0)
            continue; // closed meanwhile
        if (wanted(fd, std::string(link, static_cast<size_t>(n))))
            found.insert(fd);
    }
    ::closedir(dir);
    return found;
}

// Whether the descriptor is an IPv4 or IPv6 socket of the type (SOCK_DGRAM,
// SOCK_STREAM).
inline bool is_inet_socket(int fd, const std::string& link, int type) {
    if (link.compare(0, 7, "socket:") != 0)
        return false;
    int domain = 0, kind = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || (domain != AF_INET && domain != AF_INET6))
        return false;
    length = sizeof kind;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &kind, &length) == 0 && kind == type;
}

// The process's UDP sockets (IPv4 and IPv6).
inline std::set<int> udp_sockets() {
    return open_descriptors_where([](int fd, const std::string& link) { return is_inet_socket(fd, link, SOCK_DGRAM); });
}

// The process's UDP sockets bound to no port: what a socket whose bind failed
// leaves behind when it is not closed.
inline std::set<int> unbound_udp_sockets() {
    return open_descriptors_where([](int fd, const std::string& link) {
        if (!is_inet_socket(fd, link, SOCK_DGRAM))
            return false;
        sockaddr_storage at{};
        socklen_t length = sizeof at;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0)
            return false;
        const in_port_t port = at.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                                        : reinterpret_cast<sockaddr_in*>(&at)->sin_port;
        return port == 0;
    });
}

// The process's TCP sockets (IPv4 and IPv6), listening or connected.
inline std::set<int> tcp_sockets() {
    return open_descriptors_where([](int fd, const std::string& link) { return is_inet_socket(fd, link, SOCK_STREAM); });
}

// The process's pseudo-terminal descriptors: masters (/dev/ptmx) and slaves
// (/dev/pts/N).
inline std::set<int> pty_descriptors() {
    return open_descriptors_where([](int, const std::string& link) {
        return link == "/dev/ptmx" || link.compare(0, 9, "/dev/pts/") == 0;
    });
}

} // namespace qdtest
