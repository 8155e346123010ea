#include "rtp/rtp_session.h"

#include "core/qd_timer_clock.h"
#include "esl/esl_string.h"
#include "rtp/rtp_log.h"
#include "rtp/rtp_time.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

unsigned host_address(const sockaddr_in& a) { return unsigned(ntohl(a.sin_addr.s_addr)); }
int host_port(const sockaddr_in& a) { return int(ntohs(a.sin_port)); }
sockaddr_in ipv4(const sockaddr_in& a) {
    sockaddr_in to = a;
    to.sin_family = AF_INET;
    return to;
}
bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}
int64_t monotonic_ms() { return QD::TimerClock::current()->monotonic_us() / 1000; }

} // namespace

RTP_Session::RTP_Session(uint16_t local_port, const RTP_Endpoint& remote, int32_t payload_type, RTP_Notify* listener,
                         uint16_t seq, uint32_t ssrc, uint16_t peer_seq, uint32_t peer_ssrc,
                         const uint8_t* master_key, const uint8_t* master_salt, QD::KoRTPSocketPool* pool,
                         bool paging, int32_t max_jitter, int32_t jb_mode, int32_t dtmf_payload,
                         bool verify_peer_ssrc)
    : KLog(RtpStreamDebugGroup()), pool_(pool), paging_(paging) {
    take_pair(local_port, master_key != nullptr);
    try {
        receiver_ = std::make_unique<RTP_Receiver>(rtp_socket_.fd, remote, payload_type, listener, master_key,
                                                   master_salt, peer_seq, peer_ssrc, max_jitter, jb_mode,
                                                   verify_peer_ssrc);
        rtcp_ = std::make_unique<RTCP_Session>(rtcp_socket_.fd, remote, master_key, master_salt);
        sender_ = std::make_unique<RTP_Sender>(rtp_socket_.fd, rtcp_socket_.fd, remote, payload_type, seq, ssrc,
                                               master_key, master_salt, dtmf_payload);
    } catch (...) {
        // The parts built so far go with their unique pointers; the pair goes back.
        if (pool_)
            pool_->Release(rtp_socket_, rtcp_socket_);
        throw;
    }
    local_port_ = rtp_socket_.port;
    far_rtp_ = sender_->Destination();
    far_rtcp_ = rtcp_->GetDestination();
    // Checked for a datagram the receiver would take: one it cannot use is
    // dropped for its own reason, whoever sent it.
    receiver_->SetSourceCheck([this](const sockaddr_in* source) {
        return !refused_beside_far_end(source, far_rtp_, rtp_refusal_logged_, "RTP");
    });
}

void RTP_Session::take_pair(uint16_t local_port, bool encrypted) {
    if (!pool_)
        throw RTP_Exception("Failed to get socket pair!");
    if (paging_) {
        if (!pool_->GetPagingPair(rtp_socket_, rtcp_socket_))
            throw RTP_Exception("Failed to get paging socket pair!");
    } else if (encrypted && local_port) {
        if (!pool_->GetEncryptedPairByPort(rtp_socket_, rtcp_socket_, local_port))
            throw RTP_Exception("Failed to get encrypted socket pair for port!");
    } else if (encrypted) {
        if (!pool_->GetEncryptedPair(rtp_socket_, rtcp_socket_))
            throw RTP_Exception("Failed to get encrypted socket pair!");
    } else if (local_port) {
        if (!pool_->GetPairByPort(rtp_socket_, rtcp_socket_, local_port))
            throw RTP_Exception("Failed to get socket pair for port!");
    } else if (!pool_->GetPair(rtp_socket_, rtcp_socket_)) {
        throw RTP_Exception("Failed to get socket pair!");
    }
}

RTP_Session::~RTP_Session() {
    if (!pool_ || !pool_->Release(rtp_socket_, rtcp_socket_))
        RTP_Error("Failed to release pair!");
}

int32_t RTP_Session::Write(const uint8_t* data, int32_t length, const uint8_t* header) {
    if (!data || length <= 0)
        return 1;
    if (rtp_policy_ == 2) {
        debug("Lost packet for sending, because symmetric rtp policy=%d", int(rtp_policy_.load()));
    } else {
        uint8_t packet[RTP_Sender::kHeader + kMaxFrame];
        std::memcpy(packet, header, RTP_Sender::kHeader);
        const int32_t given = header[1] & 0x7F;
        if (given != sender_->PayloadType()) {
            warning("payload mismatch: Write: current=%d expected=%d", int(given), int(sender_->PayloadType()));
            return 0;
        }
        const int32_t n = length < kMaxFrame ? length : kMaxFrame;
        std::memcpy(packet + RTP_Sender::kHeader, data, size_t(n));
        sender_->Process(packet, RTP_Sender::kHeader + n);
    }
    if (rtcp_policy_ != 2)
        check_rtcp();
    return 1;
}

void RTP_Session::check_rtcp() {
    const timeval now = RTCP_Session::Now();
    if (!rtcp_->IsDue(now) || rtcp_policy_ == 2)
        return;
    const RTP_Sender_Stats sent = sender_->GetStats();
    const RTP_Receiver_Stats got = receiver_->GetStats();
    RTCP_Report_Input report;
    report.remote_ssrc = got.remote_ssrc;
    report.last_seq = uint16_t(got.last_seq);
    report.cycles = uint16_t(got.cycles);
    report.jitter = got.jitter;
    report.expected = got.expected;
    report.received = got.received;
    rtcp_->SendReports(now, report, sent.ssrc, RTCP_Sender_Input{sent.timestamp, sent.packets, sent.octets});
}

