#include "core/qd_timer_clock.h"

#include <atomic>
#include <ctime>

namespace QD {

namespace {

// Never destroyed: timers may still read the clock while static objects go.
TimerClock* system_clock() {
    static TimerClock* clock = new SystemTimerClock;
    return clock;
}

std::atomic<TimerClock*> installed_clock{nullptr};

} // namespace

TimerClock::~TimerClock() = default;

unsigned long TimerClock::wait_ms(unsigned long ms) {
    return ms;
}

TimerClock* TimerClock::current() {
    TimerClock* clock = installed_clock.load(std::memory_order_acquire);
    return clock ? clock : system_clock();
}

TimerClock* TimerClock::install(TimerClock* clock) {
    return installed_clock.exchange(clock, std::memory_order_acq_rel);
}

void SystemTimerClock::wall_time(timeval& t) {
    ::gettimeofday(&t, nullptr);
}

int64_t SystemTimerClock::monotonic_us() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace QD

timeval& time_after_ms(timeval& t, unsigned long ms) {
    QD::TimerClock::current()->wall_time(t);
    if (ms != 0)
        timeval_add_ms(t, ms);
    return t;
}

void timeval_add_ms(timeval& t, unsigned long ms) {
    t.tv_sec += static_cast<time_t>(ms / 1000);
    t.tv_usec += static_cast<suseconds_t>((ms % 1000) * 1000);
    t.tv_sec += t.tv_usec / 1000000;
    t.tv_usec %= 1000000;
}

long timeval_diff_ms(const timeval& a, const timeval& b) {
    return static_cast<long>(a.tv_sec - b.tv_sec) * 1000 + static_cast<long>(a.tv_usec - b.tv_usec) / 1000;
}
