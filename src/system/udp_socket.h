// Datagram socket: one bound UDP descriptor (IPv4 or IPv6 as the IP mode and the
// local address decide; IPv4 peers are reached through IPv4-mapped addresses on
// an IPv6 descriptor). Setup failures throw Socket_Error; failures of single
// datagrams are traced to the "sock" group and reported through the result.
#pragma once

#include "ip_address.h"
#include "socket_error.h"

#include <cstddef>
#include <cstdint>

class UDP_Socket {
public:
    // Creates and binds to port (0: any) on local (null: the any-address of the
    // IP mode). A port below 1024 is bound with root privileges. Throws
    // Socket_Error.
    UDP_Socket(bool broadcast, uint16_t port, const IP_Address* local);
    // Takes ownership of an existing datagram socket (no bind).
    explicit UDP_Socket(int32_t descriptor);
    ~UDP_Socket();

    UDP_Socket(const UDP_Socket&) = delete;
    UDP_Socket& operator=(const UDP_Socket&) = delete;

    // Sets the kernel receive buffer and traces the size obtained.
    void setrbuf_size(uint32_t size);
    // Sends one datagram to a host-order IPv4 address; failures are traced only.
    void send_to(uint32_t ip, uint16_t port, const void* data, size_t length);
    // Sends one datagram to address (with its port), either version.
    void send_to(const IP_Address& address, const void* data, size_t length);
    // Sends to 255.255.255.255; the socket must have been made with broadcast.
    void broadcast(uint16_t port, const void* data, size_t length);
    // True when a datagram can be read; waits up to timeout_ms (-1: no limit).
    // A signal ends the wait with false.
    bool wait_data(int32_t timeout_ms);
    // Receives one datagram of at most size bytes (a longer one is cut). Returns
    // the byte count, 0 on failure. *ip gets the sender's host-order IPv4 address
    // (0xFFFFFFFF for a native IPv6 sender), *port its port; both stay untouched
    // when nothing was received.
    int32_t recv_from(uint32_t* ip, uint16_t* port, void* buffer, size_t size);
    // The same with the sender's full address.
    int32_t recv_from(IP_Address* address, void* buffer, size_t size);
    // An ioctl on the descriptor; a failure is traced.
    int ioctl(int32_t request, void* argument);

    int32_t descriptor() const { return socket_; }
    // 4 or 6.
    int32_t family() const { return family_; }

private:
    int32_t socket_;
    int32_t family_;
    bool broadcast_;
};
