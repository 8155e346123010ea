// Offsets of time zones given as values of the TZ variable, computed without
// touching the process environment or the C library's time-zone state (setting TZ
// while other threads format times is a data race).
#pragma once

#include <ctime>

namespace qd {
namespace tz {

// Seconds east of UTC at `when` of a POSIX zone text ("EST5EDT,M3.2.0,M11.1.0",
// "<+0530>-5:30"); false when the text is not such a zone as a whole, or when
// `when` lies outside +-2^40 s.
bool posix_offset(const char* spec, time_t when, long* east);

// As the C library reads TZ: a POSIX zone text, or a zone name (optionally after
// ':') whose zone file gives the rule of the present; 0 (UTC) for an empty text or
// an unknown zone or a moment outside +-2^40 s.
long zone_offset(const char* tz, time_t when);

} // namespace tz
} // namespace qd
