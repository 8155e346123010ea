#include "net/time_service.h"

#include "config/config_guards.h"
#include "core/qd_log.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "esl/esl_time_zone.h"
#include "net/host_lookup.h"
#include "net/net_trace.h"
#include "net/phaselock.h"
#include "net/sntp.h"
#include "system/socket_error.h"
#include "system/system_clock.h"

#include <arpa/inet.h>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <netinet/in.h>

namespace QD {

TimeDebugGroup::TimeDebugGroup() : ESL_Debug_Group("TIME", true, 1, 35) {}

const char* NtpStatusName(int status) {
    static const char* const names[] = {"UNDEFINED", "NOT_SPECIFIED", "BAD_ADDRESS", "ERRNOSYNC", "OK", "ERROR"};
    return status >= 0 && status <= NTP_ERROR ? names[status] : "<Unknwn>";
}

const char* TimeZoneSourceName(int source) {
    static const char* const names[] = {"UNDEFINED", "DHCP", "PROFILE", "LOCATION", "USER_INPUT"};
    return source >= 0 && source <= TZ_SOURCE_USER_INPUT ? names[source] : "<Unknwn>";
}

namespace {

// Trace lines of the service; the group is made on first use, not during
// static initialisation when the service itself is made.
template <class... Args>
void trace(int level, const char* fmt, Args... args) {
    net_trace(ESL_Singleton<TimeDebugGroup>::instance(), level, fmt, args...);
}

constexpr int kTimezones[37] = {840,  780,  720,  690,  660,  630,  600,  570,  540,  480,  420,  390,  360,
                                330,  300,  270,  240,  210,  180,  120,  60,   0,    -60,  -120, -180, -210,
                                -240, -300, -360, -420, -480, -510, -540, -570, -600, -660, -720};

// Seconds on the clock that only moves forward: the program's run time is
// measured on it, whatever the wall clock or the service's offset do.
int64_t monotonic_seconds() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec);
}

// Seconds of the system clock the service's time is built on.
time_t system_seconds() {
    struct timeval tv;
    if (SystemClock::instance()->gettimeofday(&tv) != 0)
        return ::time(nullptr);
    return tv.tv_sec;
}

// The skew in whole seconds and microseconds, both with the skew's sign; limited
// to what a timeval of this service can carry.
struct timeval split_us(double us) {
    const double limit = double(INT_MAX) * 1000000.0;
    if (!std::isfinite(us))
        us = 0.0;
    if (us > limit)
        us = limit;
    if (us < -limit)
        us = -limit;
    struct timeval tv;
    const int sec = int(us / 1000000.0);
    tv.tv_sec = sec;
    tv.tv_usec = suseconds_t(us - double(sec) * 1000000.0);
    return tv;
}

} // namespace

TimeServiceImpl::TimeServiceImpl()
    : status_(NTP_UNDEFINED), source_(TIME_SOURCE_NONE), offset_{0, 0}, skew_{0, 0}, pll_freq_(0),
      report_count_(0), power_on_ref_(monotonic_seconds()), connected_at_(0), registered_at_(0),
      connected_ref_(-1), registered_ref_(-1), talk_time_(0), server_(nullptr), phaselock_(nullptr),
      cycle_base_(30), server_port_(SNTP_PORT) {
    previous_clock_ = SetConfigClockProvider(this);
}

TimeServiceImpl::~TimeServiceImpl() { SetConfigClockProvider(previous_clock_); }

void TimeServiceImpl::set_test_parameters(int cycle_base_s, uint16_t server_port) {
    std::lock_guard<std::mutex> guard(lock_);
    cycle_base_ = cycle_base_s;
    server_port_ = server_port;
}

int TimeServiceImpl::pll_freq() {
    std::lock_guard<std::mutex> guard(lock_);
    return pll_freq_;
}

void TimeServiceImpl::set_status(int status) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        status_ = status;
    }
    trace(2, "NTP status: %s\n", NtpStatusName(status));
}

void TimeServiceImpl::store_frequency(int freq) {
    misc_config_WA misc;
    misc->pll_freq = freq;
}

