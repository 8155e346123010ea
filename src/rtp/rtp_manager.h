// The RTP manager: the process-wide owner of the RTP sessions and of the RTP
// receive thread.
//
// A session reports to its QD::RTPSessionListener through its notification
// object (QD::KoRTPNotify, rtp/rtp_notify.h). Session ids 0 and 1 belong to
// the call sessions of the two lines (a socket pair each from the pool starting at
// "RTP_START_PORT"); the paging session takes id 2 and the paging socket pair
// (RTP on 3771, RTCP on 3772). The audio port of session id n is RTP0 + n, so the
// paging session is the RTP_PAGE port.
//
// The receive thread polls every session's RTP socket. A session's stream turns on
// with the first packet of a static audio payload type while it is off, and off
// when no packet came for 500 ms; both are reported to the listener on that
// thread ("RtpStream: on" / "RtpStream: off" after it). A receive payload type of -1 is
// taken from the first packet of the next stream.
#pragma once

#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_sip_event.h"
#include "esl/esl_thread.h"
#include "rtp/rtp_info.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class UDP_Socket;

namespace QD {

// Where a line's RTP session sends and how it is keyed, as the last SetDestination
// gave it.
struct RtpDestination {
    bool set = false;           // a destination was given since the last stop
    sockaddr_in remote{};       // remote RTP address and port (network order)
    bool encrypted = false;     // SRTP on the encrypted port pair
    int32_t payload = -1;       // voice payload type sent and expected
    int32_t dtmf_payload = -1;  // telephone-event payload type sent
    uint16_t seq = 0;           // own initial sequence number
    uint32_t ssrc = 0;          // own SSRC
    uint16_t peer_seq = 0;      // the peer's initial sequence number
    uint32_t peer_ssrc = 0;     // the peer's SSRC
    bool keyed = false;         // TEK and salt were given
    uint8_t tek[16] = {};       // SRTP master key
    uint8_t salt[14] = {};      // SRTP master salt
    bool verify_by_ssrc = false; // the peer's packets are accepted by their SSRC
    int32_t sym_rtp_policy = 0; // "SYM_RTP_POLICY" when the destination was set
};

// What an RTP session reports, on the RTP receive thread: a received DTMF digit,
// silence (nothing reports it yet) and the received stream starting or stopping.
class RTPSessionListener {
public:
    virtual void NotifyDtmf(char digit) = 0;
    virtual void NotifySilence() = 0;
    virtual void NotifyRtpStream(bool on) = 0;

protected:
    virtual ~RTPSessionListener() = default;
};

// Told of every payload type change of a session's audio port (the audio manager
// installs itself; the RTP layer sits below it).
class RtpPayloadObserver {
public:
    // port: the audio port (RTP0 + session id); -1 means not yet known.
    virtual void RtpPayloadChanged(int32_t port, int32_t receive_pt, int32_t send_pt) = 0;

protected:
    virtual ~RtpPayloadObserver() = default;
};

class RTPManager : public KLog, public Monitor {
public:
    enum SessionKind { LINE_SESSION, PAGING_SESSION };

    static constexpr uint16_t kPagingPort = 3771;
    // The encrypted port pair of a session lies this far above its plain pair.
    static constexpr uint16_t kEncryptedPortOffset = 1000;
    static constexpr int32_t kPagingSessionId = 2;
    static constexpr int32_t kLineSessions = 2;
    // A stream is off after this long without packets.
    static constexpr int64_t kStreamTimeoutMs = 500;

    // The manager, created on first use; it reads "RTP_START_PORT" then.
    static RTPManager* instance();

    RTPManager();
    ~RTPManager() override;

    // Creates a session that reports to the listener (not owned; it must outlive
    // the manager's use of it) and returns its id. A line session takes the next
    // free line id and socket pair, a paging session the paging pair. A session
    // that cannot be created is logged "Cannot create RTP session: %s" and thrown
    // as QD::RTPException.
    int32_t CreateSession(RTPSessionListener* listener, SessionKind kind = LINE_SESSION);

    // Sets the payload types the session receives and sends (-1: not yet known)
    // and tells the payload observer, also for an unknown id.
    void SetPayload(int32_t session, int32_t receive_pt, int32_t send_pt);
    // The payload type the session receives (receive true) or sends; -1 when
    // unknown or no such session.
    int32_t GetPayload(int32_t session, bool receive);

