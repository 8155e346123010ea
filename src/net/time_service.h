// The time service: the phone's one source of wall-clock time. The system clock
// is never set; the service holds an offset (true time minus system time) from a
// first SNTP query at start-up or from the user, and the skew the phase-lock
// thread "Phaselock" reports after each NTP exchange. Service time is system
// time plus the offset plus the skew. It also sets the time zone (the TZ
// variable), holds the table of 37 UTC offsets of the time-zone setting, and the
// phone-life figures: the program's start, network up, last registration, talk
// time. Trace group "TIME".
//
// One TimeServiceImpl exists, a static object; everyone reaches it through
// g_time_service. It is the configuration store's clock.
#pragma once

#include "config/config_clock.h"
#include "core/qd_string.h"
#include "esl/esl_debug_group.h"

#include <cstdint>
#include <ctime>
#include <mutex>
#include <sys/time.h>

class Phaselock;

namespace QD {

// The trace group "TIME" (enabled, maximum level 1, format 35).
class TimeDebugGroup : public ESL_Debug_Group {
public:
    TimeDebugGroup();
};

// NTP status codes.
enum NtpStatus {
    NTP_UNDEFINED = 0,
    NTP_NOT_SPECIFIED = 1,
    NTP_BAD_ADDRESS = 2,
    NTP_ERRNOSYNC = 3,
    NTP_OK = 4,
    NTP_ERROR = 5,
};

// Where a time-zone change came from.
enum TimeZoneSource {
    TZ_SOURCE_UNDEFINED = 0,
    TZ_SOURCE_DHCP = 1,
    TZ_SOURCE_PROFILE = 2,
    TZ_SOURCE_LOCATION = 3,
    TZ_SOURCE_USER_INPUT = 4,
};

// Where the time came from.
enum TimeSource { TIME_SOURCE_NONE = 0, TIME_SOURCE_NTP = 1, TIME_SOURCE_USER = 2 };

// "UNDEFINED" ... "ERROR"; "<Unknwn>" for another code.
const char* NtpStatusName(int status);
// "UNDEFINED", "DHCP", "PROFILE", "LOCATION", "USER_INPUT"; "<Unknwn>" otherwise.
const char* TimeZoneSourceName(int source);

class TimeService {
public:
    // Start-up synchronisation with the server and start of the phase-lock thread.
    virtual void init(const char* server) = 0;
    // Stops the phase-lock thread, stores PLL_FREQ, back to UNDEFINED.
    virtual void shutdown() = 0;
    // The present system time maps to tv from now on; source 1 NTP, 2 user.
    virtual int set_time(const struct timeval* tv, int source) = 0;
    // Service time; -1 for a null tv. tz is ignored.
    virtual int gettimeofday(struct timeval* tv, struct timezone* tz) = 0;
    virtual time_t time(time_t* out) = 0;
    virtual time_t to_service_time(time_t system) = 0;
    virtual time_t local_normalize(time_t t) = 0;
    // "%d d %02d h %02d m %02d s", or without the seconds.
    virtual String uptime_text(int seconds, bool with_seconds) = 0;
    virtual bool is_time_set() = 0;
    // NOT_SPECIFIED, BAD_ADDRESS or ERRNOSYNC: the user may set the time.
    virtual bool is_ntp_unavailable() = 0;
    virtual int ntp_status() = 0;
    virtual time_t mark_connected() = 0;
    virtual time_t mark_registered() = 0;
    // Whether the network connection came up, the registration succeeded, since
    // the start: a moment never marked has neither a time nor an age.
    virtual bool has_connected() = 0;
    virtual bool has_registered() = 0;
    // Elapsed: seconds since the mark on the monotonic clock, whatever time was
    // set since; else the mark as service time. Power-on is the program's start:
    // elapsed, its run time on the monotonic clock; else the present service
    // time less that run time.
    virtual int since_power_on(bool elapsed) = 0;
    virtual int since_connected(bool elapsed) = 0;
    virtual int since_registered(bool elapsed) = 0;
    virtual int add_talk_time(int seconds) = 0;
    virtual int talk_time() = 0;
    // Service time without the skew: the phase-lock thread stamps its packets with it.
    virtual int gettimeofday_unskewed(struct timeval* tv) = 0;
    // One phase-lock exchange: the server answered (skew in microseconds, the
    // kernel frequency) or not.
    virtual void on_pll_report(bool up, double skew_us, int freq) = 0;

protected:
    ~TimeService() = default;
};

class TimeServiceImpl : public TimeService, public ConfigClockProvider {
public:
    TimeServiceImpl();
    virtual ~TimeServiceImpl();

