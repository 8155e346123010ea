#include "support/stun_responder.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qdtest {

StunResponder::StunResponder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

StunResponder::~StunResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

std::vector<StunResponder::Request> StunResponder::received() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

void StunResponder::run() {
    while (!stop_) {
        struct pollfd pfd = {fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        unsigned char msg[512];
        struct sockaddr_in from = {};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 20 || msg[0] != 0 || msg[1] != 1)
            continue;
        const uint16_t port = ntohs(from.sin_port);
        {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            std::lock_guard<std::mutex> guard(lock_);
            received_.push_back({port, std::chrono::duration_cast<std::chrono::milliseconds>(now).count()});
        }
        ++requests;
        if (silent || (ignored_port && port == ignored_port))
            continue;
        unsigned char reply[32] = {0x01, 0x01, 0, 12};
        std::memcpy(reply + 4, msg + 4, 16);
        const uint32_t address = mapped ? mapped.load() : ntohl(from.sin_addr.s_addr);
        const uint16_t xport = port ^ 0x2112;
        const uint32_t xaddress = address ^ 0x2112A442;
        const unsigned char attr[12] = {0x00, 0x20, 0, 8, 0, 1, uint8_t(xport >> 8), uint8_t(xport),
                                        uint8_t(xaddress >> 24), uint8_t(xaddress >> 16), uint8_t(xaddress >> 8),
                                        uint8_t(xaddress)};
        std::memcpy(reply + 20, attr, sizeof attr);
        ::sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

} // namespace qdtest
