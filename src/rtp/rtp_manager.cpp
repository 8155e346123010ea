#include "rtp/rtp_manager.h"

#include "core/qd_exception.h"
#include "core/qd_string.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "net/stun.h"
#include "net/time_service.h"
#include "rtp/rtp_log.h"
#include "rtp/rtp_notify.h"
#include "rtp/rtp_random.h"
#include "rtp/rtp_session.h"
#include "rtp/rtp_settings.h"
#include "rtp/rtp_socket_pool.h"
#include "system/home_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>

namespace QD {

namespace {

std::atomic<RtpPayloadObserver*> g_payload_observer{nullptr};
RtpRandomSource g_random;
std::mutex g_factory_mutex;
KoRTPManager::PoolFactory g_pool_factory;

class ReadGuard {
public:
    explicit ReadGuard(ESL_RW_Lock& lock) : lock_(lock) { lock_.acquire_read(); }
    ~ReadGuard() { lock_.release(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

private:
    ESL_RW_Lock& lock_;
};

class WriteGuard {
public:
    explicit WriteGuard(ESL_RW_Lock& lock) : lock_(lock) { lock_.acquire_write(); }
    ~WriteGuard() { lock_.release(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

private:
    ESL_RW_Lock& lock_;
};

sockaddr_in ipv4_address(uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

} // namespace

struct KoRTPManager::Entry {
    std::unique_ptr<KoRTPNotify> notify;
    std::unique_ptr<RTP_Session> stream;
    uint16_t plain_port = 0;
    uint16_t encrypted_port = 0;
    uint16_t mapped_plain_port = 0;
    uint16_t mapped_encrypted_port = 0;
    uint32_t local_address = 0;
    uint32_t mapped_address = 0;
    // Not in the table's original record: the slot held, the entry's kind and
    // the paging source filter.
    bool in_use = false;
    bool paging = false;
    Media_Handle slot;
    std::function<bool(uint32_t, uint16_t)> filter;
    RtpDestination destination;

    // What an encrypted stream leaves for the next one under the same key and
    // SSRC: its next sequence number and its SRTP and SRTCP contexts, so that no
    // packet index, RTP or RTCP, is used twice under one key.
    struct Continuation {
        bool valid = false;
        uint8_t tek[kSrtpKeyLength] = {};
        uint8_t salt[kSrtpSaltLength] = {};
        uint32_t ssrc = 0;
        uint16_t next_seq = 0;
        std::unique_ptr<SrtpProtector> rtp;
        std::unique_ptr<SrtcpProtector> rtcp;

        void clear() {
            std::memset(tek, 0, sizeof tek);
            std::memset(salt, 0, sizeof salt);
            rtp.reset();
            rtcp.reset();
            valid = false;
        }
        bool matches(const uint8_t* key, const uint8_t* master_salt, uint32_t own_ssrc) const {
            return valid && key && master_salt && own_ssrc == ssrc && std::memcmp(key, tek, sizeof tek) == 0 &&
                   std::memcmp(master_salt, salt, sizeof salt) == 0;
        }
    } continuation;

    // Deletes the stream and forgets what SetDestination gave (keys wiped); an
    // encrypted stream's contexts are kept for the next stream under its key.
    void close_stream() {
        if (stream && destination.keyed) {
            continuation.clear();
            std::memcpy(continuation.tek, destination.tek, sizeof continuation.tek);
            std::memcpy(continuation.salt, destination.salt, sizeof continuation.salt);
            continuation.ssrc = stream->Sender().Ssrc();
            continuation.next_seq = stream->Sender().NextSeq();
            continuation.rtp = stream->Sender().TakeEncryptor();
            continuation.rtcp = stream->Rtcp().TakeEncryptor();
            continuation.valid = true;
        }
        stream.reset();
        std::memset(destination.tek, 0, sizeof destination.tek);
        std::memset(destination.salt, 0, sizeof destination.salt);
        destination = RtpDestination();
    }
};

RTPManager::~RTPManager() = default;

RTPManager* RTPManager::instance() { return ESL_Singleton<KoRTPManager>::instance(); }

RtpPayloadObserver* RTPManager::SetPayloadObserver(RtpPayloadObserver* observer) {
    return g_payload_observer.exchange(observer);
}

void KoRTPManager::SetRandomSource(std::function<uint32_t()> source) { g_random.Set(std::move(source)); }

void KoRTPManager::SetPoolFactory(PoolFactory factory) {
    std::lock_guard<std::mutex> guard(g_factory_mutex);
    g_pool_factory = std::move(factory);
}

KoRTPManager::KoRTPManager()
    : KLog(KoRtpDebugGroup()), allocator_(std::make_unique<Media_Allocator>(kSessions)),
      table_(std::make_unique<Entry[]>(size_t(kSessions))) {
    diag("KoRTPManager created");
}

KoRTPManager::~KoRTPManager() {
    if (running_)
        Shutdown();
    diag("~KoRTPManager() done");
}

KoRTPManager::Entry* KoRTPManager::find(int32_t id) {
    if (id < 0 || id >= kSessions || !table_[size_t(id)].in_use)
        return nullptr;
    return &table_[size_t(id)];
}

void KoRTPManager::tell_payload(int32_t id) {
    if (RtpPayloadObserver* observer = g_payload_observer.load())
        observer->RtpPayloadChanged(kRtp0Port + id, GetPayload(id, true), GetPayload(id, false));
}

bool KoRTPManager::use_stun() {
    RtpStunPolicy* policy = GetRtpStunPolicy();
    return policy && policy->UseStunForRtp();
}

void KoRTPManager::Start() {
    WriteGuard guard(lock_);
    if (running_)
        return;
    port_in_use_ = 0;
    const uint16_t base = ReadRtpStartPort();
    PoolFactory factory;
    {
        std::lock_guard<std::mutex> factory_guard(g_factory_mutex);
        factory = g_pool_factory;
    }
    const uint16_t encrypted = uint16_t(base + kEncryptedPortOffset);
    try {
        pool_ = factory ? factory(base, encrypted, kPagingPort, GetLocalIpAddress())
                        : std::make_unique<KoRTPSocketPool>(base, encrypted, kPagingPort, GetLocalIpAddress());
    } catch (const ::RTP_Exception& e) {
        // The phone goes on without media: every stream reports that it has no
        // pair. A port another program holds is the start-up's to report.
        error("Cannot open the RTP sockets: %s", e.message());
        port_in_use_ = e.port_in_use();
    } catch (const ESL_Exception& e) {
        error("Cannot open the RTP sockets: %s", e.message());
    }
    running_ = true;
    thread_ = std::make_unique<Thread_Adaptor<KoRTPManager>>(this, &KoRTPManager::execute, "KoRTPManager");
    thread_->start();
}

void KoRTPManager::Shutdown() {
    bool was_running;
    {
        WriteGuard guard(lock_);
        was_running = running_.exchange(false);
    }
    if (was_running) {
        {
            std::lock_guard<std::mutex> pause_guard(pause_mutex_);
        }
        pause_.notify_all();
        if (thread_)
            thread_->stop();
        thread_.reset();
    }
    {
        WriteGuard guard(lock_);
        for (int32_t id = 0; id < kSessions; ++id) {
            Entry& e = table_[size_t(id)];
            e.close_stream();
            e.continuation.clear();
            e.notify.reset();
            e.filter = nullptr;
            e.in_use = false;
        }
        // Every slot is free again, so that call control can start anew.
        allocator_ = std::make_unique<Media_Allocator>(kSessions);
        allocator_->SetBasePort(base_port_);
        if (was_running)
            pool_.reset();
    }
    diag("KoRTPManager::Shutdown() complete");
}

void KoRTPManager::SetBasePort(uint16_t base) {
    WriteGuard guard(lock_);
    base_port_ = base;
    allocator_->SetBasePort(base);
}

Media_Handle KoRTPManager::allocate_slot(RTPSessionListener::Kind kind) {
    int32_t wanted = -1;
    if (kind == RTPSessionListener::kPagingReceiver) {
        if (!allocator_->InUse(kPagingSessionId))
            wanted = kPagingSessionId;
    } else {
        for (int32_t i = 0; i < kPagingSessionId && wanted < 0; ++i)
            if (!allocator_->InUse(i))
                wanted = i;
    }
    if (wanted < 0)
        throw ESL_Exception("not enough media");
    // The allocator hands out its free slots in turn: rotate to the one wanted.
    for (int turn = 0; turn <= kSessions; ++turn) {
        Media_Handle handle = allocator_->Allocate();
        if (handle.index == wanted)
            return handle;
        allocator_->Release(handle);
    }
    throw ESL_Exception("not enough media");
}

std::unique_ptr<RTP_Session> KoRTPManager::make_stream(Entry& entry, uint16_t local_port, const sockaddr_in& remote,
                                                       int32_t payload, uint32_t seq, uint32_t ssrc,
                                                       uint32_t peer_seq, uint32_t peer_ssrc, const uint8_t* key,
                                                       const uint8_t* salt, bool paging, int32_t dtmf_payload,
                                                       bool verify_ssrc) {
    const RtpSessionSettings settings = ReadRtpSessionSettings();
    RTP_Endpoint to;
    to.address = ntohl(remote.sin_addr.s_addr);
    to.port = ntohs(remote.sin_port);
    try {
        auto stream = std::make_unique<RTP_Session>(
            local_port, to, payload, entry.notify.get(), uint16_t(seq), ssrc, uint16_t(peer_seq), peer_ssrc, key,
            salt, pool_.get(), paging, settings.max_jitter, settings.jb_mode, dtmf_payload, verify_ssrc);
        stream->SetSymmetricPolicy(settings.sym_rtp_policy);
        return stream;
    } catch (const ESL_Exception& e) {
        error("Cannot create RTP session: %s", e.message());
        return nullptr;
    }
}

int32_t KoRTPManager::CreateSession(RTPSessionListener* listener) {
    int32_t id = -1;
    {
        WriteGuard guard(lock_);
        try {
            const RTPSessionListener::Kind kind =
                listener ? listener->RtpListenerKind() : RTPSessionListener::kOtherListener;
            const Media_Handle slot = allocate_slot(kind);
            const uint16_t port = allocator_->GetRtpPort(slot);
            id = slot.index;
            Entry& e = table_[size_t(id)];
            e.close_stream();
            e.continuation.clear();
            e.in_use = true;
            e.slot = slot;
            e.filter = nullptr;
            e.paging = kind == RTPSessionListener::kPagingReceiver;
            e.notify = std::make_unique<KoRTPNotify>(listener);
            e.plain_port = e.paging ? kPagingPort : port;
            e.encrypted_port = e.paging ? 0 : uint16_t(port + kEncryptedPortOffset);
            e.mapped_plain_port = e.plain_port;
            e.mapped_encrypted_port = e.encrypted_port;
            if (pool_ && !e.paging) {
                if (uint32_t mapped = pool_->GetMappedPort(e.plain_port))
                    e.mapped_plain_port = uint16_t(mapped);
                if (uint32_t mapped = pool_->GetMappedEncryptedPort(e.encrypted_port))
                    e.mapped_encrypted_port = uint16_t(mapped);
            }
            const uint32_t own = GetLocalIpAddress();
            e.local_address = own;
            e.mapped_address = own;
            if (kind != RTPSessionListener::kOtherListener) {
                // The first stream waits for the call: it sends to the phone itself.
                const uint32_t seq = g_random.Next();
                const uint32_t ssrc = g_random.Next();
                const uint32_t peer_seq = g_random.Next();
                const uint32_t peer_ssrc = g_random.Next();
                e.stream = make_stream(e, e.plain_port, ipv4_address(own, kPlaceholderPort), e.paging ? -1 : 0, seq,
                                       ssrc, peer_seq, peer_ssrc, nullptr, nullptr, e.paging, -1, false);
                if (e.stream) {
                    e.local_address = e.stream->Address();
                    e.mapped_address = e.stream->PublicAddress();
                }
            }
        } catch (const ESL_Exception& e) {
            error("Cannot create RTP session: %s", e.message());
        }
    }
    tell_payload(id);
    return id;
}

void KoRTPManager::DeleteSession(int32_t id) {
    WriteGuard guard(lock_);
    Entry* e = find(id);
    if (!e)
        return;
    e->close_stream();
    e->continuation.clear();
    e->notify.reset();
    e->filter = nullptr;
    e->in_use = false;
    try {
        allocator_->Release(e->slot);
    } catch (const ESL_Exception& ex) {
        error("DeleteSession(%d): %s", int(id), ex.message());
    }
    info("RTP session %d deleted", int(id));
}

void KoRTPManager::SetSourceFilter(int32_t id, std::function<bool(uint32_t, uint16_t)> filter) {
    WriteGuard guard(lock_);
    if (Entry* e = find(id))
        e->filter = std::move(filter);
}

void KoRTPManager::SetDestination(int32_t id, const sockaddr_in& remote, int32_t payload, uint32_t seq,
                                  uint32_t ssrc, uint32_t peer_seq, uint32_t peer_ssrc, const uint8_t* master_key,
                                  const uint8_t* master_salt, int32_t dtmf_payload, bool verify_ssrc) {
    {
        WriteGuard guard(lock_);
        Entry* e = find(id);
        if (e) {
            const bool paging = e->stream ? e->stream->IsPaging() : e->paging;
            e->close_stream();
            const bool encrypted = master_key != nullptr;
            const uint16_t local_port = encrypted ? e->encrypted_port : e->plain_port;
            diag("SetDestination: local_port=%d remote_host=%pa:%d encrypt=%s seq=%u ssrc=%u peer_seq=%u "
                 "peer_ssrc=%u dtmf_payload=%d",
                 int(local_port), unsigned(ntohl(remote.sin_addr.s_addr)), int(ntohs(remote.sin_port)),
                 encrypted ? "yes" : "no", unsigned(seq), unsigned(ssrc), unsigned(peer_seq), unsigned(peer_ssrc),
                 int(dtmf_payload));
            e->stream = make_stream(*e, local_port, remote, payload, seq, ssrc, peer_seq, peer_ssrc, master_key,
                                    master_salt, paging, dtmf_payload, verify_ssrc);
            if (e->stream && encrypted && e->continuation.matches(master_key, master_salt, ssrc)) {
                // The same key and SSRC: the stream goes on where the one before stopped.
                info("SetDestination: ssrc=%u goes on at seq=%u under the same key", unsigned(ssrc),
                     unsigned(e->continuation.next_seq));
                e->stream->Sender().ContinueFrom(e->continuation.next_seq, std::move(e->continuation.rtp));
                e->stream->Rtcp().AdoptEncryptor(std::move(e->continuation.rtcp));
            }
            e->continuation.clear();
            if (e->stream) {
                RtpDestination& d = e->destination;
                d.set = true;
                d.encrypted = encrypted;
                d.payload = payload;
                d.dtmf_payload = e->stream->Sender().DtmfPayload();
                d.seq = uint16_t(seq);
                d.ssrc = ssrc;
                d.peer_seq = uint16_t(peer_seq);
                d.peer_ssrc = peer_ssrc;
                d.keyed = encrypted;
                if (encrypted) {
                    std::memcpy(d.tek, master_key, kSrtpKeyLength);
                    if (master_salt)
                        std::memcpy(d.salt, master_salt, kSrtpSaltLength);
                }
                d.verify_by_ssrc = verify_ssrc;
            }
        }
    }
    tell_payload(id);
}

void KoRTPManager::SetPayload(int32_t id, int32_t receive, int32_t send) {
    {
        ReadGuard guard(lock_);
        Entry* e = find(id);
        if (e && e->stream) {
            e->stream->Receiver().SetPayloadType(receive);
            e->stream->Sender().SetPayload(send);
        }
    }
    // Told without the table's lock, as everywhere: the observer (the audio
    // manager) reads the payloads back under its own lock.
    tell_payload(id);
}

void KoRTPManager::SetDtmfPayload(int32_t id, int32_t payload_type) {
    ReadGuard guard(lock_);
    Entry* e = find(id);
    if (e && e->stream)
        e->stream->Sender().SetDtmfPayload(payload_type);
}

void KoRTPManager::CloseSession(int32_t id) {
    WriteGuard guard(lock_);
    if (Entry* e = find(id)) {
        info("CloseSession: Id=%d", int(id));
        e->close_stream();
    }
}

int32_t KoRTPManager::Read(int32_t id, uint8_t* buffer, int32_t max_length, uint8_t* header) {
    ReadGuard guard(lock_);
    Entry* e = find(id);
    if (!e || !e->stream || !buffer || max_length <= 0)
        return 0;
    return e->stream->Read(buffer, max_length, header);
}

int32_t KoRTPManager::Write(int32_t id, const uint8_t* buffer, int32_t length, const uint8_t* header) {
    ReadGuard guard(lock_);
    Entry* e = find(id);
    if (!e || !e->stream || !header)
        return 0;
    debug("Write: payload=%d size=%d", int(header[1] & 0x7F), int(length));
    if (e->stream->IsDtmfActive()) {
        e->stream->SendDtmfStep();
        return 1;
    }
    return e->stream->Write(buffer, length, header);
}

void KoRTPManager::SendDTMF(int32_t id, char digit) {
    const int code = dtmf_char_to_digit(digit);
    info("KoRTPManager::SendDTMF Id=%d dtmf=%d", int(id), int(digit));
    Entry* e = find(id);
    if (e && e->stream) {
        // Without a payload type for telephone events the voice goes on.
        if (e->stream->Sender().DtmfPayload() < 0) {
            debug("SendDTMF: no telephone-event payload type for Id=%d", int(id));
            return;
        }
        e->stream->StartDtmf(uint32_t(code));
    }
}

int32_t KoRTPManager::GetPayload(int32_t id, bool receive) {
    ReadGuard guard(lock_);
    Entry* e = find(id);
    if (!e || !e->stream)
        return -1;
    return receive ? e->stream->Receiver().ExpectedPayloadType() : e->stream->Sender().PayloadType();
}

int32_t KoRTPManager::GetDtmfPayload(int32_t id) {
    ReadGuard guard(lock_);
    Entry* e = find(id);
    return e && e->stream ? e->stream->Sender().DtmfPayload() : -1;
}

uint16_t KoRTPManager::GetLocalPort(int32_t id, bool encrypted) {
    const bool stun = use_stun();
    ReadGuard guard(lock_);
    Entry* e = find(id);
    if (!e)
        return 0;
    if (stun)
        return encrypted ? e->mapped_encrypted_port : e->mapped_plain_port;
    return encrypted ? e->encrypted_port : e->plain_port;
}

uint32_t KoRTPManager::GetLocalAddress(int32_t id) {
    const bool stun = use_stun();
    ReadGuard guard(lock_);
    Entry* e = find(id);
    if (!e)
        return 0;
    return stun ? e->mapped_address : e->local_address;
}

RtpDestination KoRTPManager::GetDestination(int32_t id) {
    ReadGuard guard(lock_);
    Entry* e = find(id);
    if (!e || !e->stream || !e->destination.set)
        return RtpDestination();
    RtpDestination d = e->destination;
    d.remote = e->stream->Sender().Destination();
    d.payload = e->stream->Sender().PayloadType();
    d.dtmf_payload = e->stream->Sender().DtmfPayload();
    return d;
}

RtpInfo KoRTPManager::GetRtpInfo(int32_t id) {
    ReadGuard guard(lock_);
    Entry* e = find(id);
    if (!e || !e->stream)
        throw RTPException("GetRtpInfo(): invalid Id %d", int(id));
    RTP_Session& s = *e->stream;
    RtpInfo info;
    info.remote_addr_ = s.Sender().Destination();
    info.tv_start.tv_sec = uint32_t(s.Sender().StartTime().tv_sec);
    info.tv_start.tv_usec = uint32_t(s.Sender().StartTime().tv_usec);
    info.underflow_ = s.ReadMisses();
    timeval now{};
    time_service_gettimeofday(&now);
    info.tv_ts.tv_sec = uint32_t(now.tv_sec);
    info.tv_ts.tv_usec = uint32_t(now.tv_usec);

    const RTP_Sender_Stats sent = s.Sender().GetStats();
    info.sent_ = sent.packets;
    info.ssrc_ = sent.ssrc;
    info.seq_ = sent.seq;

    const RTP_Receiver_Stats got = s.Receiver().GetStats();
    info.remote_ssrc_ = got.remote_ssrc;
    info.remote_seq_ = uint16_t(got.last_seq);
    info.jitter_ = got.jitter;
    info.max_jitter_ = got.max_jitter;
    // The extended highest sequence number minus the base, minus what came.
    info.lost_ = int32_t(got.expected - got.received);
    info.received_ = got.received;
    info.overflow_ = got.refused;

    info.local_port_ = s.LocalPort();

    // The peer's last report block (zero before one came): jitter in octets 12
    // to 15, the cumulative loss in octets 5 to 7, taken unsigned.
    uint32_t block[6];
    s.Rtcp().CopyLastBlock(block);
    info.remote_jitter_ = block[3];
    info.remote_lost_ = block[1] & 0xFFFFFF;

    info.rx_payload_ = s.Receiver().ExpectedPayloadType();
    info.tx_payload_ = s.Sender().PayloadType();
    return info;
}

// ------------------------------------------------------------ receive thread

void KoRTPManager::execute() {
    diag("KoRTPManager::execute() begin");
    while (running_) {
        Poll();
        std::unique_lock<std::mutex> pause_lock(pause_mutex_);
        pause_.wait_for(pause_lock, std::chrono::milliseconds(kPassPauseMs), [this] { return !running_; });
    }
    diag("KoRTPManager::execute() end");
}

void KoRTPManager::Poll() {
    const bool stun = use_stun();
    ReadGuard guard(lock_);
    for (int32_t id = 0; id < kSessions; ++id) {
        Entry& e = table_[size_t(id)];
        if (!e.in_use || !e.stream)
            continue;
        drain(e, false, stun);
        e.stream->Tick();
        drain(e, true, stun);
    }
}

void KoRTPManager::drain(Entry& e, bool rtcp, bool stun) {
    RTP_Session& s = *e.stream;
    const int fd = rtcp ? s.RtcpFd() : s.RtpFd();
    for (int n = 0; n < kMaxDatagramsPerPass; ++n) {
        sockaddr_in source{};
        socklen_t source_length = sizeof source;
        const ssize_t got =
            ::recvfrom(fd, buffer_, sizeof buffer_, 0, reinterpret_cast<sockaddr*>(&source), &source_length);
        if (got < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                // The end-of-data call: the receiver's end-of-stream check.
                if (!rtcp)
                    s.RecvRtp(nullptr, 0, nullptr);
            } else {
                error(rtcp ? "rtcp recv(): error code %d (%s)" : "recv(): error code %d (%s)", err, error_text(err));
            }
            return;
        }
        if (stun) {
            Firewall::instance()->stun();
            if (is_stun_message(buffer_, size_t(got))) {
                debug(rtcp ? "RTCP: Skipped stun response" : "RTP: Skipped stun response");
                continue;
            }
        }
        if (e.filter && !e.filter(ntohl(source.sin_addr.s_addr), ntohs(source.sin_port)))
            continue;
        if (rtcp)
            s.RecvRtcp(buffer_, int(got), &source);
        else
            s.RecvRtp(buffer_, int(got), &source);
    }
}

} // namespace QD
