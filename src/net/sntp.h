// SNTP client: one unicast request to an NTP server and its answer, the
// server's time corrected by half the measured delay. The time service asks it
// once at start-up; it never sets the clock itself (sntp_set_system_time would,
// through the system clock backend). Trace group "sntp".
#pragma once

#include "esl/esl_debug_group.h"

#include <cstdint>
#include <sys/time.h>

namespace QD {

// The trace group "sntp" (enabled, maximum level 1, format 35).
class SntpDebugGroup : public ESL_Debug_Group {
public:
    SntpDebugGroup();
};

enum { SNTP_PORT = 123, SNTP_PACKET = 48 };

// An NTP timestamp: seconds since 1900 and the fraction in units of 2^-32 s.
struct NtpTime {
    uint32_t seconds;
    uint32_t fraction;
};

} // namespace QD

// Unix time to NTP time; the fraction carries the milliseconds only.
QD::NtpTime timeval_to_ntp(const struct timeval& tv);
struct timeval ntp_to_timeval(const QD::NtpTime& ntp);

// One query to the server (host-order IPv4 address): true with *out the server's
// time plus half the request-to-reply delay; false (out unchanged) on time-out,
// a short reply, another sender or a refused reply. The query socket is bound to
// local port 123 on the phone's own address; its Socket_Error reaches the caller.
bool sntp_receive(uint32_t server, struct timeval* out);
// Mode 1 (unicast): sntp_receive, then set_system_time; true when both succeed.
bool sntp_set_system_time(int mode, uint32_t server);
// Sets the system clock (under root privilege); false with a log line on failure.
bool set_system_time(const struct timeval* tv);
// The checks of a 48-byte reply against the request: version 1 to 3, mode 4 or
// 2, stratum below 16, originate timestamp equal to the request's transmit one.
bool sntp_check_reply(const uint8_t* reply, const uint8_t* request);

// The server port of the queries (123; tests use their own).
void sntp_set_server_port(uint16_t port);
