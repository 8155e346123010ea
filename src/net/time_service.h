// The time service: the phone's wall clock (system time corrected by network time),
// the offset of local time from UTC with the source that set it, and the store of
// the clock discipline's frequency correction in the settings.
//
// Network time: initialize(server) starts the clock discipline thread "NTP", which
// asks the server by SNTP every poll interval (64 s; 8 s after a failed
// exchange). The first answer sets the offset of network time from the system
// clock; every later one sets it again and moves the loop's frequency estimate
// (the system clock's drift in ppm scaled by 65536) toward the drift seen between
// the two answers, which carries the offset forward between answers. The host's
// clock is never set: only this service's time follows the server.
//
// The process has one service (TimeServiceImpl::instance()); QD::TimeService and
// the time_service_* functions are the entry points the rest of the phone uses.
// While the service exists it is the configuration store's clock, so call-log
// entries carry its time.
#pragma once

#include "config/config_clock.h"
#include "core/qd_log.h"
#include "core/qd_string.h"
#include "esl/esl_debug_group.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sys/time.h>
#include <thread>

namespace QD {

// Who set the offset of local time.
enum TimeZoneSource { TZ_SOURCE_NONE = 0, TZ_SOURCE_DHCP = 1, TZ_SOURCE_PROFILE = 2, TZ_SOURCE_LOCATION = 3 };

// "DHCP", "PROFILE", "LOCATION"; "NONE" for any other value.
const char* TimeZoneSourceName(int source);

// The trace group "NTP" (enabled, maximum level 1, format 35).
class TimeDebugGroup : public ESL_Debug_Group {
public:
    TimeDebugGroup();
};

class TimeServiceImpl : public KLog, public ConfigClockProvider {
public:
    static TimeServiceImpl* instance();

    TimeServiceImpl();
    ~TimeServiceImpl() override;

    // Starts time keeping with the NTP server (name or address); false for an
    // empty name. A second call changes the server and asks it at once.
    bool initialize(const char* server);
    // Stops and joins the clock discipline; its last frequency correction is
    // stored.
    void shutdown();
    // The server's port (123) and the time between exchanges (64000 ms); tests
    // use their own. Taken at the next exchange.
    void set_sntp_port(uint16_t port);
    void set_poll_interval(uint32_t ms);
    // Exchanges that set the offset so far, and the loop's frequency estimate.
    uint32_t sntp_samples() const;
    int32_t frequency() const;
    bool running() const;
    QD::String server() const;

    // Remembers the current system time as the start of the phone.
    void mark_start();
    struct timeval start_time() const;

    // Sets the offset of local time from UTC.
    void set_utc_offset(int minutes, int source);
    int utc_offset() const;
    int utc_offset_source() const;
    // A zone given as minutes east of UTC in decimal ("-480") or as a POSIX zone
    // text ("PST8PDT,M3.2.0,M11.1.0"): 0 when set, -1 when the text is neither
    // (the offset stays).
    int set_timezone(const char* zone, int source);

    // Wall-clock time: the system time with the network-time correction.
    void gettimeofday(struct timeval* now);
    void GetTimeOfDay(struct timeval* now) override { gettimeofday(now); }
    // The correction that network time found, in microseconds (added to the
    // system time).
    void set_network_offset(int64_t microseconds);

    // One report of the clock discipline's phase-locked loop: every tenth
    // report's frequency correction is stored in "PLL_FREQ" of MISC_CONFIG.
    void on_pll_report(int32_t frequency);

    // The time of the last successful registration (service time, seconds); 0
    // until the first. SetRegistrationTime records the present second.
    void set_registration_time();
    // With since false the recorded second, with true the seconds elapsed since it
    // (0 while none is recorded).
    int64_t registration_time(bool since);
    // The phone's total talk time in seconds.
    void add_talk_time(int64_t seconds);
    int64_t talk_time() const;

private:
    void store_frequency(int32_t frequency);
    void discipline();
    bool exchange(const QD::String& server);
    // Waits up to ms; false when the loop must end.
    bool wait_next(uint32_t ms);

    mutable std::mutex lock_;
    QD::String server_;
    bool running_ = false;
    struct timeval start_ = {0, 0};
    int offset_minutes_ = 0;
    int offset_source_ = TZ_SOURCE_NONE;
    int64_t network_offset_us_ = 0;
    uint32_t pll_reports_ = 0;
    int32_t last_frequency_ = 0;
    // The clock discipline.
    std::thread loop_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool server_changed_ = false;
    uint16_t port_ = 123;
    uint32_t poll_ms_ = 64000;
    uint32_t samples_ = 0;
    int32_t frequency_ = 0;     // ppm x 65536, positive: the system clock runs slow
    int64_t sample_system_us_ = 0; // system time of the last answer
    int64_t sample_offset_us_ = 0; // offset it gave
    int64_t registration_time_ = 0;
    int64_t talk_time_ = 0;
    ConfigClockProvider* previous_clock_ = nullptr;
};

// The service as the phone's start and shut-down use it.
class TimeService {
public:
    static bool initialize(const char* server) { return TimeServiceImpl::instance()->initialize(server); }
    static void shutdown() { TimeServiceImpl::instance()->shutdown(); }
    static void mark_start() { TimeServiceImpl::instance()->mark_start(); }
    static void SetRegistrationTime() { TimeServiceImpl::instance()->set_registration_time(); }
    static int64_t GetRegistrationTime(bool since) { return TimeServiceImpl::instance()->registration_time(since); }
    static void AddTalkTime(int64_t seconds) { TimeServiceImpl::instance()->add_talk_time(seconds); }
    static int64_t GetTalkTime() { return TimeServiceImpl::instance()->talk_time(); }
};

} // namespace QD

void time_service_set_utc_offset(int minutes, int source);
int time_service_utc_offset();
void time_service_gettimeofday(struct timeval* now);
