// test-labels: unit root
#include "system/rt_sched.h"

#include "esl/esl_thread.h"
#include "system_test_env.h"

#include <atomic>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

class RtPriorityRootTest : public systest::Sim_Library_Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        systest::Sim_Library_Test::SetUp();
        ESL_Thread_Manager::start();
    }
    void TearDown() override {
        if (::geteuid() != 0)
            return;
        ESL_Thread_Manager::stop();
        systest::Sim_Library_Test::TearDown();
    }
};

class Spinner : public ESL_Thread {
public:
    Spinner() : ESL_Thread("rt_test") {}
    std::atomic<int> seen{-1};
    std::atomic<bool> running{false};

protected:
    void execute() override {
        running = true;
        while (!stop_requested())
            ::usleep(1000);
        seen = priority();
    }
};

TEST_F(RtPriorityRootTest, AudioThreadPrioritiesAreAcceptedByTheScheduler) {
    for (int vp : {VRT_PRIO_LOWEST, 46, VRT_PRIO_HIGHEST}) {
        Spinner t;
        t.start();
        for (int i = 0; i < 10000 && !t.running; ++i)
            ::usleep(1000);
        ASSERT_TRUE(t.running);
        t.set_priority(rt_priority(vp));
        t.stop();
        if (t.seen.load() == 0)
            GTEST_SKIP() << "this machine refuses SCHED_FIFO";
        EXPECT_EQ(t.seen.load(), rt_priority(vp)) << vp;
    }
}

} // namespace
