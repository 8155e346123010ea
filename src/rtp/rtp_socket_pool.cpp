#include "rtp/rtp_socket_pool.h"

#include "core/qd_timer_clock.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"
#include "net/stun.h"
#include "rtp/rtp_log.h"

#include <atomic>
#include <sys/socket.h>

namespace QD {

namespace {

class SocketPoolGroup : public ESL_Debug_Group {
public:
    SocketPoolGroup() : ESL_Debug_Group("rtp_sock_pool", true, 1, 35) {}
};

std::atomic<RtpStunPolicy*> g_stun_policy{nullptr};

// Bounds the search for two adjacent free ports.
constexpr int kAdjacentTries = 64;

void drain(int fd) {
    uint8_t scratch[2048];
    for (int i = 0; i < 1024 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) >= 0; ++i) {
    }
}

// The last port of a group of kPairs pairs from base, or 0 when it would pass 65535.
uint32_t group_end(uint16_t base) {
    const uint32_t end = uint32_t(base) + 2 * KoRTPSocketPool::kPairs - 1;
    return base != 0 && end <= 65535 ? end : 0;
}

} // namespace

RtpStunPolicy* SetRtpStunPolicy(RtpStunPolicy* policy) { return g_stun_policy.exchange(policy); }
RtpStunPolicy* GetRtpStunPolicy() { return g_stun_policy.load(); }

KoRTPSocketPool::KoRTPSocketPool() : KLog(ESL_Singleton<SocketPoolGroup>::instance()) {}

KoRTPSocketPool::KoRTPSocketPool(uint16_t plain_base, uint16_t encrypted_base, uint16_t paging_port,
                                 uint32_t local_address)
    : KoRTPSocketPool() {
    for (uint16_t base : {plain_base, encrypted_base})
        if (!group_end(base))
            throw RTP_Exception("RTP ports %d to %d do not fit below 65536", int(base),
                                int(base) + 2 * kPairs - 1);
    RtpStunPolicy* policy = GetRtpStunPolicy();
    open_groups(plain_base, encrypted_base, local_address, policy && policy->UseStunForRtp());
    open_paging(paging_port, local_address);
}

KoRTPSocketPool::KoRTPSocketPool(uint32_t local_address) : KoRTPSocketPool() {
    RtpStunPolicy* policy = GetRtpStunPolicy();
    open_groups(0, 0, local_address, policy && policy->UseStunForRtp());
    open_paging(0, local_address);
}

KoRTPSocketPool::~KoRTPSocketPool() {
    Stun* stun = Firewall::instance()->stun();
    for (int i = 0; i < kPairs; ++i)
        for (Pair* pair : {plain_[i].get(), encrypted_[i].get()})
            if (pair)
                for (RTP_Socket* s : {&pair->rtp, &pair->rtcp})
                    stun->RemoveBinding(uint16_t(s->port), s->address);
    close_all();
}

void KoRTPSocketPool::close_all() {
    for (int i = 0; i < kPairs; ++i)
        for (std::unique_ptr<Pair>* pair : {&plain_[i], &encrypted_[i]})
            if (*pair) {
                (*pair)->rtp.close();
                (*pair)->rtcp.close();
                pair->reset();
            }
    if (paging_) {
        paging_->rtp.close();
        paging_->rtcp.close();
        paging_.reset();
    }
}

std::unique_ptr<KoRTPSocketPool::Pair> KoRTPSocketPool::open_pair(uint16_t port, uint32_t address) {
    auto pair = std::make_unique<Pair>();
    if (port == 65535)
        throw RTP_Exception("RTCP port %d does not fit below 65536", int(port) + 1);
    if (port) {
        pair->rtp.open(port, address);
        try {
            pair->rtcp.open(uint16_t(port + 1), address);
        } catch (...) {
            pair->rtp.close();
            throw;
        }
        return pair;
    }
    for (int i = 0; i < kAdjacentTries; ++i) {
        pair->rtp.open(0, address);
        if (pair->rtp.port % 2 == 0 && pair->rtp.port < 65535) {
            try {
                pair->rtcp.open(uint16_t(pair->rtp.port + 1), address);
                return pair;
            } catch (const RTP_Exception&) {
            }
        }
        pair->rtp.close();
    }
    throw RTP_Exception("no two adjacent free ports");
}

void KoRTPSocketPool::open_groups(uint16_t plain_base, uint16_t encrypted_base, uint32_t address, bool stun) {
    // Every socket is asked for its mapping, also after one that got none. Only
    // once the STUN service finds its server down are the others left alone:
    // each would wait its whole time-out in vain.
    bool server_up = stun;
    try {
        for (auto* group : {&plain_, &encrypted_}) {
            const uint16_t base = group == &plain_ ? plain_base : encrypted_base;
            for (int i = 0; i < kPairs; ++i) {
                (*group)[i] = open_pair(base ? uint16_t(base + 2 * i) : 0, address);
                for (RTP_Socket* s : {&(*group)[i]->rtp, &(*group)[i]->rtcp})
                    if (server_up && !map(*s))
                        server_up = Firewall::instance()->stun()->IsUp();
            }
        }
    } catch (...) {
        close_all();
        throw;
    }
}

