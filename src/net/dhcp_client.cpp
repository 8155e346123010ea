// DHCP client. Until it holds a lease the client talks through a link-level
// packet socket and builds the IPv4 and UDP headers itself; renewals go over a
// UDP socket tied to the interface. Every wait also watches an eventfd that a
// stop writes, so the client ends at once in any state.
#include "net/dhcp_client.h"

#include "core/process_utils.h"
#include "core/qd_power_mgr.h"
#include "drivers/root_privilege_guard.h"
#include "esl/esl_assert.h"
#include "esl/esl_exception.h"
#include "esl/esl_format.h"
#include "esl/esl_object_manager.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "net/net_trace.h"
#include "system/net_interface.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

class DhcpDebugGroup : public ESL_Debug_Group {
public:
    DhcpDebugGroup() : ESL_Debug_Group("dhcp", true, 1, 35) {}
};

enum : uint8_t {
    OPT_MASK = 1, OPT_UTC_OFFSET = 2, OPT_ROUTER = 3, OPT_DNS = 6, OPT_HOST_NAME = 12, OPT_DOMAIN = 15,
    OPT_MTU = 26, OPT_NTP = 42, OPT_REQUESTED_IP = 50, OPT_LEASE = 51, OPT_OVERLOAD = 52, OPT_MSG_TYPE = 53,
    OPT_SERVER_ID = 54, OPT_PARAMS = 55, OPT_T1 = 58, OPT_T2 = 59, OPT_VENDOR_CLASS = 60, OPT_TFTP = 66,
    OPT_END = 255,
};
enum : uint8_t { DISCOVER = 1, OFFER = 2, REQUEST = 3, ACK = 5, NAK = 6 };

constexpr uint32_t kMagic = 0x63825363;
constexpr uint32_t kNever = 0xFFFFFFFFu;
constexpr uint32_t kZeroLease = 60; // a lease of 0 counts as this
constexpr uint64_t kExchangeGapMs = 1000; // from the last message sent to a new exchange
constexpr size_t kIpUdpHeaders = 28;
constexpr size_t kMinRawTotal = 271;
constexpr size_t kMinUdpMessage = 243;
constexpr uint16_t kUdpLength = DHCP_DATAGRAM_SIZE - 20;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The UDP checksum of a datagram of `total` bytes starting with its IPv4 header:
// computed over a copy whose IP header holds only the protocol, the addresses
// and, in the total-length field, the UDP length (the pseudo-header).
uint16_t udp_checksum(const uint8_t* datagram, size_t total) {
    uint8_t copy[DHCP_DATAGRAM_SIZE];
    std::memcpy(copy, datagram, total);
    const uint8_t protocol = copy[9];
    std::memset(copy, 0, 12);
    copy[9] = protocol;
    put16(copy + 2, get16(copy + 24));
    return dhcp_checksum(copy, total);
}

// A text option: printable characters without blanks, of any length the option
// can carry (NULs at its end are dropped); false otherwise.
bool take_text(ESL_String& field, const uint8_t* data, size_t length) {
    while (length > 0 && data[length - 1] == 0)
        --length;
    if (length == 0)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (data[i] < 0x21 || data[i] > 0x7e)
            return false;
    field.assign(reinterpret_cast<const char*>(data), length);
    return true;
}

uint32_t after(uint32_t now, uint32_t duration) {
    if (duration == kNever)
        return kNever;
    const uint32_t at = now + duration;
    return at < now ? kNever : at;
}

// The uptime in milliseconds, on the clock of dhcp_uptime.
uint64_t uptime_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

alignas(DHCP_Client_Daemon) unsigned char g_storage[sizeof(DHCP_Client_Daemon)];

} // namespace

uint32_t dhcp_uptime() {
    struct timespec ts;
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return uint32_t(ts.tv_sec);
}

const char* dhcp_status_name(int status) {
    switch (status) {
    case DHCP_BUSY: return "DHCP_BUSY";
    case DHCP_CFG_READY: return "DHCP_CFG_READY";
    case DHCP_CFG_UNAVAILABLE: return "DHCP_CFG_UNAVAILABLE";
    case DHCP_STOPPED: return "DHCP_STOPPED";
    case DHCP_ERROR: return "DHCP_ERROR";
    default: return "DHCP_UNKNOWN";
    }
}

