// Stream socket: one non-blocking TCP descriptor; every blocking behaviour is a
// wait for readiness. Connect with a time-out, listen and accept with a time-out,
// send a whole block or one write, receive at least one byte or an exact amount.
// Failures throw Socket_Error and are traced to the "sock" group.
//
// One thread may send while another receives: send/_send take only the send
// lock, recv/recv_exact only the receive lock; open, listen and accept take both.
#pragma once

#include "ip_address.h"
#include "socket_error.h"

#include "esl/esl_sync.h"

#include <cstddef>
#include <cstdint>

class TCP_Socket {
public:
    // Creates, binds to port (0: any) on local (null: the IP mode's any-address)
    // and switches keep-alive on. A port below 1024 is bound with root privileges.
    TCP_Socket(uint16_t port, const IP_Address* local);
    // Takes ownership of an accepted connection.
    explicit TCP_Socket(int32_t descriptor);
    virtual ~TCP_Socket();

    TCP_Socket(const TCP_Socket&) = delete;
    TCP_Socket& operator=(const TCP_Socket&) = delete;

    // Connects to a host-order IPv4 address, waiting up to timeout_ms (-1: no
    // limit). A time-out closes the socket.
    void open(uint32_t ip, int32_t port, int32_t timeout_ms);
    void open(const IP_Address& address, int32_t timeout_ms);
    // Listens with a backlog of 128.
    void listen();
    // Waits up to timeout_ms (-1: no limit) for a client; null on time-out. The
    // new socket is built in placement (which must be sizeof(TCP_Socket) bytes;
    // the caller then destroys it explicitly) or allocated when placement is null.
    TCP_Socket* accept(int32_t timeout_ms, void* placement, size_t placement_size);
    // Sends the whole block, waiting as needed.
    void send(const void* data, size_t length);
    // One write: the bytes written, 0 when the socket cannot take data now.
    int32_t _send(const void* data, size_t length);
    // Waits for data and returns 1..size bytes; a close by the peer throws
    // ENOTCONN.
    int32_t recv(void* buffer, size_t size);
    // Receives exactly length bytes.
    void recv_exact(void* buffer, size_t length);
    void keepalive(bool on);
    // Closes the descriptor, if any.
    void close();
    // Hands the descriptor to the caller; the object forgets it.
    int32_t release();

    int32_t descriptor() const { return socket_; }
    const IP_Address& local() const { return local_; }
    const IP_Address& peer() const { return peer_; }

private:
    void set_nonblocking();
    void read_local();
    void read_peer();
    // Closes the descriptor when a constructor fails after it was obtained.
    void abandon();

    int32_t socket_;
    int32_t family_;
    ESL_Mutex recv_lock_;
    ESL_Mutex send_lock_;
    IP_Address local_;
    IP_Address peer_;
};
