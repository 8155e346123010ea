#include "rtp/rtp_receiver.h"

#include "core/qd_timer_clock.h"
#include "core/ut_log.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_string.h"
#include "rtp/rtp_buffer.h"
#include "rtp/rtp_bytes.h"
#include "rtp/rtp_log.h"
#include "rtp/rtp_notify.h"
#include "rtp/rtp_packet_queue.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kFixedHeader = 12;
constexpr uint32_t kMaxDropout = 3000;
constexpr uint32_t kMaxMisorder = 100;
constexpr uint32_t kSeqMod = 65536;
constexpr uint32_t kSamplesPerTick = 160;

// Walks the packet; a reader that would pass its end throws.
class PacketReader {
public:
    PacketReader(const uint8_t* data, int length) : at_(data), remaining_(length) {}
    const uint8_t* take(int size) {
        const uint8_t* here = at_;
        at_ += size;
        remaining_ -= size;
        if (remaining_ < 0)
            throw RTP_Exception("get_next_ptr() error");
        return here;
    }
    const uint8_t* position() const { return at_; }
    int remaining() const { return remaining_; }

private:
    const uint8_t* at_;
    int remaining_;
};


int64_t monotonic_ms() { return QD::TimerClock::current()->monotonic_us() / 1000; }

const char* codec_line(uint32_t pt) {
    switch (pt) {
    case 0:
        return "rx %d seq: %u encr: %s pcmu";
    case 8:
        return "rx %d seq: %u encr: %s pcma";
    default:
        return "rx %d seq: %u encr: %s g729";
    }
}

} // namespace

RTP_Receiver::RTP_Receiver(int32_t fd, const RTP_Endpoint&, int32_t payload_type, RTP_Notify* listener,
                           const uint8_t* master_key, const uint8_t* master_salt, uint16_t, uint32_t peer_ssrc,
                           int32_t max_jitter, int32_t jb_mode, bool verify_peer_ssrc)
    : KLog(RtpStreamDebugGroup()), adaptive_(jb_mode != 0), fd_(fd), listener_(listener),
      verify_peer_ssrc_(verify_peer_ssrc), expected_pt_(payload_type) {
    if (master_key)
        decryptor_ = QD::MakeSrtpDecryptor(master_key, master_salt, peer_ssrc,
                                           QD::kSrtpConfidentiality | QD::kSrtpAuthentication);
    buffer_ = std::make_unique<RTP_Buffer>(max_jitter, adaptive_);
}

RTP_Receiver::~RTP_Receiver() = default;

bool RTP_Receiver::Receive(const uint8_t* data, int length, const sockaddr_in* source) {
    if (!data && length == 0) {
        idle();
        return false;
    }
    try {
        return parse(data, length, source);
    } catch (const RTP_Exception& e) {
        ESL_String from;
        from.format("%pa", source ? unsigned(ntohl(source->sin_addr.s_addr)) : 0u);
        info("RTP packet dropped: %s [from: %s:%d]", e.text(), from.c_str(), source ? int(ntohs(source->sin_port)) : 0);
        return false;
    }
}

void RTP_Receiver::idle() {
    if (!voice_active_)
        return;
    int64_t now = monotonic_ms();
    if (!idle_timing_) {
        idle_timing_ = true;
        idle_since_ms_ = now;
        return;
    }
    if (now - idle_since_ms_ < kIdleMs)
        return;
    voice_active_ = false;
    idle_timing_ = false;
    if (listener_)
        listener_->OnRtpStream(false);
}

