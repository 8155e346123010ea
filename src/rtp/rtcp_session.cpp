#include "rtp/rtcp_session.h"

#include "core/qd_timer_clock.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"
#include "esl/esl_string.h"
#include "rtp/rtp_bytes.h"
#include "rtp/rtp_log.h"
#include "rtp/rtp_time.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

namespace {

constexpr int kTypeSr = 200;
constexpr int kTypeRr = 201;
constexpr int kTypeSdes = 202;
constexpr int kTypeBye = 203;
constexpr int kTypeApp = 204;
constexpr int kSrLength = 52; // header, SSRC, sender information, one block
constexpr int kMembers = 2;

class RtcpGroup : public ESL_Debug_Group {
public:
    RtcpGroup() : ESL_Debug_Group("rtcp", true, 1, 35) {}
};

const char* item_name(int type) {
    static const char* const names[] = {"END", "CNAME", "NAME", "EMAIL", "PHONE", "LOC", "TOOL", "NOTE", "PRIV"};
    return type >= 0 && type <= 8 ? names[type] : "Unknown";
}

#define RTCP_TRACE(level, ...)                                    \
    do {                                                          \
        if (RTCP_Session::group()->is_enabled(level))             \
            RTCP_Session::group()->print(level, __VA_ARGS__);     \
    } while (0)

} // namespace

// Reads through one packet; every read checks the remaining length first and
// names the place that read in its error.
class RTCP_Session::Reader {
public:
    Reader(const uint8_t* p, int remaining) : p_(p), r_(remaining) {}
    const uint8_t* take(int size, long line) {
        if (r_ < size)
            throw RTP_Exception("get_next_ptr(line %ld) remain %d < required %d bytes", line, r_, size);
        const uint8_t* here = p_;
        p_ += size;
        r_ -= size;
        return here;
    }
    const uint8_t* position() const { return p_; }
    int remaining() const { return r_; }

private:
    const uint8_t* p_;
    int r_;
};

ESL_Debug_Group* RTCP_Session::group() { return ESL_Singleton<RtcpGroup>::instance(); }

timeval RTCP_Session::Now() {
    const int64_t us = QD::TimerClock::current()->monotonic_us();
    timeval t{};
    t.tv_sec = time_t(us / 1000000);
    t.tv_usec = suseconds_t(us % 1000000);
    return t;
}

double RTCP_Timer::Interval() {
    double min_interval = kMinInterval;
    if (initial) {
        min_interval = kFirstMinInterval;
        avg_rtcp_size = kFirstAverageSize;
        initial = false;
    }
    // With one sender of two members the bandwidth is never split between
    // senders and receivers.
    avg_rtcp_size += (double(received_octets) - avg_rtcp_size) / 16.0;
    received_octets = 0;
    double t = kMembers * avg_rtcp_size / kBandwidth;
    if (t < min_interval)
        t = min_interval;
    return t * (drand48() + 0.5);
}

void RTCP_Timer::Schedule(const timeval& now) {
    interval = Interval();
    next = now;
    QD::AddMilliseconds(next, int64_t(interval) * 1000);
}

RTCP_Session::RTCP_Session(int32_t fd, const RTP_Endpoint& remote, const uint8_t* master_key,
                           const uint8_t* master_salt)
    : fd_(fd) {
    timer_.Schedule(Now());
    destination_.sin_family = AF_INET;
    destination_.sin_port = htons(uint16_t(remote.port + 1));
    destination_.sin_addr.s_addr = htonl(remote.address);
    if (master_key) {
        const unsigned services = QD::kSrtpConfidentiality | QD::kSrtpAuthentication;
        encryptor_ = QD::MakeSrtcpEncryptor(master_key, master_salt, services);
        decryptor_ = QD::MakeSrtcpDecryptor(master_key, master_salt, services);
    }
}

RTCP_Session::~RTCP_Session() = default;

bool RTCP_Session::IsDue(const timeval& now) const { return !timercmp(&now, &timer_.next, <); }

