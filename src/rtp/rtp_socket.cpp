#include "rtp/rtp_socket.h"

#include "core/process_utils.h"
#include "rtp/rtp_log.h"
#include "rtp/rtp_settings.h"
#include "system/home_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace QD {

void RTP_Socket::open(uint16_t wanted_port, uint32_t wanted_address) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        throw RTP_Exception("socket() failed, error code %d", errno);
    if (int e = set_nonblocking(s)) {
        ::close(s);
        throw RTP_Exception("fcntl() failed, error code %d", e);
    }
    const int tos = ReadRtpTypeOfService();
    if (::setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof tos) < 0) {
        const int e = errno;
        ::close(s);
        throw RTP_Exception("setsockopt() failed, error code %d", e);
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(wanted_port);
    at.sin_addr.s_addr = htonl(wanted_address);
    if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0) {
        const int e = errno;
        ::close(s);
        RTP_Exception failure("RTP bind(port=%d) error code %d", int(wanted_port), e);
        if (e == EADDRINUSE)
            failure.set_port_in_use(wanted_port);
        throw failure;
    }
    // Port 0 binds any free one: the record keeps the one bound.
    socklen_t length = sizeof at;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &length);
    fd = s;
    port = ntohs(at.sin_port);
    address = wanted_address ? wanted_address : GetLocalIpAddress();
    public_port = port;
    public_address = address;
}

void RTP_Socket::close() {
    if (fd > 0)
        ::close(fd);
    fd = -1;
}

} // namespace QD
