#include "support/udp_listener.h"
#include "support/sipp_process.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qdtest {

bool process_udp_port_bound(pid_t pid, uint16_t wanted) {
    std::ifstream udp("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    while (std::getline(udp, line)) {
        unsigned address = 0, port = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X", &address, &port) == 2 && port == wanted)
            return true;
    }
    return false;
}

uint16_t free_loopback_udp_port() { return free_port(); }

UdpListener::UdpListener(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(a.sin_port);
}

UdpListener::~UdpListener() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool UdpListener::receive(std::string* datagram, int timeout_ms) {
    if (fd_ < 0)
        return false;
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
        return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0)
        return false;
    datagram->assign(buf, static_cast<size_t>(n));
    return true;
}

bool UdpListener::send_to(uint16_t port, const std::string& datagram) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(datagram.size());
}

} // namespace qdtest
