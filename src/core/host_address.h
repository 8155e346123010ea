// The one reading of the texts that name a host: an IPv4 address written as four
// decimal numbers, or a host name. The settings pages, the settings restore, the
// dialler and the SIP stack take a host by the same rule, and the phone reads its
// own stored addresses (fixed address, mask, gateway, DNS servers) by the same
// numbers, so that no text means one host to one part and another (or none) to
// the next.
#pragma once

#include <cstdint>

namespace QD {

// Four decimal numbers from 0 to 255 of one to three digits each, parted by dots,
// nothing before or after. A leading zero is read as decimal ("010" is ten, never
// octal eight). The address in host byte order.
bool ReadIpv4Text(const char* text, uint32_t* address);

// An IPv4 address as written: as ReadIpv4Text reads it and without leading zeros
// ("10.0.0.1", not "010.0.0.1"; "0" itself is fine).
bool IsIpv4Text(const char* text);

// A host a request can go to: an IPv4 address as written, or a name of dotted
// labels (letters, digits, inner hyphens, underscores; 1 to 63 characters each,
// up to 253 in all, one dot may end it) whose last label begins with a letter, so
// that no text of digits and dots ("1234", "10.1", "10.0.0.010") counts as a name.
bool IsHostText(const char* text);

} // namespace QD
