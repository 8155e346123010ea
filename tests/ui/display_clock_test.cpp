// test-labels: unit
// The display clock: the formats of the general settings with "%f" filled in,
// local time from the time service, and the redraw event when the text changes.
#include "config/config_fixture.h"
#include "core/manual_timer_clock.h"
#include "core/qd_timer.h"
#include "net/time_service.h"
#include "support/rtp_sender.h" // wait_until
#include "support/service_time.h"
#include "ui/display_clock.h"
#include "ui/ui_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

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
        {at(2026, 12, 14, 15, 5), "%d.%m.%Y", "%l:%M%f", "14.12.2026", " 3:05p"},
        {at(2026, 1, 2, 9, 30), "%a %d %b", "%l:%M%f", "Fri 02 Jan", " 9:30a"},
        {at(2026, 1, 2, 0, 0), "%m-%d-%y", "%l:%M%f", "01-02-26", "12:00a"},
        {at(2026, 1, 2, 12, 0), "%m-%d-%y", "%l:%M%f", "01-02-26", "12:00p"},
        {at(2024, 3, 5, 9, 5), "%d-%m-%y", "%l:%M%f", "05-03-24", " 9:05a"},
        {at(2024, 3, 5, 21, 5), "%Y-%m-%d", "%l:%M%f", "2024-03-05", " 9:05p"},
        {at(2026, 1, 2, 23, 59), "%m-%d-%y", "%H:%M%f", "01-02-26", "23:59p"},
        // The marker is put in after strftime: a "%f" it produced becomes one too.
        {at(2026, 1, 2, 10, 0), "%%f", "%%f %f%%", "%f", "a a%"},
        {at(2026, 1, 2, 10, 0), "", "", "", ""},
        {at(2026, 1, 2, 13, 0), "%y", "%f", "26", "p"},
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
    EXPECT_EQ(6u, QD::zstrftime(text, sizeof text, "%l:%M%f", &t));
    EXPECT_STREQ(" 3:05p", text);
    EXPECT_EQ(0u, QD::zstrftime(text, sizeof text, nullptr, &t));
    EXPECT_EQ(0u, QD::zstrftime(nullptr, 0, "%H", &t));
    // Over 64 bytes: an empty text.
    const std::string long_format(70, 'x');
    std::string date, clock;
    QD::DisplayClock::Format(t, long_format, long_format, &date, &clock);
    EXPECT_EQ("", date);
    EXPECT_EQ("", clock);
}

TEST_F(DisplayClockTest, LocalTimeOfTheTimeServiceWithItsUtcOffset) {
    time_service_set_utc_offset(90, QD::TZ_SOURCE_PROFILE);
    qdtest::set_service_offset_us(int64_t(3600) * 1000000 * 24 * 3); // three days ahead
    // System time + three days + 90 minutes, never the host's clock.
    const time_t expected = ::time(nullptr) + 3 * 86400 + 90 * 60;
    const struct tm local = QD::DisplayClock::LocalNow();
    const time_t shown = ::timegm(const_cast<struct tm*>(&local));
    EXPECT_NEAR(double(expected), double(shown), 2.0);
    EXPECT_EQ(90, QD::GetClockTimeSource()->UtcOffsetMinutes());
    EXPECT_TRUE(QD::GetClockTimeSource()->IsTimeSet()); // set by the user
}


// A time source the test sets.
class FakeTimeSource : public QD::ClockTimeSource {
public:
    FakeTimeSource() { previous = QD::SetClockTimeSource(this); }
    ~FakeTimeSource() override { QD::SetClockTimeSource(previous); }
    bool IsTimeSet() override { return set; }
    void Now(struct timeval* now) override {
        now->tv_sec = seconds;
        now->tv_usec = 0;
    }
    int NtpStatus() override { return status; }
    int UtcOffsetMinutes() override { return 0; }
    std::atomic<bool> set{false};
    std::atomic<time_t> seconds{0};
    std::atomic<int> status{0};
    QD::ClockTimeSource* previous;
};

