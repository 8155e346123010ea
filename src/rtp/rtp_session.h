// One bidirectional RTP/RTCP media stream: the stream of a call line, or the
// receive-only stream of the paging receiver. It borrows a socket pair from the
// pool and owns its receiver, RTCP part and sender (made in that order). On top
// it keeps the DTMF event mode (while a digit is sent, the line's voice frames are
// replaced by RFC 2833 packets) and the symmetric-RTP policy (the destination is
// taken over from the source of the first datagram the receiver or the RTCP part
// accepts). A stream that hears its far end at the address the signalling gave
// takes no other sender's datagrams while the far end keeps sending (a forking
// proxy's other branch that answered as well, before its dialog is ended), and
// sends there again should it have taken over another sender's address first.
//
// The RTP manager calls everything with its lock held, except StartDtmf, which
// only writes atomics. Tick and the RTCP check read the monotonic clock of
// QD::TimerClock.
#pragma once

#include "core/qd_log.h"
#include "rtp/rtcp_session.h"
#include "rtp/rtp_receiver.h"
#include "rtp/rtp_sender.h"
#include "rtp/rtp_socket_pool.h"
#include "rtp/rtp_stream.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <sys/time.h>

class RTP_Notify;

// The DTMF event mode: mode 1 while an event is sent, step the packets sent of it,
// event its RFC 2833 code.
class RTP_Mode {
public:
    // Starts a digit when none runs; a digit running takes the new code for the
    // packets it has left.
    void StartDtmf(uint32_t event) {
        if (step_.load() == 0)
            mode_.store(1);
        event_.store(event);
    }
    bool IsDtmfActive() const { return mode_.load() == 1; }

protected:
    std::atomic<uint32_t> mode_{0};
    std::atomic<uint32_t> step_{0};
    std::atomic<uint32_t> event_{0};
};

class RTP_Session : public QD::KLog, public RTP_Mode {
public:
    static constexpr int kMaxFrame = 2048 - RTP_Sender::kHeader;
    static constexpr int kEventPackets = 8;

    // Takes a pair (paging; encrypted by port; encrypted; plain by port; plain:
    // the first that applies), then builds receiver, RTCP part and sender. Throws
    // RTP_Exception ("Failed to get ... socket pair!") or what a part throws; the
    // pair is given back then.
    RTP_Session(uint16_t local_port, const RTP_Endpoint& remote, int32_t payload_type, RTP_Notify* listener,
                uint16_t seq, uint32_t ssrc, uint16_t peer_seq, uint32_t peer_ssrc, const uint8_t* master_key,
                const uint8_t* master_salt, QD::KoRTPSocketPool* pool, bool paging, int32_t max_jitter,
                int32_t jb_mode, int32_t dtmf_payload, bool verify_peer_ssrc);
    // Gives the pair back ("Failed to release pair!" when the pool does not know
    // it) and deletes the parts. Never throws.
    ~RTP_Session() override;
    RTP_Session(const RTP_Session&) = delete;
    RTP_Session& operator=(const RTP_Session&) = delete;

    // One encoded frame with the 12-octet header the audio device prepared (only
    // its payload type counts). 1: sent, dropped by policy or empty; 0: the
    // payload type is not the sender's. Then, when due, the RTCP report.
    int32_t Write(const uint8_t* data, int32_t length, const uint8_t* header);
    // The next frame to play (see RTP_Receiver::Read); a miss is counted.
    int32_t Read(uint8_t* buffer, int32_t size, uint8_t* header);
    // The next telephone-event packet, once per frame slot while IsDtmfActive.
    void SendDtmfStep();
    // Advances the receiver's 20 ms clock by the periods passed since the last
    // call (the first call: one).
    void Tick();
    // ">>> Set symmetric RTP policy to = %d": 0 off, 1 send to the signalled
    // destination until the take-over, 2 (only) send nothing before it.
    void SetSymmetricPolicy(int32_t policy);
    // A datagram of the RTP socket (null and 0: the idle call after the socket
    // ran dry) and of the RTCP socket. True when the part accepted it.
    bool RecvRtp(const uint8_t* data, int length, const sockaddr_in* source);
    bool RecvRtcp(const uint8_t* data, int length, const sockaddr_in* source);

    int32_t RtpFd() const { return rtp_socket_.fd; }
    int32_t RtcpFd() const { return rtcp_socket_.fd; }
    uint32_t Address() const { return rtp_socket_.address; }
    uint32_t PublicAddress() const { return rtp_socket_.public_address; }
    bool IsPaging() const { return paging_; }
    uint32_t LocalPort() const { return local_port_; }
    uint32_t ReadMisses() const { return read_misses_.load(std::memory_order_relaxed); }
    int32_t RtpPolicy() const { return rtp_policy_; }
    int32_t RtcpPolicy() const { return rtcp_policy_; }
    RTP_Receiver& Receiver() { return *receiver_; }
    RTCP_Session& Rtcp() { return *rtcp_; }
    RTP_Sender& Sender() { return *sender_; }

private:
    void take_pair(uint16_t local_port, bool encrypted);
    void check_rtcp();
    // Under a policy other than 0 and with a source: logs ">>> Recv<direction>
    // change ...", clears the policy and answers true.
    bool take_over(std::atomic<int32_t>& policy, const sockaddr_in* source, const sockaddr_in& was,
                   const char* direction);
    // Whether a datagram from the source is refused because it is not the far end
    // and the far end's RTP has been heard within the receiver's idle time.
    bool refused_beside_far_end(const sockaddr_in* source, const sockaddr_in& far, bool& logged,
                                const char* direction);

    QD::RTP_Socket rtp_socket_;
    QD::RTP_Socket rtcp_socket_;
    QD::KoRTPSocketPool* pool_;
    std::unique_ptr<RTP_Receiver> receiver_;
    std::unique_ptr<RTCP_Session> rtcp_;
    std::unique_ptr<RTP_Sender> sender_;
    // Counted on the audio thread, read by the statistics under a shared lock.
    std::atomic<uint32_t> read_misses_{0};
    uint32_t local_port_ = 0;
    timeval tick_anchor_{};
    bool paging_;
    // Cleared by the receive thread at the take-over while the writer reads them.
    std::atomic<int32_t> rtp_policy_{0};
    std::atomic<int32_t> rtcp_policy_{0};
    // The far end's addresses as the stream was made with them, and when (monotonic
    // milliseconds) its RTP was last taken; receive thread only.
    sockaddr_in far_rtp_{};
    sockaddr_in far_rtcp_{};
    int64_t far_heard_ms_ = 0;
    bool far_heard_ = false;
    bool rtp_refusal_logged_ = false;
    bool rtcp_refusal_logged_ = false;
};