bool KoRTPSocketPool::map(RTP_Socket& socket) {
    // The pool binds to the phone's own address; the binding is kept (and later
    // removed) under the address the socket is bound to.
    uint16_t port = uint16_t(socket.port);
    uint32_t address = socket.address;
    if (!Firewall::instance()->stun()->AddBinding(port, address, socket.fd, true))
        return false;
    socket.public_port = port;
    socket.public_address = address;
    return true;
}

void KoRTPSocketPool::open_paging(uint16_t port, uint32_t address) {
    try {
        paging_ = open_pair(port, address);
    } catch (const ESL_Exception& e) {
        error("Error creating paging socket: %s", e.message());
    }
}

uint32_t KoRTPSocketPool::now_seconds() {
    // At least 1: 0 stands for "never given back".
    const int64_t s = TimerClock::current()->monotonic_us() / 1000000;
    return s > 0 ? uint32_t(s) : 1;
}

void KoRTPSocketPool::lend(Pair& pair, RTP_Socket& rtp, RTP_Socket& rtcp) {
    rtp = pair.rtp;
    rtcp = pair.rtcp;
    pair.release_time = 0;
    pair.free = false;
    // Late packets of the previous call must not reach the new stream.
    drain(pair.rtp.fd);
    drain(pair.rtcp.fd);
}

bool KoRTPSocketPool::GetPair(RTP_Socket& rtp, RTP_Socket& rtcp) {
    const uint32_t now = now_seconds();
    for (auto& pair : plain_)
        if (pair && pair->free && (pair->release_time == 0 || now - pair->release_time >= kReuseSeconds)) {
            lend(*pair, rtp, rtcp);
            return true;
        }
    return false;
}

bool KoRTPSocketPool::GetEncryptedPair(RTP_Socket& rtp, RTP_Socket& rtcp) {
    const uint32_t now = now_seconds();
    for (auto& pair : encrypted_)
        if (pair && pair->free && (pair->release_time == 0 || now - pair->release_time >= kReuseSeconds)) {
            lend(*pair, rtp, rtcp);
            return true;
        }
    return false;
}

bool KoRTPSocketPool::GetPairByPort(RTP_Socket& rtp, RTP_Socket& rtcp, uint16_t port) {
    for (auto& pair : plain_)
        if (pair && pair->free && pair->rtp.port == port) {
            lend(*pair, rtp, rtcp);
            return true;
        }
    return false;
}

bool KoRTPSocketPool::GetEncryptedPairByPort(RTP_Socket& rtp, RTP_Socket& rtcp, uint16_t port) {
    for (auto& pair : encrypted_) {
        if (!pair)
            continue;
        debug("Getting encrypted socket pair by port: %d (%s)", int(port), pair->free ? "free" : "busy");
        if (pair->free && pair->rtp.port == port) {
            lend(*pair, rtp, rtcp);
            return true;
        }
    }
    return false;
}

bool KoRTPSocketPool::GetPagingPair(RTP_Socket& rtp, RTP_Socket& rtcp) {
    if (!paging_)
        return false;
    rtp = paging_->rtp;
    rtcp = paging_->rtcp;
    paging_->free = false;
    drain(paging_->rtp.fd);
    drain(paging_->rtcp.fd);
    return true;
}

bool KoRTPSocketPool::Release(const RTP_Socket& rtp, const RTP_Socket& rtcp) {
    auto matches = [&](const Pair& p) { return p.rtp.fd == rtp.fd && p.rtcp.fd == rtcp.fd; };
    for (int i = 0; i < kPairs; ++i) {
        if (plain_[i] && matches(*plain_[i])) {
            debug("Released socket pair for rtp port %d", int(rtp.port));
            plain_[i]->release_time = now_seconds();
            plain_[i]->free = true;
            return true;
        }
        if (encrypted_[i] && matches(*encrypted_[i])) {
            debug("Released encrypted socket pair for rtp port %d", int(rtp.port));
            encrypted_[i]->release_time = now_seconds();
            encrypted_[i]->free = true;
            return true;
        }
    }
    if (paging_ && matches(*paging_)) {
        paging_->free = true;
        return true;
    }
    return false;
}

uint32_t KoRTPSocketPool::GetMappedPort(uint16_t port) const {
    for (const auto& pair : plain_)
        if (pair && pair->rtp.port == port)
            return pair->rtp.public_port;
    return 0;
}

uint32_t KoRTPSocketPool::GetMappedEncryptedPort(uint16_t port) const {
    for (const auto& pair : encrypted_)
        if (pair && pair->rtp.port == port)
            return pair->rtp.public_port;
    return 0;
}

} // namespace QD
