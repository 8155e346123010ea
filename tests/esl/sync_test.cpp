#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "esl/esl_sync.h"
#include "support/child.h"

namespace {

using namespace std::chrono_literals;

// Runs f on another thread and tells whether it finished within the time limit. A
// thread that stays blocked is left behind (detached) so that a failing test ends
// instead of hanging.
class Side_Thread {
public:
    explicit Side_Thread(std::function<void()> f) : done_(std::make_shared<std::atomic<bool>>(false))
    {
        auto done = done_;
        std::thread([f, done] {
            f();
            done->store(true);
        }).detach();
    }
    bool finished_within(std::chrono::milliseconds limit) const
    {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done_->load()) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    bool finished() const { return done_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> done_;
};

constexpr auto kLimit = 5000ms;  // generous: only a dead lock takes this long
constexpr auto kBlocked = 50ms;  // how long a waiter must stay blocked

class Sync_Test : public ::testing::Test {
protected:
    void SetUp() override { esl_init_sync_objects(); }
    void TearDown() override { esl_fini_sync_objects(); }
};

TEST_F(Sync_Test, RecursiveMutexIsFreeOnlyAfterAsManyReleasesAsAcquires)
{
    ESL_Mutex m;
    m.acquire();
    m.acquire();
    m.acquire();
    Side_Thread other([&] {
        m.acquire();
        m.release();
    });
    m.release();
    m.release();
    std::this_thread::sleep_for(kBlocked);
    EXPECT_FALSE(other.finished());
    m.release();
    EXPECT_TRUE(other.finished_within(kLimit));
}

TEST_F(Sync_Test, GuardReleasesWhenAnExceptionLeavesItsScope)
{
    ESL_Mutex m;
    try {
        ESL_Guard<ESL_Mutex> guard(m);
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    Side_Thread other([&] {
        ESL_Guard<ESL_Mutex> guard(m);
    });
    EXPECT_TRUE(other.finished_within(kLimit));
}

TEST_F(Sync_Test, UnguardLetsAnotherThreadInAndTakesTheConditionBack)
{
    ESL_Condition c;
    std::unique_ptr<Side_Thread> late;
    {
        ESL_Guard<ESL_Condition> guard(c);
        {
            ESL_Unguard<ESL_Condition> unguard(c);
            Side_Thread inside([&] {
                ESL_Guard<ESL_Condition> g(c);
            });
            EXPECT_TRUE(inside.finished_within(kLimit));
        }
        late = std::make_unique<Side_Thread>([&] {
            ESL_Guard<ESL_Condition> g(c);
        });
        std::this_thread::sleep_for(kBlocked);
        EXPECT_FALSE(late->finished());
    }
    EXPECT_TRUE(late->finished_within(kLimit));
}

TEST_F(Sync_Test, ConditionWaitWakesOnBroadcast)
{
    ESL_Condition c;
    bool go = false;
    std::atomic<int> woken{0};
    Side_Thread a([&] {
        ESL_Guard<ESL_Condition> g(c);
        while (!go)
            c.wait();
        ++woken;
    });
    Side_Thread b([&] {
        ESL_Guard<ESL_Condition> g(c);
        while (!go)
            c.wait();
        ++woken;
    });
    {
        ESL_Guard<ESL_Condition> g(c);
        go = true;
        c.broadcast();
    }
    EXPECT_TRUE(a.finished_within(kLimit));
    EXPECT_TRUE(b.finished_within(kLimit));
    EXPECT_EQ(woken.load(), 2);
}

TEST_F(Sync_Test, ConditionSignalWakesAWaiter)
{
    ESL_Condition c;
    int items = 0;
    Side_Thread consumer([&] {
        ESL_Guard<ESL_Condition> g(c);
        while (items == 0)
            c.wait();
        --items;
    });
    {
        ESL_Guard<ESL_Condition> g(c);
        ++items;
        c.signal();
    }
    EXPECT_TRUE(consumer.finished_within(kLimit));
    ESL_Guard<ESL_Condition> g(c);
    EXPECT_EQ(items, 0);
}

TEST_F(Sync_Test, TwoReadersShareTheLockAndAWriterWaitsForBoth)
{
    ESL_RW_Lock lock;
    lock.acquire_read();
    std::atomic<bool> release_second{false};
    std::atomic<bool> second_holds{false};
    Side_Thread second([&] {
        lock.acquire_read();
        second_holds = true;
        while (!release_second)
            std::this_thread::sleep_for(1ms);
        lock.release();
    });
    auto until = std::chrono::steady_clock::now() + kLimit;
    while (!second_holds && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(second_holds) << "a second reader could not join the first";

    Side_Thread writer([&] {
        lock.acquire_write();
        lock.release();
    });
    lock.release();
    std::this_thread::sleep_for(kBlocked);
    EXPECT_FALSE(writer.finished()) << "the writer got in while a reader held the lock";
    release_second = true;
    EXPECT_TRUE(second.finished_within(kLimit));
    EXPECT_TRUE(writer.finished_within(kLimit));
}

TEST(Sync_Static_Test, StaticMutexWorksWithoutLibrarySetUp)
{
    static ESL_Static_Mutex m;
    {
        ESL_Guard<ESL_Static_Mutex> guard(m);
    }
    Side_Thread other([&] {
        ESL_Guard<ESL_Static_Mutex> guard(m);
    });
    EXPECT_TRUE(other.finished_within(kLimit));
}

TEST(Sync_Static_Test, LocksBeforeTheLibrarySetUpAbort)
{
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"mutex", [] { ESL_Mutex m; }},
        {"condition", [] { ESL_Condition c; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qdtest::ChildResult r = qdtest::run_in_child(c.make);
        EXPECT_TRUE(r.aborted());
        EXPECT_NE(r.err.find("Condition: '__init_esl_sync_objects_called'"), std::string::npos) << r.err;
    }
}

TEST(Sync_Static_Test, ReaderWriterLockNeedsNoLibrarySetUp)
{
    ESL_RW_Lock lock;
    lock.acquire_write();
    lock.release();
    lock.acquire_read();
    lock.release();
}

} // namespace
