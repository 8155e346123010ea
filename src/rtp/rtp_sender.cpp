#include "rtp/rtp_sender.h"

#include "esl/esl_sys_basics.h"
#include "net/time_service.h"
#include "rtp/rtp_bytes.h"
#include "rtp/rtp_settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace {

constexpr int32_t kG729 = 18;
constexpr uint8_t kEventVolume = 10;
constexpr uint32_t kEventStepSamples = 160;


} // namespace

uint32_t RTP_Sender::FrameBytes(int32_t payload_type) {
    if (payload_type == kG729)
        return 20;
    if (payload_type == -1)
        return 0;
    return 160;
}

RTP_Sender::RTP_Sender(int32_t fd, int32_t, const RTP_Endpoint& remote, int32_t payload_type, uint16_t seq,
                       uint32_t ssrc, const uint8_t* master_key, const uint8_t* master_salt, int32_t dtmf_payload)
    : KLog(RtpStreamDebugGroup()), fd_(fd), seq_(uint16_t(seq & 0x1FFF)), ssrc_(ssrc),
      frame_bytes_(FrameBytes(payload_type)), payload_type_(payload_type) {
    destination_.sin_family = AF_INET;
    destination_.sin_port = htons(remote.port);
    destination_.sin_addr.s_addr = htonl(remote.address);
    SetDtmfPayload(dtmf_payload);
    time_service_gettimeofday(&start_time_);
    if (master_key)
        encryptor_ =
            QD::MakeSrtpEncryptor(master_key, master_salt, QD::kSrtpConfidentiality | QD::kSrtpAuthentication);
}

RTP_Sender::~RTP_Sender() = default;

void RTP_Sender::ContinueFrom(uint16_t next_seq, std::unique_ptr<QD::SrtpProtector> encryptor) {
    seq_ = next_seq;
    if (encryptor)
        encryptor_ = std::move(encryptor);
}

void RTP_Sender::SetDtmfPayload(int32_t payload_type) {
    if (payload_type == -1)
        dtmf_payload_ = -1;
    else
        dtmf_payload_ = payload_type >= 96 && payload_type <= 127 ? payload_type : QD::ReadDtmfPayload();
}

void RTP_Sender::SetPayload(int32_t payload_type) {
    frame_bytes_ = FrameBytes(payload_type);
    payload_type_ = payload_type;
}

void RTP_Sender::SetDestination(const sockaddr_in& destination) {
    std::lock_guard<std::mutex> guard(destination_mutex_);
    destination_ = destination;
}

sockaddr_in RTP_Sender::Destination() const {
    std::lock_guard<std::mutex> guard(destination_mutex_);
    return destination_;
}

void RTP_Sender::advance_timestamp() {
    const uint32_t frame = frame_bytes_;
    timestamp_ += payload_type_ == kG729 ? frame * 8 : frame;
}

void RTP_Sender::Process(uint8_t* packet, int length) {
    const int given = packet && length >= 2 ? packet[1] & 0x7F : -1;
    const int32_t payload_type = payload_type_;
    if (payload_type == kG729) {
        // A G.729 frame carries 0 to 20 octets behind its header (a comfort-noise
        // frame fewer); the header itself must fit.
        if (!packet || length < kHeader || length > 32) {
            error("RTP_Sender::Process() error: G.729 transfer %d buffer, payload=%d, data payload=%d", length,
                  int(payload_type), given);
            advance_timestamp();
            return;
        }
    } else if (!packet || length != int(frame_bytes_) + kHeader) {
        error("RTP_Sender::Process() error: transfer %d buffer, payload=%d, data payload=%d", length,
              int(payload_type), given);
        advance_timestamp();
        return;
    }
    packet[0] = 0x80;
    packet[1] = uint8_t(payload_type & 0x7F);
    const uint16_t seq = seq_++;
    QD::write_be16(packet + 2, seq);
    QD::write_be32(packet + 4, timestamp_);
    QD::write_be32(packet + 8, ssrc_);
    ++packets_;
    octets_ += frame_bytes_;
    advance_timestamp();

    const uint8_t* out = packet;
    int out_length = length;
    if (!protect(out, out_length, "encrypt error %d"))
        return;
    diag("tx %d seq: %u encr: %s", out_length, unsigned(seq), encryptor_ ? "yes" : "no");
    dump(out, unsigned(out_length), "the sending packet contains %d bytes", out_length);
    send(out, out_length);
}

void RTP_Sender::SendDtmf(int event, uint32_t step, bool end) {
    if (dtmf_payload_ < 0)
        return;
    std::memset(event_, 0, kHeader);
    if (step == 0)
        event_timestamp_ = timestamp_;
    event_[0] = 0x80;
    event_[1] = uint8_t((dtmf_payload_ & 0x7F) | (step == 0 ? 0x80 : 0));
    QD::write_be16(event_ + 2, seq_++);
    QD::write_be32(event_ + 4, event_timestamp_);
    QD::write_be32(event_ + 8, ssrc_);
    advance_timestamp();
    event_[12] = uint8_t(event);
    event_[13] = uint8_t((end ? 0x80 : 0) | kEventVolume);
    QD::write_be16(event_ + 14, uint16_t(step * kEventStepSamples));

    const uint8_t* out = event_;
    int out_length = kEventPacket;
    if (!protect(out, out_length, "encrypt error: %d"))
        return;
    diag("tx dtmf %d/%d encr: %s", event, out_length, encryptor_ ? "yes" : "no");
    send(out, out_length);
}

bool RTP_Sender::protect(const uint8_t*& packet, int& length, const char* error_format) {
    if (!encryptor_)
        return true;
    uint8_t* sealed = nullptr;
    int sealed_length = 0;
    int status = encryptor_->protect(packet, length, &sealed, &sealed_length);
    if (status != 0) {
        error(error_format, status);
        return false;
    }
    packet = sealed;
    length = sealed_length;
    return true;
}

void RTP_Sender::send(const uint8_t* packet, int length) {
    const sockaddr_in to = Destination();
    if (::sendto(fd_, packet, size_t(length), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        int e = errno;
        error("sendto() error %d(%s)", e, error_text(e));
    }
}

RTP_Sender_Stats RTP_Sender::GetStats() const {
    RTP_Sender_Stats s;
    s.timestamp = timestamp_;
    s.packets = packets_;
    s.octets = octets_;
    s.seq = seq_;
    s.ssrc = ssrc_;
    return s;
}
