// Moves the time service's time against the system clock, as a user setting the
// time does: service time = system time + us from now on.
#pragma once

#include "net/time_service.h"
#include "system/system_clock.h"

#include <cstdint>
#include <sys/time.h>

namespace qdtest {

inline void set_service_offset_us(int64_t us) {
    struct timeval now;
    QD::SystemClock::instance()->gettimeofday(&now);
    const int64_t target = int64_t(now.tv_sec) * 1000000 + now.tv_usec + us;
    struct timeval tv;
    tv.tv_sec = time_t(target / 1000000);
    tv.tv_usec = suseconds_t(target % 1000000);
    if (tv.tv_usec < 0) {
        tv.tv_usec += 1000000;
        tv.tv_sec -= 1;
    }
    g_time_service->set_time(&tv, QD::TIME_SOURCE_USER);
}

} // namespace qdtest
