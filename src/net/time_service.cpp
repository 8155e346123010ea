#include "net/time_service.h"

#include "config/config_guards.h"
#include "esl/esl_singleton.h"
#include "system/time_zone.h"

#include <cctype>
#include <cstdlib>
#include <ctime>

namespace QD {

const char* TimeZoneSourceName(int source) {
    switch (source) {
    case TZ_SOURCE_DHCP: return "DHCP";
    case TZ_SOURCE_PROFILE: return "PROFILE";
    case TZ_SOURCE_LOCATION: return "LOCATION";
    default: return "NONE";
    }
}

TimeDebugGroup::TimeDebugGroup() : ESL_Debug_Group("NTP", true, 1, 35) {}

TimeServiceImpl* TimeServiceImpl::instance() { return ESL_Singleton<TimeServiceImpl>::instance(); }

TimeServiceImpl::TimeServiceImpl() : KLog(ESL_Singleton<TimeDebugGroup>::instance()) {
    previous_clock_ = SetConfigClockProvider(this);
}

TimeServiceImpl::~TimeServiceImpl() {
    shutdown();
    SetConfigClockProvider(previous_clock_);
}

bool TimeServiceImpl::initialize(const char* server) {
    if (!server || !*server) {
        warning("no time server given");
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        server_ = server;
        running_ = true;
    }
    info("time service started with server %s", server);
    return true;
}

void TimeServiceImpl::shutdown() {
    int32_t frequency;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!running_)
            return;
        running_ = false;
        if (pll_reports_ == 0)
            return;
        frequency = last_frequency_;
    }
    store_frequency(frequency);
}

bool TimeServiceImpl::running() const {
    std::lock_guard<std::mutex> guard(lock_);
    return running_;
}

QD::String TimeServiceImpl::server() const {
    std::lock_guard<std::mutex> guard(lock_);
    return server_;
}

void TimeServiceImpl::mark_start() {
    struct timeval now;
    gettimeofday(&now);
    std::lock_guard<std::mutex> guard(lock_);
    start_ = now;
}

struct timeval TimeServiceImpl::start_time() const {
    std::lock_guard<std::mutex> guard(lock_);
    return start_;
}

void TimeServiceImpl::set_utc_offset(int minutes, int source) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        offset_minutes_ = minutes;
        offset_source_ = source;
    }
    info("UTC offset %d minutes (%s)", minutes, TimeZoneSourceName(source));
}

int TimeServiceImpl::utc_offset() const {
    std::lock_guard<std::mutex> guard(lock_);
    return offset_minutes_;
}

int TimeServiceImpl::utc_offset_source() const {
    std::lock_guard<std::mutex> guard(lock_);
    return offset_source_;
}

namespace {

// Whole decimal minutes with an optional sign, within a day.
bool parse_minutes(const char* text, int* minutes) {
    const char* p = text;
    if (*p == '+' || *p == '-')
        ++p;
    if (!*p)
        return false;
    for (const char* q = p; *q; ++q)
        if (!std::isdigit(static_cast<unsigned char>(*q)))
            return false;
    const long value = std::strtol(text, nullptr, 10);
    if (value < -24 * 60 || value > 24 * 60)
        return false;
    *minutes = int(value);
    return true;
}

} // namespace

int TimeServiceImpl::set_timezone(const char* zone, int source) {
    if (!zone || !*zone) {
        warning("empty time zone (%s) ignored", TimeZoneSourceName(source));
        return -1;
    }
    int minutes = 0;
    long east = 0;
    if (parse_minutes(zone, &minutes)) {
        set_utc_offset(minutes, source);
        return 0;
    }
    struct timeval now;
    gettimeofday(&now);
    if (qd::tz::posix_offset(zone, now.tv_sec, &east)) {
        set_utc_offset(int(east / 60), source);
        return 0;
    }
    warning("unknown time zone '%s' (%s) ignored", zone, TimeZoneSourceName(source));
    return -1;
}

void TimeServiceImpl::gettimeofday(struct timeval* now) {
    ::gettimeofday(now, nullptr);
    int64_t correction;
    {
        std::lock_guard<std::mutex> guard(lock_);
        correction = network_offset_us_;
    }
    if (correction == 0)
        return;
    int64_t us = int64_t(now->tv_sec) * 1000000 + now->tv_usec + correction;
    now->tv_sec = time_t(us / 1000000);
    now->tv_usec = suseconds_t(us % 1000000);
    if (now->tv_usec < 0) {
        now->tv_usec += 1000000;
        now->tv_sec -= 1;
    }
}

void TimeServiceImpl::set_network_offset(int64_t microseconds) {
    std::lock_guard<std::mutex> guard(lock_);
    network_offset_us_ = microseconds;
}

void TimeServiceImpl::on_pll_report(int32_t frequency) {
    bool store;
    {
        std::lock_guard<std::mutex> guard(lock_);
        last_frequency_ = frequency;
        store = ++pll_reports_ % 10 == 0;
    }
    if (store)
        store_frequency(frequency);
}

void TimeServiceImpl::store_frequency(int32_t frequency) {
    misc_config_WA misc;
    misc->pll_freq = frequency;
}

} // namespace QD

void time_service_set_utc_offset(int minutes, int source) {
    QD::TimeServiceImpl::instance()->set_utc_offset(minutes, source);
}

int time_service_utc_offset() { return QD::TimeServiceImpl::instance()->utc_offset(); }

void time_service_gettimeofday(struct timeval* now) { QD::TimeServiceImpl::instance()->gettimeofday(now); }
