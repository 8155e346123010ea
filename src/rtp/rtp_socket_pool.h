// The media socket pool: the RTP/RTCP socket pairs of the phone, opened once when
// the RTP manager starts and lent to the streams for as long as a stream lives:
// four plain pairs from the plain base, four encrypted pairs from the encrypted
// base (RTP on base + 2i, RTCP one above) and one pair on the paging port. Under
// STUN the NAT mapping of every plain and encrypted socket is learned once. Every
// take fills an RTP and an RTCP record of a pair and answers true, or answers
// false when no such pair is free; Release gives a pair back. The pool owns its
// sockets and closes them when it goes. It has no lock: the RTP manager calls it
// under its own. The operations are virtual so that tests can put a pool of
// their own in.
#pragma once

#include "config/usable_settings.h"
#include "core/qd_log.h"
#include "rtp/rtp_socket.h"

#include <cstdint>
#include <memory>

namespace QD {

// Whether the streams' ports are to be mapped through STUN; the session manager
// installs the answer at start (none installed: no).
class RtpStunPolicy {
public:
    virtual bool UseStunForRtp() = 0;

protected:
    ~RtpStunPolicy() = default;
};
// Installs the policy (null: none) and returns the one before.
RtpStunPolicy* SetRtpStunPolicy(RtpStunPolicy* policy);
RtpStunPolicy* GetRtpStunPolicy();

class KoRTPSocketPool : public KLog {
public:
    static constexpr int kPairs = kRtpPortPairs;
    // A plain or encrypted pair given back is not taken by GetPair or
    // GetEncryptedPair before this many seconds (late packets of its call).
    static constexpr uint32_t kReuseSeconds = 16;

    // A pool without pairs: every take answers false.
    KoRTPSocketPool();
    // Opens the plain, encrypted and paging pairs bound to local_address (host
    // order). A plain or encrypted socket that cannot be opened, or a group that
    // would run past port 65535, throws RTP_Exception after every socket opened
    // is closed; a paging pair that cannot be opened is logged ("Error creating
    // paging socket: %s") and left out.
    KoRTPSocketPool(uint16_t plain_base, uint16_t encrypted_base, uint16_t paging_port, uint32_t local_address);
    // The same pairs on any free ports of local_address (RTCP still one above
    // RTP), for tests and benchmarks.
    explicit KoRTPSocketPool(uint32_t local_address);
    // Removes the STUN bindings of the plain and encrypted sockets and closes
    // every socket.
    ~KoRTPSocketPool() override;
    KoRTPSocketPool(const KoRTPSocketPool&) = delete;
    KoRTPSocketPool& operator=(const KoRTPSocketPool&) = delete;

    // The paging pair, also when it is lent already.
    virtual bool GetPagingPair(RTP_Socket& rtp, RTP_Socket& rtcp);
    virtual bool GetEncryptedPairByPort(RTP_Socket& rtp, RTP_Socket& rtcp, uint16_t port);
    virtual bool GetEncryptedPair(RTP_Socket& rtp, RTP_Socket& rtcp);
    virtual bool GetPairByPort(RTP_Socket& rtp, RTP_Socket& rtcp, uint16_t port);
    virtual bool GetPair(RTP_Socket& rtp, RTP_Socket& rtcp);
    // True when the two records are a pair of this pool, which is free again.
    virtual bool Release(const RTP_Socket& rtp, const RTP_Socket& rtcp);

    // The mapped port of the RTP socket of the plain (encrypted) pair on that RTP
    // port; 0 when no pair has it.
    uint32_t GetMappedPort(uint16_t port) const;
    uint32_t GetMappedEncryptedPort(uint16_t port) const;

private:
    struct Pair {
        RTP_Socket rtp;
        RTP_Socket rtcp;
        uint32_t release_time = 0; // monotonic seconds of the last release, 0: none
        bool free = true;
    };
    // Opens the pair at port (0: any free even port with a free one above).
    static std::unique_ptr<Pair> open_pair(uint16_t port, uint32_t address);
    void open_groups(uint16_t plain_base, uint16_t encrypted_base, uint32_t address, bool stun);
    void open_paging(uint16_t port, uint32_t address);
    // Asks STUN for the mapping of the socket; false when no answer came.
    bool map(RTP_Socket& socket);
    // Lends the pair: copies, marks it taken and drains what waits on it.
    void lend(Pair& pair, RTP_Socket& rtp, RTP_Socket& rtcp);
    void close_all();
    static uint32_t now_seconds();

    std::unique_ptr<Pair> plain_[kPairs];
    std::unique_ptr<Pair> encrypted_[kPairs];
    std::unique_ptr<Pair> paging_;
};

} // namespace QD
