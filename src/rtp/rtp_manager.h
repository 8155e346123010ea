// The RTP manager: the one owner of the phone's media streams.
//
// QD::RTPManager is the interface the rest of the phone sees (QD::RTPManager::
// instance()); QD::KoRTPManager implements it. The manager keeps a table of three
// media entries, one per media slot: id 0 is line 1, id 1 line 2 and id 2 the
// paging receiver. Each entry holds the entry's stream (RTP_Session, with its
// receiver, sender and RTCP part on a socket pair of the pool), the notification
// object that hands the stream's reports to the entry's listener, and the ports
// and addresses the owner puts into its SDP. The audio port of id n is RTP0 + n.
//
// Start opens the socket pool on "RTP_START_PORT" (plain pairs), 1000 above
// (encrypted pairs) and 3771 (paging) and starts the receive thread
// "KoRTPManager": every 10 ms it drains each stream's RTP and RTCP sockets into
// the stream (which applies the symmetric RTP policy, "SYM_RTP_POLICY") and
// steps the stream's 20 ms receive clock.
//
// Locking: one reader/writer lock over the table. Creating, re-aiming, closing
// and deleting streams write; the receive pass, the audio threads' Read and
// Write and every query read, so that no stream is deleted while anybody uses it.
// Listeners are called on the receive thread with the lock held for reading and
// may call the manager again (readers are preferred, so that works while a
// writer waits). SendDTMF takes no lock: it runs on the thread that also
// re-aims and closes the streams (call control's dispatch thread) and only sets
// the stream's DTMF atomics.
#pragma once

#include "config/usable_settings.h"
#include "core/qd_log.h"
#include "core/qd_thread.h"
#include "esl/esl_sync.h"
#include "rtp/media_allocator.h"
#include "rtp/rtp_info.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>

class RTP_Session;

namespace QD {

class KoRTPNotify;
class KoRTPSocketPool;

// What the last SetDestination of an entry gave, for call control's tests and
// statistics; `remote`, `payload` and `dtmf_payload` are what the stream's
// sender uses now (symmetric RTP and the payload setters may have changed them).
struct RtpDestination {
    bool set = false;            // the entry has a stream made by SetDestination
    sockaddr_in remote{};        // the sender's destination (network order)
    bool encrypted = false;      // SRTP on the encrypted port pair
    int32_t payload = -1;        // voice payload type sent
    int32_t dtmf_payload = -1;   // telephone-event payload type sent
    uint16_t seq = 0;            // own initial sequence number
    uint32_t ssrc = 0;           // own SSRC
    uint16_t peer_seq = 0;       // the peer's initial sequence number
    uint32_t peer_ssrc = 0;      // the peer's SSRC
    bool keyed = false;          // TEK and salt were given
    uint8_t tek[16] = {};        // SRTP master key
    uint8_t salt[14] = {};       // SRTP master salt
    bool verify_by_ssrc = false; // the peer's packets are checked by their SSRC
};

// What an entry's owner hears, on the RTP receive thread: a received DTMF digit,
// silence (nothing reports it yet) and the received stream starting or stopping.
class RTPSessionListener {
public:
    enum Kind { kOtherListener, kLineSession, kPagingReceiver };

    virtual void NotifyDtmf(char digit) = 0;
    virtual void NotifySilence() = 0;
    virtual void NotifyRtpStream(bool on) = 0;
    // A line session's entry gets a stream on its slot's ports, the paging
    // receiver's the paging pair, any other listener an entry without a stream.
    virtual Kind RtpListenerKind() const { return kOtherListener; }

protected:
    virtual ~RTPSessionListener() = default;
};

// Told of every payload change of an entry's audio port (the audio manager
// installs itself; the RTP layer sits below it).
class RtpPayloadObserver {
public:
    // port: the audio port (RTP0 + id); the entry's receive and send payload types.
    virtual void RtpPayloadChanged(int32_t port, int32_t receive_pt, int32_t send_pt) = 0;

protected:
    virtual ~RtpPayloadObserver() = default;
};

class RTPManager {
public:
    static constexpr int32_t kSessions = 3;
    static constexpr int32_t kPagingSessionId = 2;
    static constexpr uint16_t kPagingPort = kPhonePagingPort;
    // The encrypted port pair of an entry lies this far above its plain pair.
    static constexpr uint16_t kEncryptedPortOffset = kRtpEncryptedPortOffset;
    // A line's first stream sends to the phone's own address at this port.
    static constexpr uint16_t kPlaceholderPort = 50000;
    // Lengths of the SRTP master key and salt that SetDestination takes.
    static constexpr unsigned kSrtpKeyLength = 16;
    static constexpr unsigned kSrtpSaltLength = 14;
    // The audio port of id 0 (RTP0 in the audio port numbering).
    static constexpr int32_t kRtp0Port = 6;