void TimeServiceImpl::init(const char* server) {
    if (ntp_status() != NTP_UNDEFINED) {
        trace(0, "TimeService: already initialized\n");
        return;
    }
    trace(2, "Initializing TimeService (%s)...\n", server ? server : "");
    server_ = new String(server ? server : "");
    {
        misc_config_RA misc;
        std::lock_guard<std::mutex> guard(lock_);
        pll_freq_ = misc->pll_freq;
    }
    if (server_->empty()) {
        set_status(NTP_NOT_SPECIFIED);
        return;
    }
    uint32_t address;
    {
        KLog log(ESL_Singleton<TimeDebugGroup>::instance());
        if (LookUpHost(server_->c_str(), &address, log) != 0) {
            set_status(NTP_BAD_ADDRESS);
            return;
        }
    }
    String dotted;
    dotted.format("%pa", address);
    trace(2, "Trying to sync to NTP server at %s\n", dotted.c_str());
    uint16_t port;
    int cycle_base;
    {
        std::lock_guard<std::mutex> guard(lock_);
        port = server_port_;
        cycle_base = cycle_base_;
    }
    sntp_set_server_port(port);
    bool synced = false;
    struct timeval now;
    try {
        synced = sntp_receive(address, &now);
    } catch (const Socket_Error& e) {
        // Port 123 taken (an NTP daemon of the host in simulation): the
        // phase-lock thread may still get the time.
        trace(0, "SNTP query failed: %s\n", e.message());
    }
    if (synced) {
        set_time(&now, TIME_SOURCE_NTP);
        set_status(NTP_OK);
    } else {
        set_status(NTP_ERRNOSYNC);
    }
    trace(2, "Starting Phaselock loop...\n");
    int freq;
    {
        std::lock_guard<std::mutex> guard(lock_);
        freq = pll_freq_;
    }
    Phaselock* phaselock = nullptr;
    try {
        phaselock = new Phaselock;
        phaselock->set_cycle_base(cycle_base);
        phaselock->set_server_port(port);
        phaselock->start(dotted.c_str(), 1, 600, freq);
        phaselock_ = phaselock;
    } catch (const ESL_Exception& e) {
        trace(0, "PLL Exception: %s\n", e.message());
        delete phaselock;
        phaselock_ = nullptr;
        set_status(NTP_ERROR);
    }
}

void TimeServiceImpl::shutdown() {
    if (ntp_status() == NTP_UNDEFINED) {
        trace(0, "TimeService: not initialized\n");
        return;
    }
    if (phaselock_) {
        trace(2, "Stopping Phaselock loop...\n");
        if (phaselock_->running())
            phaselock_->stop();
        delete phaselock_;
        phaselock_ = nullptr;
        store_frequency(pll_freq());
    }
    delete server_;
    server_ = nullptr;
    set_status(NTP_UNDEFINED);
}

int TimeServiceImpl::set_time(const struct timeval* tv, int source) {
    struct timeval now;
    const int rc = SystemClock::instance()->gettimeofday(&now);
    if (rc != 0)
        return rc;
    {
        std::lock_guard<std::mutex> guard(lock_);
        timeval_sub(&offset_, tv, &now);
        source_ = source;
    }
    trace(2, "Time set from %s\n", source == TIME_SOURCE_NTP ? "NTP" : "USER");
    return 0;
}

void TimeServiceImpl::apply(struct timeval* tv, bool with_skew) {
    timeval_add(tv, &offset_);
    if (with_skew)
        timeval_add(tv, &skew_);
}

int TimeServiceImpl::gettimeofday(struct timeval* tv, struct timezone*) {
    if (!tv)
        return -1;
    const int rc = SystemClock::instance()->gettimeofday(tv);
    if (rc != 0)
        return rc;
    std::lock_guard<std::mutex> guard(lock_);
    apply(tv, true);
    return 0;
}

int TimeServiceImpl::gettimeofday_unskewed(struct timeval* tv) {
    if (!tv)
        return -1;
    const int rc = SystemClock::instance()->gettimeofday(tv);
    if (rc != 0)
        return rc;
    std::lock_guard<std::mutex> guard(lock_);
    apply(tv, false);
    return 0;
}

time_t TimeServiceImpl::time(time_t* out) {
    struct timeval tv = {0, 0};
    gettimeofday(&tv, nullptr);
    if (out)
        *out = tv.tv_sec;
    return tv.tv_sec;
}

