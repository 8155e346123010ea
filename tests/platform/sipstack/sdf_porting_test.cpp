// Toolkit porting layer: recursive mutex, threads with cancellation, sleep, settings.
#include "support/sdf_handle_test.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

TEST(SdfPorting, MutexIsRecursiveAndExcludesOtherThreads)
{
    SdfMutex m{};
    SipError err = 0;
    EXPECT_FALSE(sdf_fn_uaLockMutex(&m, &err)); // not initialised
    EXPECT_EQ(SDF_ERR_INVALID_PARAM, err);
    ASSERT_TRUE(sdf_fn_uaInitMutex(&m, &err));
    ASSERT_TRUE(sdf_fn_uaLockMutex(&m, &err));
    ASSERT_TRUE(sdf_fn_uaLockMutex(&m, &err)); // again, same thread

    std::atomic<bool> got{false};
    std::thread other([&] {
        sdf_fn_uaLockMutex(&m, nullptr);
        got = true;
        sdf_fn_uaUnlockMutex(&m, nullptr);
    });
    ASSERT_TRUE(sdf_fn_uaUnlockMutex(&m, &err));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got); // still held once
    ASSERT_TRUE(sdf_fn_uaUnlockMutex(&m, &err));
    other.join();
    EXPECT_TRUE(got);
    EXPECT_TRUE(sdf_fn_uaDestroyMutex(&m, &err));
    EXPECT_FALSE(sdf_fn_uaInitMutex(nullptr, &err));
}

std::atomic<int> g_loops{0};

void* sleeper(void*)
{
    sdf_fn_uaEnableThreadCancel(nullptr);
    for (;;) {
        sdf_fn_uaTestCancel();
        sdf_fn_uaSleep(0, 20000);
        ++g_loops;
    }
    return nullptr;
}

TEST(SdfPorting, ThreadRunsUntilCancelledAndJoined)
{
    SdfThreadId t{};
    SipError err = 0;
    ASSERT_TRUE(sdf_fn_uaCreateThread(&t, sleeper, nullptr, &err));
    for (int i = 0; i < 200 && g_loops < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(g_loops.load(), 2);
    EXPECT_TRUE(sdf_fn_uaCancelThread(t, &err));
    EXPECT_TRUE(sdf_fn_uaJoinThread(t, &err));
    EXPECT_FALSE(sdf_fn_uaCreateThread(nullptr, sleeper, nullptr, &err));
    EXPECT_EQ(SDF_ERR_INVALID_PARAM, err);
}

TEST(SdfPorting, SleepWaitsAtLeastTheGivenTime)
{
    const auto start = Clock::now();
    sdf_fn_uaSleep(0, 1200000); // microseconds beyond a second carry over
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1150));
}

TEST(SdfToolkit, StartEndAndSettings)
{
    SipError err = 0;
    // The session manager sets three options first and ignores their results.
    sdf_ivk_uaSetStackOption(SDF_OPT_TRACE_LEVEL, 7, &err);
    sdf_ivk_uaSetStackOption(SDF_OPT_ERROR_LEVEL, 2, &err);
    sdf_ivk_uaSetStackOption(SDF_OPT_STATISTICS, 0, &err);
    EXPECT_EQ(7u, sdf_fn_uaGetStackOption(SDF_OPT_TRACE_LEVEL));
    EXPECT_FALSE(sdf_ivk_uaSetStackOption(SDF_OPT_TRACE_LEVEL, 8, &err));
    EXPECT_EQ(SDF_ERR_INVALID_PARAM, err);

    EXPECT_FALSE(sdf_fn_uaToolkitStarted());
    ASSERT_TRUE(sdf_ivk_uaInitToolkit(&err));
    EXPECT_TRUE(sdf_fn_uaToolkitStarted());
    uint32_t inv = 0, non = 0;
    sdf_fn_uaGetRetransCount(&inv, &non);
    EXPECT_EQ(5u, inv);
    EXPECT_EQ(9u, non);
    ASSERT_TRUE(sdf_ivk_uaSetRetransCount(3, 4, &err));
    sdf_fn_uaGetRetransCount(&inv, &non);
    EXPECT_EQ(3u, inv);
    EXPECT_EQ(4u, non);
    ASSERT_TRUE(sdf_ivk_uaCloseToolkit(&err));
    EXPECT_FALSE(sdf_ivk_uaCloseToolkit(&err));
    EXPECT_EQ(SDF_ERR_INVALID_STATE, err);
}

} // namespace
