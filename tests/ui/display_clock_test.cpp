// test-labels: unit
// The display clock: the formats of the general settings with "%f" filled in,
// local time from the time service, and the redraw event when the text changes.
#include "config/config_fixture.h"
#include "core/qd_timer.h"
#include "core/ui_event_sink.h"
#include "net/time_service.h"
#include "support/service_time.h"
#include "ui/display_clock.h"
#include "ui/ui_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

struct tm at(int year, int month, int day, int hour, int minute) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    time_t s = ::timegm(&t);
    ::gmtime_r(&s, &t);
    return t;
}

class DisplayClockTest : public configtest::ConfigTest {};

TEST_F(DisplayClockTest, FormatsOfTheSettingsWithTheAmPmMarker) {
    struct Case {
        struct tm time;
        const char* date_format;
        const char* time_format;
        const char* date;
        const char* clock;
    };
    const Case cases[] = {
        {at(2026, 12, 14, 15, 5), "%m-%d-%y", "%H:%M", "12-14-26", "15:05"},
        {at(2026, 12, 14, 15, 5), "%d.%m.%Y", "%l:%M%f", "14.12.2026", " 3:05pm"},
        {at(2026, 1, 2, 9, 30), "%a %d %b", "%l:%M%f", "Fri 02 Jan", " 9:30am"},
        {at(2026, 1, 2, 0, 0), "%m-%d-%y", "%l:%M%f", "01-02-26", "12:00am"},
        {at(2026, 1, 2, 12, 0), "%m-%d-%y", "%l:%M%f", "01-02-26", "12:00pm"},
        {at(2026, 1, 2, 23, 59), "%m-%d-%y", "%H:%M%f", "01-02-26", "23:59pm"},
        {at(2026, 1, 2, 10, 0), "%%f", "%%f %f%%", "%f", "%f am%"},
        {at(2026, 1, 2, 10, 0), "", "", "", ""},
        {at(2026, 1, 2, 13, 0), "%y", "%f", "26", "pm"},
    };
    for (const Case& c : cases) {
        std::string date, clock;
        QD::DisplayClock::Format(c.time, c.date_format, c.time_format, &date, &clock);
        EXPECT_EQ(c.date, date) << c.date_format;
        EXPECT_EQ(c.clock, clock) << c.time_format;
    }
}

TEST_F(DisplayClockTest, ZstrftimeRefusesWhatDoesNotFit) {
    struct tm t = at(2026, 12, 14, 15, 5);
    char small[4] = "xyz";
    EXPECT_EQ(0u, QD::zstrftime(small, sizeof small, "%l:%M%f", &t));
    EXPECT_STREQ("", small);
    char text[8];
    EXPECT_EQ(5u, QD::zstrftime(text, sizeof text, "%H:%M", &t));
    EXPECT_STREQ("15:05", text);
    EXPECT_EQ(0u, QD::zstrftime(text, sizeof text, nullptr, &t));
    EXPECT_EQ(0u, QD::zstrftime(nullptr, 0, "%H", &t));
}

// Counts the clock's redraw events posted below the UI manager.
class CountingSink : public QD::UIEventSink {
public:
    CountingSink() : previous(QD::SetUIEventSink(this)) {}
    ~CountingSink() { QD::SetUIEventSink(previous); }
    void PostUIEvent(QDEvent* event, bool) override {
        if (dynamic_cast<QD::TimeEvent*>(event))
            ++clock_events;
        event->release();
    }
    int clock_events = 0;
    QD::UIEventSink* previous;
};

TEST_F(DisplayClockTest, ClockShowsTheTimeServicesLocalTimeAndAsksForARedrawOnChange) {
    {
        general_info_WA general;
        general->set_date_fmt("%Y-%m-%d");
        general->set_time_fmt("%H:%M");
    }
    time_service_set_utc_offset(90, QD::TZ_SOURCE_PROFILE);
    qdtest::set_service_offset_us(int64_t(3600) * 1000000 * 24 * 3); // three days ahead

    CountingSink sink;
    QD::DisplayClock clock;
    clock.Tick();
    EXPECT_EQ(1, sink.clock_events);
    // Expected: system time + three days + 90 minutes (never the host's clock).
    time_t expected = ::time(nullptr) + 3 * 86400 + 90 * 60;
    struct tm local;
    ::gmtime_r(&expected, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    EXPECT_EQ(date, clock.Date());
    ASSERT_EQ(5u, clock.Time().size());

    // Only a change of the texts asks for a redraw.
    {
        general_info_WA general;
        general->set_time_fmt("%l:%M%f");
    }
    clock.Tick();
    EXPECT_EQ(7u, clock.Time().size());
    EXPECT_EQ(2, sink.clock_events);
    const std::string shown = clock.Time();
    clock.Tick();
    if (clock.Time() == shown) { // not across a minute's end
        EXPECT_EQ(2, sink.clock_events);
    }
}

TEST_F(DisplayClockTest, UIManagerRunsTheClockOnItsTimerService) {
    {
        general_info_WA general;
        general->set_date_fmt("%d-%m-%y");
        general->set_time_fmt("%l:%M%f");
    }
    QD::UIManagerImpl ui;
    EXPECT_EQ(nullptr, ui.GetClock());
    ui.Initialize(nullptr);
    ASSERT_NE(nullptr, ui.GetClock());
    ASSERT_NE(nullptr, ui.GetTimer());
    std::string shown = ui.GetClock()->Time();
    EXPECT_TRUE(shown.size() == 7 && (shown.substr(5) == "am" || shown.substr(5) == "pm")) << shown;
    // The formats are read on every tick.
    {
        general_info_WA general;
        general->set_time_fmt("%H:%M");
    }
    bool followed = false;
    for (int i = 0; i < 300 && !followed; ++i) {
        followed = ui.GetClock()->Time().size() == 5;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(followed);
    ui.Shutdown();
    EXPECT_EQ(nullptr, ui.GetClock());
}

} // namespace