int RTCP_Session::build(const timeval& now, const RTCP_Report_Input& report, uint32_t own_ssrc,
                        const RTCP_Sender_Input& sender) {
    uint8_t* p = report_;
    p[0] = 0x81;
    p[1] = kTypeSr;
    QD::write_be16(p + 2, kSrLength / 4 - 1);
    QD::write_be32(p + 4, own_ssrc);
    timeval wall{};
    QD::TimerClock::current()->wall_time(wall);
    uint32_t ntp_sec = 0, ntp_frac = 0;
    QD::TimevalToNtp(wall, ntp_sec, ntp_frac);
    QD::write_be32(p + 8, ntp_sec);
    QD::write_be32(p + 12, ntp_frac);
    QD::write_be32(p + 16, sender.timestamp);
    QD::write_be32(p + 20, sender.packets);
    QD::write_be32(p + 24, sender.octets);

    // The reception report block (RFC 3550 A.3).
    uint8_t* block = p + 28;
    QD::write_be32(block, report.remote_ssrc);
    const uint32_t expected_interval = report.expected - expected_prior_;
    const uint32_t received_interval = report.received - received_prior_;
    const int32_t lost_interval = int32_t(expected_interval - received_interval);
    expected_prior_ = report.expected;
    received_prior_ = report.received;
    uint32_t fraction = 0;
    if (expected_interval != 0 && lost_interval > 0)
        fraction = ((uint64_t(uint32_t(lost_interval)) << 8) / expected_interval) & 0xFF;
    const uint32_t cumulative = (report.expected - report.received) & 0xFFFFFF;
    QD::write_be32(block + 4, (fraction << 24) | cumulative);
    QD::write_be32(block + 8, (uint32_t(report.cycles) << 16) + report.last_seq);
    QD::write_be32(block + 12, report.jitter);
    uint32_t lsr = 0, dlsr = 0;
    if (report_received_) {
        lsr = (sr_ntp_sec_ << 16) + (sr_ntp_frac_ >> 16);
        const int64_t us = (int64_t(now.tv_sec) - report_time_.tv_sec) * 1000000 + (now.tv_usec - report_time_.tv_usec);
        dlsr = uint32_t(double(us) * 0.065536);
    }
    QD::write_be32(block + 16, lsr);
    QD::write_be32(block + 20, dlsr);

    // SDES with the CNAME, padded with at least one zero octet to a word.
    uint8_t* sdes = p + kSrLength;
    char cname[32];
    const int length = std::snprintf(cname, sizeof cname, "%08X@%s", unsigned(own_ssrc), kCnameHost);
    sdes[0] = 0x81;
    sdes[1] = kTypeSdes;
    QD::write_be32(sdes + 4, own_ssrc);
    sdes[8] = 1;
    sdes[9] = uint8_t(length);
    std::memcpy(sdes + 10, cname, size_t(length));
    int end = 10 + length;
    do
        sdes[end++] = 0;
    while (end % 4);
    QD::write_be16(sdes + 2, uint32_t(end / 4 - 1));
    return kSrLength + end;
}

void RTCP_Session::SendReports(const timeval& now, const RTCP_Report_Input& report, uint32_t own_ssrc,
                               const RTCP_Sender_Input& sender) {
    send_report(report_, build(now, report, own_ssrc, sender), now);
}

