// test-labels: unit
// The time service's arithmetic, time zones and table, and its consistency
// while one thread sets the time and reports skews and others read it.
#include "net/time_service.h"

#include "esl/esl_debug_manager.h"
#include "esl/esl_time_zone.h"
#include "system/sys_utils.h"
#include "system/system_clock.h"

#include "../config/config_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Monotonic seconds, and those of this test program's start (made with its
// static objects, before any case's time service).
int64_t monotonic_s() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec);
}
const int64_t g_program_start = monotonic_s();

// Each case has a time service of its own, as the program's start gives it: the
// time not set and at the system time, nothing marked, no talk time. The
// process's service would hold what an earlier case of a whole run set (an hour
// ahead, a year behind) and what it marked and added up.
class TimeServiceTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("TIME", {true, 5, 35}, true);
        process_service_ = g_time_service;
        service_.reset(new QD::TimeServiceImpl);
        g_time_service = service_.get();
    }
    void TearDown() override {
        g_time_service = process_service_;
        service_.reset();
        // The default system clock again, also after a case that an assertion
        // stopped before it put its own clock back.
        QD::SystemClock::install(nullptr);
        configtest::ConfigTest::TearDown();
    }

private:
    QD::TimeService* process_service_ = nullptr;
    std::unique_ptr<QD::TimeServiceImpl> service_;
};

int64_t us_of(const struct timeval& tv) { return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec; }

TEST_F(TimeServiceTest, Arithmetic) {
    struct timeval acc = {10, 200000};
    const struct timeval minus = {-1, -500000};
    timeval_add(&acc, &minus);
    EXPECT_EQ(8, acc.tv_sec);
    EXPECT_EQ(700000, acc.tv_usec);
    struct timeval out;
    const struct timeval a = {5, 100}, b = {7, 200};
    timeval_sub(&out, &a, &b);
    EXPECT_EQ(-2, out.tv_sec);
    EXPECT_EQ(-100, out.tv_usec) << "a negative microsecond part stays";

    struct Text {
        int seconds;
        bool with_seconds;
        const char* text;
    };
    for (const Text& t : {Text{93784, true, "1 d 02 h 03 m 04 s"}, Text{59, false, "0 d 00 h 00 m"},
                          Text{86400, true, "1 d 00 h 00 m 00 s"}})
        EXPECT_STREQ(t.text, g_time_service->uptime_text(t.seconds, t.with_seconds).c_str());
    EXPECT_EQ(-1, g_time_service->gettimeofday(nullptr, nullptr));

    // The user's time: one hour and 0.6 s ahead of the system clock.
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    struct timeval ahead = {now.tv_sec + 3600, now.tv_usec};
    const struct timeval extra = {0, 600000};
    timeval_add(&ahead, &extra);
    EXPECT_EQ(0, g_time_service->set_time(&ahead, QD::TIME_SOURCE_USER));
    EXPECT_TRUE(traced("Time set from USER"));
    EXPECT_TRUE(g_time_service->is_time_set());
    struct timeval service;
    ASSERT_EQ(0, g_time_service->gettimeofday(&service, nullptr));
    EXPECT_NEAR(double(us_of(ahead)), double(us_of(service)), 2e6);
    // The microseconds of the offset carry into the seconds.
    const time_t mapped = g_time_service->to_service_time(1000);
    EXPECT_TRUE(mapped == 1000 + 3600 || mapped == 1000 + 3601);
    EXPECT_EQ(mapped, g_time_service->to_service_time(1000));

    // Marks: elapsed against absolute. A mark taken after the time was set an
    // hour ahead is a moment old, not an hour.
    const time_t connected = g_time_service->mark_connected();
    EXPECT_GE(g_time_service->since_connected(true), 0);
    EXPECT_LE(g_time_service->since_connected(true), 1);
    EXPECT_EQ(g_time_service->to_service_time(connected), g_time_service->since_connected(false));
    EXPECT_EQ(12, g_time_service->add_talk_time(12));
    EXPECT_EQ(20, g_time_service->add_talk_time(8));
    EXPECT_EQ(20, g_time_service->talk_time());
}

TEST_F(TimeServiceTest, PowerOnIsTheProgramsStart) {
    // Before the clock is set: the program's run time, not the time since 2000.
    const int up = g_time_service->since_power_on(true);
    EXPECT_GE(up, 0);
    EXPECT_LE(up, monotonic_s() - g_program_start + 1);

    // Set: the moment that run time before the present service time, whatever the
    // user's time is (years ahead or behind the system clock).
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    for (time_t set : {time_t(1900000000), time_t(946684800), now.tv_sec}) {
        const struct timeval tv = {set, 0};
        ASSERT_EQ(0, g_time_service->set_time(&tv, QD::TIME_SOURCE_USER));
        const time_t service = g_time_service->time(nullptr);
        const time_t power_on = g_time_service->since_power_on(false);
        EXPECT_LE(power_on, service) << set;
        EXPECT_GE(power_on, service - (monotonic_s() - g_program_start) - 2) << set;
        EXPECT_LE(g_time_service->since_power_on(true), monotonic_s() - g_program_start + 1) << set;
    }
}