uint16_t dhcp_checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += get16(data + i);
    if (length & 1)
        sum += uint32_t(data[length - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

const uint8_t* dhcp_find_option(const uint8_t* message, uint8_t code, size_t min_length, size_t* length,
                                bool* overload) {
    const uint8_t* area = message + DHCP_OPTIONS_OFFSET;
    size_t i = 0;
    while (i < DHCP_OPTIONS_SIZE) {
        const uint8_t c = area[i];
        if (c == 0) {
            ++i;
            continue;
        }
        if (c == OPT_END || DHCP_OPTIONS_SIZE - i < 2)
            return nullptr;
        const size_t len = area[i + 1];
        const bool fits = i + 2 + len <= DHCP_OPTIONS_SIZE;
        if (c == OPT_OVERLOAD && overload)
            *overload = true;
        if (c == code) {
            if (len < min_length || !fits)
                return nullptr;
            if (length)
                *length = len;
            return area + i + 2;
        }
        // An option that runs past the area ends the walk: its length cannot be
        // trusted to find the next one.
        if (!fits)
            return nullptr;
        i += 2 + len;
    }
    return nullptr;
}

DhcpVerdict dhcp_parse_answer(const uint8_t* data, size_t length, bool raw, uint32_t xid, const uint8_t* mac,
                              DhcpAnswer* answer, bool checksum_pending) {
    std::memset(answer->message, 0, sizeof answer->message);
    if (raw) {
        if (length > DHCP_DATAGRAM_SIZE)
            length = DHCP_DATAGRAM_SIZE;
        const size_t total = length >= 4 ? get16(data + 2) : DHCP_DATAGRAM_SIZE + 1;
        if (total > length)
            return {"truncated packet\n", 4};
        if (total < kMinRawTotal)
            return {"packet is too short\n", 4};
        if (data[9] != 17 || (data[0] >> 4) != 4 || (data[0] & 0x0F) != 5 || get16(data + 22) != 68 ||
            get16(data + 24) != total - 20)
            return {"not our packet\n", 4};
        if (dhcp_checksum(data, 20) != 0)
            return {"bad IP checksum\n", 3};
        if (get16(data + 26) != 0 && !checksum_pending && udp_checksum(data, total) != 0)
            return {"bad UDP checksum\n", 3};
        std::memcpy(answer->message, data + kIpUdpHeaders, total - kIpUdpHeaders);
    } else {
        if (length < kMinUdpMessage)
            return {"packet is too short\n", 4};
        std::memcpy(answer->message, data, length < size_t(DHCP_MESSAGE_SIZE) ? length : size_t(DHCP_MESSAGE_SIZE));
    }
    const uint8_t* m = answer->message;
    if (get32(m + 236) != kMagic)
        return {"DHCP_MAGIC not found\n", 4};
    if (get32(m + 4) != xid)
        return {"Invalid xid\n", 4};
    if (std::memcmp(m + 28, mac, 6) != 0)
        return {"Invalid MAC\n", 4};
    const uint8_t* type = dhcp_find_option(m, OPT_MSG_TYPE, 1, nullptr);
    answer->type = type ? type[0] : 0;
    answer->yiaddr = get32(m + 16);
    answer->siaddr = get32(m + 20);
    return {nullptr, 0};
}

void dhcp_read_options(const uint8_t* message, uint32_t siaddr, DHCP_Config* c) {
    size_t len = 0;
    if (const uint8_t* v = dhcp_find_option(message, OPT_MASK, 4, &len)) {
        c->mask = get32(v);
        c->valid |= DHCP_Config::VALID_MASK;
    }
    if (const uint8_t* v = dhcp_find_option(message, OPT_ROUTER, 4, &len)) {
        c->gateway = get32(v);
        c->valid |= DHCP_Config::VALID_GATEWAY;
    }
    if (const uint8_t* v = dhcp_find_option(message, OPT_DNS, 4, &len)) {
        for (size_t n = 0; n < 4 && n * 4 + 4 <= len; ++n) {
            c->dns[n] = get32(v + n * 4);
            c->valid |= DHCP_Config::VALID_DNS1 << n;
        }
    }
    if (const uint8_t* v = dhcp_find_option(message, OPT_NTP, 4, &len)) {
        c->ntp = get32(v);
        c->valid |= DHCP_Config::VALID_NTP;
    }
    if (const uint8_t* v = dhcp_find_option(message, OPT_UTC_OFFSET, 4, &len)) {
        c->utc_offset = int32_t(get32(v));
        c->valid |= DHCP_Config::VALID_UTC_OFFSET;
    }
    if (const uint8_t* v = dhcp_find_option(message, OPT_HOST_NAME, 1, &len))
        if (take_text(c->host_name, v, len))
            c->valid |= DHCP_Config::VALID_HOST_NAME;
    if (const uint8_t* v = dhcp_find_option(message, OPT_DOMAIN, 1, &len))
        if (take_text(c->domain, v, len))
            c->valid |= DHCP_Config::VALID_DOMAIN;
    if (const uint8_t* v = dhcp_find_option(message, OPT_MTU, 2, &len)) {
        c->mtu = get16(v);
        c->valid |= DHCP_Config::VALID_MTU;
    }
    if (const uint8_t* v = dhcp_find_option(message, OPT_TFTP, 1, &len)) {
        if (take_text(c->tftp, v, len))
            c->valid |= DHCP_Config::VALID_TFTP;
    } else if (siaddr != 0) {
        c->tftp.format("%pa", static_cast<unsigned>(siaddr));
        c->valid |= DHCP_Config::VALID_TFTP;
    }
}

DhcpLeaseTimes dhcp_lease_times(const uint8_t* message) {
    auto read = [message](uint8_t code) {
        const uint8_t* v = dhcp_find_option(message, code, 4, nullptr);
        return v ? get32(v) : kNever;
    };
    DhcpLeaseTimes t = {read(OPT_LEASE), read(OPT_T1), read(OPT_T2)};
    if (t.lease == 0) {
        // A lease that ends as it starts would run the exchanges back to back.
        t.lease = kZeroLease;
        t.t1 = t.t2 = kNever;
    }
    if (t.t1 >= t.t2 || t.t2 >= t.lease) {
        if (t.lease == kNever) {
            t.t1 = t.t2 = kNever;
        } else {
            t.t1 = t.lease / 2;
            t.t2 = t.lease - t.lease / 8;
        }
    }
    return t;
}

DHCP_Client_Daemon* DHCP_Client_Daemon::instance_ = nullptr;

const char* DHCP_Client_Daemon::state_name(int32_t state) {
    static const char* const names[] = {"INIT_REBOOT", "INIT",    "SELECTING", "BOUND",
                                        "RENEWING",    "REBINDING", "STOPPED", "ERROR"};
    if (state < INIT_REBOOT || state > ERROR)
        return "UNKNOWN";
    return names[state];
}

DHCP_Client_Daemon* DHCP_Client_Daemon::instance() {
    ESL_ASSERT(instance_);
    return instance_;
}

DHCP_Client_Daemon::DHCP_Client_Daemon(const DHCP_Config* initial, DHCP_StatusCallback callback, void* callback_arg,
                                       const char* vendor_class, const char* iface, const char* renew_iface)
    : ESL_Thread("DHCP_cli"), group_(ESL_Singleton<DhcpDebugGroup>::instance()), start_time_(dhcp_uptime()),
      callback_(callback), callback_arg_(callback_arg) {
    ESL_ASSERT(!instance_);
    instance_ = this;
    if (ESL_Object_Manager::active())
        ESL_Object_Manager::instance()->at_exit(dhcp_stop_daemon);
    else
        esl_printf("DHCP_Client_Daemon: ESL_Object_Manager is not active\n");
    ESL_ASSERT(iface);
    if (!renew_iface)
        renew_iface = iface;
    ESL_ASSERT(strlen(renew_iface) < sizeof(iface_));
    std::strcpy(iface_, renew_iface);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        instance_ = nullptr;
        throw ESL_Exception("eventfd failed, %s", error_text(errno));
    }
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        struct ifreq ifr;
        std::memset(&ifr, 0, sizeof ifr);
        std::strncpy(ifr.ifr_name, iface, IFNAMSIZ - 1);
        if (::ioctl(probe, SIOCGIFINDEX, &ifr) == 0)
            ifindex_ = ifr.ifr_ifindex;
        ::close(probe);
    }
    get_mac_address(iface, mac_);
    net_trace(group_, 3, "%ld: %s (%d): %02x:%02x:%02x:%02x:%02x:%02x\n", long(start_time_), iface_, ifindex_, mac_[0], mac_[1],
        mac_[2], mac_[3], mac_[4], mac_[5]);
    if (initial && (initial->valid & DHCP_Config::VALID_HOST_NAME))
        host_name_ = initial->host_name;
    vendor_class_ = vendor_class ? vendor_class : "";
    start();
}

