#include "diag/ping.h"

#include "core/call_blocking.h"
#include "core/qd_locale.h"
#include "diag/manut_log.h"
#include "drivers/self_test_ui.h"
#include "ui/ui_text.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/capability.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace QD {

namespace {

std::atomic<PingClock> g_clock{nullptr};

uint32_t time_of_day_us() {
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec));
}

} // namespace

PingClock SetPingClock(PingClock clock) { return g_clock.exchange(clock); }

uint32_t ping_clock_us() {
    PingClock clock = g_clock.load();
    return clock ? clock() : time_of_day_us();
}

void PingTest::Run() {
    ManuTestLog log;
    log.info("Start Ping test");
    Ping(screen_, host_.c_str());
    log.info("Ping test stopped");
}

} // namespace QD

namespace {

constexpr int kRequests = 99;
constexpr int kPacketSize = 32;
constexpr int kReadSize = 160;
constexpr uint32_t kReplyWaitUs = 999999;
constexpr int32_t kKeyWaitMs = 200;
constexpr int32_t kWaitForever = -1;
constexpr int kKeyF10 = 274;
constexpr int kKeyEscape = 27;
constexpr int kKeyReturn = 13;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
// The display's symbol shown before the address.
constexpr const char* kTargetSymbol = "\x8A";

enum PingError { UNKNOWN_HOST = 0, NO_SOCKET = 2, NOT_IPV4 = 3, SEND_FAILED = 4 };

// The sequence numbers go on from one ping to the next.
std::atomic<uint16_t> g_sequence{0};

uint16_t internet_checksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (size & 1)
        sum += static_cast<uint32_t>(data[size - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void put32(uint8_t* at, uint32_t value) {
    put16(at, static_cast<uint16_t>(value >> 16));
    put16(at + 2, static_cast<uint16_t>(value));
}

uint32_t get32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

void build_request(uint8_t* packet, uint16_t identifier, uint16_t sequence, uint32_t send_time) {
    std::memset(packet, 0, kPacketSize);
    packet[0] = kEchoRequest;
    put16(packet + 4, identifier);
    put16(packet + 6, sequence);
    put32(packet + 8, send_time);
    for (int i = 16; i < kPacketSize; ++i)
        packet[i] = static_cast<uint8_t>(i - 8);
    put16(packet + 2, internet_checksum(packet, kPacketSize));
}

// The send time an echo reply of ours carries, when the bytes read hold one:
// the IP header (by its own length field), the ICMP header and the time.
bool accept_reply(const uint8_t* packet, ssize_t size, uint16_t identifier, uint32_t* send_time) {
    if (size < kPacketSize)
        return false;
    const ssize_t header = (packet[0] & 0x0F) * 4;
    if (header < 20 || size < header + 12)
        return false;
    const uint8_t* icmp = packet + header;
    if (icmp[0] != kEchoReply)
        return false;
    if ((static_cast<uint16_t>(icmp[4] << 8 | icmp[5])) != identifier)
        return false;
    *send_time = get32(icmp + 8);
    return true;
}

// A raw ICMP socket, opened with CAP_NET_RAW raised in this thread's effective
// set for the call (when the thread may raise it) and the set put back after.
int open_icmp_socket() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct saved[_LINUX_CAPABILITY_U32S_3] = {};
    const unsigned word = CAP_NET_RAW / 32;
    const uint32_t bit = 1u << (CAP_NET_RAW % 32);
    bool raised = false;
    if (::syscall(SYS_capget, &header, saved) == 0 && (saved[word].permitted & bit) &&
        !(saved[word].effective & bit)) {
        struct __user_cap_data_struct raise[_LINUX_CAPABILITY_U32S_3];
        std::memcpy(raise, saved, sizeof raise);
        raise[word].effective |= bit;
        header.version = _LINUX_CAPABILITY_VERSION_3;
        header.pid = 0;
        raised = ::syscall(SYS_capset, &header, raise) == 0;
    }
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    const int error = errno;
    if (raised) {
        header.version = _LINUX_CAPABILITY_VERSION_3;
        header.pid = 0;
        ::syscall(SYS_capset, &header, saved);
    }
    errno = error;
    return fd;
}

// The host's IPv4 address: a dotted quad as it is, else the first address of
// the name. -1 when found, else the error.
int resolve(const char* host, in_addr* address) {
    if (::inet_pton(AF_INET, host, address) == 1)
        return -1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_RAW;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) == 0 && found) {
        *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
        return -1;
    }
    // A name with addresses of another family only.
    hints.ai_family = AF_UNSPEC;
    found = nullptr;
    const bool other = ::getaddrinfo(host, nullptr, &hints, &found) == 0 && found;
    if (found)
        ::freeaddrinfo(found);
    return other ? NOT_IPV4 : UNKNOWN_HOST;
}

