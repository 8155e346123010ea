// test-labels: unit
// SIP retransmission timers: start and stop with their results and log lines, the
// limit of 500, expiry against the time of day (with a clock the test drives), time-out
// functions run outside the timer lock, and the timer thread with its wake-up and
// cancellation.
#include "core/manual_timer_clock.h"
#include "sip/call_object_table.h"
#include "sip/sip_timer.h"
#include "sip_layer_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What the time-out functions were called with.
struct Fired {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> callIds;
    std::vector<std::string> data;
    Clock::time_point last;

    void record(SdfTimerKey* key, SdfRetransBuffer* buffer) {
        std::lock_guard<std::mutex> g(lock);
        callIds.push_back(key && key->callId ? key->callId : "");
        data.push_back(buffer && buffer->data ? std::string(buffer->data, buffer->length) : "");
        last = Clock::now();
        changed.notify_all();
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return callIds.size();
    }
    bool wait_count(size_t n, int timeout_ms) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return callIds.size() >= n; });
    }
};

Fired* g_fired = nullptr;

void record_timeout(SdfTimerKey* key, SdfRetransBuffer* buffer)
{
    if (g_fired)
        g_fired->record(key, buffer);
}

class SipTimerTest : public siptest::SipLayerTest {
protected:
    void SetUp() override {
        SipLayerTest::SetUp();
        g_fired = &fired;
    }
    void TearDown() override {
        for (SdfTimerKey* k : keys)
            sdf_ivk_uaFreeTimerKey(k);
        for (SdfRetransBuffer* b : buffers)
            sdf_ivk_uaFreeRetransBuffer(b);
        g_fired = nullptr;
        SipLayerTest::TearDown();
    }

    // Keys and buffers owned by the test (released at its end).
    SdfTimerKey* key(const std::string& callId, const char* method = "INVITE") {
        SdfTimerKey* k = nullptr;
        SipError err;
        EXPECT_TRUE(sdf_ivk_uaInitTimerKey(&k, &err));
        EXPECT_TRUE(sdf_ivk_uaSetTimerKey(k, callId.c_str(), method, 1, "ft", nullptr, "z9hG4bK", false, &err));
        keys.push_back(k);
        return k;
    }
    SdfRetransBuffer* buffer(const std::string& text) {
        SdfRetransBuffer* b = nullptr;
        SipError err;
        EXPECT_TRUE(sdf_ivk_uaInitRetransBuffer(&b, text.data(), static_cast<uint32_t>(text.size()), &err));
        buffers.push_back(b);
        return b;
    }
    bool start(QDSipTimer& t, uint32_t ms, SdfTimerKey* k, SdfRetransBuffer* b, SipError* err = nullptr) {
        SipError local;
        return t.AddTimer(ms, 0, record_timeout, b, k, err ? err : &local);
    }

    Fired fired;
    std::vector<SdfTimerKey*> keys;
    std::vector<SdfRetransBuffer*> buffers;
};

TEST_F(SipTimerTest, StartStopAndStopAgain)
{
    QDSipTimer timers;
    SipError err = 0;
    SdfTimerKey* k = key("c1@host", "INVITE");
    ASSERT_TRUE(start(timers, 500, k, buffer("msg"), &err));
    EXPECT_EQ(SDF_ERR_NONE, err);
    EXPECT_EQ(1u, timers.Count());
    EXPECT_TRUE(traced("Added timer element: method INVITE; callId=c1@host"));

    // Stopped by an equal key, not only by the same object.
    SdfTimerKey* equal = key("c1@host", "INVITE");
    SdfTimerKey* out_key = nullptr;
    SdfRetransBuffer* out_buffer = nullptr;
    ASSERT_TRUE(timers.RemoveTimer(equal, &out_key, &out_buffer, &err));
    EXPECT_EQ(SDF_ERR_NONE, err);
    EXPECT_EQ(k, out_key);
    ASSERT_NE(nullptr, out_buffer);
    EXPECT_EQ("msg", std::string(out_buffer->data, out_buffer->length)); // still alive: ours
    sdf_ivk_uaFreeTimerKey(out_key);
    sdf_ivk_uaFreeRetransBuffer(out_buffer);
    EXPECT_EQ(0u, timers.Count());
    EXPECT_TRUE(traced("Timer stopped: method INVITE; callId=c1@host"));

    EXPECT_FALSE(timers.RemoveTimer(k, nullptr, nullptr, &err));
    EXPECT_EQ(SDF_ERR_NO_SUCH_ELEMENT, err);
    EXPECT_TRUE(traced("Timer not found: method INVITE; callId=c1@host"));
}

TEST_F(SipTimerTest, SecondStartWithARunningKeyFailsAndKeepsTheRunningTimer)
{
    qdtest::ScopedManualClock clock;
    QDSipTimer timers;
    SdfTimerKey* k = key("dup");
    ASSERT_TRUE(start(timers, 100, k, buffer("first")));
    SipError err = 12345;
    EXPECT_FALSE(start(timers, 5, key("dup"), buffer("second"), &err));
    EXPECT_EQ(12345u, err); // not set
    EXPECT_EQ(1u, timers.Count());

    clock->advance_ms(100);
    EXPECT_EQ(1, timers.Scan());
    ASSERT_EQ(1u, fired.count());
    EXPECT_EQ("first", fired.data[0]);
}

TEST_F(SipTimerTest, FiveHundredTimersRunAndTheNextStartFails)
{
    QDSipTimer timers;
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(start(timers, 60000, key("call-" + std::to_string(i)), buffer("m"))) << i;
    SipError err = SDF_ERR_NONE;
    EXPECT_FALSE(start(timers, 60000, key("call-500"), buffer("m"), &err));
    EXPECT_NE(SDF_ERR_NONE, err);
    EXPECT_TRUE(traced("Duplicate key received in Sip Timer."));
    EXPECT_EQ(500u, timers.Count());
    for (int i = 0; i < 500; ++i)
        EXPECT_TRUE(timers.RemoveTimer(keys[static_cast<size_t>(i)], nullptr, nullptr, &err));
}

