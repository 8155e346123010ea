// The kernel clock as the phone reads and steers it: gettimeofday, settimeofday
// and adjtimex (frequency read and ADJ_FREQUENCY). Everything that reads the
// system time for NTP or sets or steers the clock goes through
// QD::SystemClock::instance().
//
// On the phone that is the kernel. In a simulation run (QD_SIM_ROOT set) and in
// tests it is a simulated kernel clock, so nothing ever changes the host's clock:
// the host's time plus a step offset that settimeofday moves, running at
// (1 + (drift + freq / 65536) * 1e-6) of the host's rate, where freq is the
// register adjtimex writes and drift the simulated oscillator's own error.
#pragma once

#include <cstdint>
#include <mutex>
#include <sys/time.h>
#include <sys/timex.h>

namespace QD {

class SystemClock {
public:
    virtual ~SystemClock();
    // As the C library's calls: 0 (adjtimex: the clock state) or -1 with errno.
    virtual int gettimeofday(struct timeval* tv) = 0;
    virtual int settimeofday(const struct timeval* tv) = 0;
    virtual int adjtimex(struct timex* tx) = 0;

    // The installed clock, else the kernel's on the phone or a process-wide
    // simulated one in simulation.
    static SystemClock* instance();
    // Installs a clock (null: back to the default); the previous one.
    static SystemClock* install(SystemClock* clock);
};

class KernelClock : public SystemClock {
public:
    int gettimeofday(struct timeval* tv) override;
    int settimeofday(const struct timeval* tv) override;
    int adjtimex(struct timex* tx) override;
};

class SimulatedClock : public SystemClock {
public:
    // The kernel's limit of the frequency register: 500 ppm.
    static constexpr long MAX_FREQ = 500L * 65536;

    explicit SimulatedClock(double drift_ppm = 0.0);

    int gettimeofday(struct timeval* tv) override;
    int settimeofday(const struct timeval* tv) override;
    // Reads the frequency and the other fields; with ADJ_FREQUENCY sets it (limited
    // to +-500 ppm as the kernel does). Other mode bits are refused (EINVAL).
    int adjtimex(struct timex* tx) override;

    void set_drift_ppm(double ppm);
    long freq();
    // Writes of the frequency fail with EPERM while set (a clock that refuses).
    void refuse_writes(bool refuse);

private:
    // Simulated microseconds since the epoch now; the caller holds the lock.
    int64_t now_us();
    // Starts a new stretch at the present reading with the present rate.
    void anchor();

    std::mutex lock_;
    double drift_ppm_;
    long freq_ = 0;
    bool refuse_ = false;
    int64_t anchor_sim_us_;  // simulated time at the anchor
    int64_t anchor_host_us_; // host monotonic time at the anchor
};

} // namespace QD
