#include "system/rt_sched.h"

#include "device_test_env.h"
#include "support/child.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <vector>

namespace {

TEST(RtPriority, VirtualScaleMapsOntoTheFifoRangeBelowItsTopTen) {
    struct Case {
        int vp, min_prio, max_prio, expected;
    } cases[] = {
        {1, 1, 99, 1},    {46, 1, 99, 81},  {50, 1, 99, 89}, {25, 1, 99, 44},
        {2, 1, 99, 2},    {1, 5, 60, 5},    {50, 5, 60, 50}, {49, 5, 60, 49},
        // A range of ten or fewer priorities leaves only the minimum.
        {50, 1, 11, 1},   {1, 1, 11, 1},    {30, 7, 17, 7},
        // A platform that cannot report its range gives 0 for both bounds.
        {50, 0, 0, 0},
        {50, 1, 12, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rt_priority(c.vp, c.min_prio, c.max_prio), c.expected)
            << "vp " << c.vp << " in " << c.min_prio << ".." << c.max_prio;
}

TEST(RtPriority, UsesThePlatformBounds) {
    int low = ::sched_get_priority_min(SCHED_FIFO), high = ::sched_get_priority_max(SCHED_FIFO);
    EXPECT_EQ(rt_priority(VRT_PRIO_LOWEST), low);
    EXPECT_EQ(rt_priority(VRT_PRIO_HIGHEST), high - 10);
    if (low == 1 && high == 99) {
        EXPECT_EQ(rt_priority(46), 81);
        EXPECT_EQ(rt_priority(50), 89);
    }
}

TEST(RtPriority, OutOfScaleIsAnAssertionFailure) {
    for (int vp : {0, 51, -1}) {
        auto r = qdtest::run_in_child([vp] { rt_priority(vp, 1, 99); });
        EXPECT_TRUE(r.aborted()) << vp;
        EXPECT_NE(r.err.find("VRT_PRIO_LOWEST <= vp && vp <= VRT_PRIO_HIGHEST"), std::string::npos) << r.err;
    }
}

// A clock that returns the given times of day, one per read, and records sleeps.
class ScriptedClock : public RT_Sleep_Clock {
public:
    explicit ScriptedClock(std::vector<timeval> times) : times_(std::move(times)) {}
    void time_of_day(struct timeval* now) override { *now = times_.at(next_++); }
    void sleep(uint32_t ms) override { slept_.push_back(ms); }

    std::vector<timeval> times_;
    size_t next_ = 0;
    std::vector<uint32_t> slept_;
};

class RtSleepTest : public systest::DeviceTest {
protected:
    std::string debug_groups() const override { return level_section_; }
    std::string level_section_;
};

TEST_F(RtSleepTest, ReportsOnlySleepsBeyondTheLimit) {
    struct Case {
        timeval before, after;
        const char* line; // expected report, or null
    } cases[] = {
        {{100, 0}, {100, 12000}, nullptr},
        {{100, 0}, {100, 15000}, nullptr}, // exactly the limit
        {{100, 0}, {100, 16005}, "Long SLEEP 16.5 ms > 10 at here.cpp:42\n"},
        {{100, 0}, {100, 16500}, "Long SLEEP 16.500 ms > 10 at here.cpp:42\n"},
        // The microseconds wrap into the next second.
        {{100, 999000}, {101, 15001}, "Long SLEEP 16.1 ms > 10 at here.cpp:42\n"},
        {{100, 990000}, {101, 2000}, nullptr},
    };
    std::string expected_trace;
    for (const Case& c : cases) {
        ScriptedClock clock({c.before, c.after});
        rt_sleep(10, 15, "here.cpp", 42, clock);
        EXPECT_EQ(clock.slept_, std::vector<uint32_t>{10});
        std::string t = trace();
        if (c.line) {
            ASSERT_GE(t.size(), expected_trace.size() + std::string(c.line).size());
            EXPECT_EQ(t.substr(t.size() - std::string(c.line).size()), c.line);
            expected_trace = t;
        } else {
            EXPECT_EQ(t, expected_trace) << "after " << c.after.tv_sec << "." << c.after.tv_usec;
        }
    }
    EXPECT_NE(trace().find("rt_sleep"), std::string::npos) << "lines carry the group name";
}

TEST_F(RtSleepTest, RealSleepIsMeasured) {
    // With a limit of 0 every sleep is long, so the line shows the measured time.
    rt_sleep(20, 0, "real.cpp", 7);
    std::string t = trace();
    auto at = t.find("Long SLEEP ");
    ASSERT_NE(at, std::string::npos) << t;
    long ms = std::strtol(t.c_str() + at + 11, nullptr, 10);
    EXPECT_GE(ms, 20);
    EXPECT_NE(t.find(" ms > 20 at real.cpp:7\n"), std::string::npos) << t;
}

class RtSleepQuietTest : public RtSleepTest {
protected:
    void SetUp() override {
        level_section_ = "[rt_sleep]\nenabled=1\nmax_level=0\n";
        RtSleepTest::SetUp();
    }
};

TEST_F(RtSleepQuietTest, NothingWhenTheGroupIsBelowLevelOne) {
    ScriptedClock clock({{5, 0}, {6, 0}});
    rt_sleep(10, 15, "here.cpp", 42, clock);
    EXPECT_EQ(trace().find("Long SLEEP"), std::string::npos) << trace();
}

} // namespace
