// A UDP socket on 127.0.0.1 that a test reads what the code under test sends.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace qdtest {

// A UDP port on 127.0.0.1 for a peer to bind, held for the test process outside
// the kernel's range for port 0 (see free_port() in support/sipp_process.h).
uint16_t free_loopback_udp_port();

// Whether the process has a UDP socket bound to the port, as its own network
// namespace sees it (from its /proc entry).
bool process_udp_port_bound(pid_t pid, uint16_t port);

class UdpListener {
public:
    // Binds 127.0.0.1:port (0: an ephemeral port).
    explicit UdpListener(uint16_t port = 0);
    ~UdpListener();
    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    // Waits up to timeout_ms for one datagram; false when none came.
    bool receive(std::string* datagram, int timeout_ms = 2000);
    // Sends a datagram to 127.0.0.1:port.
    bool send_to(uint16_t port, const std::string& datagram);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

} // namespace qdtest