DHCP_Client_Daemon::~DHCP_Client_Daemon() {
    stop();
    {
        // A caller woken by the end must be out of get_config before the
        // condition goes.
        ESL_Guard<ESL_Condition> guard(cond_);
        CondLock held{cond_};
        while (waiters_ > 0)
            changed_.wait(held);
    }
    close_socket();
    ::close(wake_fd_);
    instance_ = nullptr;
}

void DHCP_Client_Daemon::wakeup() {
    net_trace(group_, 2, "thread stop requested\n");
    const uint64_t one = 1;
    ssize_t r = ::write(wake_fd_, &one, sizeof one);
    (void)r;
    ESL_Thread::wakeup();
}

int32_t DHCP_Client_Daemon::state() {
    ESL_Guard<ESL_Condition> guard(cond_);
    return state_;
}

bool DHCP_Client_Daemon::get_config(DHCP_Config* out, bool wait) {
    ESL_Guard<ESL_Condition> guard(cond_);
    net_trace(group_, 3, "get_config(), waiting for valid state\n");
    if (wait) {
        ++waiters_;
        CondLock held{cond_};
        changed_.wait_for(held, std::chrono::milliseconds(DHCP_GET_CONFIG_WAIT_MS),
                          [this] { return state_ == BOUND || state_ == STOPPED || state_ == ERROR; });
        --waiters_;
        changed_.notify_all();
    }
    net_trace(group_, 3, "get_config(), wait finished\n");
    if (state_ != BOUND)
        return false;
    *out = config_;
    return true;
}

