// A timer clock driven by the test: wall and monotonic time move only when the
// test says so, and a worker waiting for a later event waits a short real slice
// and looks again, so that advancing the clock is noticed at once.
#pragma once

#include "core/qd_timer_clock.h"

#include <atomic>
#include <cstdint>
#include <sys/time.h>

namespace qdtest {

class ManualTimerClock : public QD::TimerClock {
public:
    // Starts at wall time 1000000 s, monotonic 5000 s.
    ManualTimerClock() : wall_us_(int64_t(1000000) * 1000000), mono_us_(int64_t(5000) * 1000000) {}

    void wall_time(timeval& t) override {
        int64_t us = wall_us_.load();
        t.tv_sec = static_cast<time_t>(us / 1000000);
        t.tv_usec = static_cast<suseconds_t>(us % 1000000);
    }
    int64_t monotonic_us() override { return mono_us_.load(); }
    unsigned long wait_ms(unsigned long) override { return 1; }

    // Both clocks move forward by us microseconds.
    void advance_us(int64_t us) {
        wall_us_ += us;
        mono_us_ += us;
    }
    void advance_ms(int64_t ms) { advance_us(ms * 1000); }
    // Only the wall clock jumps (the system time was set).
    void step_wall_ms(int64_t ms) { wall_us_ += ms * 1000; }

private:
    std::atomic<int64_t> wall_us_;
    std::atomic<int64_t> mono_us_;
};

// Installs a manual clock for the lifetime of the object, or until uninstall().
class ScopedManualClock {
public:
    ScopedManualClock() { previous_ = QD::TimerClock::install(&clock_); }
    ~ScopedManualClock() { uninstall(); }
    // Puts the clock in force before back. The manual clock stays valid until
    // the object goes, for a thread that took it as the current one just before.
    void uninstall() {
        if (installed_)
            QD::TimerClock::install(previous_);
        installed_ = false;
    }
    ManualTimerClock& operator*() { return clock_; }
    ManualTimerClock* operator->() { return &clock_; }

private:
    ManualTimerClock clock_;
    QD::TimerClock* previous_;
    bool installed_ = true;
};

} // namespace qdtest