bool RTP_Receiver::parse(const uint8_t* data, int length, const sockaddr_in* source) {
    if (!data || length < 0)
        throw RTP_Exception("get_next_ptr() error");
    if (decryptor_) {
        uint8_t* plain = nullptr;
        int plain_length = 0;
        int status = decryptor_->unprotect(data, length, &plain, &plain_length, verify_peer_ssrc_);
        if (status != 0)
            throw RTP_Exception("decrypt error: %d", status);
        data = plain;
        length = plain_length;
    }
    dump(data, unsigned(length), "the received packet contains %d bytes", length);

    PacketReader reader(data, length);
    const uint8_t* header = reader.take(kFixedHeader);
    // Only version 2 is RTP: anything else on the port (a stray sender, a STUN
    // message) must neither play nor move the stream's destination.
    int version = header[0] >> 6;
    if (version != 2)
        throw RTP_Exception("unsupported RTP version %d", version);
    const bool padding = header[0] & 0x20, extension = header[0] & 0x10, marker = header[1] & 0x80;
    const int csrc_count = header[0] & 0x0F;
    const uint32_t pt = header[1] & 0x7F;
    const uint16_t seq = QD::read_be16(header + 2);
    const uint32_t timestamp = QD::read_be32(header + 4);
    const uint32_t ssrc = QD::read_be32(header + 8);
    // The CSRC list must lie within the datagram.
    reader.take(4 * csrc_count);
    if (extension) {
        const uint8_t* ext = reader.take(4);
        for (int words = QD::read_be16(ext + 2); words > 0; --words)
            reader.take(4);
    }
    const uint8_t* payload = reader.position();
    int payload_length = reader.remaining();
    if (padding) {
        int count = payload_length > 0 ? payload[payload_length - 1] : 1;
        if (count > payload_length)
            throw RTP_Exception("get_next_ptr() error");
        payload_length -= count;
    }
    const char* encrypted = decryptor_ ? "yes" : "no";

    const bool dynamic = pt >= 96 && pt <= 127;
    if (dynamic) {
        PacketReader event_reader(payload, payload_length);
        const uint8_t* event = event_reader.take(4);
        if (source_check_ && !source_check_(source))
            return false;
        const int code = event[0];
        const bool same = timestamp == last_event_ts_ || timestamp == last_event_ts_ + kSamplesPerTick;
        RTP_Diag("rx dtmf %d/%d encr: %s", code, length, encrypted);
        if ((!same || marker) && listener_)
            listener_->OnDtmf(code);
        last_event_seq_ = seq;
        last_event_ts_ = timestamp;
        debug("seq %d, ts %ld [ev %d, e %d, dur %d] %s", int(seq), long(timestamp), code, (event[1] >> 7) & 1,
              int(QD::read_be16(event + 2) / 8), marker ? " M" : "");
    } else {
        if (expected_pt_ != -1 && uint32_t(expected_pt_) != pt) {
            info("unexpected payload: %d ssrc=%d expected %d", int(pt), int(remote_ssrc_), int(expected_pt_));
            return true;
        }
        if (pt != 0 && pt != 8 && pt != 18)
            throw RTP_Exception("unsupported payload type %d", int(pt));
        if (source_check_ && !source_check_(source))
            return false;
        debug(codec_line(pt), length, unsigned(seq), encrypted);
        if (first_) {
            std::lock_guard<std::mutex> guard(stats_mutex_);
            remote_ssrc_ = ssrc;
        }
        buffer_->lock();
        const bool stored = buffer_->PutPacket(seq, timestamp, pt, payload, payload_length);
        buffer_->unlock();
        if (!stored) {
            std::lock_guard<std::mutex> guard(stats_mutex_);
            ++refused_;
        }
    }

    if (!dynamic && !voice_active_) {
        if (expected_pt_ == -1)
            expected_pt_ = int32_t(pt);
        voice_active_ = true;
        if (listener_)
            listener_->OnRtpStream(true);
    }
    idle_timing_ = false;
    // The statistics are read by other threads (RTCP reports, call records).
    std::lock_guard<std::mutex> guard(stats_mutex_);
    if (first_)
        init_seq(seq);
    else
        update_seq(seq);
    last_seq_ = seq;
    const uint32_t arrival = kSamplesPerTick * clock_;
    const uint32_t transit = timestamp - arrival;
    const int64_t d = std::llabs(int64_t(int32_t(transit - transit_)));
    transit_ = transit;
    if (!first_)
        jitter_ += (double(d) - jitter_) / 16.0;
    if (jitter_ > max_jitter_)
        max_jitter_ = jitter_;
    first_ = false;
    return true;
}

