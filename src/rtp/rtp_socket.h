// One UDP socket of the media socket pool, as a plain record: copies do not own the
// socket and dropping one closes nothing. A cleared record is all zero.
#pragma once

#include <cstdint>

namespace QD {

struct RTP_Socket {
    int32_t fd = 0;              // descriptor
    uint32_t port = 0;           // local UDP port
    uint32_t public_port = 0;    // the port as seen from outside (NAT mapping)
    uint32_t address = 0;        // local IPv4 address, host order
    uint32_t public_address = 0; // the address as seen from outside

    // A non-blocking UDP socket with the type-of-service byte of "DSCP_SETTING",
    // bound to port and address (host order; 0: any, recorded as the phone's own
    // address). Throws RTP_Exception: "socket() failed, error code %d", "fcntl()
    // failed, error code %d", "setsockopt() failed, error code %d" or "RTP
    // bind(port=%d) error code %d" (the socket closed again).
    void open(uint16_t port, uint32_t address);
    // Closes a descriptor above 0 and sets fd to -1; descriptor 0 is never closed.
    void close();
};

} // namespace QD