    // The process-wide manager, created on first use.
    static RTPManager* instance();
    // Installs the payload observer (not owned; null removes it); returns the old one.
    static RtpPayloadObserver* SetPayloadObserver(RtpPayloadObserver* observer);

    virtual ~RTPManager();

    // A new entry for the listener (not owned; it must stay until DeleteSession or
    // Shutdown): its id, or -1 when none could be made (logged "Cannot create RTP
    // session: %s"; an entry whose stream failed keeps its id without a stream).
    virtual int32_t CreateSession(RTPSessionListener* listener) = 0;
    // The statistics of the entry's stream (the line field 0); throws
    // QD::RTPException "GetRtpInfo(): invalid Id %d" without a stream.
    virtual RtpInfo GetRtpInfo(int32_t id) = 0;
    virtual void Start() = 0;
    // A port of the RTP sockets that the last Start could not bind because
    // another socket holds it; 0 when none.
    virtual uint16_t PortInUse() const { return 0; }
    virtual void Shutdown() = 0;
    // Slot i's RTP port becomes base + 2i (entries created afterwards).
    virtual void SetBasePort(uint16_t base) = 0;
    // The port for the SDP: plain or encrypted, the NAT-mapped one under STUN.
    virtual uint16_t GetLocalPort(int32_t id, bool encrypted) = 0;
    // The address for the SDP (host order): the mapped one under STUN.
    virtual uint32_t GetLocalAddress(int32_t id) = 0;
    // Replaces the entry's stream by one towards remote (IPv4, network order);
    // encrypted, on the encrypted pair, exactly when master_key (16 octets, with
    // a 14-octet master_salt) is given.
    virtual void SetDestination(int32_t id, const sockaddr_in& remote, int32_t payload, uint32_t seq, uint32_t ssrc,
                                uint32_t peer_seq, uint32_t peer_ssrc, const uint8_t* master_key,
                                const uint8_t* master_salt, int32_t dtmf_payload, bool verify_ssrc) = 0;
    virtual void SetPayload(int32_t id, int32_t receive, int32_t send) = 0;
    // The telephone-event type (RTP_Sender::SetDtmfPayload: -1 sends none).
    virtual void SetDtmfPayload(int32_t id, int32_t payload_type) = 0;
    // Deletes the entry's stream; the entry, its listener and ports stay.
    virtual void CloseSession(int32_t id) = 0;
    // The next frame to play (0: none, or no stream).
    virtual int32_t Read(int32_t id, uint8_t* buffer, int32_t max_length, uint8_t* header) = 0;
    // One encoded frame, or in DTMF mode the next event packet instead (1).
    virtual int32_t Write(int32_t id, const uint8_t* buffer, int32_t length, const uint8_t* header) = 0;
    // Sends a DTMF digit ('0'-'9', '*', '#', 'A'-'D') in place of the next eight
    // frames (not at all, voice going on, when the stream has no telephone-event
    // type); ESL_Exception "unknown dtmf '%c'" for any other character.
    virtual void SendDTMF(int32_t id, char digit) = 0;
    virtual int32_t GetPayload(int32_t id, bool receive) = 0;
    virtual int32_t GetDtmfPayload(int32_t id) = 0;

    // Frees the entry (stream, notification object, slot): its listener is not
    // called any more once this returns.
    virtual void DeleteSession(int32_t id) = 0;
    // Only datagrams whose sender the filter accepts reach the entry's stream
    // (the filter runs on the receive thread). Empty accepts all.
    virtual void SetSourceFilter(int32_t id, std::function<bool(uint32_t ip, uint16_t port)> filter) = 0;
    virtual RtpDestination GetDestination(int32_t id) = 0;
};

class KoRTPManager : public RTPManager, public KLog {
public:
    // The pool Start opens: plain base, encrypted base, paging port, own address.
    using PoolFactory = std::function<std::unique_ptr<KoRTPSocketPool>(uint16_t, uint16_t, uint16_t, uint32_t)>;

