#include "rtp/rtp_time.h"

#include "core/qd_timer_clock.h"
#include "esl/esl_sys_basics.h"

#include <atomic>
#include <mutex>

namespace QD {

namespace {

constexpr uint32_t kNtpOffset = 2208988800u; // 1900 to 1970

std::atomic<int32_t> g_drift{0};
std::mutex g_sleep_mutex;
std::function<void(uint32_t)> g_sleep;

} // namespace

void AddMilliseconds(timeval& time, int64_t ms) {
    int64_t us = int64_t(time.tv_usec) + ms * 1000;
    int64_t carry = us / 1000000;
    us %= 1000000;
    if (us < 0) {
        us += 1000000;
        --carry;
    }
    time.tv_sec += time_t(carry);
    time.tv_usec = suseconds_t(us);
}

void TimevalToNtp(const timeval& time, uint32_t& seconds, uint32_t& fraction) {
    seconds = uint32_t(time.tv_sec) + kNtpOffset;
    uint32_t us = uint32_t(time.tv_usec);
    fraction = us * 4352u - (us * 3650u) / 64u;
}

int32_t NowMicroseconds() {
    timeval now{};
    TimerClock::current()->wall_time(now);
    return int32_t(now.tv_usec);
}

void SetRtpSleep(std::function<void(uint32_t)> sleep) {
    std::lock_guard<std::mutex> guard(g_sleep_mutex);
    g_sleep = std::move(sleep);
}

void MeasureClockDrift() {
    int32_t before = NowMicroseconds();
    std::function<void(uint32_t)> sleep;
    {
        std::lock_guard<std::mutex> guard(g_sleep_mutex);
        sleep = g_sleep;
    }
    if (sleep)
        sleep(1000);
    else
        sleep_ms(1000);
    g_drift = NowMicroseconds() - before;
}

int32_t KeptClockDrift() { return g_drift.load(); }

int32_t ClockDriftRate(int32_t a, int32_t b) {
    if (a == b)
        return 0;
    int32_t kept = g_drift.load();
    int64_t d = int64_t(a) - int64_t(b);
    int64_t q = d == -1 ? -int64_t(kept) : int64_t(kept) / d;
    if (q == 0)
        return 0;
    return int32_t(1000000 / q);
}

} // namespace QD
