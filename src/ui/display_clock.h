// The phone's clock texts: the date and the time of the time service
// (net/time_service.h, with its UTC offset), formatted with "DATE_FMT" and
// "TIME_FMT" of the general settings.
//
// The date is formatted with strftime, the time with zstrftime: strftime, then
// every "%f" of the result becomes "a" (hours 0 to 11) or "p", so that the
// 12-hour format "%l:%M%f" gives six characters (" 3:05p"). A format whose
// result is empty or longer than 63 bytes gives an empty text.
//
// The UI manager keeps the texts (UpdateClock, GetDateTimeText): once a second,
// on its own timer, it formats them and posts a QD::TimeEvent with both, so that
// windows redraw their clocks and running call times. The manager reads the
// time through QD::ClockTimeSource: the time service unless a test installs
// another.
#pragma once

#include "core/qd_key_event.h"
#include "core/qd_string.h"

#include <cstddef>
#include <ctime>
#include <string>
#include <sys/time.h>

namespace QD {

// strftime, then "%f" of the result replaced by "a" or "p" by the hour. The
// length written, 0 when the result is empty or does not fit (the buffer then
// holds an empty text).
size_t zstrftime(char* buffer, size_t size, const char* format, const struct tm* time);

// The clock tick with the texts it shows. The UI manager keeps it out of its
// log lines.
class TimeEvent : public UIEvent {
public:
    TimeEvent(const String& date = String(), const String& time = String()) : date_(date), time_(time) {}
    const String& GetDate() const { return date_; }
    const String& GetTime() const { return time_; }
    // "TimeEvent: " + date + " " + time
    String dump() const override;

private:
    String date_;
    String time_;
};

// Where the clock takes the time from.
class ClockTimeSource {
public:
    virtual ~ClockTimeSource() = default;
    // Whether the phone knows the time yet.
    virtual bool IsTimeSet() = 0;
    // The wall-clock time (network time and corrections applied).
    virtual void Now(struct timeval* now) = 0;
    // The time service's NTP status (NTP_ERROR: the server stopped answering).
    virtual int NtpStatus() = 0;
    // Minutes of local time east of UTC.
    virtual int UtcOffsetMinutes() = 0;
};

// Installs a source (null: the time service) and returns the one before (null
// for the time service).
ClockTimeSource* SetClockTimeSource(ClockTimeSource* source);
// The source in force.
ClockTimeSource* GetClockTimeSource();

class DisplayClock {
public:
    enum { TEXT_SIZE = 64, TICK_MS = 1000 };

    // The two texts of a local time with the given formats.
    static void Format(const struct tm& local, const std::string& date_format, const std::string& time_format,
                       std::string* date, std::string* time);
    // "DATE_FMT" and "TIME_FMT" of the general settings.
    static std::string DateFormat();
    static std::string TimeFormat();
    // The local broken-down time of a time (seconds since the epoch) by the
    // source's UTC offset.
    static struct tm LocalTime(time_t when);
    // The local time now.
    static struct tm LocalNow();
    // Whether the time format keeps its placeholders unpadded ("%H:%M",
    // "%H:%M:%S"); any other format pads them with one blank.
    static bool Unpadded(const std::string& time_format);
};

} // namespace QD
