#include "system/time_zone.h"

#include "sim/sim_path.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
    long std_west = 0; // seconds to add to local standard time to get UTC
    bool has_dst = false;
    long dst_west = 0;
    Transition start, end;
};

class Parser {
public:
    explicit Parser(const char* text) : p_(text) {}

    bool zone(Zone* z) {
        if (!name() || !offset(&z->std_west, 24))
            return false;
        if (*p_ == '\0')
            return true;
        if (!name())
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
    bool name() {
        const char* s = p_;
        if (*p_ == '<') {
            ++p_;
            while (std::isalnum(static_cast<unsigned char>(*p_)) || *p_ == '+' || *p_ == '-')
                ++p_;
            if (*p_ != '>' || p_ - s - 1 < 3)
                return false;
            ++p_;
            return true;
        }
        while (std::isalpha(static_cast<unsigned char>(*p_)))
            ++p_;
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

int64_t year_of(int64_t days) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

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

bool zone_at(const Zone& z, time_t when, long* east) {
    if (!z.has_dst) {
        *east = -z.std_west;
        return true;
    }
    int64_t now = static_cast<int64_t>(when);
    int64_t local_days = (now - z.std_west) / 86400 - ((now - z.std_west) % 86400 < 0 ? 1 : 0);
    int64_t y = year_of(local_days);
    int64_t start = transition_utc(z.start, y, z.std_west);
    int64_t end = transition_utc(z.end, y, z.dst_west);
    bool dst = start < end ? (now >= start && now < end) : !(now >= end && now < start);
    *east = -(dst ? z.dst_west : z.std_west);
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

} // namespace

bool posix_offset(const char* spec, time_t when, long* east) {
    // Beyond some 35000 years from 1970 the day and second arithmetic would
    // overflow; no calendar rule means anything there.
    const int64_t kLimit = int64_t(1) << 40;
    if (spec == nullptr || static_cast<int64_t>(when) > kLimit || static_cast<int64_t>(when) < -kLimit)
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

} // namespace tz
} // namespace qd
