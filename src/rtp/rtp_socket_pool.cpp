#include "rtp/rtp_socket_pool.h"

#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"

namespace QD {

namespace {

class SocketPoolGroup : public ESL_Debug_Group {
public:
    SocketPoolGroup() : ESL_Debug_Group("rtp_sock_pool", true, 1, 35) {}
};

} // namespace

// The pool without pairs: every take answers false until the pool opens sockets.
KoRTPSocketPool::KoRTPSocketPool() : KLog(ESL_Singleton<SocketPoolGroup>::instance()) {}

KoRTPSocketPool::~KoRTPSocketPool() = default;

bool KoRTPSocketPool::GetPagingPair(RTP_Socket&, RTP_Socket&) { return false; }
bool KoRTPSocketPool::GetEncryptedPairByPort(RTP_Socket&, RTP_Socket&, uint16_t) { return false; }
bool KoRTPSocketPool::GetEncryptedPair(RTP_Socket&, RTP_Socket&) { return false; }
bool KoRTPSocketPool::GetPairByPort(RTP_Socket&, RTP_Socket&, uint16_t) { return false; }
bool KoRTPSocketPool::GetPair(RTP_Socket&, RTP_Socket&) { return false; }
bool KoRTPSocketPool::Release(const RTP_Socket&, const RTP_Socket&) { return false; }

} // namespace QD
