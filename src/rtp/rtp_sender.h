// The sending half of an RTP stream: each 20 ms encoded frame becomes an RTP packet
// (protected with SRTP on an encrypted call) sent to the stream's destination, or,
// while a digit is being sent, an RFC 2833 telephone-event packet. Sequence number
// and timestamp run on over voice and events; a frame of the wrong length is not
// sent but still uses its timestamp slot. Nothing here throws.
#pragma once

#include "core/qd_log.h"
#include "rtp/rtp_stream.h"
#include "rtp/srtp_protector.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/time.h>

struct RTP_Sender_Stats {
    uint32_t timestamp = 0;
    uint32_t packets = 0;
    uint32_t octets = 0;
    uint16_t seq = 0;
    uint32_t ssrc = 0;
};

class RTP_Sender : public QD::KLog {
public:
    static constexpr int kHeader = 12;
    static constexpr int kEventPacket = 16;

    // Octets of one 20 ms frame of a payload type: 20 for G.729 (18), 0 for none
    // (-1), 160 for any other.
    static uint32_t FrameBytes(int32_t payload_type);

    // The first sequence number keeps the low 13 bits of seq. With a master key
    // the packets are protected (QD::SRTP_Exception when no protector can be made).
    RTP_Sender(int32_t fd, int32_t rtcp_fd, const RTP_Endpoint& remote, int32_t payload_type, uint16_t seq,
               uint32_t ssrc, const uint8_t* master_key, const uint8_t* master_salt, int32_t dtmf_payload);
    ~RTP_Sender() override;
    RTP_Sender(const RTP_Sender&) = delete;
    RTP_Sender& operator=(const RTP_Sender&) = delete;

    // A dynamic type (96-127) is used as given; -1: the call has no type for
    // telephone events (the far end's SDP gave the setting's number to a codec),
    // none are sent. Any other is replaced by the "DTMF_PAYLOAD" setting.
    void SetDtmfPayload(int32_t payload_type);
    // One voice frame: 12 octets of header room, then the payload. The header is
    // filled here; the caller's payload type appears only in error lines.
    void Process(uint8_t* packet, int length);
    // One telephone-event packet of a digit (event code 0-15): step 0 starts the
    // event (marker, timestamp of the media clock), its duration is step x 160.
    // Without a DTMF payload type nothing is sent.
    void SendDtmf(int event, uint32_t step, bool end);

    // The payload type of the voice frames and, with it, their size (FrameBytes).
    void SetPayload(int32_t payload_type);
    // The destination may change on the receive thread (symmetric RTP) while the
    // audio device thread sends.
    void SetDestination(const sockaddr_in& destination);
    sockaddr_in Destination() const;
    int32_t PayloadType() const { return payload_type_.load(std::memory_order_relaxed); }
    uint32_t FrameSize() const { return frame_bytes_.load(std::memory_order_relaxed); }
    int32_t DtmfPayload() const { return dtmf_payload_.load(std::memory_order_relaxed); }
    uint32_t Ssrc() const { return ssrc_; }
    // The sequence number of the next packet.
    uint16_t NextSeq() const { return seq_.load(); }
    // An encrypted stream rebuilt under the same key and SSRC goes on where the
    // stream before stopped: at its next sequence number and in its SRTP context
    // (packet index and rollover counter), so no index is used twice under the
    // key. Take leaves this sender without a protector: it must send no more.
    std::unique_ptr<QD::SrtpProtector> TakeEncryptor() { return std::move(encryptor_); }
    void ContinueFrom(uint16_t next_seq, std::unique_ptr<QD::SrtpProtector> encryptor);
    const timeval& StartTime() const { return start_time_; }
    RTP_Sender_Stats GetStats() const;

private:
    void advance_timestamp();
    // With SRTP, packet and length become the protected packet; false (logged with
    // error_format and the code) when protection failed.
    bool protect(const uint8_t*& packet, int& length, const char* error_format);
    void send(const uint8_t* packet, int length);

    timeval start_time_{};
    int32_t fd_;
    mutable std::mutex destination_mutex_;
    sockaddr_in destination_{};
    // Written on the audio thread only; atomic for the readers of the statistics.
    std::atomic<uint16_t> seq_;
    uint32_t ssrc_;
    std::atomic<uint32_t> timestamp_{0};
    uint32_t event_timestamp_ = 0;
    std::atomic<uint32_t> frame_bytes_;
    std::atomic<int32_t> payload_type_;
    std::atomic<int32_t> dtmf_payload_{-1};
    std::atomic<uint32_t> packets_{0};
    std::atomic<uint32_t> octets_{0};
    std::unique_ptr<QD::SrtpProtector> encryptor_;
    // The event packet is built here: the manager's frame writes share its lock
    // as readers, so a buffer of the process would not be safe.
    uint8_t event_[kEventPacket];
};