    void init(const char* server) override;
    void shutdown() override;
    int set_time(const struct timeval* tv, int source) override;
    int gettimeofday(struct timeval* tv, struct timezone* tz) override;
    time_t time(time_t* out) override;
    time_t to_service_time(time_t system) override;
    time_t local_normalize(time_t t) override;
    String uptime_text(int seconds, bool with_seconds) override;
    bool is_time_set() override;
    bool is_ntp_unavailable() override;
    int ntp_status() override;
    time_t mark_connected() override;
    time_t mark_registered() override;
    bool has_connected() override;
    bool has_registered() override;
    int since_power_on(bool elapsed) override;
    int since_connected(bool elapsed) override;
    int since_registered(bool elapsed) override;
    int add_talk_time(int seconds) override;
    int talk_time() override;
    int gettimeofday_unskewed(struct timeval* tv) override;
    void on_pll_report(bool up, double skew_us, int freq) override;

    // Makes tz (a POSIX zone text or a zone name) the phone's zone, which every
    // local time follows (qd::tz::set_local_zone; the environment is left
    // alone); 0 when it was set, -1 for a text that is no zone.
    static int set_timezone(const String& tz, int source);

    void GetTimeOfDay(struct timeval* now) override { gettimeofday(now, nullptr); }

    // The phase-lock thread's cycle base and the NTP server port (tests).
    void set_test_parameters(int cycle_base_s, uint16_t server_port);
    // The frequency the service holds (stored as PLL_FREQ).
    int pll_freq();

private:
    void set_status(int status);
    void store_frequency(int freq);
    // system + offset (+ skew): the caller holds the lock.
    void apply(struct timeval* tv, bool with_skew);
    // The mark's system time as service time, or the seconds on the monotonic
    // clock since ref (-1: never marked, the service time as it is).
    int since(time_t mark, int64_t ref, bool elapsed);

    std::mutex lock_; // status_, source_, offset_, skew_, pll_freq_, report_count_
    int status_;
    int source_;
    struct timeval offset_;
    struct timeval skew_;
    int pll_freq_;
    int report_count_;
    int64_t power_on_ref_; // monotonic seconds at the program's start
    time_t connected_at_;  // system time of the mark
    time_t registered_at_;
    int64_t connected_ref_; // monotonic seconds at the mark; -1 before it
    int64_t registered_ref_;
    int talk_time_;
    String* server_;
    Phaselock* phaselock_;
    int cycle_base_;
    uint16_t server_port_;
    ConfigClockProvider* previous_clock_;
};

} // namespace QD

extern QD::TimeService* g_time_service;

// Timeval arithmetic of the service: out = a - b (microseconds carried only
// beyond a second); acc += add, normalised.
void timeval_sub(struct timeval* out, const struct timeval* a, const struct timeval* b);
void timeval_add(struct timeval* acc, const struct timeval* add);

int time_service_gettimeofday(struct timeval* tv);
time_t time_service_time(time_t* out);
// The zone "USR%c%d:%02d" for minutes east of UTC, applied with set_timezone.
int time_service_set_utc_offset(int minutes, int source);
// The local offset from UTC in minutes, at service time.
int time_service_utc_offset();
QD::String& format_utc_offset(QD::String& out, int minutes);
int timezone_table_size();
// The offset at index; the UTC entry for an index outside the table.
int timezone_table_at(int index);
QD::String& timezone_table_text(QD::String& out, int index);
// The first index holding the offset, or -1.
int timezone_table_find(int minutes);
