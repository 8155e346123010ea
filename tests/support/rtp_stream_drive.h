// Driving a media stream as the RTP manager's receive thread does.
#pragma once

#include "rtp/rtp_session.h"

#include <sys/socket.h>

namespace qdtest {

// Reads what waits on the stream's RTP (or RTCP) socket into it, at most 64
// datagrams, then, for RTP, the idle call.
inline void drain_stream(RTP_Session& s, bool rtp) {
    const int fd = rtp ? s.RtpFd() : s.RtcpFd();
    uint8_t b[2048];
    for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            break;
        if (rtp)
            s.RecvRtp(b, int(n), &from);
        else
            s.RecvRtcp(b, int(n), &from);
    }
    if (rtp)
        s.RecvRtp(nullptr, 0, nullptr);
}

} // namespace qdtest
