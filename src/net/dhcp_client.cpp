// DHCP client over a UDP socket on port 68 tied to the interface. Requests ask
// the server to broadcast its answers (the interface may have no address yet);
// renewals go to the server that granted the lease.
#include "net/dhcp_client.h"

#include "core/qd_log.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "esl/esl_thread.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class DhcpDebugGroup : public ESL_Debug_Group {
public:
    DhcpDebugGroup() : ESL_Debug_Group("DHCP", true, 1, 35) {}
};

enum : uint8_t {
    OPT_PAD = 0, OPT_SUBNET = 1, OPT_TIME_OFFSET = 2, OPT_ROUTER = 3, OPT_TIME_SERVER = 4, OPT_DNS = 6,
    OPT_HOSTNAME = 12, OPT_DOMAIN = 15, OPT_NTP = 42, OPT_REQUESTED_IP = 50, OPT_LEASE = 51, OPT_MSG_TYPE = 53,
    OPT_SERVER_ID = 54, OPT_PARAMS = 55, OPT_CLIENT_ID = 61, OPT_TFTP = 66, OPT_END = 255,
};
enum : uint8_t { DISCOVER = 1, OFFER = 2, REQUEST = 3, DECLINE = 4, ACK = 5, NAK = 6, RELEASE = 7 };

constexpr uint32_t kMagic = 0x63825363;
constexpr size_t kHeader = 236;     // fixed part before the magic cookie
constexpr size_t kPacket = 576;     // what every server must accept
constexpr int kReplyWaitMs = 4000;  // for each answer
constexpr int kSliceMs = 200;       // the stop flag is looked at this often
constexpr uint32_t kMinLeaseS = 60; // shorter leases are taken as this

typedef DhcpAnswer Reply;

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A text option: printable characters only, shorter than the field; else absent.
bool copy_text(char* field, size_t size, const uint8_t* data, size_t length) {
    while (length > 0 && data[length - 1] == 0)
        --length;
    if (length == 0 || length >= size)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (data[i] < 0x21 || data[i] > 0x7e)
            return false;
    std::memcpy(field, data, length);
    field[length] = 0;
    return true;
}

} // namespace

bool dhcp_parse_answer(const uint8_t* data, size_t length, const uint8_t* mac, DhcpAnswer* reply) {
    if (!data || !mac || !reply || length < kHeader + 4 || data[0] != 2 || data[1] != 1 || data[2] != 6)
        return false;
    if (std::memcmp(data + 28, mac, 6) != 0 || get32(data + kHeader) != kMagic)
        return false;
    reply->xid = get32(data + 4);
    reply->yiaddr = get32(data + 16);
    DHCP_Config& c = reply->config;
    size_t i = kHeader + 4;
    while (i < length) {
        const uint8_t code = data[i++];
        if (code == OPT_PAD)
            continue;
        if (code == OPT_END)
            break;
        if (i >= length)
            return false;
        const size_t len = data[i++];
        if (i + len > length)
            return false;
        const uint8_t* v = data + i;
        i += len;
        switch (code) {
        case OPT_MSG_TYPE:
            if (len == 1)
                reply->type = v[0];
            break;
        case OPT_SERVER_ID:
            if (len == 4)
                reply->server_id = get32(v);
            break;
        case OPT_LEASE:
            if (len == 4)
                reply->lease = get32(v);
            break;
        case OPT_SUBNET:
            if (len == 4) {
                c.mask = get32(v);
                c.options |= DHCP_Config::OPT_MASK;
            }
            break;
        case OPT_ROUTER:
            if (len >= 4 && len % 4 == 0) {
                c.router = get32(v);
                c.options |= DHCP_Config::OPT_ROUTER;
            }
            break;
        case OPT_DNS:
            if (len >= 4 && len % 4 == 0) {
                c.dns1 = get32(v);
                c.options |= DHCP_Config::OPT_DNS1;
                if (len >= 8) {
                    c.dns2 = get32(v + 4);
                    c.options |= DHCP_Config::OPT_DNS2;
                }
            }
            break;
        case OPT_NTP:
        case OPT_TIME_SERVER:
            // An NTP server is preferred to a time-protocol one.
            if (len >= 4 && len % 4 == 0 && (code == OPT_NTP || !(c.options & DHCP_Config::OPT_TIME_SERVER))) {
                c.time_server = get32(v);
                c.options |= DHCP_Config::OPT_TIME_SERVER;
            }
            break;
        case OPT_TIME_OFFSET:
            if (len == 4) {
                c.time_offset = int32_t(get32(v));
                c.options |= DHCP_Config::OPT_TIME_OFFSET;
            }
            break;
        case OPT_HOSTNAME:
            if (copy_text(c.host_name, sizeof c.host_name, v, len))
                c.options |= DHCP_Config::OPT_HOST_NAME;
            break;
        case OPT_DOMAIN:
            if (copy_text(c.domain, sizeof c.domain, v, len))
                c.options |= DHCP_Config::OPT_DOMAIN;
            break;
        case OPT_TFTP:
            if (copy_text(c.tftp_server, sizeof c.tftp_server, v, len))
                c.options |= DHCP_Config::OPT_TFTP_SERVER;
            break;
        default:
            break;
        }
    }
    if (reply->yiaddr != 0 && reply->yiaddr != 0xFFFFFFFFu) {
        c.address = reply->yiaddr;
        c.options |= DHCP_Config::OPT_ADDRESS;
    }
    return reply->type != 0;
}

