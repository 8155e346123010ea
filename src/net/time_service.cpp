#include "net/time_service.h"

#include "config/config_guards.h"
#include "esl/esl_singleton.h"
#include "net/sntp.h"
#include "system/time_zone.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <pthread.h>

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

namespace {

constexpr int kAnswerWaitMs = 2000;
constexpr uint32_t kRetryMs = 8000;
constexpr int64_t kMaxDriftPpm = 500; // beyond it the clock is stepped, not drifting

} // namespace

bool TimeServiceImpl::initialize(const char* server) {
    if (!server || !*server) {
        warning("no time server given");
        return false;
    }
    bool start;
    {
        std::lock_guard<std::mutex> guard(lock_);
        server_ = server;
        running_ = true;
        server_changed_ = true;
        start = !loop_.joinable();
        if (start)
            stop_ = false;
    }
    if (start)
        loop_ = std::thread(&TimeServiceImpl::discipline, this);
    else
        wake_.notify_all();
    info("time service started with server %s", server);
    return true;
}

void TimeServiceImpl::shutdown() {
    int32_t frequency;
    bool store;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (loop_.joinable())
        loop_.join();
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!running_)
            return;
        running_ = false;
        store = pll_reports_ > 0;
        frequency = last_frequency_;
    }
    if (store)
        store_frequency(frequency);
}

void TimeServiceImpl::set_sntp_port(uint16_t port) {
    std::lock_guard<std::mutex> guard(lock_);
    port_ = port;
}

void TimeServiceImpl::set_poll_interval(uint32_t ms) {
    std::lock_guard<std::mutex> guard(lock_);
    poll_ms_ = ms < 10 ? 10 : ms;
}

uint32_t TimeServiceImpl::sntp_samples() const {
    std::lock_guard<std::mutex> guard(lock_);
    return samples_;
}

int32_t TimeServiceImpl::frequency() const {
    std::lock_guard<std::mutex> guard(lock_);
    return frequency_;
}

bool TimeServiceImpl::wait_next(uint32_t ms) {
    std::unique_lock<std::mutex> guard(lock_);
    wake_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stop_ || server_changed_; });
    return !stop_;
}

void TimeServiceImpl::discipline() {
    ::pthread_setname_np(::pthread_self(), "NTP");
    for (;;) {
        QD::String server;
        uint32_t poll;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stop_)
                return;
            server = server_;
            server_changed_ = false;
            poll = poll_ms_;
        }
        const bool ok = exchange(server);
        if (!wait_next(ok || poll < kRetryMs ? poll : kRetryMs))
            return;
    }
}

bool TimeServiceImpl::exchange(const QD::String& server) {
    uint32_t address = 0;
    if (!sntp_resolve(server.c_str(), &address)) {
        warning("time server %s has no IPv4 address", server.c_str());
        return false;
    }
    uint16_t port;
    {
        std::lock_guard<std::mutex> guard(lock_);
        port = port_;
    }
    SntpSample sample;
    std::string why;
    if (!sntp_query(address, port, kAnswerWaitMs, &sample, &why)) {
        warning("time server %s: %s", server.c_str(), why.c_str());
        return false;
    }
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    const int64_t system_us = int64_t(now.tv_sec) * 1000000 + now.tv_usec;
    int32_t frequency;
    bool report;
    {
        std::lock_guard<std::mutex> guard(lock_);
        report = samples_ > 0;
        if (report) {
            // Drift of the system clock against the server since the last answer.
            const int64_t span = system_us - sample_system_us_;
            if (span > 0) {
                int64_t drift = (sample.offset_us - sample_offset_us_) * 1000000 / span; // ppm
                if (drift > kMaxDriftPpm || drift < -kMaxDriftPpm)
                    drift = 0; // a step of the server's time or of ours
                const int64_t target = drift * 65536;
                frequency_ = int32_t(frequency_ + (target - frequency_) / 4);
            }
        }
        frequency = frequency_;
        network_offset_us_ = sample.offset_us;
        sample_system_us_ = system_us;
        sample_offset_us_ = sample.offset_us;
        ++samples_;
    }
    info("network time from %s: offset %lld us, delay %lld us, stratum %d", server.c_str(),
         static_cast<long long>(sample.offset_us), static_cast<long long>(sample.delay_us), sample.stratum);
    if (report)
        on_pll_report(frequency);
    return true;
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
        if (frequency_ != 0 && samples_ > 0) {
            // The drift since the last answer, at the loop's frequency.
            const int64_t since = int64_t(now->tv_sec) * 1000000 + now->tv_usec - sample_system_us_;
            if (since > 0)
                correction += since / 1000000 * frequency_ / 65536 + (since % 1000000) * frequency_ / 65536 / 1000000;
        }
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

namespace QD {

void TimeServiceImpl::set_registration_time() {
    struct timeval now;
    gettimeofday(&now);
    std::lock_guard<std::mutex> guard(lock_);
    registration_time_ = now.tv_sec;
}

int64_t TimeServiceImpl::registration_time(bool since) {
    int64_t recorded;
    {
        std::lock_guard<std::mutex> guard(lock_);
        recorded = registration_time_;
    }
    if (!since || recorded == 0)
        return recorded;
    struct timeval now;
    gettimeofday(&now);
    return int64_t(now.tv_sec) - recorded;
}

void TimeServiceImpl::add_talk_time(int64_t seconds) {
    std::lock_guard<std::mutex> guard(lock_);
    talk_time_ += seconds;
}

int64_t TimeServiceImpl::talk_time() const {
    std::lock_guard<std::mutex> guard(lock_);
    return talk_time_;
}

} // namespace QD

void time_service_gettimeofday(struct timeval* now) { QD::TimeServiceImpl::instance()->gettimeofday(now); }