time_t TimeServiceImpl::to_service_time(time_t system) {
    struct timeval tv = {system, 0};
    std::lock_guard<std::mutex> guard(lock_);
    apply(&tv, true);
    return tv.tv_sec;
}

time_t TimeServiceImpl::local_normalize(time_t t) {
    struct tm broken;
    if (!qd::tz::local_time(t, &broken))
        return t;
    return qd::tz::make_local_time(&broken);
}

String TimeServiceImpl::uptime_text(int s, bool with_seconds) {
    const int days = s / 86400, hours = (s % 86400) / 3600, minutes = (s % 86400 % 3600) / 60, secs = s % 60;
    String text;
    if (with_seconds)
        text.format("%d d %02d h %02d m %02d s", days, hours, minutes, secs);
    else
        text.format("%d d %02d h %02d m", days, hours, minutes);
    return text;
}

bool TimeServiceImpl::is_time_set() {
    std::lock_guard<std::mutex> guard(lock_);
    return source_ > TIME_SOURCE_NONE;
}

bool TimeServiceImpl::is_ntp_unavailable() {
    const int status = ntp_status();
    return status == NTP_NOT_SPECIFIED || status == NTP_BAD_ADDRESS || status == NTP_ERRNOSYNC;
}

int TimeServiceImpl::ntp_status() {
    std::lock_guard<std::mutex> guard(lock_);
    return status_;
}

time_t TimeServiceImpl::mark_connected() {
    const time_t now = system_seconds();
    const int64_t ref = monotonic_seconds();
    std::lock_guard<std::mutex> guard(lock_);
    connected_at_ = now;
    connected_ref_ = ref;
    return now;
}

time_t TimeServiceImpl::mark_registered() {
    const time_t now = system_seconds();
    const int64_t ref = monotonic_seconds();
    std::lock_guard<std::mutex> guard(lock_);
    registered_at_ = now;
    registered_ref_ = ref;
    return now;
}

bool TimeServiceImpl::has_connected() {
    std::lock_guard<std::mutex> guard(lock_);
    return connected_ref_ >= 0;
}

bool TimeServiceImpl::has_registered() {
    std::lock_guard<std::mutex> guard(lock_);
    return registered_ref_ >= 0;
}

int TimeServiceImpl::since(time_t mark, int64_t ref, bool elapsed) {
    if (!elapsed)
        return int(to_service_time(mark));
    // The mark and the present on one clock: setting the time (by hand or by
    // SNTP) moves the service's time, not what has elapsed.
    if (ref < 0)
        return int(time(nullptr) - mark);
    int64_t up = monotonic_seconds() - ref;
    if (up < 0)
        up = 0;
    if (up > INT_MAX)
        up = INT_MAX;
    return int(up);
}

int TimeServiceImpl::since_power_on(bool elapsed) {
    // Power-on is the program's start: its run time on the monotonic clock, or
    // the moment that lies that long before the service's present time.
    int64_t up = monotonic_seconds() - power_on_ref_;
    if (up < 0)
        up = 0;
    if (up > INT_MAX)
        up = INT_MAX;
    if (elapsed)
        return int(up);
    return int(time(nullptr) - time_t(up));
}

int TimeServiceImpl::since_connected(bool elapsed) {
    time_t mark;
    int64_t ref;
    {
        std::lock_guard<std::mutex> guard(lock_);
        mark = connected_at_;
        ref = connected_ref_;
    }
    return since(mark, ref, elapsed);
}

int TimeServiceImpl::since_registered(bool elapsed) {
    time_t mark;
    int64_t ref;
    {
        std::lock_guard<std::mutex> guard(lock_);
        mark = registered_at_;
        ref = registered_ref_;
    }
    return since(mark, ref, elapsed);
}

int TimeServiceImpl::add_talk_time(int seconds) {
    std::lock_guard<std::mutex> guard(lock_);
    talk_time_ += seconds;
    return talk_time_;
}

int TimeServiceImpl::talk_time() {
    std::lock_guard<std::mutex> guard(lock_);
    return talk_time_;
}

