#include "config/config_clock.h"

namespace QD {

namespace {
ConfigClockProvider* g_clock = nullptr;
} // namespace

ConfigClockProvider* SetConfigClockProvider(ConfigClockProvider* provider) {
    return __atomic_exchange_n(&g_clock, provider, __ATOMIC_ACQ_REL);
}

void ConfigTimeOfDay(struct timeval* now) {
    ConfigClockProvider* clock = __atomic_load_n(&g_clock, __ATOMIC_ACQUIRE);
    if (clock)
        clock->GetTimeOfDay(now);
    else
        ::gettimeofday(now, nullptr);
}

} // namespace QD