void DHCP_Client_Daemon::call_back(int status) {
    if (!callback_)
        return;
    net_trace(group_, 4, "before calling callback (%d)\n", status);
    try {
        callback_(callback_arg_, status);
    } catch (...) {
        net_trace(group_, 0, "Unexpected exception when during callback\n");
    }
    net_trace(group_, 4, "after calling callback\n");
}

void DHCP_Client_Daemon::change_state(int32_t next) {
    ESL_Guard<ESL_Condition> guard(cond_);
    if (next == state_)
        return;
    const int32_t previous = state_;
    net_trace(group_, 4, "change_state: %s -> %s\n", state_name(previous), state_name(next));
    // The new state is stored before the owner hears of it, so that a callback
    // reading the lease on DHCP_CFG_READY finds it.
    state_ = next;
    switch (next) {
    case INIT:
        if (previous == BOUND || previous == RENEWING || previous == REBINDING)
            call_back(DHCP_CFG_UNAVAILABLE);
        call_back(DHCP_BUSY);
        break;
    case BOUND: call_back(DHCP_CFG_READY); break;
    case STOPPED: call_back(DHCP_STOPPED); break;
    case ERROR: call_back(DHCP_ERROR); break;
    default: call_back(DHCP_BUSY); break;
    }
    changed_.notify_all();
}

void DHCP_Client_Daemon::execute() {
    net_trace(group_, 2, "thread started\n");
    struct pollfd pause = {wake_fd_, POLLIN, 0};
    ::poll(&pause, 1, int(::random() % 200));
    try {
        for (;;) {
            const int32_t s = state();
            if (stop_requested() || s == ERROR || s == STOPPED)
                break;
            switch (s) {
            case INIT_REBOOT:
                net_trace(group_, 3, "sh_init_reboot()\n");
                change_state(INIT);
                break;
            case INIT: sh_init(); break;
            case SELECTING: sh_selecting(); break;
            case BOUND: sh_bound(); break;
            case RENEWING:
                net_trace(group_, 3, "sh_renewing()\n");
                request_lease();
                break;
            case REBINDING:
                net_trace(group_, 3, "sh_rebinding()\n");
                request_lease();
                break;
            default: ESL_ASSERT(!"DHCP state out of range");
            }
        }
        if (state() != ERROR)
            change_state(STOPPED);
    } catch (const ESL_Exception& e) {
        net_trace(group_, 0, "ESL_Exception: '%s'\n", e.message());
        change_state(ERROR);
    } catch (...) {
        net_trace(group_, 0, "Unknown exception\n");
        change_state(ERROR);
    }
    close_socket();
    net_trace(group_, 2, "thread stopped\n");
}

void DHCP_Client_Daemon::new_xid() { xid_ = uint32_t(::random()); }