int32_t RTP_Session::Read(uint8_t* buffer, int32_t size, uint8_t* header) {
    try {
        int32_t n = receiver_->Read(buffer, size, header);
        if (n == 0)
            read_misses_.fetch_add(1, std::memory_order_relaxed);
        return n;
    } catch (const RTP_Exception& e) {
        RTP_Error("Read exception: %s\n", e.text());
        read_misses_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
}

void RTP_Session::SendDtmfStep() {
    if (rtp_policy_ == 2)
        return;
    uint32_t n = step_.load();
    bool end = false;
    if (n >= 5) {
        n = 5;
        end = true;
    }
    sender_->SendDtmf(int(event_.load()), n, end);
    if (step_.fetch_add(1) + 1 >= uint32_t(kEventPackets)) {
        mode_.store(0);
        step_.store(0);
    }
}

void RTP_Session::Tick() {
    const timeval now = RTCP_Session::Now();
    uint32_t n = 1;
    if (tick_anchor_.tv_sec != 0) {
        const int64_t us =
            (int64_t(now.tv_sec) - tick_anchor_.tv_sec) * 1000000 + (int64_t(now.tv_usec) - tick_anchor_.tv_usec);
        // The monotonic clock never goes back; a negative span counts nothing.
        n = us > 0 ? uint32_t(us / 20000) : 0;
        QD::AddMilliseconds(tick_anchor_, int64_t(n) * 20);
    } else {
        tick_anchor_ = now;
    }
    for (uint32_t i = 0; i < n; ++i)
        receiver_->ClockTick();
}

void RTP_Session::SetSymmetricPolicy(int32_t policy) {
    rtp_policy_ = policy;
    rtcp_policy_ = policy;
    info(">>> Set symmetric RTP policy to = %d", int(policy));
}

bool RTP_Session::take_over(std::atomic<int32_t>& policy, const sockaddr_in* source, const sockaddr_in& was,
                            const char* direction) {
    const int32_t was_policy = policy.load();
    if (was_policy == 0 || !source)
        return false;
    info(">>> Recv%s change from %pa:%d to %pa:%d policy=%d", direction, host_address(was), host_port(was),
         host_address(*source), host_port(*source), int(was_policy));
    policy.store(0);
    return true;
}

bool RTP_Session::refused_beside_far_end(const sockaddr_in* source, const sockaddr_in& far, bool& logged,
                                         const char* direction) {
    if (!source || paging_ || !far_heard_ || same_address(*source, far) ||
        monotonic_ms() - far_heard_ms_ >= RTP_Receiver::kIdleMs)
        return false;
    if (!logged) {
        logged = true;
        info("%s from %pa:%d not taken: the far end sends from %pa:%d", direction, host_address(*source),
             host_port(*source), host_address(far), host_port(far));
    } else {
        debug("%s from %pa:%d not taken", direction, host_address(*source), host_port(*source));
    }
    return true;
}

// Only a datagram its part took (parsed and, on SRTP, authenticated) moves a
// direction's destination. The far end's own datagrams bring the destination
// back to it when another sender's took it over first.
bool RTP_Session::RecvRtp(const uint8_t* data, int length, const sockaddr_in* source) {
    const bool accepted = receiver_->Receive(data, length, source);
    if (!accepted || !source)
        return accepted;
    if (take_over(rtp_policy_, source, sender_->Destination(), "Rtp"))
        sender_->SetDestination(ipv4(*source));
    if (!paging_ && same_address(*source, far_rtp_)) {
        far_heard_ = true;
        far_heard_ms_ = monotonic_ms();
        const sockaddr_in was = sender_->Destination();
        if (!same_address(was, far_rtp_)) {
            info(">>> RecvRtp back from %pa:%d to the far end %pa:%d", host_address(was), host_port(was),
                 host_address(far_rtp_), host_port(far_rtp_));
            sender_->SetDestination(ipv4(far_rtp_));
        }
    }
    return accepted;
}

bool RTP_Session::RecvRtcp(const uint8_t* data, int length, const sockaddr_in* source) {
    if (refused_beside_far_end(source, far_rtcp_, rtcp_refusal_logged_, "RTCP"))
        return false;
    const bool accepted = rtcp_->Receive(data, length, source);
    if (!accepted || !source)
        return accepted;
    if (take_over(rtcp_policy_, source, rtcp_->GetDestination(), "Rtcp"))
        rtcp_->SetDestination(ipv4(*source));
    if (!paging_ && same_address(*source, far_rtcp_)) {
        const sockaddr_in was = rtcp_->GetDestination();
        if (!same_address(was, far_rtcp_)) {
            info(">>> RecvRtcp back from %pa:%d to the far end %pa:%d", host_address(was), host_port(was),
                 host_address(far_rtcp_), host_port(far_rtcp_));
            rtcp_->SetDestination(ipv4(far_rtcp_));
        }
    }
    return accepted;
}
