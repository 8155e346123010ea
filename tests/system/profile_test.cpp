#include "system/profile.h"

#include "core/shell.h"
#include "device_test_env.h"
#include "esl/esl_sys_basics.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Ticks advance only when the test says so, `rate` ticks per microsecond.
class FakeClock : public Profile_Clock {
public:
    uint32_t tick() override { return now; }
    void time_of_day(uint32_t* seconds, uint32_t* microseconds) override {
        *seconds = 1234;
        *microseconds = 567890;
    }
    uint32_t ticks_per_us() override { return rate; }

    uint32_t now = 1000;
    uint32_t rate = 3;
};

class ProfileTest : public systest::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        Profile::set_clock(&clock_);
        // The first use prints the rate.
        testing::internal::CaptureStdout();
        Profile::stop();
        calibration_ = stdout_text();
    }
    void TearDown() override {
        DeviceTest::TearDown();
        Profile::set_clock(nullptr);
    }

    static std::string stdout_text() {
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    // Runs body with standard output captured and returns what it printed.
    template <class F> std::string printed(F body) {
        testing::internal::CaptureStdout();
        body();
        return stdout_text();
    }

    // A point at file:line after `us` microseconds of fake time.
    void point_after(uint32_t us, const char* file, int line) {
        clock_.now += us * clock_.rate;
        Profile::point(file, line);
    }

    FakeClock clock_;
    std::string calibration_;
};

const char* const kAlpha = "src/module/alpha.cpp";
const char* const kBeta = "/abs/path/to/a_rather_long_file_name.cpp";

TEST_F(ProfileTest, CalibrationPrintsTheRate) {
    EXPECT_EQ(calibration_, "Ticks per mks = 3\nProfile not running\n");
}

TEST_F(ProfileTest, RunStatesAndTheirMessages) {
    EXPECT_EQ(printed([] { Profile::stop(); }), "Profile not running\n");
    EXPECT_EQ(printed([] { Profile::start("x.cpp", 1); }), "");
    point_after(10, kAlpha, 1);
    // A second start keeps the first run and its points.
    EXPECT_EQ(printed([] { Profile::start("x.cpp", 2); }), "Profile Already running\n");
    point_after(20, kAlpha, 2);
    EXPECT_EQ(printed([] { Profile::stop(); }), "");
    EXPECT_EQ(printed([] { Profile::stop(); }), "Profile not running\n");
    // Points after the stop are not recorded.
    point_after(30, kAlpha, 3);
    std::string out = printed([] { Profile::print(); });
    EXPECT_NE(out.find(",  2 points ="), std::string::npos) << out;
}

TEST_F(ProfileTest, PrintListsPointsAndStatisticsPerPairOfPlaces) {
    Profile::start("x.cpp", 1);
    point_after(7, kAlpha, 10);
    point_after(1500, kBeta, 20);
    point_after(250, kAlpha, 10);
    point_after(2500, kBeta, 20);
    Profile::stop();

    std::string out = printed([] { Profile::print(); });
    EXPECT_EQ(out,
              "======== Profile Print Start at 1234:567,  4 points =========\n"
              "1      0     1.500      1.500 a_rather_long_fi,20    \n"
              "2      0     1.750      0.250        alpha.cpp,10    \n"
              "3      0     4.250      2.500 a_rather_long_fi,20    \n"
              "======== Profile Print End; Total = 4.250, 4 points =========\n"
              "0   2        4.000        alpha.cpp,10    a_rather_long_fi,20      1500   2500   2000\n"
              "1   1        0.250 a_rather_long_fi,20           alpha.cpp,10       250    250    250\n"
              "======== Statistics, Total = 4.250 =========\n");

    std::string stats = printed([] { Profile::print_stats(); });
    EXPECT_EQ(stats, out.substr(out.find("0   2 ")));

    EXPECT_EQ(printed([] { Profile::hist(0); }), " 1500        1\n 2500        1\n");
    EXPECT_EQ(printed([] { Profile::hist(1); }), "  250        1\n");
    EXPECT_EQ(printed([] { Profile::hist(2); }), "Invalid statistics Id 2, Total is 2\n");
    EXPECT_EQ(printed([] { Profile::hist(-1); }), "Invalid statistics Id -1, Total is 2\n");
}