namespace {

class DhcpClient : public ESL_Thread, public QD::KLog {
public:
    DhcpClient(DHCP_Config* record, DHCP_StatusCallback callback, void* context, const char* host,
               const char* interface, const char* bind_interface)
        : ESL_Thread("DHCP_client"), QD::KLog(ESL_Singleton<DhcpDebugGroup>::instance()), record_(record),
          callback_(callback), context_(context), host_(host ? host : ""), interface_(interface),
          bind_interface_(bind_interface && *bind_interface ? bind_interface : interface) {
        std::random_device seed;
        rng_.seed(seed());
    }
    ~DhcpClient() override {
        if (socket_ >= 0)
            ::close(socket_);
    }

    bool get(DHCP_Config* out, bool wait, int limit_ms) {
        std::unique_lock<std::mutex> guard(lock_);
        if (wait)
            changed_.wait_for(guard, std::chrono::milliseconds(limit_ms > 0 ? limit_ms : 0),
                              [this] { return have_ || ended_; });
        if (!have_)
            return false;
        *out = config_;
        return true;
    }

protected:
    void execute() override {
        if (!open_socket()) {
            report(DHCP_ERROR);
        } else {
            run_client();
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            ended_ = true;
            have_ = false;
        }
        changed_.notify_all();
        report(DHCP_STOPPED);
    }

private:
    void report(int status) {
        if (callback_)
            callback_(context_, status);
    }

    bool open_socket() {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket_ < 0) {
            error("DHCP socket: %s", std::strerror(errno));
            return false;
        }
        const int on = 1;
        ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        if (::setsockopt(socket_, SOL_SOCKET, SO_BINDTODEVICE, bind_interface_.c_str(),
                         socklen_t(bind_interface_.size() + 1)) != 0) {
            error("DHCP socket on %s: %s", bind_interface_.c_str(), std::strerror(errno));
            return false;
        }
        struct sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_port = htons(68);
        if (::bind(socket_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
            error("DHCP socket bind: %s", std::strerror(errno));
            return false;
        }
        struct ifreq ifr = {};
        std::strncpy(ifr.ifr_name, interface_.c_str(), IFNAMSIZ - 1);
        if (::ioctl(socket_, SIOCGIFHWADDR, &ifr) != 0) {
            error("DHCP: no hardware address of %s: %s", interface_.c_str(), std::strerror(errno));
            return false;
        }
        std::memcpy(mac_, ifr.ifr_hwaddr.sa_data, 6);
        return true;
    }

