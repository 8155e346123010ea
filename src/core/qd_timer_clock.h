// Clocks of the timer services, and the timeval helpers built on them.
//
// Timer events carry their due time twice: as a wall-clock timeval, which their
// owners see, and as a point on the monotonic clock, by which the services order
// and take them. Setting the system time (SNTP) therefore neither stalls pending
// timers nor makes them all due at once.
//
// The process reads both clocks through one QD::TimerClock; tests install a clock
// of their own to make due times deterministic.
#pragma once

#include <cstdint>
#include <sys/time.h>

namespace QD {

class TimerClock {
public:
    virtual ~TimerClock();

    // The wall clock (gettimeofday).
    virtual void wall_time(timeval& t) = 0;
    // Microseconds on a clock that only moves forward (CLOCK_MONOTONIC).
    virtual int64_t monotonic_us() = 0;
    // How long a worker really waits, in milliseconds, when the earliest event is
    // due in ms (at least 10). The system clock waits that long; a clock driven by
    // a test waits a short slice and looks again.
    virtual unsigned long wait_ms(unsigned long ms);

    // The clock in force: the installed one, else the system clock.
    static TimerClock* current();
    // Installs a clock (null: back to the system clock) and returns the one that
    // was installed before (null for the system clock). The caller keeps ownership
    // and keeps the clock alive while timers use it.
    static TimerClock* install(TimerClock* clock);
};

// The operating system's clocks.
class SystemTimerClock : public TimerClock {
public:
    void wall_time(timeval& t) override;
    int64_t monotonic_us() override;
};

} // namespace QD

// t = the wall clock now, plus ms milliseconds when ms is not 0; returns t.
timeval& time_after_ms(timeval& t, unsigned long ms);
// Adds ms milliseconds to t, carrying microseconds into seconds.
void timeval_add_ms(timeval& t, unsigned long ms);
// a - b in milliseconds: the seconds' difference times 1000 plus the
// microseconds' difference divided by 1000 (truncated toward zero).
long timeval_diff_ms(const timeval& a, const timeval& b);
