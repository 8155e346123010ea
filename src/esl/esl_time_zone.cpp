#include "esl/esl_time_zone.h"

#include "sim/sim_path.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace qd {
namespace tz {

namespace {

// A day of the year on which a change of rule happens, and the local time of day.
struct Transition {
    enum Kind { julian_no_leap, zero_based, month_week_day } kind = month_week_day;
    int day = 0; // Jn: 1..365; n: 0..365
    int month = 0, week = 0, weekday = 0;
    long time = 2 * 3600;
};

struct Zone {
    std::string std_name, dst_name; // "EST", "+0530" (without the brackets)
    long std_west = 0; // seconds to add to local standard time to get UTC
    bool has_dst = false;
    long dst_west = 0;
    Transition start, end;
};

class Parser {
public:
    explicit Parser(const char* text) : p_(text) {}

    bool zone(Zone* z) {
        if (!name(&z->std_name) || !offset(&z->std_west, 24))
            return false;
        if (*p_ == '\0')
            return true;
        if (!name(&z->dst_name))
            return false;
        z->has_dst = true;
        z->dst_west = z->std_west - 3600;
        if (*p_ != ',' && *p_ != '\0' && !offset(&z->dst_west, 24))
            return false;
        if (*p_ == '\0') {
            // No rule given: the United States' rule, as the C library assumes.
            z->start.month = 3, z->start.week = 2, z->start.weekday = 0;
            z->end.month = 11, z->end.week = 1, z->end.weekday = 0;
            return true;
        }
        if (*p_++ != ',' || !transition(&z->start) || *p_++ != ',' || !transition(&z->end))
            return false;
        return *p_ == '\0';
    }

private:
    // A zone abbreviation: three or more letters, or "<...>" of letters, digits, '+'
    // and '-' (three or more).
    bool name(std::string* out) {
        const char* s = p_;
        if (*p_ == '<') {
            ++p_;
            while (std::isalnum(static_cast<unsigned char>(*p_)) || *p_ == '+' || *p_ == '-')
                ++p_;
            if (*p_ != '>' || p_ - s - 1 < 3)
                return false;
            out->assign(s + 1, p_);
            ++p_;
            return true;
        }
        while (std::isalpha(static_cast<unsigned char>(*p_)))
            ++p_;
        out->assign(s, p_);
        return p_ - s >= 3;
    }

    bool number(long* value, long max) {
        if (!std::isdigit(static_cast<unsigned char>(*p_)))
            return false;
        long v = 0;
        while (std::isdigit(static_cast<unsigned char>(*p_))) {
            v = v * 10 + (*p_++ - '0');
            if (v > max)
                return false;
        }
        *value = v;
        return true;
    }

    // [+-]hh[:mm[:ss]] in seconds.
    bool offset(long* seconds, long max_hours) {
        long sign = 1;
        if (*p_ == '+' || *p_ == '-')
            sign = *p_++ == '-' ? -1 : 1;
        long h, m = 0, s = 0;
        if (!number(&h, max_hours))
            return false;
        if (*p_ == ':') {
            ++p_;
            if (!number(&m, 59))
                return false;
            if (*p_ == ':') {
                ++p_;
                if (!number(&s, 59))
                    return false;
            }
        }
        *seconds = sign * (h * 3600 + m * 60 + s);
        return true;
    }

    bool transition(Transition* t) {
        long v;
        if (*p_ == 'J') {
            ++p_;
            if (!number(&v, 365) || v < 1)
                return false;
            t->kind = Transition::julian_no_leap;
            t->day = static_cast<int>(v);
        } else if (*p_ == 'M') {
            ++p_;
            long m, w, d;
            if (!number(&m, 12) || m < 1 || *p_++ != '.' || !number(&w, 5) || w < 1 || *p_++ != '.' ||
                !number(&d, 6))
                return false;
            t->kind = Transition::month_week_day;
            t->month = static_cast<int>(m), t->week = static_cast<int>(w), t->weekday = static_cast<int>(d);
        } else {
            if (!number(&v, 365))
                return false;
            t->kind = Transition::zero_based;
            t->day = static_cast<int>(v);
        }
        if (*p_ == '/') {
            ++p_;
            // Times beyond a day, and negative ones, shift the change to another day.
            if (!offset(&t->time, 167))
                return false;
        }
        return true;
    }

