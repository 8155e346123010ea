#include "system/system_clock.h"

#include "root_privilege.h"
#include "sim_path.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace QD {

namespace {

std::atomic<SystemClock*> g_installed{nullptr};

int64_t host_monotonic_us() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t host_realtime_us() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace

SystemClock::~SystemClock() = default;

SystemClock* SystemClock::instance() {
    if (SystemClock* clock = g_installed.load())
        return clock;
    static KernelClock kernel;
    static SimulatedClock* simulated = new SimulatedClock; // used by threads until the very end
    return qd::sim::active() ? static_cast<SystemClock*>(simulated) : &kernel;
}

SystemClock* SystemClock::install(SystemClock* clock) { return g_installed.exchange(clock); }

int KernelClock::gettimeofday(struct timeval* tv) { return ::gettimeofday(tv, nullptr); }

int KernelClock::settimeofday(const struct timeval* tv) {
    qd::sim::RootPrivilege root;
    return ::settimeofday(tv, nullptr);
}

int KernelClock::adjtimex(struct timex* tx) {
    if (tx->modes == 0)
        return ::adjtimex(tx);
    qd::sim::RootPrivilege root;
    return ::adjtimex(tx);
}

SimulatedClock::SimulatedClock(double drift_ppm)
    : drift_ppm_(drift_ppm), anchor_sim_us_(host_realtime_us()), anchor_host_us_(host_monotonic_us()) {}

int64_t SimulatedClock::now_us() {
    const double rate = 1.0 + (drift_ppm_ + double(freq_) / 65536.0) * 1e-6;
    return anchor_sim_us_ + int64_t(double(host_monotonic_us() - anchor_host_us_) * rate);
}

void SimulatedClock::anchor() {
    const int64_t host = host_monotonic_us();
    const double rate = 1.0 + (drift_ppm_ + double(freq_) / 65536.0) * 1e-6;
    anchor_sim_us_ += int64_t(double(host - anchor_host_us_) * rate);
    anchor_host_us_ = host;
}

int SimulatedClock::gettimeofday(struct timeval* tv) {
    if (!tv) {
        errno = EFAULT;
        return -1;
    }
    std::lock_guard<std::mutex> guard(lock_);
    const int64_t us = now_us();
    tv->tv_sec = time_t(us / 1000000);
    tv->tv_usec = suseconds_t(us % 1000000);
    if (tv->tv_usec < 0) {
        tv->tv_usec += 1000000;
        tv->tv_sec -= 1;
    }
    return 0;
}

int SimulatedClock::settimeofday(const struct timeval* tv) {
    if (!tv || tv->tv_usec < 0 || tv->tv_usec > 999999) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> guard(lock_);
    anchor();
    anchor_sim_us_ = int64_t(tv->tv_sec) * 1000000 + tv->tv_usec;
    return 0;
}

int SimulatedClock::adjtimex(struct timex* tx) {
    if (!tx) {
        errno = EFAULT;
        return -1;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (tx->modes & ~unsigned(ADJ_FREQUENCY)) {
        errno = EINVAL;
        return -1;
    }
    if (tx->modes & ADJ_FREQUENCY) {
        if (refuse_) {
            errno = EPERM;
            return -1;
        }
        anchor();
        freq_ = tx->freq < -MAX_FREQ ? -MAX_FREQ : tx->freq > MAX_FREQ ? MAX_FREQ : tx->freq;
    }
    tx->freq = freq_;
    tx->offset = 0;
    tx->status = 0;
    return TIME_OK;
}

void SimulatedClock::set_drift_ppm(double ppm) {
    std::lock_guard<std::mutex> guard(lock_);
    anchor();
    drift_ppm_ = ppm;
}

long SimulatedClock::freq() {
    std::lock_guard<std::mutex> guard(lock_);
    return freq_;
}

void SimulatedClock::refuse_writes(bool refuse) {
    std::lock_guard<std::mutex> guard(lock_);
    refuse_ = refuse;
}

} // namespace QD