QD::String text(const char* key) { return QD::Locale::translate(key); }
QD::String format_text(const char* key) { return QD::translated_format(key); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The formats come from the catalogue only with the conversions of their key.
template <typename... Args>
void show(QD::SelfTestUI* screen, int column, int row, const QD::String& format, Args... args) {
    QD::String line;
    line.format(format.c_str(), args...);
    screen->print(column, row, "%s", line.c_str());
}
#pragma GCC diagnostic pop

class Pinger {
public:
    Pinger(QD::SelfTestUI* screen, const char* host) : screen_(screen), host_(host) {}
    ~Pinger() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    void run() {
        screen_->clear();
        in_addr address{};
        const bool dotted = ::inet_pton(AF_INET, host_, &address) == 1;
        if (!dotted) {
            screen_->print(0, 0, "%s", text("Ping").c_str());
            screen_->print(0, 1, "%s", text("Resolving").c_str());
            screen_->print(0, 2, "%s", host_);
            const int error = resolve(host_, &address);
            if (error >= 0)
                return fail(error);
        }
        fd_ = open_icmp_socket();
        if (fd_ < 0) {
            log_.warning("Ping: cannot open the ICMP socket: %s", std::strerror(errno));
            return fail(NO_SOCKET);
        }
        const uint16_t identifier = static_cast<uint16_t>(::getpid() & 0xFFFF);
        char dotted_text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &address, dotted_text, sizeof dotted_text);
        show(screen_, 0, 0, QD::String("%s%s"), kTargetSymbol, dotted_text);

        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr = address;
        const uint32_t start = QD::ping_clock_us();
        for (int n = 0; n < kRequests; ++n) {
            wait_until(start + static_cast<uint32_t>(n) * 1000000u);
            show(screen_, 0, 1, QD::String("%02d:             "), n + 1);
            uint8_t packet[kPacketSize];
            const uint32_t send_time = QD::ping_clock_us();
            build_request(packet, identifier, g_sequence.fetch_add(1), send_time);
            const ssize_t sent =
                ::sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (sent != kPacketSize) {
                log_.warning("Ping: send to %s failed: %s", dotted_text, sent < 0 ? std::strerror(errno) : "short");
                return fail(SEND_FAILED);
            }
            ++sent_;
            uint32_t reply_time = 0;
            if (await_reply(identifier, send_time, &reply_time)) {
                const int32_t trip = static_cast<int32_t>(QD::ping_clock_us() - reply_time);
                show(screen_, 4, 1, format_text("reply = %3d ms"), QD::ping_ms(trip));
                if (trip < minimum_)
                    minimum_ = trip;
                if (trip > maximum_)
                    maximum_ = trip;
                sum_ += trip;
                ++received_;
                show(screen_, 0, 2, format_text("%03d / %03d / %03d"), QD::ping_ms(minimum_),
                     QD::ping_ms(static_cast<int32_t>(sum_ / received_)), QD::ping_ms(maximum_));
            } else {
                screen_->print(4, 1, "%s", text(" time-out      ").c_str());
            }
            const int key = screen_->getKey(kKeyWaitMs);
            if (key == kKeyF10 || key == kKeyEscape || key == kKeyReturn)
                break;
        }
        show(screen_, 0, 1, format_text("Sent %2d. Rcvd %2d"), sent_, received_);
        screen_->getKey(kWaitForever);
    }

private:
    void fail(int error) {
        screen_->clear();
        screen_->print(0, 0, "%s", text("Ping").c_str());
        screen_->print(0, 2, "%s", host_);
        if (error == UNKNOWN_HOST)
            screen_->print(0, 1, "%s", text("Unknown host").c_str());
        else
            show(screen_, 0, 1, format_text("Error %d"), error);
        screen_->getKey(kWaitForever);
    }

    // Sleeps until the clock reaches the time (differences modulo 2^32).
    static void wait_until(uint32_t due) {
        for (int32_t left; (left = static_cast<int32_t>(due - QD::ping_clock_us())) > 0;)
            ::usleep(static_cast<useconds_t>(left < 1000000 ? left : 1000000));
    }

    // Reads packets until one of ours is an echo reply or the wait is over.
    bool await_reply(uint16_t identifier, uint32_t send_time, uint32_t* reply_time) {
        for (;;) {
            const uint32_t waited = QD::ping_clock_us() - send_time;
            if (waited > kReplyWaitUs)
                return false;
            const int wait_ms = static_cast<int>((kReplyWaitUs - waited) / 1000 + 1);
            pollfd readable = {fd_, POLLIN, 0};
            const int ready = ::poll(&readable, 1, wait_ms);
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready <= 0)
                continue;
            uint8_t packet[kReadSize];
            const ssize_t got = ::recv(fd_, packet, sizeof packet, 0);
            if (accept_reply(packet, got, identifier, reply_time))
                return true;
        }
    }

    QD::SelfTestUI* screen_;
    const char* host_;
    QD::ManuTestLog log_;
    int fd_ = -1;
    int sent_ = 0;
    int received_ = 0;
    int32_t minimum_ = 0x7FFFFFFF;
    int32_t maximum_ = INT32_MIN;
    int64_t sum_ = 0;
};

} // namespace

void Ping(QD::SelfTestUI* screen, const char* host) {
    QD::ScopedCallBlock blocked;
    Pinger(screen, host ? host : "").run();
}