    // Builds and sends one message; to 0 means broadcast.
    bool send(uint8_t type, uint32_t xid, uint32_t ciaddr, uint32_t requested, uint32_t server, uint32_t to) {
        uint8_t p[kPacket] = {};
        p[0] = 1; // request
        p[1] = 1; // Ethernet
        p[2] = 6;
        put32(p + 4, xid);
        if (!ciaddr) {
            p[10] = 0x80; // answers by broadcast: no address yet
        }
        put32(p + 12, ciaddr);
        std::memcpy(p + 28, mac_, 6);
        put32(p + kHeader, kMagic);
        size_t i = kHeader + 4;
        p[i++] = OPT_MSG_TYPE;
        p[i++] = 1;
        p[i++] = type;
        p[i++] = OPT_CLIENT_ID;
        p[i++] = 7;
        p[i++] = 1;
        std::memcpy(p + i, mac_, 6);
        i += 6;
        if (requested) {
            p[i++] = OPT_REQUESTED_IP;
            p[i++] = 4;
            put32(p + i, requested);
            i += 4;
        }
        if (server) {
            p[i++] = OPT_SERVER_ID;
            p[i++] = 4;
            put32(p + i, server);
            i += 4;
        }
        if (!host_.empty() && host_.size() < 64) {
            p[i++] = OPT_HOSTNAME;
            p[i++] = uint8_t(host_.size());
            std::memcpy(p + i, host_.data(), host_.size());
            i += host_.size();
        }
        static const uint8_t params[] = {OPT_SUBNET, OPT_ROUTER, OPT_DNS,  OPT_HOSTNAME,   OPT_DOMAIN,
                                         OPT_TFTP,   OPT_NTP,    OPT_TIME_SERVER, OPT_TIME_OFFSET};
        p[i++] = OPT_PARAMS;
        p[i++] = sizeof params;
        std::memcpy(p + i, params, sizeof params);
        i += sizeof params;
        p[i++] = OPT_END;
        struct sockaddr_in dest = {};
        dest.sin_family = AF_INET;
        dest.sin_port = htons(67);
        dest.sin_addr.s_addr = htonl(to ? to : INADDR_BROADCAST);
        if (::sendto(socket_, p, sizeof p, 0, reinterpret_cast<struct sockaddr*>(&dest), sizeof dest) < 0) {
            warning("DHCP send: %s", std::strerror(errno));
            return false;
        }
        return true;
    }

