// A time service for the web pages' tests whose clock stands still.
#pragma once

#include "esl/esl_exception.h"
#include "net/time_service.h"
#include "system/system_clock.h"
#include "web/web_dispatch.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace webtest {

// A system clock that stands still at a chosen second until the test moves it.
class StillClock : public QD::SystemClock {
public:
    explicit StillClock(time_t at) : at_(at) {}
    int gettimeofday(struct timeval* tv) override {
        tv->tv_sec = at_;
        tv->tv_usec = 0;
        return 0;
    }
    int settimeofday(const struct timeval*) override { return -1; }
    int adjtimex(struct timex*) override { return -1; }
    void advance(time_t seconds) { at_ += seconds; }

private:
    std::atomic<time_t> at_;
};

// A time service whose clock stands still at `now`; the phone-life marks are
// given as the test sets them. Durations are formatted by the real service.
class HeldTime : public QD::TimeService {
public:
    explicit HeldTime(QD::TimeService* real) : real_(real) {}
    void init(const char*) override {}
    void shutdown() override {}
    int set_time(const struct timeval*, int) override { return 0; }
    int gettimeofday(struct timeval* tv, struct timezone*) override {
        if (!tv)
            return -1;
        tv->tv_sec = now;
        tv->tv_usec = 0;
        return 0;
    }
    time_t time(time_t* out) override {
        if (out)
            *out = now;
        return now;
    }
    time_t to_service_time(time_t system) override { return system; }
    time_t local_normalize(time_t t) override { return t; }
    QD::String uptime_text(int seconds, bool with_seconds) override { return real_->uptime_text(seconds, with_seconds); }
    bool is_time_set() override { return set; }
    bool is_ntp_unavailable() override { return false; }
    int ntp_status() override { return QD::NTP_OK; }
    time_t mark_connected() override { return now; }
    time_t mark_registered() override { return now; }
    bool has_connected() override { return was_connected; }
    bool has_registered() override { return was_registered; }
    int since_power_on(bool elapsed) override {
        if (fail)
            throw ESL_Exception("time service broken");
        return since(power_on, elapsed);
    }
    int since_connected(bool elapsed) override { return since(connected, elapsed); }
    int since_registered(bool elapsed) override { return since(registered, elapsed); }
    int add_talk_time(int seconds) override { return talk += seconds; }
    int talk_time() override { return talk; }
    int gettimeofday_unskewed(struct timeval* tv) override { return gettimeofday(tv, nullptr); }
    void on_pll_report(bool, double, int) override {}

    // Set by the test, read on the server's thread.
    std::atomic<time_t> now{1700000000}; // 2023-11-14 22:13:20 UTC
    std::atomic<time_t> power_on{0}, connected{0}, registered{0};
    std::atomic<bool> was_connected{true}, was_registered{true};
    std::atomic<int> talk{0};
    std::atomic<bool> set{false};
    std::atomic<bool> fail{false};

private:
    int since(time_t mark, bool elapsed) { return elapsed ? int(now - mark) : int(mark); }
    QD::TimeService* real_;
};

// Puts a held time service in place of the process's for the object's life,
// under the site's handler lock, which the pages read it under.
class ScopedHeldTime {
public:
    ScopedHeldTime() : real_(g_time_service), held_(g_time_service) { install(&held_); }
    ~ScopedHeldTime() { install(real_); }
    HeldTime* operator->() { return &held_; }
    HeldTime& operator*() { return held_; }
    // The process's own service, which the held one stands in for.
    QD::TimeService* real() const { return real_; }

private:
    static void install(QD::TimeService* service) {
        std::lock_guard<std::recursive_mutex> guard(handlerLock());
        g_time_service = service;
    }
    QD::TimeService* real_;
    HeldTime held_;
};

} // namespace webtest
