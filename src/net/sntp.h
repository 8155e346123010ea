// SNTP (simple network time): one client request to a time server and the
// reading of its answer. The time service (net/time_service.h) uses it for the
// offset of network time from the system clock; nothing here sets the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace QD {

enum { SNTP_PORT = 123, SNTP_PACKET = 48 };

// One exchange: the offset of the server's clock from ours and the round trip.
struct SntpSample {
    int64_t offset_us = 0; // add to the system time to get the server's time
    int64_t delay_us = 0;
    int stratum = 0;
};

// A time value as the 64-bit NTP time stamp (seconds since 1900, 32-bit fraction).
uint64_t sntp_timestamp(int64_t unix_us);
int64_t sntp_unix_us(uint64_t timestamp);

// Fills the 48-byte client request with our transmit time stamp.
void sntp_build_request(uint8_t* packet, uint64_t transmit);

// Reads a server's answer to the request sent at `sent` (our transmit time
// stamp), received at unix time received_us. False, with the reason in *why,
// for anything but a synchronised server's answer to that request.
bool sntp_parse_answer(const uint8_t* data, size_t length, uint64_t sent, int64_t received_us, SntpSample* sample,
                       const char** why);

// Asks the server (IPv4 address in host order, port) once, waiting up to
// timeout_ms for its answer; false with the reason in *why.
bool sntp_query(uint32_t address, uint16_t port, int timeout_ms, SntpSample* sample, std::string* why);

// The IPv4 address (host order) of a server name or dotted address; false when
// it has none.
bool sntp_resolve(const char* server, uint32_t* address);

} // namespace QD