void DHCP_Client_Daemon::sh_init() {
    net_trace(group_, 3, "sh_init()\n");
    // After a refusal the search starts over, but not at once.
    if (!sleep_until(0))
        return;
    init_socket(true, true);
    new_xid();
    secs_ = dhcp_uptime() - start_time_;
    uint8_t message[DHCP_MESSAGE_SIZE];
    build(message, DISCOVER, 0, false);
    uint32_t wait = 2;
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (stop_requested())
            return;
        net_trace(group_, 4, "sending discover\n");
        send_raw(message);
        const uint32_t deadline = dhcp_uptime() + wait;
        while (wait_input(deadline)) {
            DhcpAnswer answer;
            if (!receive(&answer) || answer.type != OFFER)
                continue;
            offered_ip_ = answer.yiaddr;
            const uint8_t* server = dhcp_find_option(answer.message, OPT_SERVER_ID, 4, nullptr);
            if (server && answer.yiaddr != 0) {
                server_id_ = get32(server);
                net_trace(group_, 3, "Got an offer from %pa for %pa\n", static_cast<unsigned>(server_id_),
                    static_cast<unsigned>(offered_ip_));
                change_state(SELECTING);
                return;
            }
            net_trace(group_, 1, "bogus offer\n");
        }
        if (stop_requested())
            return;
        if (wait < 16)
            wait *= 2;
    }
    net_trace(group_, 1, "timeout while waiting for offer\n");
    change_state(INIT_REBOOT);
}

void DHCP_Client_Daemon::sh_selecting() {
    net_trace(group_, 3, "sh_selecting()\n");
    uint8_t message[DHCP_MESSAGE_SIZE];
    build(message, REQUEST, 0, true);
    uint32_t wait = 1;
    for (int attempt = 0; attempt < 7; ++attempt) {
        if (stop_requested())
            return;
        if (wait < 16)
            wait *= 2;
        net_trace(group_, 4, "sending dhcprequest\n");
        send_raw(message);
        const uint32_t deadline = dhcp_uptime() + wait;
        while (wait_input(deadline)) {
            DhcpAnswer answer;
            if (receive(&answer) && take_answer(answer))
                return;
        }
    }
    if (stop_requested())
        return;
    net_trace(group_, 1, "timeout while waiting for ACK\n");
    change_state(INIT);
}

void DHCP_Client_Daemon::sh_bound() {
    net_trace(group_, 3, "sh_bound()\n");
    close_socket();
    // Even a T1 of 0 (given, or half a lease of a second) renews only a second
    // after the exchange that brought the lease, not the moment it is taken.
    if (!sleep_until(t1_))
        return;
    if (stop_requested())
        return;
    new_xid();
    const uint32_t now = dhcp_uptime();
    if (now >= t2_)
        change_state(now < lease_end_ ? REBINDING : INIT);
    else
        change_state(RENEWING);
}

void DHCP_Client_Daemon::request_lease() {
    const int32_t s = state();
    uint8_t message[DHCP_MESSAGE_SIZE];
    build(message, REQUEST, offered_ip_, false);
    init_socket(false, true);
    const uint32_t deadline = s == RENEWING ? t2_ : lease_end_;
    for (;;) {
        if (stop_requested())
            return;
        const uint32_t now = dhcp_uptime();
        if (now >= deadline)
            break;
        uint32_t wait = (deadline - now) / 2;
        if (wait < 5)
            wait = 5;
        net_trace(group_, 4, "sending dhcprequest (%s)\n", state_name(s));
        send_udp(message, s == RENEWING ? server_id_ : INADDR_BROADCAST);
        while (wait_input(after(now, wait))) {
            DhcpAnswer answer;
            if (receive(&answer) && take_answer(answer))
                return;
        }
    }
    if (stop_requested())
        return;
    change_state(s == RENEWING ? REBINDING : INIT);
}

bool DHCP_Client_Daemon::take_answer(const DhcpAnswer& answer) {
    if (answer.type == ACK) {
        net_trace(group_, 4, "got ACK\n");
        if (answer.yiaddr == offered_ip_) {
            ESL_Guard<ESL_Condition> guard(cond_);
            apply_ack(answer);
            change_state(BOUND);
            return true;
        }
        net_trace(group_, 4, "bogus ACK\n");
    } else if (answer.type == NAK) {
        net_trace(group_, 1, "got NACK\n");
        change_state(INIT);
        return true;
    }
    return false;
}