    const char* p_;
};

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the given civil date.
int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The civil date of a day counted from 1970-01-01.
void civil_from_days(int64_t days, int64_t* year, int* month, int* day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

int64_t year_of(int64_t days) {
    int64_t y;
    int m, d;
    civil_from_days(days, &y, &m, &d);
    return y;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The moment (UTC) of a change in year y, when local time runs `west` behind UTC.
int64_t transition_utc(const Transition& t, int64_t y, long west) {
    int64_t day; // days since 1970-01-01 of the change
    int64_t jan1 = days_from_civil(y, 1, 1);
    switch (t.kind) {
    case Transition::julian_no_leap:
        day = jan1 + t.day - 1 + (leap(y) && t.day >= 60 ? 1 : 0);
        break;
    case Transition::zero_based:
        day = jan1 + t.day;
        break;
    default: {
        int64_t first = days_from_civil(y, t.month, 1);
        int first_wday = static_cast<int>(((first % 7) + 7 + 4) % 7); // 1970-01-01 was a Thursday
        int mday = 1 + (t.weekday - first_wday + 7) % 7 + (t.week - 1) * 7;
        int length = kMonthDays[t.month - 1] + (t.month == 2 && leap(y) ? 1 : 0);
        while (mday > length)
            mday -= 7;
        day = first + mday - 1;
        break;
    }
    }
    return day * 86400 + t.time + west;
}

// Whether summer time holds at `when`.
bool dst_at(const Zone& z, time_t when) {
    if (!z.has_dst)
        return false;
    int64_t now = static_cast<int64_t>(when);
    int64_t local_days = floor_div(now - z.std_west, 86400);
    int64_t y = year_of(local_days);
    int64_t start = transition_utc(z.start, y, z.std_west);
    int64_t end = transition_utc(z.end, y, z.dst_west);
    return start < end ? (now >= start && now < end) : !(now >= end && now < start);
}

bool zone_at(const Zone& z, time_t when, long* east) {
    *east = -(dst_at(z, when) ? z.dst_west : z.std_west);
    return true;
}

// The rule text a zone file ends with ("\nCET-1CEST,M3.5.0,M10.5.0/3\n"), which
// holds for the present and the future.
std::string zone_file_rule(const std::string& name) {
    std::string path;
    if (!name.empty() && name[0] == '/') {
        path = qd::sim::map_read_path(name);
    } else {
        if (name.empty() || name.find("..") != std::string::npos)
            return std::string();
        const char* dir = std::getenv("TZDIR");
        path = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + name;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    std::string data;
    char buf[8192];
    ssize_t n;
    const size_t kMaxZoneFile = 1u << 20;
    while (data.size() < kMaxZoneFile && (n = ::read(fd, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (data.size() < 44 || data.compare(0, 4, "TZif") != 0 || data[4] < '2' || data.back() != '\n')
        return std::string();
    size_t open_nl = data.rfind('\n', data.size() - 2);
    if (open_nl == std::string::npos)
        return std::string();
    return data.substr(open_nl + 1, data.size() - open_nl - 2);
}

// Beyond some 35000 years from 1970 the day and second arithmetic would
// overflow; no calendar rule means anything there.
constexpr int64_t kLimit = int64_t(1) << 40;

bool within(int64_t t) { return t <= kLimit && t >= -kLimit; }

// A POSIX zone text, or a zone name whose file ends with the rule of the present.
bool parse_zone(const char* tz, Zone* z) {
    if (*tz != ':') {
        Parser parser(tz);
        if (parser.zone(z))
            return true;
        *z = Zone();
    }
    std::string rule = zone_file_rule(*tz == ':' ? tz + 1 : tz);
    if (rule.empty())
        return false;
    Parser parser(rule.c_str());
    return parser.zone(z);
}

void fill_fields(int64_t local, bool dst, long east, const char* name, struct tm* out) {
    const int64_t days = floor_div(local, 86400);
    const int64_t secs = local - days * 86400;
    int64_t year;
    int month, day;
    civil_from_days(days, &year, &month, &day);
    *out = tm();
    out->tm_sec = static_cast<int>(secs % 60);
    out->tm_min = static_cast<int>(secs / 60 % 60);
    out->tm_hour = static_cast<int>(secs / 3600);
    out->tm_mday = day;
    out->tm_mon = month - 1;
    out->tm_year = static_cast<int>(year - 1900);
    out->tm_wday = static_cast<int>(((days % 7) + 7 + 4) % 7); // 1970-01-01 was a Thursday
    out->tm_yday = static_cast<int>(days - days_from_civil(year, 1, 1));
    out->tm_isdst = dst ? 1 : 0;
    out->tm_gmtoff = east;
    out->tm_zone = name;
}

void zone_fields(const Zone& z, int64_t when, struct tm* out) {
    const bool dst = dst_at(z, static_cast<time_t>(when));
    const long east = -(dst ? z.dst_west : z.std_west);
    fill_fields(when + east, dst, east, (dst ? z.dst_name : z.std_name).c_str(), out);
}

} // namespace

struct Rules::Data {
    Zone zone;
};

Rules::Rules() : data_(new Data) {}

Rules::~Rules() = default;

bool Rules::read(const char* tz) {
    if (tz == nullptr)
        return false;
    Zone zone;
    if (!parse_zone(tz, &zone))
        return false;
    data_->zone = zone;
    return true;
}

bool Rules::has_summer_time() const { return data_->zone.has_dst; }

long Rules::offset(time_t when) const {
    const Zone& zone = data_->zone;
    if (!within(static_cast<int64_t>(when)))
        return -zone.std_west;
    return dst_at(zone, when) ? -zone.dst_west : -zone.std_west;
}

bool Rules::local_time(time_t when, struct tm* out) const {
    if (!within(static_cast<int64_t>(when)))
        return false;
    zone_fields(data_->zone, static_cast<int64_t>(when), out);
    return true;
}

time_t Rules::make_local_time(struct tm* fields) const {
    const int64_t months = int64_t(fields->tm_mon);
    const int64_t year = int64_t(fields->tm_year) + 1900 + floor_div(months, 12);
    const int month = static_cast<int>(months - floor_div(months, 12) * 12);
    if (year > 40000 || year < -40000)
        return time_t(-1);
    const int64_t local = (days_from_civil(year, month + 1, 1) + int64_t(fields->tm_mday) - 1) * 86400 +
                          int64_t(fields->tm_hour) * 3600 + int64_t(fields->tm_min) * 60 + fields->tm_sec;
    const Zone& zone = data_->zone;
    int64_t when;
    if (!zone.has_dst || fields->tm_isdst == 0) {
        when = local + zone.std_west;
    } else if (fields->tm_isdst > 0) {
        when = local + zone.dst_west;
    } else {
        // What holds then. A reading that happens twice (summer time ending)
        // and one that never happens (summer time starting) read as standard
        // time.
        when = local + zone.std_west;
        const int64_t summer = local + zone.dst_west;
        if (within(when) && within(summer) && dst_at(zone, static_cast<time_t>(when)) &&
            dst_at(zone, static_cast<time_t>(summer)))
            when = summer;
    }
    if (!within(when))
        return time_t(-1);
    zone_fields(zone, when, fields);
    return static_cast<time_t>(when);
}

namespace {

// A zone the phone has been given. Each is kept for the process's life, one for
// each text: the local times handed out point to its names (tm_zone), and a
// reader may still be using the one that was current when another was set.
struct LocalZone {
    std::string text;
    Rules rules;
};

// Distinct zone texts kept; the phone's own settings give at most 2881 (offsets
// of whole minutes within a day), a location's zone a few more.
constexpr size_t kMaxZones = 8192;

std::mutex g_zones_lock;
// Made once and never destroyed: threads may read local times while the
// program's static objects go.
std::map<std::string, std::unique_ptr<LocalZone>>* g_zones = nullptr;
std::atomic<const LocalZone*> g_local{nullptr};

} // namespace

bool posix_offset(const char* spec, time_t when, long* east) {
    if (spec == nullptr || !within(static_cast<int64_t>(when)))
        return false;
    Zone z;
    Parser parser(spec);
    if (!parser.zone(&z))
        return false;
    return zone_at(z, when, east);
}

long zone_offset(const char* tz, time_t when) {
    if (tz == nullptr || *tz == '\0')
        return 0;
    long east = 0;
    if (*tz != ':' && posix_offset(tz, when, &east))
        return east;
    std::string rule = zone_file_rule(*tz == ':' ? tz + 1 : tz);
    if (!rule.empty() && posix_offset(rule.c_str(), when, &east))
        return east;
    return 0;
}

bool set_local_zone(const char* tz) {
    if (tz == nullptr || *tz == '\0')
        return false;
    std::lock_guard<std::mutex> guard(g_zones_lock);
    if (!g_zones)
        g_zones = new std::map<std::string, std::unique_ptr<LocalZone>>;
    auto it = g_zones->find(tz);
    if (it == g_zones->end()) {
        if (g_zones->size() >= kMaxZones)
            return false;
        std::unique_ptr<LocalZone> made(new LocalZone);
        if (!made->rules.read(tz))
            return false;
        made->text = tz;
        it = g_zones->emplace(made->text, std::move(made)).first;
    }
    g_local.store(it->second.get(), std::memory_order_release);
    return true;
}

std::string local_zone() {
    const LocalZone* z = g_local.load(std::memory_order_acquire);
    return z ? z->text : std::string();
}

bool local_summer_time() {
    const LocalZone* z = g_local.load(std::memory_order_acquire);
    return z && z->rules.has_summer_time();
}

bool local_time(time_t when, struct tm* out) {
    const LocalZone* z = g_local.load(std::memory_order_acquire);
    if (!z)
        return ::localtime_r(&when, out) != nullptr;
    return z->rules.local_time(when, out);
}

time_t make_local_time(struct tm* fields) {
    const LocalZone* z = g_local.load(std::memory_order_acquire);
    return z ? z->rules.make_local_time(fields) : ::mktime(fields);
}

char* local_ctime(time_t when, char* buf) {
    struct tm local;
    if (!local_time(when, &local))
        return nullptr;
    return ::asctime_r(&local, buf);
}

long local_offset(time_t when) {
    const LocalZone* z = g_local.load(std::memory_order_acquire);
    if (!z) {
        struct tm local;
        return ::localtime_r(&when, &local) ? local.tm_gmtoff : 0;
    }
    return z->rules.offset(when);
}

} // namespace tz
} // namespace qd
