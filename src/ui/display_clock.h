// The clock of the phone's screen: the date and the time of the time service
// (net/time_service.h, with its UTC offset), formatted with "DATE_FMT" and
// "TIME_FMT" of the general settings.
//
// The date is formatted with strftime, the time with zstrftime, which also fills
// in "%f": "am" or "pm" after a 12-hour time ("%l:%M%f" gives " 3:05pm"). The clock
// looks at the time every second on the UI manager's timer service and posts a
// TimeEvent to the UI queue whenever the shown date or time changes, so that the
// screen showing the clock draws it again.
#pragma once

#include "core/qd_key_event.h"

#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>

namespace QD {

class Timer;

// strftime, with "%f" replaced by "am" (hours 0 to 11) or "pm"; "%%f" stays a
// literal "%f". The length written, 0 when the result does not fit (the buffer
// then holds an empty text).
size_t zstrftime(char* buffer, size_t size, const char* format, const struct tm* time);

// The clock tick: posted to the UI queue when the clock's texts change. The UI
// manager keeps it out of its log lines.
class TimeEvent : public UIEvent {};

class DisplayClock {
public:
    DisplayClock() = default;
    ~DisplayClock();
    DisplayClock(const DisplayClock&) = delete;
    DisplayClock& operator=(const DisplayClock&) = delete;

    // Formats once and then every second on the timer service (not owned, it
    // must outlive the clock or be stopped before it goes).
    void Start(Timer* timer);
    void Stop();

    // Reads the time and the formats; posts a TimeEvent when a text changed.
    void Tick();

    std::string Date();
    std::string Time();

    // The two texts of a local time with the given formats.
    static void Format(const struct tm& local, const std::string& date_format, const std::string& time_format,
                       std::string* date, std::string* time);
    // "DATE_FMT" and "TIME_FMT" of the general settings.
    static std::string DateFormat();
    static std::string TimeFormat();
    // The local time of the time service.
    static struct tm LocalNow();

private:
    std::mutex lock_;
    Timer* timer_ = nullptr;
    long event_id_ = 0;
    std::string date_;
    std::string time_;
};

} // namespace QD