void DHCP_Client_Daemon::apply_ack(const DhcpAnswer& ack) {
    DHCP_Config c;
    c.valid = DHCP_Config::VALID_IP | DHCP_Config::VALID_SERVER;
    c.ip = ack.yiaddr;
    c.server = server_id_;
    if (state_ == REBINDING) {
        if (const uint8_t* v = dhcp_find_option(ack.message, OPT_SERVER_ID, 4, nullptr)) {
            c.server = get32(v);
            if (c.server != server_id_) {
                net_trace(group_, 2, "rebound to a different server %pa (was %pa)\n", static_cast<unsigned>(c.server),
                    static_cast<unsigned>(server_id_));
                server_id_ = c.server;
            }
        }
    }
    dhcp_read_options(ack.message, ack.siaddr, &c);
    if (c.valid & DHCP_Config::VALID_HOST_NAME)
        host_name_ = c.host_name;
    config_ = c;
    net_trace(group_, 3, "CFG valid fields 0x%08lx\n", static_cast<unsigned long>(c.valid));
    net_trace(group_, 3, "IP: %pa\n", static_cast<unsigned>(c.ip));
    if (c.valid & DHCP_Config::VALID_MASK)
        net_trace(group_, 3, "Mask: %pa\n", static_cast<unsigned>(c.mask));
    if (c.valid & DHCP_Config::VALID_GATEWAY)
        net_trace(group_, 3, "GW: %pa\n", static_cast<unsigned>(c.gateway));
    for (int n = 0; n < 4; ++n)
        if (c.valid & (DHCP_Config::VALID_DNS1 << n))
            net_trace(group_, 3, "DNS%d: %pa\n", n + 1, static_cast<unsigned>(c.dns[n]));
    if (c.valid & DHCP_Config::VALID_HOST_NAME)
        net_trace(group_, 3, "Hostname: '%s'\n", c.host_name.c_str());
    if (c.valid & DHCP_Config::VALID_DOMAIN)
        net_trace(group_, 3, "Domain: '%s'\n", c.domain.c_str());
    if (c.valid & DHCP_Config::VALID_MTU)
        net_trace(group_, 3, "MTU: '%d'\n", int(c.mtu));
    if (c.valid & DHCP_Config::VALID_TFTP)
        net_trace(group_, 3, "TFTP: '%s'\n", c.tftp.c_str());
    if (c.valid & DHCP_Config::VALID_NTP)
        net_trace(group_, 3, "NTP: %pa\n", static_cast<unsigned>(c.ntp));
    if (c.valid & DHCP_Config::VALID_UTC_OFFSET)
        net_trace(group_, 3, "UTC offset: %d\n", int(c.utc_offset));
    net_trace(group_, 3, "DHCP server: %pa\n", static_cast<unsigned>(c.server));
    const DhcpLeaseTimes t = dhcp_lease_times(ack.message);
    net_trace(group_, 3, "lease time %lu s, T1 = %lu s, T2 = %lu s\n", static_cast<unsigned long>(t.lease),
        static_cast<unsigned long>(t.t1), static_cast<unsigned long>(t.t2));
    const uint32_t now = dhcp_uptime();
    lease_end_ = after(now, t.lease);
    t1_ = after(now, t.t1);
    t2_ = after(now, t.t2);
}

void DHCP_Client_Daemon::close_socket() {
    if (sock_ >= 0)
        ::close(sock_);
    sock_ = -1;
}