    // Waits up to ms for an answer to xid of one of the two types; false on
    // time-out or stop.
    bool receive(uint32_t xid, uint8_t want, uint8_t also, int ms, Reply* reply) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stop_requested()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            struct pollfd pfd = {socket_, POLLIN, 0};
            const int n = ::poll(&pfd, 1, int(left < kSliceMs ? left : kSliceMs));
            if (n <= 0)
                continue;
            uint8_t data[1500];
            const ssize_t got = ::recv(socket_, data, sizeof data, 0);
            if (got <= 0)
                continue;
            Reply r;
            if (!dhcp_parse_answer(data, size_t(got), mac_, &r) || r.xid != xid || (r.type != want && r.type != also)) {
                debug("DHCP: answer of %d bytes ignored", int(got));
                continue;
            }
            *reply = r;
            return true;
        }
        return false;
    }

    // Sleeps up to ms; false when a stop came.
    bool pause(uint64_t ms) {
        for (uint64_t slept = 0; slept < ms; slept += kSliceMs) {
            if (stop_requested())
                return false;
            sleep_ms(uint32_t(ms - slept < kSliceMs ? ms - slept : kSliceMs));
        }
        return !stop_requested();
    }

    void take(const Reply& ack) {
        DHCP_Config c = ack.config;
        {
            std::lock_guard<std::mutex> guard(lock_);
            config_ = c;
            have_ = true;
            if (record_)
                *record_ = c;
        }
        changed_.notify_all();
        info("DHCP lease %s for %u s", ip_to_string(c.address), unsigned(ack.lease));
    }

    void lose() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            have_ = false;
        }
        warning("DHCP lease lost");
        report(DHCP_CFG_UNAVAILABLE);
    }

    // Discovery until a lease is granted; false on stop.
    bool obtain(Reply* ack) {
        unsigned attempt = 0;
        while (!stop_requested()) {
            const uint32_t xid = rng_();
            Reply offer;
            if (!send(DISCOVER, xid, 0, 0, 0, 0) || !receive(xid, OFFER, OFFER, kReplyWaitMs, &offer) ||
                !(offer.config.options & DHCP_Config::OPT_ADDRESS) || offer.server_id == 0) {
                if (!pause(attempt++ < 4 ? 0 : kReplyWaitMs))
                    return false;
                continue;
            }
            Reply answer;
            if (!send(REQUEST, xid, 0, offer.yiaddr, offer.server_id, 0) ||
                !receive(xid, ACK, NAK, kReplyWaitMs, &answer))
                continue;
            if (answer.type == NAK || !(answer.config.options & DHCP_Config::OPT_ADDRESS)) {
                warning("DHCP request refused by %s", ip_to_string(offer.server_id));
                continue;
            }
            if (answer.server_id == 0)
                answer.server_id = offer.server_id;
            *ack = answer;
            return true;
        }
        return false;
    }

    void run_client() {
        report(DHCP_BUSY);
        Reply lease;
        if (!obtain(&lease))
            return;
        take(lease);
        report(DHCP_CFG_READY);
        while (!stop_requested()) {
            const uint64_t total = uint64_t(lease.lease < kMinLeaseS ? kMinLeaseS : lease.lease) * 1000;
            // Renew with the granting server at half, rebind with any at 7/8,
            // lose it at the end.
            uint64_t elapsed = total / 2;
            if (!pause(elapsed))
                return;
            bool renewed = false;
            while (!renewed && elapsed < total) {
                const bool rebinding = elapsed >= total * 7 / 8;
                const uint32_t xid = rng_();
                Reply answer;
                if (send(REQUEST, xid, lease.yiaddr, 0, 0, rebinding ? 0 : lease.server_id) &&
                    receive(xid, ACK, NAK, kReplyWaitMs, &answer)) {
                    if (answer.type == NAK)
                        break;
                    if (answer.server_id == 0)
                        answer.server_id = lease.server_id;
                    renewed = true;
                    lease = answer;
                    break;
                }
                if (stop_requested())
                    return;
                const uint64_t step = (total - elapsed) / 2 > 60000 ? (total - elapsed) / 2 : 60000;
                const uint64_t wait = step < total - elapsed ? step : total - elapsed;
                if (!pause(wait))
                    return;
                elapsed += wait + kReplyWaitMs;
            }
            if (renewed) {
                take(lease);
                report(DHCP_CFG_READY);
                continue;
            }
            lose();
            if (!obtain(&lease))
                return;
            take(lease);
            report(DHCP_CFG_READY);
        }
    }

    DHCP_Config* record_;
    DHCP_StatusCallback callback_;
    void* context_;
    std::string host_;
    std::string interface_;
    std::string bind_interface_;
    int socket_ = -1;
    uint8_t mac_[6] = {0};
    std::mt19937 rng_;

    std::mutex lock_;
    std::condition_variable changed_;
    DHCP_Config config_;
    bool have_ = false;
    bool ended_ = false;
};

std::mutex g_client_lock;
// Shared, so that a caller waiting in dhcp_get_config keeps the client alive
// while dhcp_stop ends it.
std::shared_ptr<DhcpClient> g_client;

} // namespace

bool dhcp_start(DHCP_Config* record, DHCP_StatusCallback callback, void* context, const char* host,
                const char* interface, const char* bind_interface) {
    if (!interface || !*interface || std::strlen(interface) >= IFNAMSIZ ||
        (bind_interface && std::strlen(bind_interface) >= IFNAMSIZ))
        return false;
    std::lock_guard<std::mutex> guard(g_client_lock);
    if (g_client)
        return false;
    g_client = std::make_shared<DhcpClient>(record, callback, context, host, interface, bind_interface);
    g_client->start();
    return true;
}

bool dhcp_get_config(DHCP_Config* record, bool wait, int wait_limit_ms) {
    std::shared_ptr<DhcpClient> client;
    {
        std::lock_guard<std::mutex> guard(g_client_lock);
        client = g_client;
    }
    return client && record && client->get(record, wait, wait_limit_ms);
}

void dhcp_stop() {
    std::shared_ptr<DhcpClient> client;
    {
        std::lock_guard<std::mutex> guard(g_client_lock);
        client.swap(g_client);
    }
    if (client)
        client->stop();
}

bool dhcp_running() {
    std::lock_guard<std::mutex> guard(g_client_lock);
    return g_client != nullptr;
}