TEST_F(SipTimerTest, TimersFallDueByTheTimeOfDay)
{
    qdtest::ScopedManualClock clock;
    QDSipTimer timers;
    EXPECT_EQ(QDSipTimer::IDLE_SLEEP_MS, timers.GetNextTimeout());
    SdfTimerKey* k500 = key("k500");
    ASSERT_TRUE(start(timers, 500, k500, buffer("five hundred")));
    ASSERT_TRUE(start(timers, 800, key("k800"), buffer("eight hundred")));
    EXPECT_EQ(500, timers.GetNextTimeout());

    clock->advance_us(999); // less than a whole millisecond: nothing changes
    EXPECT_EQ(0, timers.Scan());
    EXPECT_EQ(500, timers.GetNextTimeout());
    clock->advance_us(498001); // 499 ms in all
    EXPECT_EQ(0, timers.Scan());
    EXPECT_EQ(1, timers.GetNextTimeout());
    clock->advance_ms(1);
    EXPECT_EQ(1, timers.Scan());
    ASSERT_EQ(1u, fired.count());
    EXPECT_EQ("k500", fired.callIds[0]);
    EXPECT_EQ("five hundred", fired.data[0]);
    EXPECT_EQ(300, timers.GetNextTimeout());

    // Stopping a timer that has already fired.
    SipError err = SDF_ERR_NONE;
    EXPECT_FALSE(timers.RemoveTimer(k500, nullptr, nullptr, &err));
    EXPECT_EQ(SDF_ERR_NO_SUCH_ELEMENT, err);
    EXPECT_TRUE(traced("Timer not found: method INVITE; callId=k500"));

    // The clock goes back ten seconds: the running timer waits until it has caught up.
    clock->step_wall_ms(-10000);
    clock->advance_ms(400);
    EXPECT_EQ(0, timers.Scan());
    EXPECT_EQ(300, timers.GetNextTimeout());
    clock->advance_ms(9600);
    EXPECT_EQ(0, timers.Scan());
    EXPECT_EQ(300, timers.GetNextTimeout());
    // ... and a step forwards makes it due at the next scan.
    clock->step_wall_ms(3600 * 1000);
    EXPECT_EQ(1, timers.Scan());
    EXPECT_EQ(2u, fired.count());
    EXPECT_EQ(0u, timers.Count());
}

// The time-out functions run after the timer lock is given back: one that waits for
// another thread's stop (which needs that lock), while that thread holds the
// call-table lock the time-out then takes, completes.
QDSipTimer* g_timers = nullptr;
std::atomic<bool> g_entered{false};
std::atomic<bool> g_stop_done{false};
std::atomic<bool> g_took_table{false};

void waiting_timeout(SdfTimerKey*, SdfRetransBuffer*)
{
    g_entered = true;
    for (int i = 0; i < 500 && !g_stop_done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CallObjectTableGuard table;
    g_took_table = true;
}

TEST_F(SipTimerTest, TimeOutsRunWithoutTheTimerLock)
{
    qdtest::ScopedManualClock clock;
    QDSipTimer timers;
    g_timers = &timers;
    SdfTimerKey* due = key("due");
    SdfTimerKey* other = key("other");
    SipError err;
    ASSERT_TRUE(timers.AddTimer(10, 0, waiting_timeout, buffer("a"), due, &err));
    ASSERT_TRUE(start(timers, 60000, other, buffer("b")));
    clock->advance_ms(10);

    std::thread scanner([&] { timers.Scan(); });
    for (int i = 0; i < 500 && !g_entered; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(g_entered);
    {
        CallObjectTableGuard table;
        EXPECT_TRUE(timers.RemoveTimer(other, nullptr, nullptr, &err));
        g_stop_done = true;
    }
    scanner.join();
    EXPECT_TRUE(g_took_table);
    EXPECT_EQ(0u, timers.Count());
}

TEST_F(SipTimerTest, ThreadWakesForAnEarlierTimerAndEndsOnCancel)
{
    QDSipTimer& timers = QDSipTimer::Instance();
    SdfThreadId thread;
    SipError err;
    ASSERT_TRUE(sdf_fn_uaCreateThread(&thread, QDSipTimer::ThreadEntry, nullptr, &err));
    // Let the thread go into its idle sleep of a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Clock::time_point started = Clock::now();
    ASSERT_TRUE(QDSipTimer::StartTimer(100, 0, record_timeout, buffer("x"), key("wake"), &err));
    ASSERT_TRUE(fired.wait_count(1, 5000));
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(fired.last - started).count();
    EXPECT_GE(waited, 100);
    // Without the wake-up it would have fired only when the idle sleep ended.
    EXPECT_LT(waited, 800);

    // A long timer puts the thread to sleep for a minute; cancelling ends it anyway.
    SdfTimerKey* long_key = key("long");
    ASSERT_TRUE(QDSipTimer::StartTimer(60000, 0, record_timeout, buffer("y"), long_key, &err));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Clock::time_point cancelled = Clock::now();
    ASSERT_TRUE(sdf_fn_uaCancelThread(thread, &err));
    ASSERT_TRUE(sdf_fn_uaJoinThread(thread, &err));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancelled).count(), 5000);
    EXPECT_TRUE(QDSipTimer::StopTimer(long_key, nullptr, nullptr, &err));
    EXPECT_EQ(0u, timers.Count());
}

} // namespace