void DHCP_Client_Daemon::init_socket(bool raw, bool reuse) {
    net_trace(group_, 4, "init_socket(raw = %s, reuse = %s)\n", raw ? "true" : "false", reuse ? "true" : "false");
    if (sock_ >= 0 && reuse && sock_raw_ == raw) {
        net_trace(group_, 4, "socket has been reused\n");
        return;
    }
    close_socket();
    const char* kind = raw ? "raw" : "";
    RootPrivilegeGuard root;
    sock_ = raw ? ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP))
                : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) {
        const int e = errno;
        net_trace(group_, 0, "socket(%s) failed, errno = %d (%s)\n", kind, e, error_text(e));
        throw ESL_Exception("socket(%s) failed, %s", kind, error_text(e));
    }
    sock_raw_ = raw;
    int r;
    if (raw) {
        struct sockaddr_ll local;
        std::memset(&local, 0, sizeof local);
        local.sll_family = AF_PACKET;
        local.sll_protocol = htons(ETH_P_IP);
        local.sll_ifindex = ifindex_;
        r = ::bind(sock_, reinterpret_cast<struct sockaddr*>(&local), sizeof local);
        // Each datagram tells whether its UDP checksum is still to be completed.
        const int on = 1;
        if (r == 0 && ::setsockopt(sock_, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0) {
            const int e = errno;
            net_trace(group_, 0, "setsockopt(%d, %d) failed, errno = %d (%s)\n", SOL_PACKET, PACKET_AUXDATA, e, error_text(e));
            throw ESL_Exception("setsockopt(%d, %d) failed, errno = %d (%s)", SOL_PACKET, PACKET_AUXDATA, e,
                                error_text(e));
        }
    } else {
        auto option = [this](int level, int name, const void* value, socklen_t size) {
            if (::setsockopt(sock_, level, name, value, size) == 0)
                return;
            const int e = errno;
            net_trace(group_, 0, "setsockopt(%d, %d) failed, errno = %d (%s)\n", level, name, e, error_text(e));
            throw ESL_Exception("setsockopt(%d, %d) failed, errno = %d (%s)", level, name, e, error_text(e));
        };
        const int on = 1;
        option(SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        // The renew interface's name as far as an interface name goes, ended.
        char device[IFNAMSIZ] = {0};
        std::memcpy(device, iface_, ::strnlen(iface_, sizeof device - 1));
        option(SOL_SOCKET, SO_BINDTODEVICE, device, socklen_t(std::strlen(device) + 1));
        struct sockaddr_in local;
        std::memset(&local, 0, sizeof local);
        local.sin_family = AF_INET;
        local.sin_port = htons(68);
        r = ::bind(sock_, reinterpret_cast<struct sockaddr*>(&local), sizeof local);
    }
    if (r != 0) {
        const int e = errno;
        net_trace(group_, 0, "bind(%s) failed, errno = %d (%s)\n", kind, e, error_text(e));
        throw ESL_Exception("bind(%s) failed, %s", kind, error_text(e));
    }
}

void DHCP_Client_Daemon::build(uint8_t* m, uint8_t type, uint32_t ciaddr, bool selecting) {
    static const uint8_t params[] = {1, 2, 3, 6, 12, 15, 42, 66, 26};
    std::memset(m, 0, DHCP_MESSAGE_SIZE);
    m[0] = 1;
    m[1] = 1;
    m[2] = 6;
    put32(m + 4, xid_);
    put16(m + 8, uint16_t(secs_));
    put32(m + 12, ciaddr);
    std::memcpy(m + 28, mac_, 6);
    put32(m + 236, kMagic);
    size_t i = DHCP_OPTIONS_OFFSET;
    m[i++] = OPT_MSG_TYPE;
    m[i++] = 1;
    m[i++] = type;
    // At most 255 bytes: with them the rest still fits the area.
    const size_t vendor = vendor_class_.length() % 256;
    m[i++] = OPT_VENDOR_CLASS;
    m[i++] = uint8_t(vendor);
    std::memcpy(m + i, vendor_class_.c_str(), vendor);
    i += vendor;
    m[i++] = OPT_PARAMS;
    m[i++] = sizeof params;
    std::memcpy(m + i, params, sizeof params);
    i += sizeof params;
    if (selecting) {
        m[i++] = OPT_REQUESTED_IP;
        m[i++] = 4;
        put32(m + i, offered_ip_);
        i += 4;
        m[i++] = OPT_SERVER_ID;
        m[i++] = 4;
        put32(m + i, server_id_);
        i += 4;
    }
    m[i] = OPT_END;
}

void DHCP_Client_Daemon::send_raw(const uint8_t* message) {
    uint8_t d[DHCP_DATAGRAM_SIZE];
    std::memset(d, 0, kIpUdpHeaders);
    std::memcpy(d + kIpUdpHeaders, message, DHCP_MESSAGE_SIZE);
    d[9] = 17;
    put32(d + 12, INADDR_ANY);
    put32(d + 16, INADDR_BROADCAST);
    put16(d + 20, 68);
    put16(d + 22, 67);
    put16(d + 24, kUdpLength);
    uint16_t sum = udp_checksum(d, sizeof d);
    put16(d + 26, sum == 0 ? 0xFFFF : sum);
    d[0] = 0x45;
    put16(d + 2, DHCP_DATAGRAM_SIZE);
    d[8] = 64;
    put16(d + 10, dhcp_checksum(d, 20));
    struct sockaddr_ll to;
    std::memset(&to, 0, sizeof to);
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = ifindex_;
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xFF, 6);
    QD::PowerMgr::instance()->NotifyNetworkActivity();
    next_exchange_ms_ = uptime_ms() + kExchangeGapMs;
    if (::sendto(sock_, d, sizeof d, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) < 0) {
        const int e = errno;
        net_trace(group_, 0, "raw sendto failed, errno = %d (%s)\n", e, error_text(e));
    }
}

