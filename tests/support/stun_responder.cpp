#include "support/stun_responder.h"

#include "net/stun.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qdtest {

namespace {

std::string be16(uint16_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }
std::string be32(uint32_t v) { return be16(uint16_t(v >> 16)) + be16(uint16_t(v)); }

// The change flags of a request's CHANGE-REQUEST, 0 without one.
uint32_t change_flags(const unsigned char* msg, size_t n) {
    for (size_t pos = 20; pos + 4 <= n;) {
        const unsigned type = (msg[pos] << 8) | msg[pos + 1], len = (msg[pos + 2] << 8) | msg[pos + 3];
        if (type == 3 && len == 4 && pos + 8 <= n)
            return (uint32_t(msg[pos + 4]) << 24) | (uint32_t(msg[pos + 5]) << 16) | (uint32_t(msg[pos + 6]) << 8) |
                   msg[pos + 7];
        pos += 4 + len;
    }
    return 0;
}

} // namespace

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

void StunResponder::set_script(Script script) {
    std::lock_guard<std::mutex> guard(lock_);
    script_ = std::move(script);
}

std::vector<StunResponder::Request> StunResponder::received() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

std::string StunResponder::attribute(uint16_t type, const std::string& value) {
    return be16(type) + be16(uint16_t(value.size())) + value;
}

std::string StunResponder::address_value(uint8_t family, uint16_t port, uint32_t address) {
    return std::string{0, char(family)} + be16(port) + be32(address);
}

std::string StunResponder::message(uint16_t type, const std::string& request, const std::string& attributes,
                                   int length) {
    const uint16_t size = length < 0 ? uint16_t(attributes.size()) : uint16_t(length);
    return be16(type) + be16(size) + request.substr(4, 16) + attributes;
}

std::string StunResponder::answer(const std::string& request, uint32_t address, uint16_t port) const {
    return message(0x0101, request,
                   attribute(1, address_value(1, port, address)) +
                       attribute(4, address_value(1, port_, INADDR_LOOPBACK)) +
                       attribute(5, address_value(1, port_, INADDR_LOOPBACK)));
}

void StunResponder::run() {
    while (!stop_) {
        struct pollfd pfd = {fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        unsigned char msg[2048];
        struct sockaddr_in from = {};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 20 || msg[0] != 0 || msg[1] != 1)
            continue;
        const uint16_t port = ntohs(from.sin_port);
        const uint32_t change = change_flags(msg, size_t(n));
        const std::string request(reinterpret_cast<const char*>(msg), size_t(n));
        Script script;
        {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            std::lock_guard<std::mutex> guard(lock_);
            received_.push_back({port, std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), change});
            script = script_;
        }
        ++requests;
        if (silent || (ignored_port && port == ignored_port) || (ignore_change && change != 0))
            continue;
        std::vector<std::string> replies;
        if (refused_port && port == refused_port)
            replies.push_back(message(0x0111, request, attribute(9, std::string("\0\0\x04\x00" "Bad Request", 16))));
        else if (script)
            replies = script(request);
        else
            replies.push_back(answer(request, mapped ? mapped.load() : ntohl(from.sin_addr.s_addr), port));
        for (const std::string& reply : replies)
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

QD::StunImpl* stun_service_on_free_port() {
    auto* service = static_cast<QD::StunImpl*>(QD::Firewall::instance()->stun());
    service->set_nat_test_port(0);
    return service;
}

} // namespace qdtest
