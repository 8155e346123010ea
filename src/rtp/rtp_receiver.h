// The receiving half of an RTP stream: every datagram of the stream's RTP socket
// is opened (SRTP), checked and parsed; voice goes to the stream's receive buffer,
// RFC 2833 events and the start and end of incoming voice to the stream's
// notification object, and the RFC 3550 reception statistics (sequence
// validation, loss, interarrival jitter) are kept for RTCP and the call records.
// The audio device thread reads the frames to play through Read.
//
// A datagram that cannot be used is dropped with one line "RTP packet dropped: %s
// [from: %s:%d]" and changes nothing; Receive never throws. A datagram that could
// be used is still not taken when the stream's source check refuses its sender.
#pragma once

#include "core/qd_log.h"
#include "rtp/rtp_stream.h"
#include "rtp/srtp_protector.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>

class RTP_Buffer;
class RTP_Notify;

struct RTP_Receiver_Stats {
    uint32_t remote_ssrc = 0;
    uint32_t last_seq = 0;
    uint32_t cycles = 0; // sequence number wraps
    uint32_t jitter = 0;
    uint32_t max_jitter = 0;
    uint32_t expected = 0;
    uint32_t received = 0;
    uint32_t refused = 0;
};

class RTP_Receiver : public QD::KLog {
public:
    // Voice stops counting as active this long after the idle calls began.
    static constexpr int64_t kIdleMs = 500;

    // With a master key the packets are opened by an SRTP decryptor for the peer's
    // SSRC (QD::SRTP_Exception when none can be made). max_jitter is the simple
    // buffer's start threshold; a non-zero jb_mode selects the adaptive buffer.
    RTP_Receiver(int32_t fd, const RTP_Endpoint& remote, int32_t payload_type, RTP_Notify* listener,
                 const uint8_t* master_key, const uint8_t* master_salt, uint16_t peer_seq, uint32_t peer_ssrc,
                 int32_t max_jitter, int32_t jb_mode, bool verify_peer_ssrc);
    ~RTP_Receiver() override;
    RTP_Receiver(const RTP_Receiver&) = delete;
    RTP_Receiver& operator=(const RTP_Receiver&) = delete;

    // One datagram from the socket, or the idle call (null data, length 0) after
    // the socket ran dry. True when the datagram was taken (authenticated on an
    // encrypted stream, and not dropped).
    bool Receive(const uint8_t* data, int length, const sockaddr_in* source);
    // Asked, for each datagram that is otherwise fit to be taken, whether its
    // sender may be heard; none: every sender.
    void SetSourceCheck(std::function<bool(const sockaddr_in* source)> check) { source_check_ = std::move(check); }
    // The next frame to play (at most size octets, a longer one is cut and still
    // taken), 0 when none; header (12 octets, may be null) gets payload type,
    // sequence number and timestamp, every other bit zero.
    int32_t Read(uint8_t* buffer, int32_t size, uint8_t* header);
    RTP_Receiver_Stats GetStats() const;
    // The interarrival jitter estimate (RFC 3550 A.8, in timestamp units) and its
    // largest value, unrounded; GetStats reports them cut to whole units.
    double JitterEstimate() const { return jitter_; }
    double MaxJitterEstimate() const { return max_jitter_; }
    void ClockTick() { ++clock_; }
    int32_t ExpectedPayloadType() const { return expected_pt_.load(std::memory_order_relaxed); }
    // The payload type voice must carry (-1: the first voice packet's type is taken).
    void SetPayloadType(int32_t payload_type) { expected_pt_.store(payload_type, std::memory_order_relaxed); }
    bool VoiceActive() const { return voice_active_; }
    RTP_Buffer& Buffer() { return *buffer_; }

private:
    // False when the source check refused the datagram.
    bool parse(const uint8_t* data, int length, const sockaddr_in* source);
    void idle();
    void init_seq(uint16_t s);
    bool update_seq(uint16_t s);

    // Guards the reception statistics below (sequence, counts, jitter, SSRC).
    mutable std::mutex stats_mutex_;
    uint32_t received_ = 0;
    std::unique_ptr<RTP_Buffer> buffer_;
    bool adaptive_;
    int32_t prefill_ = 4;
    int32_t fd_;
    RTP_Notify* listener_;
    bool first_ = true;
    bool verify_peer_ssrc_;
    uint32_t clock_ = 0;
    uint32_t remote_ssrc_ = 0;
    uint32_t last_seq_ = 0;
    uint32_t cycles_ = 0;
    uint32_t transit_ = 0;
    double jitter_ = 0;
    double max_jitter_ = 0;
    uint32_t last_event_seq_ = 0;
    uint32_t last_event_ts_ = 0;
    std::unique_ptr<QD::SrtpUnprotector> decryptor_;
    std::function<bool(const sockaddr_in*)> source_check_;
    uint32_t refused_ = 0;
    uint16_t max_seq_ = 0;
    uint32_t base_seq_ = 0;
    uint32_t bad_seq_ = 0;
    uint32_t probation_ = 1;
    std::atomic<int32_t> expected_pt_;
    bool voice_active_ = false;
    bool idle_timing_ = false; // the idle calls began
    int64_t idle_since_ms_ = 0; // monotonic milliseconds of the first idle call
};
