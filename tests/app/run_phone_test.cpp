// test-labels: unit
// The global timer service of the run: the memory report every minute, counted
// on a clock the test drives.
#include "app/run_phone.h"

#include "core/manual_timer_clock.h"
#include "core/qd_log.h"
#include "core/qd_timer.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_singleton.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

class GlobalTimerTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        ESL_Singleton<QD::GlobalLog>::instance();
        ESL_Debug_Manager::instance()->set_group_config("QD7", {true, 5, 35}, true);
    }

    // Advances the clock and waits (bounded) until the reports reach `count`.
    bool reports_reach(int count) {
        for (int i = 0; i < 300; ++i) {
            if (traced_count("Memory|") >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return traced_count("Memory|") >= count;
    }

    qdtest::ScopedManualClock clock;
};

TEST_F(GlobalTimerTest, MemoryIsReportedOnceAMinuteFromOneMinuteOn) {
    QD::Timer* gtimer = StartGlobalTimer();
    clock->advance_ms(59000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0, traced_count("Memory|"));
    clock->advance_ms(1000);
    EXPECT_TRUE(reports_reach(1));
    clock->advance_ms(60000);
    EXPECT_TRUE(reports_reach(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(2, traced_count("Memory|"));
    gtimer->stop();
    clock->advance_ms(120000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(2, traced_count("Memory|"));
}

} // namespace