void RTP_Receiver::init_seq(uint16_t s) {
    base_seq_ = uint32_t(s) - 1;
    max_seq_ = s;
    bad_seq_ = kSeqMod + 1;
    cycles_ = 0;
    received_ = 0;
}

bool RTP_Receiver::update_seq(uint16_t s) {
    const uint32_t udelta = uint16_t(s - max_seq_);
    debug("seq=%u delta=%u probation=%u base_seq=%u", unsigned(s), unsigned(udelta), unsigned(probation_),
          unsigned(base_seq_));
    if (probation_) {
        if (uint32_t(s) == uint32_t(max_seq_) + 1) {
            --probation_;
            max_seq_ = s;
            if (probation_ == 0) {
                init_seq(s);
                ++received_;
                return true;
            }
        } else {
            probation_ = 1;
            max_seq_ = s;
        }
        return false;
    }
    if (udelta != 1 && QD::UtIsConnected())
        QD::UtLog(77, "%u,%u", unsigned(s), unsigned(max_seq_) + 1);
    if (udelta < kMaxDropout) {
        info("update_seq: in order, with permissible gap");
        if (s < max_seq_)
            cycles_ += kSeqMod;
        max_seq_ = s;
    } else if (udelta <= kSeqMod - kMaxMisorder) {
        info("the sequence number made a very large jump");
        if (s != bad_seq_) {
            bad_seq_ = (uint32_t(s) + 1) % kSeqMod;
            return false;
        }
        init_seq(s);
    } else {
        info("duplicate or reordered packet");
    }
    ++received_;
    debug("update_seq: m_received=%lu", (unsigned long)received_);
    return true;
}

int32_t RTP_Receiver::Read(uint8_t* buffer, int32_t size, uint8_t* header) {
    buffer_->lock();
    if (!adaptive_) {
        if (prefill_ >= buffer_->GetPacketCount()) {
            prefill_ = 4;
            buffer_->unlock();
            return 0;
        }
        prefill_ = 0;
    }
    RTP_Packet_Interface* queue = buffer_->GetPacketInterface();
    if (!queue || !queue->HasPacket()) {
        buffer_->unlock();
        return 0;
    }
    RTP_Packet_Slot* slot = queue->GetPacket();
    int32_t n = slot->GetLength() < size ? slot->GetLength() : size;
    if (n < 0)
        n = 0;
    std::memcpy(buffer, slot->GetData(), size_t(n));
    if (header) {
        std::memset(header, 0, 12);
        header[1] = uint8_t(slot->GetPayloadType() & 0x7F);
        header[2] = uint8_t(slot->GetSeq() >> 8);
        header[3] = uint8_t(slot->GetSeq());
        uint32_t ts = slot->GetTimestamp();
        header[4] = uint8_t(ts >> 24);
        header[5] = uint8_t(ts >> 16);
        header[6] = uint8_t(ts >> 8);
        header[7] = uint8_t(ts);
    }
    queue->ReleasePacket();
    buffer_->unlock();
    return n;
}

RTP_Receiver_Stats RTP_Receiver::GetStats() const {
    std::lock_guard<std::mutex> guard(stats_mutex_);
    RTP_Receiver_Stats s;
    s.remote_ssrc = remote_ssrc_;
    s.last_seq = last_seq_;
    s.cycles = cycles_ >> 16;
    s.jitter = uint32_t(jitter_);
    s.max_jitter = uint32_t(max_jitter_);
    s.expected = cycles_ + max_seq_ - base_seq_;
    s.received = received_;
    s.refused = refused_;
    return s;
}
