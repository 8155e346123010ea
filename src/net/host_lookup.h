// The address a network client reaches for the host it was given, by the phone's
// one host rule (core/host_address.h): an address is read as four decimal
// numbers, a name goes to the system resolver, and a text of digits and dots that
// is no address is refused rather than read by the resolver's older rules, under
// which "010.0.0.8" is 8.0.0.8, "1234" is 0.0.4.210 and "10.1" is 10.0.0.1.
#pragma once

#include <cstdint>

namespace QD {

class ILog;

// 0 with the IPv4 address (host byte order) in `address`; else the resolver's
// error code for a name it does not know, or EAI_NONAME for an empty text and
// for a text that is no host, the latter logged as refused through `log`.
int LookUpHost(const char* host, uint32_t* address, ILog& log);

} // namespace QD