void TimeServiceImpl::on_pll_report(bool up, double skew_us, int freq) {
    bool store = false;
    bool became_ok = false;
    int status;
    {
        std::lock_guard<std::mutex> guard(lock_);
        status = status_;
        if (!up) {
            if (status_ == NTP_OK)
                status_ = NTP_ERROR;
        } else {
            const struct timeval skew = split_us(skew_us);
            if (status_ != NTP_ERRNOSYNC) {
                skew_ = skew;
            } else {
                timeval_add(&offset_, &skew);
                skew_ = {0, 0};
                source_ = TIME_SOURCE_NTP;
            }
            pll_freq_ = freq;
            store = ++report_count_ % 10 == 0;
            became_ok = status_ != NTP_OK;
            status_ = NTP_OK;
        }
    }
    if (!up) {
        if (status == NTP_OK) {
            trace(1, "PLL says: NTP server not responding\n");
            trace(2, "NTP status: %s\n", NtpStatusName(NTP_ERROR));
        }
        return;
    }
    if (status == NTP_ERRNOSYNC) {
        trace(1, "PLL says: NTP is up -- adjusting wall time\n");
    } else {
        const struct timeval skew = split_us(skew_us);
        trace(3, "PLL_REPORT: skew=%d:%06d freq=%d\n", int(skew.tv_sec), int(skew.tv_usec), freq);
    }
    if (store)
        store_frequency(freq);
    if (became_ok)
        trace(2, "NTP status: %s\n", NtpStatusName(NTP_OK));
}

int TimeServiceImpl::set_timezone(const String& tz, int source) {
    // The phone's own zone, not TZ: the environment stays as it was at the start
    // while other threads read it.
    if (!qd::tz::set_local_zone(tz.c_str())) {
        trace(0, "Timezone not set: \"%s\" is no time zone\n", tz.c_str());
        return -1;
    }
    trace(2, "Timezone set to %s from %s\n", tz.c_str(), TimeZoneSourceName(source));
    return 0;
}

} // namespace QD

namespace {

QD::TimeServiceImpl g_time_service_impl;

} // namespace

QD::TimeService* g_time_service = &g_time_service_impl;

void timeval_sub(struct timeval* out, const struct timeval* a, const struct timeval* b) {
    out->tv_sec = a->tv_sec - b->tv_sec;
    out->tv_usec = a->tv_usec - b->tv_usec;
    if (out->tv_usec > 999999 || out->tv_usec < -999999) {
        const long carry = long(out->tv_usec / 1000000);
        out->tv_sec += carry;
        out->tv_usec -= carry * 1000000;
    }
}

void timeval_add(struct timeval* acc, const struct timeval* add) {
    acc->tv_sec += add->tv_sec;
    acc->tv_usec += add->tv_usec;
    if (acc->tv_usec < 0) {
        const long k = long(-acc->tv_usec) / 1000000 + 1;
        acc->tv_sec -= k;
        acc->tv_usec += k * 1000000;
    }
    if (acc->tv_usec > 999999) {
        const long carry = long(acc->tv_usec / 1000000);
        acc->tv_sec += carry;
        acc->tv_usec -= carry * 1000000;
    }
}

int time_service_gettimeofday(struct timeval* tv) { return g_time_service->gettimeofday(tv, nullptr); }

time_t time_service_time(time_t* out) { return g_time_service->time(out); }

int time_service_set_utc_offset(int minutes, int source) {
    const int absolute = minutes < 0 ? -minutes : minutes;
    QD::String tz;
    tz.format("USR%c%d:%02d", minutes < 0 ? '+' : '-', absolute / 60, absolute % 60);
    return QD::TimeServiceImpl::set_timezone(tz, source);
}

int time_service_utc_offset() { return int(qd::tz::local_offset(g_time_service->time(nullptr)) / 60); }

QD::String& format_utc_offset(QD::String& out, int minutes) {
    const int absolute = minutes < 0 ? -minutes : minutes;
    out.format("%c%02d:%02d", minutes < 0 ? '-' : '+', absolute / 60, absolute % 60);
    return out;
}

int timezone_table_size() { return 37; }

int timezone_table_at(int index) {
    if (index < 0 || index >= 37)
        return 0;
    return QD::kTimezones[index];
}

QD::String& timezone_table_text(QD::String& out, int index) { return format_utc_offset(out, timezone_table_at(index)); }

int timezone_table_find(int minutes) {
    for (int i = 0; i < 37; ++i)
        if (QD::kTimezones[i] == minutes)
            return i;
    return -1;
}