void DHCP_Client_Daemon::send_udp(const uint8_t* message, uint32_t address) {
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(67);
    to.sin_addr.s_addr = htonl(address);
    QD::PowerMgr::instance()->NotifyNetworkActivity();
    next_exchange_ms_ = uptime_ms() + kExchangeGapMs;
    const ssize_t sent =
        ::sendto(sock_, message, DHCP_MESSAGE_SIZE, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
    if (sent < 0) {
        const int e = errno;
        net_trace(group_, 0, "udp sendto failed (%d), error %d (%s)\n", int(sent), e, error_text(e));
    }
}

bool DHCP_Client_Daemon::sleep_until(uint32_t until) {
    for (;;) {
        if (stop_requested())
            return false;
        const uint32_t now = dhcp_uptime();
        const uint64_t now_ms = uptime_ms();
        int64_t ms = 0;
        if (until == kNever)
            ms = -1;
        else if (now < until)
            ms = int64_t(until - now) * 1000;
        if (ms >= 0 && now_ms < next_exchange_ms_)
            ms = std::max(ms, int64_t(next_exchange_ms_ - now_ms));
        if (ms == 0)
            return true;
        struct pollfd wake = {wake_fd_, POLLIN, 0};
        const int r = ::poll(&wake, 1, ms > INT_MAX ? INT_MAX : int(ms));
        if (r < 0) {
            const int e = errno;
            // A signal cuts the sleep short: every change of the effective user
            // id (a privileged call of another thread) interrupts all threads.
            // The loop looks at the stop and the time again.
            if (e == EINTR)
                continue;
            net_trace(group_, 1, "sleep failed, errno = %d (%s)\n", e, error_text(e));
            throw ESL_Exception("sleep failed, %s", error_text(e));
        }
        if (r > 0)
            return false; // a stop
    }
}

bool DHCP_Client_Daemon::wait_input(uint32_t deadline) {
    for (;;) {
        if (stop_requested())
            return false;
        const uint32_t now = dhcp_uptime();
        if (now >= deadline)
            return false;
        const int64_t ms = int64_t(deadline - now) * 1000;
        struct pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int r = ::poll(fds, 2, ms > INT_MAX ? INT_MAX : int(ms));
        if (r < 0) {
            const int e = errno;
            if (e == EINTR)
                continue; // as in the BOUND sleep: look at the stop and the time again
            net_trace(group_, 0, "poll failed, errno = %d (%s)\n", e, error_text(e));
            throw ESL_Exception("poll failed, %s", error_text(e));
        }
        if (fds[1].revents)
            return false;
        if (fds[0].revents)
            return true;
    }
}

bool DHCP_Client_Daemon::receive(DhcpAnswer* answer) {
    uint8_t data[DHCP_DATAGRAM_SIZE];
    struct iovec part = {data, size_t(sock_raw_ ? DHCP_DATAGRAM_SIZE : DHCP_MESSAGE_SIZE)};
    union {
        struct cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(struct tpacket_auxdata))];
    } control;
    struct msghdr header;
    std::memset(&header, 0, sizeof header);
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control.bytes;
    header.msg_controllen = sizeof control.bytes;
    const ssize_t got = ::recvmsg(sock_, &header, MSG_DONTWAIT);
    bool checksum_pending = false;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&header); got >= 0 && c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
            struct tpacket_auxdata aux;
            std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
            checksum_pending = (aux.tp_status & TP_STATUS_CSUMNOTREADY) != 0;
        }
    }
    if (got < 0) {
        const int e = errno;
        net_trace(group_, 0, "%s recv failed, errno = %d (%s)\n", sock_raw_ ? "raw" : "udp", e, error_text(e));
        return false;
    }
    if (group_->is_enabled(5))
        group_->dump(5, data, size_t(got), sock_raw_ ? "raw recv: %d bytes\n" : "udp recv: %d bytes\n", int(got));
    const DhcpVerdict verdict = dhcp_parse_answer(data, size_t(got), sock_raw_, xid_, mac_, answer, checksum_pending);
    if (verdict.text) {
        net_trace(group_, verdict.level, "%s", verdict.text);
        return false;
    }
    bool overload = false;
    dhcp_find_option(answer->message, OPT_END, 0, nullptr, &overload);
    if (overload)
        net_trace(group_, 1, "WARNING: DHCP_OPTION_OVER found!\n");
    return true;
}

DHCP_Client_Daemon* dhcp_start_daemon(const DHCP_Config* initial, DHCP_StatusCallback callback, void* callback_arg,
                                      const char* vendor_class, const char* iface, const char* renew_iface) {
    uint32_t seed = 0;
    if (!read_urandom(&seed, sizeof seed))
        seed = uint32_t(::time(nullptr));
    ::srandom(seed);
    return new (g_storage) DHCP_Client_Daemon(initial, callback, callback_arg, vendor_class, iface, renew_iface);
}

bool dhcp_get_config(DHCP_Config* out, bool wait) { return DHCP_Client_Daemon::instance()->get_config(out, wait); }

void dhcp_stop_daemon() {
    DHCP_Client_Daemon* d = DHCP_Client_Daemon::running();
    if (d && static_cast<void*>(d) == static_cast<void*>(g_storage))
        d->~DHCP_Client_Daemon();
}
