// Helpers shared by the UDP and TCP sockets: trace lines to the "sock" group and
// waiting for a descriptor to become ready.
#pragma once

#include "socket_error.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/socket.h>

// Writes one line to the "sock" group when it is enabled at that level; the
// arguments are not evaluated otherwise.
#define SOCK_TRACE(level, ...)                                                                            \
    do {                                                                                                   \
        ESL_Debug_Group& sock_group_ = sock_log();                                                         \
        if (sock_group_.is_enabled(level))                                                                 \
            sock_group_.print(level, __VA_ARGS__);                                                         \
    } while (0)

// Trace level of a failed wait or transfer: a signal is only a note.
inline int sock_failure_level(int error) { return error == EINTR ? 2 : 0; }
// Error number thrown for a failed wait or transfer: a signal is negated.
inline int32_t sock_thrown_error(int error) { return error == EINTR ? -EINTR : error; }

// Remaining time of a wait that started with timeout_ms (-1: no limit).
class Sock_Deadline {
public:
    explicit Sock_Deadline(int32_t timeout_ms);
    // Milliseconds left for poll(): -1 without limit, 0 once the time is up.
    int remaining_ms() const;

private:
    bool unlimited_;
    int64_t end_ns_;
};

// Waits until fd reports one of events (POLLIN, POLLOUT) or the deadline passes.
// Returns the poll() result: >0 ready (*revents set), 0 time-out, -1 with errno.
// Unlike select() this works for any descriptor number.
int sock_wait(int fd, short events, const Sock_Deadline& deadline, short* revents = nullptr);

// Binds fd to addr (passed with the full storage length). A port in 1..1023 is
// bound with root privileges, given back right after the bind whatever its
// result. Returns 0, or the bind's errno.
int sock_bind(int fd, const sockaddr_storage& addr, uint16_t port);

// The IP version of a descriptor from its own address: 6 for IPv6, else 4.
int32_t sock_family(int fd);
