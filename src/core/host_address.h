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

// How a client that reaches a host takes the text it was given: an address as
// ReadIpv4Text reads it (into `address`, host byte order), a name for the
// resolver, or no host at all: an empty text, or one of digits and dots that is
// no address ("1234", "10.1", "10.0.0.256") or that the C library's resolver
// would still read as one ("0x0a.0.0.1", "0x7f.1"), which would mean another
// host there than to the rest of the phone.
enum class HostTextKind { Address, Name, NoHost };
HostTextKind ReadHostText(const char* text, uint32_t* address);

// What a refusal of such a text tells.
extern const char* const kIpv4TextRule; // "an address is four decimal numbers from 0 to 255"

} // namespace QD
