// Time-zone texts: any POSIX zone text at any moment, also as the phone's own
// zone, and any bytes as a zone file whose closing rule is read. Offsets stay within a day; moments far outside
// the calendar are refused, never overflowed.
#include "fuzz_support.h"
#include "esl/esl_time_zone.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Zone names are looked up in a folder of the target's own.
    std::string dir = qdfuzz::sim_root() + "/zoneinfo";
    qdfuzz::make_dirs("/zoneinfo");
    ::setenv("TZDIR", dir.c_str(), 1);
    return 0;
}

namespace {

bool same_fields(const struct tm& a, const struct tm& b) {
    return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour && a.tm_mday == b.tm_mday &&
           a.tm_mon == b.tm_mon && a.tm_year == b.tm_year && a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday &&
           a.tm_isdst == b.tm_isdst && a.tm_gmtoff == b.tm_gmtoff && std::strcmp(a.tm_zone, b.tm_zone) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Eight bytes of the moment, one byte choosing the mode, then the text.
    if (size < 9)
        return 0;
    int64_t when;
    std::memcpy(&when, data, sizeof when);
    const bool as_file = data[8] & 1;
    const std::string text(reinterpret_cast<const char*>(data + 9), size - 9);
    const time_t moment = static_cast<time_t>(when);
    long east = 0;
    if (as_file) {
        qdfuzz::write_file("/zoneinfo/Fuzz/Zone", text.data(), text.size());
        east = qd::tz::zone_offset("Fuzz/Zone", moment);
    } else if (qd::tz::posix_offset(text.c_str(), moment, &east)) {
        if (east != qd::tz::zone_offset(text.c_str(), moment))
            __builtin_trap();
        // The rules the phone's zone runs on: the local time of the moment has
        // that offset and reads back to the moment, for every text (the phone's
        // zone keeps a bounded number of texts).
        qd::tz::Rules rules;
        struct tm local;
        if (!rules.read(text.c_str()) || !rules.local_time(moment, &local))
            __builtin_trap();
        if (local.tm_gmtoff != east || rules.offset(moment) != east)
            __builtin_trap();
        struct tm fields = local;
        if (rules.make_local_time(&fields) != moment || !same_fields(fields, local))
            __builtin_trap();
        // As the phone's zone, while it takes new texts: the same.
        struct tm phone;
        if (qd::tz::set_local_zone(text.c_str())) {
            if (!qd::tz::local_time(moment, &phone) || !same_fields(phone, local) ||
                qd::tz::local_offset(moment) != east || qd::tz::local_summer_time() != rules.has_summer_time())
                __builtin_trap();
            fields = local;
            if (qd::tz::make_local_time(&fields) != moment)
                __builtin_trap();
        }
    }
    // Hours up to 24, then minutes and seconds, one way or the other.
    if (east > 25 * 3600 || east < -25 * 3600)
        __builtin_trap();
    return 0;
}
