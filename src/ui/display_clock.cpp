#include "ui/display_clock.h"

#include "config/config_guards.h"
#include "core/qd_timer.h"
#include "net/time_service.h"
#include "ui/ui_manager.h"

#include <sys/time.h>

namespace QD {

size_t zstrftime(char* buffer, size_t size, const char* format, const struct tm* time) {
    if (!buffer || size == 0)
        return 0;
    buffer[0] = '\0';
    if (!format || !time)
        return 0;
    std::string expanded;
    for (const char* p = format; *p; ++p) {
        if (*p == '%' && p[1] == 'f') {
            expanded += time->tm_hour < 12 ? "am" : "pm";
            ++p;
        } else if (*p == '%' && p[1] != '\0') {
            expanded += p[0];
            expanded += p[1]; // "%%" and every other conversion stay for strftime
            ++p;
        } else {
            expanded += *p;
        }
    }
    if (expanded.empty())
        return 0;
    size_t n = std::strftime(buffer, size, expanded.c_str(), time);
    if (n == 0)
        buffer[0] = '\0';
    return n;
}

namespace {

// Room for any format a settings text can carry on a 14-column screen, and more.
constexpr size_t kTextSize = 64;

class ClockTick : public TimerEvent {
public:
    explicit ClockTick(DisplayClock* clock) : TimerEvent(1000), clock_(clock) {}
    bool reschedule() override {
        advance_due(1000);
        return true;
    }
    void execute() override { clock_->Tick(); }

private:
    DisplayClock* clock_;
};

} // namespace

DisplayClock::~DisplayClock() {
    Stop();
}

void DisplayClock::Start(Timer* timer) {
    Stop();
    Tick();
    if (!timer)
        return;
    ClockTick* tick = new ClockTick(this);
    long id = timer->add(tick);
    std::lock_guard<std::mutex> guard(lock_);
    if (id < 0) {
        delete tick; // the service is stopped
        return;
    }
    timer_ = timer;
    event_id_ = id;
}

void DisplayClock::Stop() {
    Timer* timer;
    long id;
    {
        std::lock_guard<std::mutex> guard(lock_);
        timer = timer_;
        id = event_id_;
        timer_ = nullptr;
        event_id_ = 0;
    }
    if (timer)
        timer->cancel(id);
}

struct tm DisplayClock::LocalNow() {
    struct timeval now;
    time_service_gettimeofday(&now);
    time_t local = now.tv_sec + static_cast<time_t>(time_service_utc_offset()) * 60;
    struct tm broken;
    ::gmtime_r(&local, &broken);
    return broken;
}

void DisplayClock::Format(const struct tm& local, const std::string& date_format, const std::string& time_format,
                          std::string* date, std::string* time) {
    char text[kTextSize];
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
    return general->get_date_fmt().c_str();
}

std::string DisplayClock::TimeFormat() {
    general_info_RA general;
    return general->get_time_fmt().c_str();
}

void DisplayClock::Tick() {
    std::string date_format = DateFormat();
    std::string time_format = TimeFormat();
    std::string date, time;
    Format(LocalNow(), date_format, time_format, &date, &time);
    bool changed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        changed = date != date_ || time != time_;
        date_ = date;
        time_ = time;
    }
    if (changed)
        PostToUI(new TimeEvent, false);
}

std::string DisplayClock::Date() {
    std::lock_guard<std::mutex> guard(lock_);
    return date_;
}

std::string DisplayClock::Time() {
    std::lock_guard<std::mutex> guard(lock_);
    return time_;
}

} // namespace QD
