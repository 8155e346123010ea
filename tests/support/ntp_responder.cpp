#include "support/ntp_responder.h"

#include "support/server_netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qdtest {

NtpResponder::NtpResponder(uint32_t address, uint16_t port, const ServerNetns* ns) {
    auto open = [&] {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(address);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    };
    if (ns)
        ns->run_thread(open).join();
    else
        open();
    thread_ = std::thread([this] { run(); });
}

NtpResponder::~NtpResponder() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

void NtpResponder::put32(std::string& s, size_t at, uint32_t v) {
    s[at] = char(v >> 24);
    s[at + 1] = char(v >> 16);
    s[at + 2] = char(v >> 8);
    s[at + 3] = char(v);
}

uint32_t NtpResponder::get32(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint8_t(s[at + 3]);
}

std::string NtpResponder::answer(const std::string& request, int64_t skew_us) {
    std::string reply(48, '\0');
    reply[0] = char(0x1C); // leap 0, version 3, mode 4
    reply[1] = 2;
    reply.replace(24, 8, request.substr(40, 8));
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    const int64_t us = int64_t(now.tv_sec) * 1000000 + now.tv_usec + skew_us;
    const uint32_t sec = uint32_t(us / 1000000) + 2208988800u;
    const uint32_t frac = uint32_t((uint64_t(us % 1000000) << 32) / 1000000);
    for (size_t at : {size_t(16), size_t(32), size_t(40)}) {
        put32(reply, at, sec);
        put32(reply, at + 4, frac);
    }
    return reply;
}

void NtpResponder::set_script(Script script) {
    std::lock_guard<std::mutex> guard(lock_);
    script_ = std::move(script);
}

std::vector<NtpResponder::Request> NtpResponder::received() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

void NtpResponder::run() {
    while (!stop_ && fd_ >= 0) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1)
            continue;
        char in[2048];
        struct sockaddr_in from = {};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 48)
            continue;
        const std::string request(in, size_t(n));
        Script script;
        {
            std::lock_guard<std::mutex> guard(lock_);
            received_.push_back({request, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)});
            script = script_;
        }
        if (silent)
            continue;
        const std::string reply = script ? script(request) : answer(request);
        if (!reply.empty())
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

} // namespace qdtest