TEST_F(ProfileTest, RunsWithFewerThanTwoPoints) {
    EXPECT_EQ(printed([] { Profile::hist(0); }), "Invalid statistics Id 0, Total is 0\n");
    Profile::start("x.cpp", 1);
    Profile::stop();
    EXPECT_EQ(printed([] { Profile::print(); }),
              "======== Profile Print Start at 1234:567,  0 points =========\n"
              "======== Statistics, Total = 0.000 =========\n");

    Profile::start("x.cpp", 1);
    point_after(100, kAlpha, 5);
    Profile::stop();
    EXPECT_EQ(printed([] { Profile::print(); }),
              "======== Profile Print Start at 1234:567,  1 points =========\n"
              "======== Profile Print End; Total = 0.000, 1 points =========\n"
              "======== Statistics, Total = 0.000 =========\n");
    EXPECT_EQ(printed([] { Profile::print_stats(); }), "======== Statistics, Total = 0.000 =========\n");
}

TEST_F(ProfileTest, MinimumLevelLeavesPointsOut) {
    Profile::start("x.cpp", 1);
    point_after(1, kAlpha, 1);
    point_after(2, kAlpha, 2);
    Profile::stop();
    Profile::set_min_level(1);
    EXPECT_EQ(printed([] { Profile::print(); }),
              "======== Profile Print Start at 1234:567,  2 points =========\n"
              "======== Profile Print End; Total = 0.002, 2 points =========\n"
              "======== Statistics, Total = 0.002 =========\n");
}

TEST_F(ProfileTest, CapacityAndStatisticsLimits) {
    Profile::start("x.cpp", 1);
    // More places than statistics: 1001 distinct lines give 1000 pairs.
    for (int i = 0; i < 1001; ++i)
        point_after(1, kAlpha, i);
    for (int i = 1001; i < Profile::MAX_POINTS + 1; ++i)
        Profile::point(kAlpha, 0);
    Profile::stop();

    std::string out = printed([] { Profile::print_stats(); });
    size_t lines = 0;
    for (char c : out)
        lines += c == '\n';
    // 999 counted statistics and the total; the overflow one is never printed.
    EXPECT_EQ(lines, 1000u);
    EXPECT_EQ(out.find("\n999 "), std::string::npos);
    EXPECT_EQ(printed([] { Profile::hist(999); }), "Invalid statistics Id 999, Total is 999\n");

    out = printed([] { Profile::print(); });
    EXPECT_NE(out.find(",  100000 points ="), std::string::npos);
    EXPECT_NE(out.find("\n99999 "), std::string::npos);
    EXPECT_EQ(out.find("\n100000 "), std::string::npos);
}

TEST_F(ProfileTest, SaveWritesTheFileOrSaysItCannot) {
    Profile::start("x.cpp", 1);
    point_after(5, kAlpha, 1);
    point_after(1234, kAlpha, 2);
    Profile::stop();
    std::string all = printed([] { Profile::print(); });
    std::string stats = printed([] { Profile::print_stats(); });

    std::string file = path("/log/profile.txt"), file2 = path("/log/stats.txt");
    EXPECT_EQ(printed([&] { Profile::save(file.c_str()); }), "");
    EXPECT_EQ(read_file("/log/profile.txt"), all);
    EXPECT_EQ(printed([&] { Profile::save_stats(file2.c_str()); }), "");
    EXPECT_EQ(read_file("/log/stats.txt"), stats);

    std::string bad = path("/no/such/folder/p.txt");
    EXPECT_EQ(printed([&] { Profile::save(bad.c_str()); }), "Profile: CAN NOT open file " + bad + "\n");
    EXPECT_EQ(printed([&] { Profile::save_stats(bad.c_str()); }), "Profile: CAN NOT open file " + bad + "\n");
}

int g_help_calls = 0;
void count_help(const Shell_Cmnd*) { ++g_help_calls; }

