#include "rtp/rtp_manager.h"

#include "core/qd_exception.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "rtp/rtp_notify.h"
#include "rtp/rtp_settings.h"
#include "rtp/srtp_protector.h"
#include "system/home_address.h"
#include "system/socket_error.h"
#include "system/udp_socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>

namespace QD {

namespace {

// "RTP": enabled, maximum level 1, format 35.
class RtpDebugGroup : public ESL_Debug_Group {
public:
    RtpDebugGroup() : ESL_Debug_Group("RTP", true, 1, 35) {}
};

std::atomic<RtpPayloadObserver*> g_payload_observer{nullptr};

constexpr int kPollMs = 20;
constexpr size_t kMaxDatagram = 2048;
constexpr size_t kRtpHeader = 12;

// The audio port of a session id (RTP0 = 6 in the audio port numbering).
constexpr int32_t kRtp0Port = 6;

} // namespace

struct RTPManager::Session {
    int32_t id = -1;
    std::unique_ptr<KoRTPNotify> notify;
    std::unique_ptr<UDP_Socket> rtp;
    std::unique_ptr<UDP_Socket> rtcp;
    uint16_t port = 0;
    int32_t receive_pt = -1;
    int32_t send_pt = -1;
    // Receive-thread state.
    bool stream_on = false;
    uint32_t last_packet_ms = 0;
    std::function<bool(uint32_t, uint16_t)> filter;
    RtpDestination destination;
    StreamProtectors protectors; // of encrypted media
};

class RTPManager::ReceiveThread : public ESL_Thread {
public:
    explicit ReceiveThread(RTPManager* owner) : ESL_Thread("RTP_receive"), owner_(owner) {}
    ~ReceiveThread() override = default;

protected:
    void execute() override { owner_->receive_loop(this); }

private:
    RTPManager* owner_;
};

RTPManager* RTPManager::instance() { return ESL_Singleton<RTPManager>::instance(); }

RTPManager::RTPManager() : KLog(ESL_Singleton<RtpDebugGroup>::instance()), start_port_(ReadRtpStartPort()) {}

RTPManager::~RTPManager() { Shutdown(); }

RtpPayloadObserver* RTPManager::SetPayloadObserver(RtpPayloadObserver* observer) {
    return g_payload_observer.exchange(observer);
}

void RTPManager::Start() { SetStartPort(ReadRtpStartPort()); }

void RTPManager::SetStartPort(uint16_t port) {
    MonitorLock lock(this);
    start_port_ = port;
}

void RTPManager::Shutdown() {
    std::unique_ptr<ReceiveThread> thread;
    {
        MonitorLock lock(this);
        thread = std::move(thread_);
    }
    if (thread)
        thread->stop();
    MonitorLock lock(this);
    sessions_.clear();
}

RTPManager::Session* RTPManager::find(int32_t id) {
    for (auto& s : sessions_)
        if (s->id == id)
            return s.get();
    return nullptr;
}

int32_t RTPManager::CreateSession(RTPSessionListener* listener, SessionKind kind) {
    MonitorLock lock(this);
    auto session = std::make_unique<Session>();
    session->notify = std::make_unique<KoRTPNotify>(listener);
    uint16_t port = 0;
    if (kind == PAGING_SESSION) {
        session->id = kPagingSessionId;
        port = kPagingPort;
    } else {
        for (int32_t id = 0; id < kLineSessions && session->id < 0; ++id)
            if (!find(id))
                session->id = id;
        port = uint16_t(start_port_ + 2 * session->id);
    }
    try {
        if (session->id < 0 || find(session->id))
            throw RTPException("no free session");
        RtpSessionSettings settings = ReadRtpSessionSettings();
        debug("session %d: max jitter %d, jitter buffer mode %d, symmetric RTP %d", session->id, settings.max_jitter,
              settings.jb_mode, settings.sym_rtp_policy);
        session->rtp = std::make_unique<UDP_Socket>(false, port, nullptr);
        session->rtcp = std::make_unique<UDP_Socket>(false, uint16_t(port + 1), nullptr);
        int tos = ReadRtpTypeOfService();
        for (UDP_Socket* s : {session->rtp.get(), session->rtcp.get()})
            if (s->family() == 4)
                setsockopt(s->descriptor(), IPPROTO_IP, IP_TOS, &tos, sizeof tos);
            else
                setsockopt(s->descriptor(), IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    } catch (const ESL_Exception& e) {
        error("Cannot create RTP session: %s", e.message());
        throw RTPException("Cannot create RTP session: %s", e.message());
    }
    session->port = port;
    int32_t id = session->id;
    sessions_.push_back(std::move(session));
    if (!thread_) {
        thread_ = std::make_unique<ReceiveThread>(this);
        thread_->start();
    }
    return id;
}

void RTPManager::SetPayload(int32_t id, int32_t receive_pt, int32_t send_pt) {
    {
        MonitorLock lock(this);
        if (Session* s = find(id)) {
            s->receive_pt = receive_pt;
            s->send_pt = send_pt;
            if (s->destination.set)
                s->destination.payload = send_pt;
        }
    }
    if (RtpPayloadObserver* observer = g_payload_observer.load())
        observer->RtpPayloadChanged(kRtp0Port + id, receive_pt, send_pt);
}

int32_t RTPManager::GetPayload(int32_t id, bool receive) {
    MonitorLock lock(this);
    Session* s = find(id);
    if (!s)
        return -1;
    return receive ? s->receive_pt : s->send_pt;
}

int RTPManager::Read(int32_t, uint8_t*, int, uint8_t*) { return 0; }

int RTPManager::Write(int32_t, const uint8_t*, int, const uint8_t*) { return 0; }

uint16_t RTPManager::LocalPort(int32_t id) {
    MonitorLock lock(this);
    Session* s = find(id);
    return s ? s->port : 0;
}

void RTPManager::DeleteSession(int32_t id) {
    ++deleting_;
    std::lock_guard<std::recursive_mutex> notify(notify_mutex_);
    --deleting_;
    MonitorLock lock(this);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
        if ((*it)->id == id) {
            info("RTP session %d deleted", id);
            sessions_.erase(it);
            return;
        }
}

void RTPManager::StopSession(int32_t id) {
    {
        MonitorLock lock(this);
        Session* s = find(id);
        if (!s)
            return;
        info("StopSession: session %d", id);
        s->receive_pt = -1;
        s->send_pt = -1;
        s->stream_on = false;
        s->filter = nullptr;
        s->destination = RtpDestination();
        s->protectors = StreamProtectors();
    }
    if (RtpPayloadObserver* observer = g_payload_observer.load())
        observer->RtpPayloadChanged(kRtp0Port + id, -1, -1);
}

void RTPManager::SetDestination(int32_t id, const SdpMediaInfo& remote, int32_t payload, uint16_t seq, uint32_t ssrc,
                                uint16_t peerSeq, uint32_t peerSsrc, const uint8_t* tek, const uint8_t* salt,
                                int32_t dtmfPayload, bool verifyBySsrc) {
    int32_t policy = ReadRtpSessionSettings().sym_rtp_policy;
    {
        MonitorLock lock(this);
        Session* s = find(id);
        if (!s) {
            error("SetDestination: invalid Id %d", id);
            return;
        }
        s->destination = RtpDestination();
        s->protectors = StreamProtectors();
        if (tek && salt) {
            try {
                s->protectors = MakeStreamProtectors(tek, salt, peerSsrc);
            } catch (const ESL_Exception& e) {
                error("Cannot create RTP session: %s", e.message());
                s->protectors = StreamProtectors();
                s->receive_pt = -1;
                s->send_pt = -1;
                s->stream_on = false;
                return;
            }
        }
        RtpDestination d;
        d.set = true;
        d.remote = remote.address;
        d.encrypted = remote.encrypted;
        d.payload = payload;
        d.dtmf_payload = dtmfPayload;
        d.seq = seq;
        d.ssrc = ssrc;
        d.peer_seq = peerSeq;
        d.peer_ssrc = peerSsrc;
        d.keyed = tek && salt;
        if (d.keyed) {
            std::memcpy(d.tek, tek, kSrtpKeyLength);
            std::memcpy(d.salt, salt, kSrtpSaltLength);
        }
        d.verify_by_ssrc = verifyBySsrc;
        d.sym_rtp_policy = policy;
        s->destination = d;
        s->receive_pt = payload;
        s->send_pt = payload;
        s->stream_on = false;
        uint16_t localPort = remote.encrypted ? uint16_t(s->port + kEncryptedPortOffset) : s->port;
        info("SetDestination: local_port=%d remote_host=%pa:%d encrypt=%s seq=%u ssrc=%u peer_seq=%u peer_ssrc=%u "
             "dtmf_payload=%d",
             int(localPort), unsigned(ntohl(remote.address.sin_addr.s_addr)), int(ntohs(remote.address.sin_port)),
             remote.encrypted ? "yes" : "no", unsigned(seq), unsigned(ssrc), unsigned(peerSeq), unsigned(peerSsrc),
             int(dtmfPayload));
        info(">>> Set symmetric RTP policy to = %d", int(policy));
    }
    if (RtpPayloadObserver* observer = g_payload_observer.load())
        observer->RtpPayloadChanged(kRtp0Port + id, payload, payload);
}

void RTPManager::ChangeDtmfPayloadType(int32_t id, int32_t dtmfPayload) {
    MonitorLock lock(this);
    Session* s = find(id);
    if (!s) {
        error("ChangeDtmfPayloadType: invalid Id %d", id);
        return;
    }
    s->destination.dtmf_payload = dtmfPayload;
}

RtpDestination RTPManager::GetDestination(int32_t id) {
    MonitorLock lock(this);
    Session* s = find(id);
    return s ? s->destination : RtpDestination();
}

uint16_t RTPManager::GetMediaPort(int32_t id, bool encrypted) {
    uint16_t port = LocalPort(id);
    if (port == 0)
        return 0;
    return encrypted ? uint16_t(port + kEncryptedPortOffset) : port;
}

uint32_t RTPManager::GetMediaAddress(int32_t id) {
    (void)id;
    return GetLocalIpAddress();
}

bool RTPManager::SendDTMF(int32_t id, char digit) {
    MonitorLock lock(this);
    Session* s = find(id);
    if (!s) {
        error("SendDTMF: invalid Id %d", id);
        return false;
    }
    if (s->send_pt < 0) {
        warning("SendDTMF: session %d has no media: digit '%c' not sent", id, digit);
        return false;
    }
    info("SendDTMF: session %d digit '%c'", id, digit);
    return true;
}

RtpInfo RTPManager::GetRtpInfo(int32_t id) {
    MonitorLock lock(this);
    Session* s = find(id);
    if (!s)
        throw RTPException("GetRtpInfo(): invalid Id %d", id);
    RtpInfo info;
    info.local_port_ = s->destination.encrypted ? s->port + kEncryptedPortOffset : s->port;
    if (s->destination.set) {
        info.ssrc_ = s->destination.ssrc;
        info.seq_ = s->destination.seq;
        info.remote_addr_ = s->destination.remote;
        info.remote_ssrc_ = s->destination.peer_ssrc;
    }
    info.rx_payload_ = s->receive_pt;
    info.tx_payload_ = s->send_pt;
    return info;
}

void RTPManager::SetSourceFilter(int32_t id, std::function<bool(uint32_t, uint16_t)> filter) {
    MonitorLock lock(this);
    if (Session* s = find(id))
        s->filter = std::move(filter);
}

void RTPManager::receive_loop(ESL_Thread* thread) {
    std::vector<pollfd> fds;
    std::vector<int32_t> ids;
    while (!thread->stop_requested()) {
        // A session being deleted goes first: its sockets close only once no poll
        // holds them, and its port must be free when DeleteSession returns.
        while (deleting_.load() > 0 && !thread->stop_requested())
            sleep_ms(1);
        std::lock_guard<std::recursive_mutex> notify(notify_mutex_);
        fds.clear();
        ids.clear();
        {
            MonitorLock lock(this);
            for (auto& s : sessions_) {
                fds.push_back(pollfd{s->rtp->descriptor(), POLLIN, 0});
                ids.push_back(s->id);
                fds.push_back(pollfd{s->rtcp->descriptor(), POLLIN, 0});
                ids.push_back(-1 - s->id);
            }
        }
        int ready = poll(fds.data(), fds.size(), kPollMs);
        if (ready < 0 && errno != EINTR) {
            error("RTP receive: poll failed: %s", error_text(errno));
            sleep_ms(kPollMs);
        }
        for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            MonitorLock lock(this);
            if (ids[i] >= 0) {
                if (Session* s = find(ids[i]))
                    receive_on(*s);
            } else if (Session* s = find(-1 - ids[i])) {
                // RTCP reports are read and dropped: nothing here uses them.
                uint8_t buffer[kMaxDatagram];
                uint32_t ip;
                uint16_t port;
                s->rtcp->recv_from(&ip, &port, buffer, sizeof buffer);
            }
        }
        check_timeouts();
    }
}

// Runs on the receive thread under the manager's lock; the listener is told
// without the lock so that it may call back into the manager.
void RTPManager::receive_on(Session& s) {
    uint8_t buffer[kMaxDatagram];
    uint32_t ip = 0;
    uint16_t port = 0;
    int32_t length = s.rtp->recv_from(&ip, &port, buffer, sizeof buffer);
    if (length <= 0)
        return;
    if (s.filter && !s.filter(ip, port))
        return;
    if (size_t(length) < kRtpHeader || (buffer[0] >> 6) != 2) {
        debug("session %d: %d bytes that are no RTP packet dropped", s.id, length);
        return;
    }
    int32_t pt = buffer[1] & 0x7F;
    s.last_packet_ms = get_time_ms();
    if (s.stream_on || !IsStaticAudio(pt))
        return;
    s.stream_on = true;
    bool learned = s.receive_pt < 0;
    if (learned)
        s.receive_pt = pt;
    int32_t id = s.id, send_pt = s.send_pt;
    KoRTPNotify* notify = s.notify.get();
    unlock();
    if (RtpPayloadObserver* observer = g_payload_observer.load(); observer && learned)
        observer->RtpPayloadChanged(kRtp0Port + id, pt, send_pt);
    notify->OnRtpStream(true);
    lock();
}

void RTPManager::check_timeouts() {
    std::vector<KoRTPNotify*> stopped;
    {
        MonitorLock lock(this);
        uint32_t now = get_time_ms();
        for (auto& s : sessions_)
            if (s->stream_on && int64_t(uint32_t(now - s->last_packet_ms)) >= kStreamTimeoutMs) {
                s->stream_on = false;
                stopped.push_back(s->notify.get());
            }
    }
    for (KoRTPNotify* notify : stopped)
        notify->OnRtpStream(false);
}

} // namespace QD
