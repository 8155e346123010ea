// The RTCP part of an RTP stream: compound sender reports (an SR with one reception
// report block, then an SDES packet with the CNAME) sent to the remote RTP port + 1
// at randomised intervals in the style of RFC 3550, protected with SRTCP on an
// encrypted call; and the peer's reports, opened, parsed and traced, keeping the
// time of its last SR and its last reception report block about this phone.
// Nothing here reacts to a BYE or to the peer's loss figures.
//
// Times called "now" are on the monotonic clock of QD::TimerClock (see Now); only
// the SR's NTP timestamp is read from its wall time. Everything runs under the
// lock of the owning stream; nothing throws.
#pragma once

#include "rtp/rtp_stream.h"
#include "rtp/srtp_protector.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/time.h>

class ESL_Debug_Group;

// What the receiver's statistics give to a report.
struct RTCP_Report_Input {
    uint32_t remote_ssrc = 0;
    uint16_t last_seq = 0;
    uint16_t cycles = 0; // sequence number wraps
    uint32_t jitter = 0;
    uint32_t expected = 0;
    uint32_t received = 0;
};

// What the sender's statistics give to a report.
struct RTCP_Sender_Input {
    uint32_t timestamp = 0;
    uint32_t packets = 0;
    uint32_t octets = 0;
};

// When the next report is due (RFC 3550 A.7 for two members, one of them sending,
// at 64000 octets per second).
struct RTCP_Timer {
    static constexpr double kBandwidth = 64000.0;
    static constexpr double kMinInterval = 15.0;
    static constexpr double kFirstMinInterval = 7.5;
    static constexpr double kFirstAverageSize = 128.0;

    // The next interval in seconds (drand48 draws its random factor); folds the
    // received octets into the average size.
    double Interval();
    // next = now + the whole seconds of a new interval.
    void Schedule(const timeval& now);

    timeval next{};
    bool initial = true;
    double interval = 0;
    double avg_rtcp_size = 0;
    uint32_t received_octets = 0;
};

class RTCP_Session {
public:
    static constexpr int kMaxCompound = 2048;
    // The host part of the CNAME "%08X@qd7".
    static constexpr const char* kCnameHost = "qd7";

    // "rtcp": enabled, maximum level 1, format 35. Levels 0 (unknown packets),
    // 2 (parsed reports and drops) and 5 (dumps) are used.
    static ESL_Debug_Group* group();
    // The monotonic clock of QD::TimerClock as a time value.
    static timeval Now();

    // Reports go to the remote address at remote.port + 1. With a master key the
    // reports are protected and the peer's checked (QD::SRTP_Exception when no
    // protector can be made). The first report is scheduled from Now().
    RTCP_Session(int32_t fd, const RTP_Endpoint& remote, const uint8_t* master_key, const uint8_t* master_salt);
    ~RTCP_Session();
    RTCP_Session(const RTCP_Session&) = delete;
    RTCP_Session& operator=(const RTCP_Session&) = delete;

    bool IsDue(const timeval& now) const;
    // Builds the compound report, sends it and schedules the next one.
    void SendReports(const timeval& now, const RTCP_Report_Input& report, uint32_t own_ssrc,
                     const RTCP_Sender_Input& sender);
    // One datagram of the RTCP socket. True when it was opened (on an encrypted
    // call) and parsed to its end without a drop.
    bool Receive(const uint8_t* data, int length, const sockaddr_in* source);

    // Set on the receive thread (symmetric RTP) while the audio thread may send.
    void SetDestination(const sockaddr_in& destination) {
        std::lock_guard<std::mutex> guard(destination_mutex_);
        destination_ = destination;
    }
    sockaddr_in GetDestination() const {
        std::lock_guard<std::mutex> guard(destination_mutex_);
        return destination_;
    }
    // The peer's last reception report block, in wire order: SSRC, fraction lost
    // (top 8 bits) with cumulative lost (low 24), extended highest sequence number,
    // jitter, LSR, DLSR.
    const uint32_t* LastBlock() const { return last_block_; }
    // The SRTCP protector of an encrypted stream, handed on to the stream that
    // replaces it under the same key (its index goes on); Take leaves none.
    std::unique_ptr<QD::SrtcpProtector> TakeEncryptor() { return std::move(encryptor_); }
    void AdoptEncryptor(std::unique_ptr<QD::SrtcpProtector> encryptor) {
        if (encryptor)
            encryptor_ = std::move(encryptor);
    }
    // The same, copied under its lock for a reader on another thread.
    void CopyLastBlock(uint32_t block[6]) const;
    const RTCP_Timer& Timer() const { return timer_; }
    bool ReportReceived() const { return report_received_; }

private:
    class Reader;
    int build(const timeval& now, const RTCP_Report_Input& report, uint32_t own_ssrc,
              const RTCP_Sender_Input& sender);
    void send_report(const uint8_t* data, int length, const timeval& now);
    void parse_compound(const uint8_t* data, int length);
    // One packet of the compound at p (len octets left); the octets left after
    // what it read.
    int parse_packet(const uint8_t* p, int len);
    void parse_blocks(Reader& reader, int count);
    void parse_sdes(Reader& reader, int count);

    RTCP_Timer timer_;
    int32_t fd_;
    mutable std::mutex destination_mutex_;
    sockaddr_in destination_{};
    uint32_t sr_ntp_sec_ = 0;
    uint32_t sr_ntp_frac_ = 0;
    uint32_t expected_prior_ = 0;
    uint32_t received_prior_ = 0;
    bool report_received_ = false;
    timeval report_time_{};
    mutable std::mutex block_mutex_;
    uint32_t last_block_[6] = {};
    std::unique_ptr<QD::SrtcpUnprotector> decryptor_;
    std::unique_ptr<QD::SrtcpProtector> encryptor_;
    // The report is built here: the stream's frame writes share their lock as
    // readers, so a buffer of the process would not be safe.
    uint8_t report_[kMaxCompound];
};