TEST_F(ProfileTest, ShellCommandForms) {
    Shell_Cmnd_Context ctx{};
    ctx.name = "profile";
    ctx.help = "profiling points";
    ctx.help_handler = &count_help;
    std::string stats_file = path("/log/s.txt"), all_file = path("/log/a.txt");

    // Runs the command with the words given; returns what it printed, or "HELP"
    // when it printed its help instead.
    auto run = [&](std::vector<std::string> words) {
        words.insert(words.begin(), "profile");
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        int before = g_help_calls;
        std::string out = printed([&] { Profile::command(static_cast<int>(words.size()), argv.data(), &ctx); });
        return g_help_calls != before ? "HELP" + out : out;
    };

    struct Case {
        std::vector<std::string> words;
        std::string expected;
    } before_run[] = {
        {{}, "HELP"},
        {{"begin"}, "HELP"},
        {{"Start"}, "HELP"},
        {{"stop"}, "Profile not running\n"},
        {{"start"}, ""},
        {{"start"}, "Profile Already running\n"},
        {{"start", "now"}, "HELP"},
    };
    for (const Case& c : before_run)
        EXPECT_EQ(run(c.words), c.expected) << (c.words.empty() ? "" : c.words[0]);

    point_after(1, kAlpha, 1);
    point_after(40, kAlpha, 2);
    point_after(60, kAlpha, 2);
    EXPECT_EQ(run({"stop"}), "");
    std::string all = printed([] { Profile::print(); });
    std::string stats = printed([] { Profile::print_stats(); });

    Case after_run[] = {
        {{"print"}, stats},
        {{"print", "all"}, all},
        {{"print", "ALL"}, "HELP"},
        {{"save", stats_file}, ""},
        {{"save", all_file, "all"}, ""},
        {{"save", all_file, "everything"}, "HELP"},
        {{"save"}, "HELP"},
        {{"hist", "1"}, "   60        1\n"},
        {{"hist", "7"}, "Invalid statistics Id 7, Total is 2\n"},
        {{"hist", "x"}, "HELP"},
        {{"hist", "1x"}, "HELP"},
        {{"hist"}, "HELP"},
    };
    for (const Case& c : after_run)
        EXPECT_EQ(run(c.words), c.expected) << c.words[0] << " " << (c.words.size() > 1 ? c.words[1] : "");
    EXPECT_EQ(read_file("/log/s.txt"), stats);
    EXPECT_EQ(read_file("/log/a.txt"), all);
}

class ProfileClockTest : public systest::DeviceTest {};

// A microsecond clock on a machine so busy that every sleep takes twice as long
// as asked: the durations are still the microseconds between the points.
class OverrunClock : public Profile_Clock {
public:
    uint32_t tick() { return now; }
    void sleep(uint32_t ms) { now += 2 * ms * 1000u; }
    uint32_t now = 5000;
};

TEST_F(ProfileClockTest, TicksAreMicrosecondsWhateverASleepTakes) {
    OverrunClock clock;
    Profile::set_clock(&clock);
    testing::internal::CaptureStdout();
    Profile::start(__FILE__, __LINE__);
    Profile::point("a.cpp", 1);
    clock.now += 250;
    Profile::point("a.cpp", 2);
    Profile::stop();
    Profile::print_stats();
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    Profile::set_clock(nullptr);
    unsigned long count = 0, min = 0, max = 0;
    size_t at = out.find("\n0 ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + at + 1, "0 %lu %*s %*s %*s %lu %lu", &count, &min, &max), 3) << out;
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(min, 250u) << out;
    EXPECT_EQ(max, 250u) << out;
}

TEST_F(ProfileClockTest, MonotonicTicksMeasureMicroseconds) {
    testing::internal::CaptureStdout();
    Profile::start(__FILE__, __LINE__);
    PROFILE_POINT();
    sleep_ms(20);
    PROFILE_POINT();
    Profile::stop();
    Profile::print_stats();
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();

    unsigned long rate = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "Ticks per mks = %lu", &rate), 1) << out;
    EXPECT_GE(rate, 1u);
    unsigned long count = 0, ms = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + out.find("\n0 ") + 1, "0 %lu %lu.", &count, &ms), 2) << out;
    EXPECT_EQ(count, 1u);
    EXPECT_GE(ms, 20u);
    EXPECT_LT(ms, 20000u);
}

} // namespace