    KoRTPManager();
    // Shuts down first when the receive thread still runs.
    ~KoRTPManager() override;
    KoRTPManager(const KoRTPManager&) = delete;
    KoRTPManager& operator=(const KoRTPManager&) = delete;

    int32_t CreateSession(RTPSessionListener* listener) override;
    RtpInfo GetRtpInfo(int32_t id) override;
    void Start() override;
    uint16_t PortInUse() const override { return port_in_use_.load(); }
    void Shutdown() override;
    void SetBasePort(uint16_t base) override;
    uint16_t GetLocalPort(int32_t id, bool encrypted) override;
    uint32_t GetLocalAddress(int32_t id) override;
    void SetDestination(int32_t id, const sockaddr_in& remote, int32_t payload, uint32_t seq, uint32_t ssrc,
                        uint32_t peer_seq, uint32_t peer_ssrc, const uint8_t* master_key, const uint8_t* master_salt,
                        int32_t dtmf_payload, bool verify_ssrc) override;
    void SetPayload(int32_t id, int32_t receive, int32_t send) override;
    void SetDtmfPayload(int32_t id, int32_t payload_type) override;
    void CloseSession(int32_t id) override;
    int32_t Read(int32_t id, uint8_t* buffer, int32_t max_length, uint8_t* header) override;
    int32_t Write(int32_t id, const uint8_t* buffer, int32_t length, const uint8_t* header) override;
    void SendDTMF(int32_t id, char digit) override;
    int32_t GetPayload(int32_t id, bool receive) override;
    int32_t GetDtmfPayload(int32_t id) override;
    void DeleteSession(int32_t id) override;
    void SetSourceFilter(int32_t id, std::function<bool(uint32_t ip, uint16_t port)> filter) override;
    RtpDestination GetDestination(int32_t id) override;

    // The source of first sequence numbers and SSRCs (empty: the generator
    // seeded from "/dev/urandom").
    static void SetRandomSource(std::function<uint32_t()> source);
    // How Start opens the pool (empty: on the phone's ports and address).
    static void SetPoolFactory(PoolFactory factory);

    // Datagrams read from one socket in one pass at most; the rest waits for the
    // next pass.
    static constexpr int kMaxDatagramsPerPass = 256;
    // The pause between two receive passes.
    static constexpr int kPassPauseMs = 10;

    // The receive thread's body and one pass over the table.
    void execute();

private:
    struct Entry;

    void Poll();
    // Drains one socket of the stream; rtcp selects the RTCP socket.
    void drain(Entry& entry, bool rtcp, bool stun);
    Entry* find(int32_t id);
    // A stream for the entry; null with "Cannot create RTP session: %s" logged.
    std::unique_ptr<RTP_Session> make_stream(Entry& entry, uint16_t local_port, const sockaddr_in& remote,
                                             int32_t payload, uint32_t seq, uint32_t ssrc, uint32_t peer_seq,
                                             uint32_t peer_ssrc, const uint8_t* key, const uint8_t* salt,
                                             bool paging, int32_t dtmf_payload, bool verify_ssrc);
    // Takes the lowest free slot of the listener's kind; ESL_Exception "not
    // enough media" when none is free.
    Media_Handle allocate_slot(RTPSessionListener::Kind kind);
    void tell_payload(int32_t id);
    bool use_stun();

    ESL_RW_Lock lock_;
    std::atomic<bool> running_{false};
    std::unique_ptr<Media_Allocator> allocator_;
    uint16_t base_port_ = Media_Allocator::kFirstRtpPort;
    std::unique_ptr<KoRTPSocketPool> pool_;
    std::atomic<uint16_t> port_in_use_{0};
    std::unique_ptr<Entry[]> table_;
    std::unique_ptr<Thread_Adaptor<KoRTPManager>> thread_;
    std::mutex pause_mutex_;
    std::condition_variable pause_;
    // The receive thread's buffer.
    uint8_t buffer_[2048];
};

} // namespace QD
