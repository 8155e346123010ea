// Time zones given as values of the TZ variable, and the phone's own local time,
// computed without touching the process environment or the C library's
// time-zone state: setting TZ while other threads read the environment or format
// times is a data race (setenv may move the environment that getenv walks).
#pragma once

#include <ctime>
#include <memory>
#include <string>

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

// The rules of one zone as a text gives them (a POSIX zone text, or a zone name
// with a zone file, as `zone_offset` reads them). The phone's own zone below
// runs on these; before a text is read they are those of UTC.
class Rules {
public:
    Rules();
    ~Rules();
    Rules(const Rules&) = delete;
    Rules& operator=(const Rules&) = delete;

    // False, and the rules stay as they were, for a text that is neither.
    bool read(const char* tz);
    // Whether the zone changes to summer time and back.
    bool has_summer_time() const;
    // Seconds east of UTC at `when` (the standard offset outside +-2^40 s).
    long offset(time_t when) const;
    // As `local_time` and `make_local_time` below, in this zone; tm_zone points
    // into these rules.
    bool local_time(time_t when, struct tm* out) const;
    time_t make_local_time(struct tm* fields) const;

private:
    struct Data;
    std::unique_ptr<Data> data_;
};

// The phone's own time zone, which every local time the program shows follows
// (display clock, logs, web pages). Until one is set it is the process's own
// zone, as the C library has it from the start (TZ, else the system's zone).
// Setting takes a POSIX zone text or a zone name with a zone file, as
// `zone_offset` reads them; false, and the zone stays as it was, for a text that
// is neither. Safe from any thread.
bool set_local_zone(const char* tz);
// The text last set, empty while none was.
std::string local_zone();
// Whether the zone last set has summer time; false while none was.
bool local_summer_time();

// The local time of `when` in the phone's zone, as localtime_r fills it
// (tm_isdst, tm_gmtoff and tm_zone included); false for a moment outside
// +-2^40 s once a zone is set.
bool local_time(time_t when, struct tm* out);
// The moment of local fields in the phone's zone, as mktime gives it: the fields
// may lie outside their ranges; tm_isdst 0 reads them as standard time, above 0
// as summer time, below 0 as what holds then. The fields are normalised; -1 when
// they lie outside +-2^40 s.
time_t make_local_time(struct tm* fields);
// Seconds east of UTC of the phone's zone at `when`.
long local_offset(time_t when);
// As ctime_r in the phone's zone: the fixed 24-character form with its line end
// ("Tue Dec 15 15:31:29 2026\n") in buf (26 bytes or more); null when the moment
// has no local time.
char* local_ctime(time_t when, char* buf);

} // namespace tz
} // namespace qd
