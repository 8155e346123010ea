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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Eight bytes of the moment, one byte choosing the mode, then the text.
    if (size < 9)
        return 0;
    int64_t when;
    std::memcpy(&when, data, sizeof when);
    const bool as_file = data[8] & 1;
    const std::string text(reinterpret_cast<const char*>(data + 9), size - 9);
    long east = 0;
    if (as_file) {
        qdfuzz::write_file("/zoneinfo/Fuzz/Zone", text.data(), text.size());
        east = qd::tz::zone_offset("Fuzz/Zone", static_cast<time_t>(when));
    } else if (qd::tz::posix_offset(text.c_str(), static_cast<time_t>(when), &east)) {
        if (east != qd::tz::zone_offset(text.c_str(), static_cast<time_t>(when)))
            __builtin_trap();
        // As the phone's zone: the local time of the moment has that offset and
        // reads back to the moment.
        struct tm local;
        if (qd::tz::set_local_zone(text.c_str()) && qd::tz::local_time(static_cast<time_t>(when), &local)) {
            if (local.tm_gmtoff != east || qd::tz::local_offset(static_cast<time_t>(when)) != east)
                __builtin_trap();
            struct tm fields = local;
            if (qd::tz::make_local_time(&fields) != static_cast<time_t>(when))
                __builtin_trap();
        }
    }
    // Hours up to 24, then minutes and seconds, one way or the other.
    if (east > 25 * 3600 || east < -25 * 3600)
        __builtin_trap();
    return 0;
}