    // The next frame to play of the session into buffer (at most max octets) and
    // its 12-octet RTP header into header (may be null); the octet count, 0 when no
    // frame is due. No stream plays yet: always 0, nothing written.
    int Read(int32_t session, uint8_t* buffer, int max, uint8_t* header);
    // Sends one encoded frame on the session, its payload type taken from the
    // 12-octet header; the stream's result, 0 without a stream (none sends yet).
    int Write(int32_t session, const uint8_t* buffer, int length, const uint8_t* header);

    // Only datagrams whose sender the filter accepts reach the session (the filter
    // runs on the receive thread and logs what it refuses). Empty accepts all.
    void SetSourceFilter(int32_t session, std::function<bool(uint32_t ip, uint16_t port)> filter);

    // The local RTP port of a session (0 when no such session).
    uint16_t LocalPort(int32_t session);

    // Installs the payload observer (not owned; null removes it); returns the old one.
    static RtpPayloadObserver* SetPayloadObserver(RtpPayloadObserver* observer);

    // Closes the session and its sockets; its listener is not called any more once
    // this returns. Unknown ids are ignored.
    void DeleteSession(int32_t session);

    // Lengths of the SRTP master key and salt that SetDestination takes.
    static constexpr unsigned kSrtpKeyLength = 16;
    static constexpr unsigned kSrtpSaltLength = 14;

    // Starts the call's media of the session towards the remote address and port
    // of `remote` (on the encrypted port pair when it is encrypted), with the
    // payload types, the own and the peer's initial sequence numbers and SSRCs, and
    // the SRTP master key and salt (both null for clear media; kSrtpKeyLength and
    // kSrtpSaltLength bytes), the telephone-event payload type and whether the
    // peer's packets are recognised by their SSRC. Applies the symmetric RTP policy
    // of the SIP settings and tells the payload observer. Unknown ids are logged.
    // Encrypted media whose protectors cannot be made is logged "Cannot create RTP
    // session: %s" and leaves the session without destination: it never falls
    // back to clear media.
    void SetDestination(int32_t session, const SdpMediaInfo& remote, int32_t payload, uint16_t seq, uint32_t ssrc,
                        uint16_t peerSeq, uint32_t peerSsrc, const uint8_t* tek, const uint8_t* salt,
                        int32_t dtmfPayload, bool verifyBySsrc);
    // Changes the telephone-event payload type of the session's running media.
    void ChangeDtmfPayloadType(int32_t session, int32_t dtmfPayload);
    // The destination of the session (set false when none or no such session).
    RtpDestination GetDestination(int32_t session);

    // Ends the call's media on the session: the payload types are forgotten and
    // the stream counts as off. The session and its sockets stay for the next call.
    void StopSession(int32_t session);
    // The local RTP port of the session's plain pair, or of its encrypted pair
    // (1000 above); 0 for an unknown session.
    uint16_t GetMediaPort(int32_t session, bool encrypted);
    // The local media address of the session (host order): the phone's address.
    uint32_t GetMediaAddress(int32_t session);
    // Sends a DTMF digit on the session; false when it has no media running or the
    // id is unknown (logged).
    bool SendDTMF(int32_t session, char digit);
    // The statistics of the session; throws QD::RTPException "GetRtpInfo(): invalid
    // Id %d" for an unknown id. The line field is left 0.
    RtpInfo GetRtpInfo(int32_t session);

    // Takes "RTP_START_PORT" again (call control's start).
    void Start();
    // Renumbers the media slots: line slot i gets the RTP port start + 2i and the
    // RTCP port one higher (sessions created afterwards).
    void SetStartPort(uint16_t port);

    // Stops the receive thread and closes every session.
    void Shutdown();

    // RFC 3551's static audio payload types: 0 and 3 to 18.
    static bool IsStaticAudio(int32_t pt) { return pt == 0 || (pt >= 3 && pt <= 18); }

private:
    struct Session;
    class ReceiveThread;

    void receive_loop(ESL_Thread* thread);
    void receive_on(Session& session);
    void check_timeouts();
    Session* find(int32_t id);

    uint16_t start_port_;
    // Held by the receive thread while it polls, reads and reports, and by
    // DeleteSession, so that no listener is called and no socket polled after its
    // session is gone (taken before the manager's lock).
    std::recursive_mutex notify_mutex_;
    std::atomic<int> deleting_{0}; // DeleteSession calls waiting for notify_mutex_
    std::vector<std::unique_ptr<Session>> sessions_;
    std::unique_ptr<ReceiveThread> thread_;
};

} // namespace QD
