// The media socket pool: the RTP/RTCP socket pairs a stream borrows for as long as
// it lives. Every take fills an RTP and an RTCP record of a free pair and answers
// true, or answers false when no such pair is free; Release gives a pair back.
// The operations are virtual so that tests can put a pool of their own in.
#pragma once

#include "core/qd_log.h"

#include <cstdint>

namespace QD {

// One UDP socket of the pool. A plain record: copies do not own the socket and
// dropping one closes nothing. A cleared record is all zero.
struct RTP_Socket {
    int32_t fd = 0;              // descriptor
    uint32_t port = 0;           // local UDP port
    uint32_t public_port = 0;    // the port as seen from outside (NAT mapping)
    uint32_t address = 0;        // local IPv4 address, host order
    uint32_t public_address = 0; // the address as seen from outside
};

class KoRTPSocketPool : public KLog {
public:
    KoRTPSocketPool();
    virtual ~KoRTPSocketPool();

    virtual bool GetPagingPair(RTP_Socket& rtp, RTP_Socket& rtcp);
    virtual bool GetEncryptedPairByPort(RTP_Socket& rtp, RTP_Socket& rtcp, uint16_t port);
    virtual bool GetEncryptedPair(RTP_Socket& rtp, RTP_Socket& rtcp);
    virtual bool GetPairByPort(RTP_Socket& rtp, RTP_Socket& rtcp, uint16_t port);
    virtual bool GetPair(RTP_Socket& rtp, RTP_Socket& rtcp);
    // True when the two records are a pair of this pool, which is free again.
    virtual bool Release(const RTP_Socket& rtp, const RTP_Socket& rtcp);
};

} // namespace QD