// Keeps the ticks the UI thread hands out.
class Ticks : public QD::EventListener {
public:
    void notifyEvent(QDEvent* event) override {
        std::lock_guard<std::mutex> guard(lock);
        dumps.push_back(event->dump().c_str());
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return dumps.size();
    }
    std::string last() {
        std::lock_guard<std::mutex> guard(lock);
        return dumps.empty() ? "" : dumps.back();
    }
    std::mutex lock;
    std::vector<std::string> dumps;
};

void set_formats(const char* date, const char* time) {
    general_info_WA general;
    general->set_date_fmt(date);
    general->set_time_fmt(time);
}

class ClockTickTest : public DisplayClockTest {
protected:
    // One more tick: the clock a second on, the tick handled.
    std::string tick() {
        const size_t before = ticks.count();
        clock->advance_ms(1000);
        EXPECT_TRUE(qdtest::wait_until([&] { return ticks.count() == before + 1; })) << ticks.count();
        return ticks.last();
    }
    qdtest::ScopedManualClock clock;
    FakeTimeSource source;
    Ticks ticks;
};

TEST_F(ClockTickTest, PlaceholderTimesAndTheBlinkOfAFailingServer) {
    set_formats("%d-%m-%y", "%H:%M");
    QD::UIManagerImpl ui;
    ui.AddListener(&ticks, typeid(QD::TimeEvent));
    ui.Initialize(nullptr);
    ASSERT_TRUE(qdtest::wait_until([&] { return ticks.count() == 1; })); // the first tick, at once
    EXPECT_EQ("TimeEvent:  --:--", ticks.last());
    QD::String date, time;
    ui.GetDateTimeText(date, time, 0);
    EXPECT_STREQ("", date.c_str());
    EXPECT_STREQ("--:--", time.c_str());
    set_formats("%d-%m-%y", "%l:%M%f");
    EXPECT_EQ("TimeEvent:  --:-- ", tick()); // the 12-hour width

    // 5 March 2024 09:05 UTC, the server failing from the start.
    source.seconds = 1709629500;
    source.set = true;
    const std::vector<std::string> expected = {
        "TimeEvent: 05-03-24   :   ", "TimeEvent: 05-03-24  9:05a", "TimeEvent: 05-03-24   :   ",
        // The server answers: no blinking, the phase is kept.
        "TimeEvent: 05-03-24  9:05a", "TimeEvent: 05-03-24  9:05a",
        // It fails again: the phase goes on where it was.
        "TimeEvent: 05-03-24  9:05a", "TimeEvent: 05-03-24   :   "};
    for (size_t i = 0; i < expected.size(); ++i) {
        source.status = i == 3 || i == 4 ? 4 : 5;
        EXPECT_EQ(expected[i], tick()) << i;
    }

    // 21:05; another time is formatted without touching the shown texts.
    source.status = 4;
    source.seconds = 1709629500 + 12 * 3600;
    EXPECT_EQ("TimeEvent: 05-03-24  9:05p", tick());
    ui.GetDateTimeText(date, time, 1709629500 + 86400);
    EXPECT_STREQ("06-03-24", date.c_str());
    EXPECT_STREQ(" 9:05a", time.c_str());
    ui.GetDateTimeText(date, time, 0);
    EXPECT_STREQ("05-03-24", date.c_str());
    EXPECT_STREQ(" 9:05p", time.c_str());
    ui.Shutdown();
    ui.RemoveListener(&ticks);
}

TEST_F(ClockTickTest, OneTickAtEachWholeSecond) {
    set_formats("%Y-%m-%d", "%H:%M");
    QD::UIManagerImpl ui;
    ui.AddListener(&ticks, typeid(QD::TimeEvent));
    ui.Initialize(nullptr);
    ASSERT_TRUE(qdtest::wait_until([&] { return ticks.count() == 1; }));
    for (int quarter = 1; quarter <= 12; ++quarter) {
        clock->advance_ms(250);
        if (quarter % 4 == 0) {
            const size_t want = 1 + size_t(quarter / 4);
            EXPECT_TRUE(qdtest::wait_until([&] { return ticks.count() == want; })) << quarter;
        }
    }
    ui.Shutdown();
    EXPECT_EQ(4u, ticks.count());
    ui.RemoveListener(&ticks);
}

} // namespace