void RTCP_Session::send_report(const uint8_t* data, int length, const timeval& now) {
    bool send = true;
    if (encryptor_) {
        uint8_t* sealed = nullptr;
        int sealed_length = 0;
        int status = encryptor_->srtcp_protect(data, length, &sealed, &sealed_length);
        if (status != 0) {
            // What a failed protect leaves may be clear: an encrypted call never
            // sends it.
            RTP_Error("encrypt error %d\n", status);
            send = false;
        } else {
            data = sealed;
            length = sealed_length;
        }
    }
    const sockaddr_in to = GetDestination();
    if (send && ::sendto(fd_, data, size_t(length), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        RTP_Error("SendReport: sendto(%d) error %d\n", length, errno);
    timer_.Schedule(now);
}

bool RTCP_Session::Receive(const uint8_t* data, int length, const sockaddr_in* source) {
    try {
        if (!data || length < 0)
            throw RTP_Exception("get_next_ptr(line %ld) remain %d < required %d bytes", long(__LINE__), length, 4);
        if (decryptor_) {
            uint8_t* plain = nullptr;
            int plain_length = 0;
            int status = decryptor_->srtcp_unprotect(data, length, &plain, &plain_length);
            if (status != 0)
                throw RTP_Exception("decryptor error: %d", status);
            data = plain;
            length = plain_length;
        }
        parse_compound(data, length);
        timer_.received_octets += uint32_t(length);
        return true;
    } catch (const RTP_Exception& e) {
        if (group()->is_enabled(2)) {
            ESL_String from;
            from.format("%pa", source ? unsigned(ntohl(source->sin_addr.s_addr)) : 0u);
            group()->print(2, "RTCP packet dropped: %s [from: %s:%d]\n", e.text(), from.c_str(),
                           source ? int(ntohs(source->sin_port)) : 0);
        }
        return false;
    }
}

void RTCP_Session::parse_compound(const uint8_t* p, int len) {
    while (len >= 1) {
        if (len < 4)
            throw RTP_Exception("%s", "");
        const int packet_length = ((int(p[2]) << 8) | p[3]) * 4 + 4;
        const int left = parse_packet(p, len);
        p += packet_length;
        len = std::min(len - packet_length, left);
    }
    RTCP_TRACE(2, "\n");
}

int RTCP_Session::parse_packet(const uint8_t* p, int len) {
    Reader reader(p, len);
    const uint8_t* header = reader.take(4, __LINE__);
    // Only version 2 is RTCP: anything else on the port (a STUN connectivity
    // check of the peer's ICE, a stray sender) is dropped as the RTP port drops it.
    const int version = header[0] >> 6;
    if (version != 2)
        throw RTP_Exception("unsupported RTCP version %d", version);
    if (header[0] & 0x20)
        return reader.remaining(); // padded: skipped whole
    const int count = header[0] & 0x1F;
    const int type = header[1];
    switch (type) {
    case kTypeSr: {
        const uint8_t* info = reader.take(24, __LINE__);
        sr_ntp_sec_ = QD::read_be32(info + 4);
        sr_ntp_frac_ = QD::read_be32(info + 8);
        RTCP_TRACE(2, "[ SR ] SRC %08X\n", unsigned(QD::read_be32(info)));
        RTCP_TRACE(2, "  NTP %d sec, %d fr\n", int(sr_ntp_sec_), int(sr_ntp_frac_));
        RTCP_TRACE(2, "  rtp %d\n", int(QD::read_be32(info + 12)));
        RTCP_TRACE(2, "  psent %d\n", int(QD::read_be32(info + 16)));
        RTCP_TRACE(2, "  osent %d\n", int(QD::read_be32(info + 20)));
        parse_blocks(reader, count);
        break;
    }
    case kTypeRr: {
        // Taken outside the trace, which evaluates its arguments only when it prints.
        const uint32_t source = QD::read_be32(reader.take(4, __LINE__));
        RTCP_TRACE(2, "[ RR ] SRC %08X\n", unsigned(source));
        parse_blocks(reader, count);
        break;
    }
    case kTypeSdes:
        parse_sdes(reader, count);
        break;
    case kTypeBye:
        RTCP_TRACE(2, "[ BYE ] (%d)\n", reader.remaining());
        break;
    case kTypeApp:
        RTCP_TRACE(2, "[ APP ] (%d)\n", reader.remaining());
        break;
    default: {
        RTCP_TRACE(0, "--- UNKNOWN %d --- (%d)\n", type, reader.remaining());
        const int packet_length = ((int(p[2]) << 8) | p[3]) * 4 + 4;
        if (group()->is_enabled(5))
            group()->dump(5, p, size_t(std::min(packet_length, reader.remaining())), "\n");
        break;
    }
    }
    return reader.remaining();
}

void RTCP_Session::CopyLastBlock(uint32_t block[6]) const {
    std::lock_guard<std::mutex> guard(block_mutex_);
    std::memcpy(block, last_block_, sizeof last_block_);
}

void RTCP_Session::parse_blocks(Reader& reader, int count) {
    report_received_ = true;
    report_time_ = Now();
    for (int i = 0; i < count; ++i) {
        const uint8_t* block = reader.take(24, __LINE__);
        {
            std::lock_guard<std::mutex> guard(block_mutex_);
            for (int w = 0; w < 6; ++w)
                last_block_[w] = QD::read_be32(block + 4 * w);
        }
        // The cumulative count is a signed 24-bit number.
        int32_t cumulative = int32_t(last_block_[1] & 0xFFFFFF);
        if (cumulative & 0x800000)
            cumulative -= 0x1000000;
        RTCP_TRACE(2, "  SRC %08X\n", unsigned(last_block_[0]));
        RTCP_TRACE(2, "    Lost: frac %d, number %d\n", int(last_block_[1] >> 24), int(cumulative));
        RTCP_TRACE(2, "    Last: seq  %d, cycle %d, jitter %d, time %d, delay %d\n", int(last_block_[2] & 0xFFFF),
                   int(last_block_[2] >> 16), int(last_block_[3]), int(last_block_[4]), int(last_block_[5]));
    }
}

void RTCP_Session::parse_sdes(Reader& reader, int count) {
    RTCP_TRACE(2, "[ SDES ]\n");
    for (int chunk = 0; chunk < count && reader.remaining() >= 1; ++chunk) {
        const uint32_t chunk_source = QD::read_be32(reader.take(4, __LINE__));
        RTCP_TRACE(2, "  SRC %08X\n", unsigned(chunk_source));
        while (reader.remaining() >= 1) {
            if (*reader.position() == 0) {
                // END: the zero octets up to the next chunk.
                while (reader.remaining() >= 1 && *reader.position() == 0)
                    reader.take(1, __LINE__);
                break;
            }
            const uint8_t* item = reader.take(2, __LINE__);
            const int length = item[1];
            const uint8_t* text = reader.take(length, __LINE__);
            char value[256];
            std::memcpy(value, text, size_t(length));
            value[length] = '\0';
            RTCP_TRACE(2, "    %s(\"%s\")\n", item_name(item[0]), value);
        }
    }
}