TEST_F(TimeServiceTest, ElapsedTimesStayWhenTheTimeIsSet) {
    // Never registered: the absolute mark is that of time 0, which the session
    // manager takes for "no registration".
    EXPECT_EQ(g_time_service->to_service_time(0), g_time_service->since_registered(false));
    // The phone's system clock a day ahead of the host's.
    QD::SimulatedClock clock;
    QD::SystemClock* previous = QD::SystemClock::install(&clock);
    struct timeval host;
    ::gettimeofday(&host, nullptr);
    const struct timeval day_ahead = {host.tv_sec + 86400, host.tv_usec};
    ASSERT_EQ(0, clock.settimeofday(&day_ahead));
    const int64_t marked = monotonic_s();
    const time_t host_at_mark = ::time(nullptr);
    const time_t connected = g_time_service->mark_connected();
    const time_t registered = g_time_service->mark_registered();

    // The time set a year ahead of the host's, then a year behind: what elapsed
    // since the marks stays a few seconds; the absolute marks move with the time
    // set.
    for (time_t shift : {time_t(365 * 86400), -time_t(365 * 86400)}) {
        ::gettimeofday(&host, nullptr);
        const struct timeval tv = {host.tv_sec + shift, host.tv_usec};
        ASSERT_EQ(0, g_time_service->set_time(&tv, QD::TIME_SOURCE_USER));
        const int64_t bound = monotonic_s() - marked + 1;
        for (int since : {g_time_service->since_connected(true), g_time_service->since_registered(true)}) {
            EXPECT_GE(since, 0) << shift;
            EXPECT_LE(since, bound) << shift;
        }
        EXPECT_EQ(g_time_service->to_service_time(connected), g_time_service->since_connected(false)) << shift;
        EXPECT_EQ(g_time_service->to_service_time(registered), g_time_service->since_registered(false)) << shift;
        EXPECT_NEAR(double(host_at_mark + shift), double(g_time_service->since_connected(false)), 2.0) << shift;
    }
    QD::SystemClock::install(previous);
}

TEST_F(TimeServiceTest, TimeZonesAndTheirTable) {
    const auto env_tz = [] {
        const char* tz = std::getenv("TZ");
        return std::string(tz ? tz : "(none)");
    };
    const std::string tz_before = env_tz();
    struct Zone {
        int minutes;
        const char* tz;
        const char* text;
    };
    for (const Zone& z : {Zone{-480, "USR+8:00", "-08:00"}, Zone{330, "USR-5:30", "+05:30"},
                          Zone{0, "USR-0:00", "+00:00"}, Zone{-210, "USR+3:30", "-03:30"}}) {
        EXPECT_EQ(0, time_service_set_utc_offset(z.minutes, QD::TZ_SOURCE_USER_INPUT));
        EXPECT_EQ(z.tz, qd::tz::local_zone());
        EXPECT_EQ(z.minutes, time_service_utc_offset());
        QD::String text;
        EXPECT_STREQ(z.text, format_utc_offset(text, z.minutes).c_str());
    }
    EXPECT_TRUE(traced("Timezone set to USR+8:00 from USER_INPUT"));
    EXPECT_EQ(0, QD::TimeServiceImpl::set_timezone("EST5EDT,M3.2.0,M11.1.0", QD::TZ_SOURCE_LOCATION));
    EXPECT_TRUE(traced("Timezone set to EST5EDT,M3.2.0,M11.1.0 from LOCATION"));
    // Only the phone's zone changes, never the environment; a text that is no
    // zone leaves the zone as it was.
    EXPECT_EQ(tz_before, env_tz());
    EXPECT_NE(0, QD::TimeServiceImpl::set_timezone("no such zone", QD::TZ_SOURCE_LOCATION));
    EXPECT_TRUE(traced("Timezone not set: \"no such zone\" is no time zone"));
    EXPECT_EQ("EST5EDT,M3.2.0,M11.1.0", qd::tz::local_zone());

    EXPECT_EQ(37, timezone_table_size());
    EXPECT_EQ(-1, timezone_table_find(345));
    EXPECT_EQ(21, timezone_table_find(0));
    EXPECT_EQ(840, timezone_table_at(0));
    EXPECT_EQ(-720, timezone_table_at(36));
    QD::String text;
    for (int outside : {37, -1, 1000}) {
        EXPECT_EQ(0, timezone_table_at(outside)) << outside;
        EXPECT_STREQ("+00:00", timezone_table_text(text, outside).c_str()) << outside;
    }
    EXPECT_STREQ("+14:00", timezone_table_text(text, 0).c_str());
    const char* const sources[] = {"UNDEFINED", "DHCP", "PROFILE", "LOCATION", "USER_INPUT", "<Unknwn>"};
    for (int source = 0; source <= 5; ++source)
        EXPECT_STREQ(sources[source], QD::TimeZoneSourceName(source));
    EXPECT_STREQ("ERRNOSYNC", QD::NtpStatusName(QD::NTP_ERRNOSYNC));
    EXPECT_STREQ("<Unknwn>", QD::NtpStatusName(6));
}

