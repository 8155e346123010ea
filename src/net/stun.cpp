#include "net/stun.h"

#include "config/config_guards.h"
#include "esl/esl_singleton.h"
#include "core/qd_timer.h"
#include "system/home_address.h"
#include "system/ip_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

bool is_stun_message(const void* data, size_t length) {
    if (!data || length < 20)
        return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const unsigned type = (unsigned(bytes[0]) << 8) | bytes[1];
    switch (type) {
    case 0x0001:
    case 0x0002:
    case 0x0101:
    case 0x0102:
    case 0x0111:
    case 0x0112: return true;
    default: return false;
    }
}

namespace QD {

namespace {

constexpr uint16_t BINDING_REQUEST = 0x0001;
constexpr uint16_t BINDING_RESPONSE = 0x0101;
constexpr uint16_t MAPPED_ADDRESS = 0x0001;
constexpr uint16_t XOR_MAPPED_ADDRESS = 0x0020;
constexpr uint32_t MAGIC_COOKIE = 0x2112A442;

uint16_t get16(const unsigned char* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t get32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The mapped IPv4 address of a binding response with the given transaction id.
bool parse_response(const unsigned char* msg, size_t length, const unsigned char id[16], uint32_t* address,
                    uint16_t* port) {
    if (length < 20 || get16(msg) != BINDING_RESPONSE || std::memcmp(msg + 4, id, 16) != 0)
        return false;
    size_t end = 20 + get16(msg + 2);
    if (end > length)
        end = length;
    bool found = false;
    for (size_t pos = 20; pos + 4 <= end;) {
        const uint16_t type = get16(msg + pos), len = get16(msg + pos + 2);
        const unsigned char* value = msg + pos + 4;
        if (pos + 4 + len > end)
            break;
        if ((type == MAPPED_ADDRESS || type == XOR_MAPPED_ADDRESS) && len >= 8 && value[1] == 0x01) {
            uint16_t p = get16(value + 2);
            uint32_t a = get32(value + 4);
            if (type == XOR_MAPPED_ADDRESS) {
                // XORed with the first word of the transaction id: the magic
                // cookie, which our requests carry there (servers of the older
                // form XOR with whatever stands there).
                const uint32_t key = get32(msg + 4);
                p ^= uint16_t(key >> 16);
                a ^= key;
            }
            *port = p;
            *address = a;
            found = true;
            if (type == XOR_MAPPED_ADDRESS)
                break; // preferred over the plain form
        }
        pos += 4 + ((len + 3u) & ~3u);
    }
    return found;
}

} // namespace

StunDebugGroup::StunDebugGroup() : ESL_Debug_Group("STUN", true, 1, 35) {}

Stun::Stun() : KLog(ESL_Singleton<StunDebugGroup>::instance()) {}

bool Stun::server(uint32_t* address, uint16_t* port) {
    net_config_RA net;
    struct in_addr in;
    if (net->stun_server.empty() || ::inet_pton(AF_INET, net->stun_server.c_str(), &in) != 1)
        return false;
    *address = ntohl(in.s_addr);
    *port = net->stun_server_port;
    return true;
}

bool Stun::IsActive() {
    uint32_t address;
    uint16_t port;
    return server(&address, &port);
}

namespace {

// A binding request: the magic cookie, then a random transaction id.
void make_request(unsigned char request[20]) {
    std::memset(request, 0, 20);
    request[1] = BINDING_REQUEST & 0xFF;
    static thread_local std::mt19937 random(std::random_device{}());
    request[4] = uint8_t(MAGIC_COOKIE >> 24);
    request[5] = uint8_t(MAGIC_COOKIE >> 16);
    request[6] = uint8_t(MAGIC_COOKIE >> 8);
    request[7] = uint8_t(MAGIC_COOKIE);
    for (int i = 8; i < 20; ++i)
        request[i] = static_cast<unsigned char>(random());
}

sockaddr_in to_server(uint32_t address, uint16_t port) {
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    return to;
}

// Sends a refresh request for one kept binding.
class RefreshEvent : public TimerEvent {
public:
    RefreshEvent(Stun* stun, int descriptor) : TimerEvent(Stun::KEEP_INTERVAL_MS), stun_(stun), fd_(descriptor) {}
    bool reschedule() override {
        advance_due(Stun::KEEP_INTERVAL_MS);
        return true;
    }
    void execute() override { stun_->SendRequest(fd_); }

private:
    Stun* stun_;
    int fd_;
};

} // namespace

bool Stun::SendRequest(int descriptor) {
    uint32_t address;
    uint16_t port;
    if (!server(&address, &port))
        return false;
    unsigned char request[20];
    make_request(request);
    const sockaddr_in to = to_server(address, port);
    return ::sendto(descriptor, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           ssize_t(sizeof request);
}

bool Stun::Query(int descriptor, uint32_t* mapped_address, uint16_t* mapped_port) {
    uint32_t address;
    uint16_t port;
    if (!server(&address, &port))
        return false;
    unsigned char request[20];
    make_request(request);
    struct sockaddr_in to = to_server(address, port);
    for (int attempt = 0; attempt < REQUEST_TRIES; ++attempt) {
        if (::sendto(descriptor, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
            error("binding request not sent: %s", std::strerror(errno));
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(REQUEST_TIMEOUT_MS);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                break;
            struct pollfd pfd = {descriptor, POLLIN, 0};
            if (::poll(&pfd, 1, int(left)) <= 0)
                break;
            unsigned char answer[576];
            const ssize_t n = ::recv(descriptor, answer, sizeof answer, MSG_DONTWAIT);
            if (n > 0 && parse_response(answer, size_t(n), request + 4, mapped_address, mapped_port))
                return true;
        }
    }
    return false;
}

bool Stun::Initialize() {
    if (!IsActive()) {
        info("Stun is not active.");
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error("no socket for STUN: %s", std::strerror(errno));
        return false;
    }
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    socklen_t len = sizeof local;
    ok = ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    uint32_t mapped = 0;
    uint16_t mapped_port = 0;
    ok = ok && Query(fd, &mapped, &mapped_port);
    uint32_t own = 0;
    if (ok) {
        // The address the kernel sends to the server from.
        struct sockaddr_in peer = {};
        uint32_t server_address;
        uint16_t server_port;
        server(&server_address, &server_port);
        peer.sin_family = AF_INET;
        peer.sin_port = htons(server_port);
        peer.sin_addr.s_addr = htonl(server_address);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
            len = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        }
        own = ntohl(local.sin_addr.s_addr);
    }
    ::close(fd);
    std::lock_guard<std::mutex> guard(lock_);
    initialized_ = ok;
    if (!ok) {
        warning("STUN lookup failed: no answer from the server");
        return false;
    }
    mapped_address_ = mapped;
    mapped_port_ = mapped_port;
    open_ = mapped == own && mapped_port == ntohs(local.sin_port);
    usable_ = true;
    struct in_addr in;
    in.s_addr = htonl(mapped);
    char text[INET_ADDRSTRLEN];
    info("STUN mapping %s:%u%s", ::inet_ntop(AF_INET, &in, text, sizeof text), unsigned(mapped_port),
         open_ ? " (no NAT)" : "");
    return true;
}

bool Stun::IsInitialized() {
    std::lock_guard<std::mutex> guard(lock_);
    return initialized_;
}

bool Stun::IsNatUsable() {
    std::lock_guard<std::mutex> guard(lock_);
    return usable_;
}

bool Stun::IsOpen() {
    std::lock_guard<std::mutex> guard(lock_);
    return open_;
}

bool Stun::GetMapping(uint32_t* address, uint16_t* port) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!initialized_)
        return false;
    *address = mapped_address_;
    *port = mapped_port_;
    return true;
}

bool Stun::AddBinding(uint16_t port, uint32_t address, int descriptor, bool keep) {
    return AddBinding(&port, &address, descriptor, keep);
}

bool Stun::AddBinding(uint16_t* port_io, uint32_t* address_io, int descriptor, bool keep) {
    const uint16_t port = *port_io;
    const uint32_t address = *address_io;
    if (!IsInitialized()) {
        warning("Stun is not initialized");
        return false;
    }
    if (!IsActive()) {
        info("Stun is not active. Ignoring add binding.");
        return false;
    }
    if (IsOpen()) {
        info("We have open configuration: not adding port for binding list.");
        return true;
    }
    Binding binding = {port, address, 0, 0};
    if (!Query(descriptor, &binding.mapped_address, &binding.mapped_port)) {
        error("Binding failed. Apparently stun server is down.");
        return false;
    }
    *port_io = binding.mapped_port;
    *address_io = binding.mapped_address;
    long timer_id = 0;
    if (keep)
        timer_id = ESL_Singleton<Timer>::instance()->add(new RefreshEvent(this, descriptor));
    {
        std::lock_guard<std::mutex> guard(lock_);
        bindings_.push_back(binding);
        if (timer_id > 0)
            kept_.push_back(Kept{port, address, timer_id});
    }
    struct in_addr in;
    in.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN];
    info("Added binding entry %s(%d)", ::inet_ntop(AF_INET, &in, text, sizeof text), int(port));
    return true;
}

void Stun::RemoveBinding(uint16_t port, uint32_t address) {
    if (address == 0)
        address = GetLocalIpAddress();
    std::vector<long> timers;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (size_t i = 0; i < bindings_.size();) {
            if (bindings_[i].port == port && bindings_[i].address == address)
                bindings_.erase(bindings_.begin() + long(i));
            else
                ++i;
        }
        for (size_t i = 0; i < kept_.size();) {
            if (kept_[i].port == port && kept_[i].address == address) {
                timers.push_back(kept_[i].timer_id);
                kept_.erase(kept_.begin() + long(i));
            } else {
                ++i;
            }
        }
    }
    // Cancelled outside the lock: a refresh that runs meanwhile only sends.
    for (long id : timers)
        ESL_Singleton<Timer>::instance()->cancel(id);
}

std::vector<Stun::Binding> Stun::Bindings() {
    std::lock_guard<std::mutex> guard(lock_);
    return bindings_;
}

Firewall* Firewall::instance() { return ESL_Singleton<Firewall>::instance(); }

} // namespace QD
