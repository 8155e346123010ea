#include "rtp/rtp_socket_pool.h"

#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"
#include "rtp/rtp_log.h"

namespace QD {

namespace {

class SocketPoolGroup : public ESL_Debug_Group {
public:
    SocketPoolGroup() : ESL_Debug_Group("rtp_sock_pool", true, 1, 35) {}
};

// Bounds the search for two adjacent free ports.
constexpr int kAdjacentTries = 64;

} // namespace

KoRTPSocketPool::KoRTPSocketPool() : KLog(ESL_Singleton<SocketPoolGroup>::instance()) {}

KoRTPSocketPool::KoRTPSocketPool(uint16_t plain_base, uint16_t encrypted_base, uint16_t paging_port, int count,
                                 uint32_t address)
    : KoRTPSocketPool() {
    try {
        for (int i = 0; i < count; ++i)
            OpenPair(PairKind::Plain, plain_base ? uint16_t(plain_base + 2 * i) : 0, address);
        for (int i = 0; i < count; ++i)
            OpenPair(PairKind::Encrypted, encrypted_base ? uint16_t(encrypted_base + 2 * i) : 0, address);
        OpenPair(PairKind::Paging, paging_port, address);
    } catch (...) {
        close_all();
        throw;
    }
}

KoRTPSocketPool::~KoRTPSocketPool() { close_all(); }

void KoRTPSocketPool::close_all() {
    for (Pair& p : pairs_) {
        p.rtp.close();
        p.rtcp.close();
    }
    pairs_.clear();
}

void KoRTPSocketPool::AddPair(PairKind kind, const RTP_Socket& rtp, const RTP_Socket& rtcp) {
    pairs_.push_back(Pair{kind, rtp, rtcp, false});
}

void KoRTPSocketPool::OpenPair(PairKind kind, uint16_t port, uint32_t address) {
    RTP_Socket rtp, rtcp;
    if (port) {
        rtp.open(port, address);
        try {
            rtcp.open(uint16_t(port + 1), address);
        } catch (...) {
            rtp.close();
            throw;
        }
        AddPair(kind, rtp, rtcp);
        return;
    }
    for (int i = 0; i < kAdjacentTries; ++i) {
        rtp.open(0, address);
        if (rtp.port % 2 == 0 && rtp.port < 65535) {
            try {
                rtcp.open(uint16_t(rtp.port + 1), address);
                AddPair(kind, rtp, rtcp);
                return;
            } catch (const RTP_Exception&) {
            }
        }
        rtp.close();
    }
    throw RTP_Exception("no two adjacent free ports");
}

bool KoRTPSocketPool::take(PairKind kind, uint16_t port, RTP_Socket& rtp, RTP_Socket& rtcp) {
    for (Pair& p : pairs_) {
        if (p.kind != kind || (port && p.rtp.port != port))
            continue;
        if (p.busy && kind != PairKind::Paging)
            continue;
        p.busy = true;
        rtp = p.rtp;
        rtcp = p.rtcp;
        return true;
    }
    return false;
}

bool KoRTPSocketPool::GetPagingPair(RTP_Socket& rtp, RTP_Socket& rtcp) {
    return take(PairKind::Paging, 0, rtp, rtcp);
}
bool KoRTPSocketPool::GetEncryptedPairByPort(RTP_Socket& rtp, RTP_Socket& rtcp, uint16_t port) {
    return port && take(PairKind::Encrypted, port, rtp, rtcp);
}
bool KoRTPSocketPool::GetEncryptedPair(RTP_Socket& rtp, RTP_Socket& rtcp) {
    return take(PairKind::Encrypted, 0, rtp, rtcp);
}
bool KoRTPSocketPool::GetPairByPort(RTP_Socket& rtp, RTP_Socket& rtcp, uint16_t port) {
    return port && take(PairKind::Plain, port, rtp, rtcp);
}
bool KoRTPSocketPool::GetPair(RTP_Socket& rtp, RTP_Socket& rtcp) { return take(PairKind::Plain, 0, rtp, rtcp); }

bool KoRTPSocketPool::Release(const RTP_Socket& rtp, const RTP_Socket& rtcp) {
    for (Pair& p : pairs_) {
        if (p.rtp.fd == rtp.fd && p.rtcp.fd == rtcp.fd && rtp.fd > 0) {
            p.busy = false;
            return true;
        }
    }
    return false;
}

} // namespace QD
