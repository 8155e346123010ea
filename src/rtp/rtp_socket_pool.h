// The media socket pool: the RTP/RTCP socket pairs a stream borrows for as long as
// it lives. Every take fills an RTP and an RTCP record of a free pair and answers
// true, or answers false when no such pair is free; Release gives a pair back.
// The pool owns its sockets and keeps them open while it lives. The operations are
// virtual so that tests can put a pool of their own in.
#pragma once

#include "core/qd_log.h"
#include "rtp/rtp_socket.h"

#include <cstdint>
#include <vector>

namespace QD {

class KoRTPSocketPool : public KLog {
public:
    enum class PairKind { Plain, Encrypted, Paging };

    // A pool without pairs: every take answers false.
    KoRTPSocketPool();
    // count plain pairs from plain_base and as many encrypted ones from
    // encrypted_base (RTP on the even port, RTCP one above), and the paging pair at
    // paging_port, all bound to address (host order, 0: any). A socket that cannot
    // be opened throws its RTP_Exception after the ones opened are closed.
    KoRTPSocketPool(uint16_t plain_base, uint16_t encrypted_base, uint16_t paging_port, int count,
                    uint32_t address);
    virtual ~KoRTPSocketPool();
    KoRTPSocketPool(const KoRTPSocketPool&) = delete;
    KoRTPSocketPool& operator=(const KoRTPSocketPool&) = delete;

    // The paging pair may be lent to more than one stream.
    virtual bool GetPagingPair(RTP_Socket& rtp, RTP_Socket& rtcp);
    virtual bool GetEncryptedPairByPort(RTP_Socket& rtp, RTP_Socket& rtcp, uint16_t port);
    virtual bool GetEncryptedPair(RTP_Socket& rtp, RTP_Socket& rtcp);
    virtual bool GetPairByPort(RTP_Socket& rtp, RTP_Socket& rtcp, uint16_t port);
    virtual bool GetPair(RTP_Socket& rtp, RTP_Socket& rtcp);
    // True when the two records are a pair of this pool, which is free again.
    virtual bool Release(const RTP_Socket& rtp, const RTP_Socket& rtcp);

protected:
    // Takes the two open sockets into the pool as a free pair.
    void AddPair(PairKind kind, const RTP_Socket& rtp, const RTP_Socket& rtcp);
    // Opens the RTP socket at port and the RTCP socket one above (port 0: any free
    // even port with a free one above it) and adds them.
    void OpenPair(PairKind kind, uint16_t port, uint32_t address);

private:
    struct Pair {
        PairKind kind;
        RTP_Socket rtp;
        RTP_Socket rtcp;
        bool busy;
    };
    // The first free pair of that kind (and RTP port, when not 0).
    bool take(PairKind kind, uint16_t port, RTP_Socket& rtp, RTP_Socket& rtcp);
    void close_all();

    std::vector<Pair> pairs_;
};

} // namespace QD
