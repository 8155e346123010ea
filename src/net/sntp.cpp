#include "net/sntp.h"

#include "core/qd_power_mgr.h"
#include "esl/esl_assert.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "net/net_trace.h"
#include "net/stun.h"
#include "system/ip_address.h"
#include "system/system_clock.h"
#include "system/udp_socket.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace QD {

SntpDebugGroup::SntpDebugGroup() : ESL_Debug_Group("sntp", true, 1, 35) {}

} // namespace QD

namespace {

constexpr uint32_t kNtpToUnix = 2208988800u;
std::atomic<uint16_t> g_server_port{QD::SNTP_PORT};

ESL_Debug_Group* group() { return ESL_Singleton<QD::SntpDebugGroup>::instance(); }

uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Strictly later: seconds first, then microseconds.
bool later(const struct timeval& a, const struct timeval& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

} // namespace

void sntp_set_server_port(uint16_t port) { g_server_port = port; }

QD::NtpTime timeval_to_ntp(const struct timeval& tv) {
    QD::NtpTime ntp;
    ntp.seconds = uint32_t(tv.tv_sec) + kNtpToUnix;
    ntp.fraction = uint32_t(tv.tv_usec / 1000) * 4294967u;
    return ntp;
}

struct timeval ntp_to_timeval(const QD::NtpTime& ntp) {
    struct timeval tv;
    tv.tv_sec = time_t(uint32_t(ntp.seconds - kNtpToUnix));
    tv.tv_usec = suseconds_t((uint64_t(ntp.fraction) * 1000000u) >> 32);
    return tv;
}

bool sntp_check_reply(const uint8_t* reply, const uint8_t* request) {
    const int version = (reply[0] >> 3) & 7;
    if (version < 1 || version > 3) {
        net_trace(group(), 1, "resp, invalid NTP version %d\n", version);
        return false;
    }
    const int mode = reply[0] & 7;
    if (mode != 4 && mode != 2) {
        net_trace(group(), 1, "resp, invalid mode %d\n", mode);
        return false;
    }
    if (reply[1] >= 16) {
        net_trace(group(), 1, "resp, invalid stratum %d\n", int(reply[1]));
        return false;
    }
    if (std::memcmp(reply + 24, request + 40, 8) != 0) {
        net_trace(group(), 1, "resp.org != req.xmit\n");
        return false;
    }
    return true;
}

bool sntp_receive(uint32_t server, struct timeval* out) {
    const IP_Address local(QD::Firewall::instance()->local_address());
    UDP_Socket socket(false, QD::SNTP_PORT, &local);
    uint8_t request[QD::SNTP_PACKET] = {};
    request[0] = 0xDB;
    request[2] = 4;
    struct timeval t1;
    QD::SystemClock::instance()->gettimeofday(&t1);
    const QD::NtpTime xmit = timeval_to_ntp(t1);
    put32(request + 40, xmit.seconds);
    put32(request + 44, xmit.fraction);
    QD::PowerMgr::instance()->NotifyNetworkActivity();
    socket.send_to(server, g_server_port.load(), request, sizeof request);
    if (!socket.wait_data(1500)) {
        net_trace(group(), 1, "timeout while waiting for response from %pa\n", server);
        return false;
    }
    uint8_t reply[QD::SNTP_PACKET];
    uint32_t from = 0;
    uint16_t from_port = 0;
    const int32_t length = socket.recv_from(&from, &from_port, reply, sizeof reply);
    if (length == 0)
        return false;
    net_trace(group(), 3, "%u bytes received from %pa\n", unsigned(length), from);
    if (length != QD::SNTP_PACKET) {
        net_trace(group(), 2, "packet is too short %u\n", unsigned(length));
        return false;
    }
    if (from != server) {
        net_trace(group(), 1, "got response from unknown server %pa (expected %pa)\n", from, server);
        return false;
    }
    if (!sntp_check_reply(reply, request))
        return false;
    struct timeval t4;
    QD::SystemClock::instance()->gettimeofday(&t4);
    struct timeval result = ntp_to_timeval(QD::NtpTime{get32(reply + 40), get32(reply + 44)});
    if (later(t4, t1)) {
        const uint32_t d =
            (uint32_t(t4.tv_sec - t1.tv_sec) * 1000000u + uint32_t(t4.tv_usec) - uint32_t(t1.tv_usec)) / 2u;
        net_trace(group(), 3, "rtt / 2 = %lu usec\n", static_cast<unsigned long>(d));
        result.tv_sec += time_t(d / 1000000u);
        result.tv_usec += suseconds_t(d % 1000000u);
        if (result.tv_usec > 999999) {
            result.tv_sec += 1;
            result.tv_usec %= 1000000;
        }
    }
    *out = result;
    return true;
}

bool set_system_time(const struct timeval* tv) {
    const int rc = QD::SystemClock::instance()->settimeofday(tv);
    const int error = errno;
    if (rc != 0) {
        net_trace(group(), 0, "settimeofday failed, %d (%s)\n", error, std::strerror(error));
        return false;
    }
    return true;
}

bool sntp_set_system_time(int mode, uint32_t server) {
    ESL_ASSERT(mode == 1 || mode == 2);
    try {
        if (mode == 2)
            throw ESL_Exception("Anycast mode is not implemented yet");
        struct timeval tv;
        return sntp_receive(server, &tv) && set_system_time(&tv);
    } catch (const ESL_Exception& e) {
        net_trace(group(), 1, "sntp_set_system_time: ESL_Exception, %s\n", e.message());
        return false;
    } catch (...) {
        net_trace(group(), 0, "sntp_set_system_time: unknown exception\n");
        return false;
    }
}
