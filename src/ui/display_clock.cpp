#include "ui/display_clock.h"

#include "config/config_guards.h"
#include "net/time_service.h"

#include <atomic>
#include <cstring>

namespace QD {

size_t zstrftime(char* buffer, size_t size, const char* format, const struct tm* time) {
    if (!buffer || size == 0)
        return 0;
    buffer[0] = '\0';
    if (!format || !*format || !time)
        return 0;
    size_t n = std::strftime(buffer, size, format, time);
    if (n == 0) {
        buffer[0] = '\0';
        return 0;
    }
    // "%f" is no conversion of the C library, which leaves it as it is; each
    // one becomes one letter, so the text only gets shorter.
    const char marker = time->tm_hour < 12 ? 'a' : 'p';
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        if (buffer[i] == '%' && i + 1 < n && buffer[i + 1] == 'f') {
            buffer[out++] = marker;
            ++i;
        } else {
            buffer[out++] = buffer[i];
        }
    }
    buffer[out] = '\0';
    return out;
}

String TimeEvent::dump() const {
    String text("TimeEvent: ");
    text += date_;
    text += " ";
    text += time_;
    return text;
}

namespace {

class ServiceTimeSource : public ClockTimeSource {
public:
    bool IsTimeSet() override { return g_time_service->is_time_set(); }
    void Now(struct timeval* now) override { time_service_gettimeofday(now); }
    int NtpStatus() override { return g_time_service->ntp_status(); }
    int UtcOffsetMinutes() override { return time_service_utc_offset(); }
};

std::atomic<ClockTimeSource*> g_source{nullptr};

} // namespace

ClockTimeSource* SetClockTimeSource(ClockTimeSource* source) { return g_source.exchange(source); }

ClockTimeSource* GetClockTimeSource() {
    static ServiceTimeSource service;
    ClockTimeSource* source = g_source.load();
    return source ? source : &service;
}

struct tm DisplayClock::LocalTime(time_t when) {
    time_t local = when + static_cast<time_t>(GetClockTimeSource()->UtcOffsetMinutes()) * 60;
    struct tm broken;
    ::gmtime_r(&local, &broken);
    return broken;
}

struct tm DisplayClock::LocalNow() {
    struct timeval now;
    GetClockTimeSource()->Now(&now);
    return LocalTime(now.tv_sec);
}

void DisplayClock::Format(const struct tm& local, const std::string& date_format, const std::string& time_format,
                          std::string* date, std::string* time) {
    char text[TEXT_SIZE];
    if (date) {
        if (date_format.empty() || std::strftime(text, sizeof text, date_format.c_str(), &local) == 0)
            text[0] = '\0';
        *date = text;
    }
    if (time) {
        zstrftime(text, sizeof text, time_format.c_str(), &local);
        *time = text;
    }
}

std::string DisplayClock::DateFormat() {
    general_info_RA general;
    return general->GetDateFormat().c_str();
}

std::string DisplayClock::TimeFormat() {
    general_info_RA general;
    return general->GetTimeFormat().c_str();
}

bool DisplayClock::Unpadded(const std::string& time_format) {
    return time_format == "%H:%M" || time_format == "%H:%M:%S";
}

} // namespace QD