// A system clock that stands still: the service's readings are its offsets alone.
class FrozenClock : public QD::SystemClock {
public:
    explicit FrozenClock(const struct timeval& at) : at_(at) {}
    int gettimeofday(struct timeval* tv) override {
        *tv = at_;
        return 0;
    }
    int settimeofday(const struct timeval*) override { return 0; }
    int adjtimex(struct timex*) override { return 0; }

private:
    const struct timeval at_;
};

TEST_F(TimeServiceTest, ReadersNeverSeeHalfAnUpdate) {
    // Offsets that differ in seconds and microseconds: a reading made of half of
    // each lies outside both windows. The clock stands still, so that a writer
    // held up between its reading of the clock and the update (a loaded machine)
    // sets the offset it meant to.
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    FrozenClock clock(now);
    QD::SystemClock* previous = QD::SystemClock::install(&clock);
    const struct timeval half = {0, 500000};
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reading{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            for (bool first = true; !stop; first = false) {
                struct timeval service;
                g_time_service->gettimeofday(&service, nullptr);
                const int64_t offset = us_of(service) - us_of(now);
                // The system time or system + 1000.5 s; half of each update
                // would give 1000.0 s or 0.5 s.
                const bool near = offset >= -400000 && offset <= 400000;
                const bool far = offset >= 1000100000 && offset <= 1000900000;
                if (!near && !far)
                    ++torn;
                if (first)
                    ++reading;
            }
        });
    // Every reader reads before the first update too: the time the case starts
    // from is the near one (waited for at most 10 s).
    for (int waited = 0; reading < 4 && waited < 10000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 20000; ++i) {
        struct timeval target = now;
        if (i % 2)
            timeval_add(&target, &half), target.tv_sec += 1000;
        g_time_service->set_time(&target, QD::TIME_SOURCE_USER);
        g_time_service->on_pll_report(true, 0.0, 0);
    }
    stop = true;
    for (std::thread& t : readers)
        t.join();
    QD::SystemClock::install(previous);
    EXPECT_EQ(4, reading.load());
    EXPECT_EQ(0, torn.load());
}

// The time zone is set while the phone runs (settings, provisioning, DHCP, the
// location) on one thread while others read their device files through the
// simulation root and show local times. Each round starts as the phone's first
// setting does, with no TZ in the environment; the readers hold still only
// while the round is made ready. Every offset read is one set, or the case's
// first until a zone is set.
TEST_F(TimeServiceTest, ZonesSetWhileOtherThreadsReadDevicesAndLocalTimes) {
    write_file("/proc/sys/dev/kv/hook", "1\n");
    constexpr int kReaders = 3;
    const int offsets[] = {-480, 330, 0, 60, -210, 840};
    // The zone the case starts with, which readers see until the first zone is set.
    const int before = time_service_utc_offset();
    std::atomic<bool> stop{false}, hold{false}, zone_set{false};
    std::atomic<int> holding{0}, reads{0}, wrong_device{0}, wrong_offset{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                if (hold) {
                    ++holding;
                    while (hold && !stop)
                        std::this_thread::yield();
                    --holding;
                    continue;
                }
                if (proc_sys_dev_read("kv/hook", -1) != 1)
                    ++wrong_device;
                const bool after_first = zone_set;
                const int minutes = time_service_utc_offset();
                bool known = false;
                for (int o : offsets)
                    known = known || o == minutes;
                if (!known && (after_first || minutes != before))
                    ++wrong_offset;
                ++reads;
            }
        });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int rounds = 0;
    for (; rounds < 2000 && std::chrono::steady_clock::now() < until; ++rounds) {
        hold = true;
        while (holding < kReaders)
            std::this_thread::yield();
        ::unsetenv("TZ");
        hold = false;
        while (holding > 0)
            std::this_thread::yield();
        const int minutes = offsets[rounds % 6];
        ASSERT_EQ(0, time_service_set_utc_offset(minutes, QD::TZ_SOURCE_DHCP));
        zone_set = true;
        EXPECT_EQ(minutes, time_service_utc_offset());
    }
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_GT(rounds, 100);
    EXPECT_GT(reads.load(), rounds);
    EXPECT_EQ(0, wrong_device.load());
    EXPECT_EQ(0, wrong_offset.load());
}

} // namespace
