// Base object, monitor and thread adaptors.
#include "core/qd_monitor.h"
#include "core/qd_object.h"
#include "core/qd_thread.h"
#include "esl/esl_exception.h"

#include "esl/esl_thread_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <vector>

// Class names as the type information spells them: one at global scope, one in a
// namespace, and a template instance whose argument is at global scope.
struct PlainEvent : QD::Object {};
struct MemoryMonitor;
namespace QD {
namespace testing_only {
struct Timer : QD::Object {};
template <class T>
struct TimerEventT : QD::Object {};
} // namespace testing_only
} // namespace QD

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using LibraryTest = esltest::ThreadLibraryTest;

// Runs fn on its own thread and tells whether it finished within the time; a
// thread that did not is left behind (the test has failed by then).
bool finishes_within(std::function<void()> fn, int ms) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread t([fn, done] {
        fn();
        done->set_value();
    });
    if (f.wait_for(milliseconds(ms)) != std::future_status::ready) {
        t.detach();
        return false;
    }
    t.join();
    return true;
}

long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

TEST(ObjectTest, ClassNameIsTheTypeNameAfterItsLastDigit) {
    PlainEvent plain;
    QD::testing_only::Timer timer;
    QD::testing_only::TimerEventT<MemoryMonitor> event;
    const struct {
        const QD::Object* object;
        const char* name;
    } cases[] = {
        {&plain, "PlainEvent"},
        {&timer, "TimerE"},
        {&event, "MemoryMonitorEE"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.object->className(), c.name);
}

TEST(MonitorTest, DeadlineCarriesNanosecondsIntoSeconds) {
    const struct {
        time_t sec;
        long nsec;
        unsigned long ms;
        time_t want_sec;
        long want_nsec;
    } cases[] = {
        {12, 999999500, 1500, 14, 499999500},
        {12, 999999500, 1, 13, 999500},
        {5, 0, 1000, 6, 0},
        {5, 0, 999, 5, 999000000},
        {0, 999000000, 1, 1, 0},
        {100, 123, 0, 100, 123},
        {7, 500000000, 86400500, 86408, 0},
    };
    for (const auto& c : cases) {
        const timespec now{c.sec, c.nsec};
        const timespec t = QD::Monitor::deadline_after(now, c.ms);
        EXPECT_EQ(t.tv_sec, c.want_sec) << c.sec << "." << c.nsec << " + " << c.ms;
        EXPECT_EQ(t.tv_nsec, c.want_nsec) << c.sec << "." << c.nsec << " + " << c.ms;
    }
}

TEST(MonitorTest, WaitWithoutLimitReturnsOnlyWhenNotified) {
    QD::Monitor m;
    bool ready = false;
    std::atomic<bool> returned{false};
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        QD::MonitorLock lock(&m);
        while (!ready)
            result = lock.wait(0);
        returned = true;
    });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(returned);
    {
        QD::MonitorLock lock(&m);
        ready = true;
        lock.notifyAll();
    }
    waiter.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(result, 0);
}

TEST(MonitorTest, NotifyWakesOneWaiter) {
    QD::Monitor m;
    int tokens = 0;
    std::atomic<int> served{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            m.lock();
            while (tokens == 0)
                m.wait(0);
            --tokens;
            ++served;
            m.unlock();
        });
    for (int i = 0; i < 2; ++i) {
        m.lock();
        ++tokens;
        m.notify();
        m.unlock();
    }
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(served, 2);
}

TEST(MonitorTest, TimedWaitRunsOutWithEtimedout) {
    QD::Monitor m;
    for (unsigned long ms : {1ul, 30ul}) {
        QD::MonitorLock lock(&m);
        const auto start = Clock::now();
        EXPECT_EQ(lock.wait(ms), ETIMEDOUT);
        EXPECT_GE(elapsed_ms(start), static_cast<long long>(ms));
    }
}

TEST(MonitorTest, TimedWaitReturnsZeroWhenNotifiedInTime) {
    QD::Monitor m;
    bool ready = false;
    std::thread notifier([&] {
        std::this_thread::sleep_for(milliseconds(20));
        QD::MonitorLock lock(&m);
        ready = true;
        lock.notifyAll();
    });
    int rc = 0;
    {
        QD::MonitorLock lock(&m);
        while (!ready && rc == 0)
            rc = lock.wait(10000);
    }
    notifier.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ready);
}

// A thread that holds the monitor at several levels gives all of them up while it
// waits and holds them all again afterwards.
TEST(MonitorTest, WaitReleasesANestedHoldAndRestoresIt) {
    QD::Monitor m;
    bool changed = false;
    m.lock();
    m.lock();
    m.lock();
    std::thread other([&] {
        QD::MonitorLock lock(&m);
        changed = true;
        lock.notifyAll();
    });
    int rc = 0;
    while (!changed && rc == 0)
        rc = m.wait(5000);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(changed);
    other.join();

    // Still held twice after one unlock: another thread must not get it yet.
    m.unlock();
    std::atomic<bool> got{false};
    std::thread taker([&] {
        m.lock();
        got = true;
        m.unlock();
    });
    m.unlock();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(got);
    m.unlock();
    taker.join();
    EXPECT_TRUE(got);
}

extern "C" void empty_signal_handler(int) {}

// A signal that interrupts a timed wait does not restart the full delay and does
// not end the wait early.
TEST(MonitorTest, SignalDuringTimedWaitKeepsTheFirstDeadline) {
    struct sigaction sa {};
    sa.sa_handler = empty_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGCONT, &sa, &old), 0);

    QD::Monitor m;
    std::atomic<bool> waiting{false};
    std::atomic<int> rc{-1};
    std::atomic<long long> took{0};
    std::thread waiter([&] {
        QD::MonitorLock lock(&m);
        waiting = true;
        const auto start = Clock::now();
        rc = lock.wait(300);
        took = elapsed_ms(start);
    });
    while (!waiting)
        std::this_thread::sleep_for(milliseconds(1));
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(milliseconds(30));
        pthread_kill(waiter.native_handle(), SIGCONT);
    }
    waiter.join();
    sigaction(SIGCONT, &old, nullptr);
    EXPECT_EQ(rc, ETIMEDOUT);
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 20000);
}

using MonitorLibraryTest = LibraryTest;

// The monitor's memory outlives its destructor here, as it does for a thread that
// reaches wait() while another one destroys the monitor; the sanitizer's check of
// the object's dynamic type is what this call deliberately breaks.
__attribute__((no_sanitize("vptr"))) int wait_on_destroyed(QD::Monitor* m) {
    return m->wait(0);
}

TEST_F(MonitorLibraryTest, WaitAfterDestructionBeganThrows) {
    alignas(QD::Monitor) unsigned char storage[sizeof(QD::Monitor)];
    QD::Monitor* m = new (storage) QD::Monitor;
    m->~Monitor();
    try {
        wait_on_destroyed(m);
        FAIL() << "wait() on a destroyed monitor returned";
    } catch (const ESL_Exception& e) {
        EXPECT_STREQ(e.message(), "Called wait() for invalid monitor.");
    }
}

TEST(MonitorTest, MonitorLockUnlocksWhenAnExceptionLeaves) {
    QD::Monitor m;
    EXPECT_THROW(
        {
            QD::MonitorLock lock(&m);
            throw std::runtime_error("inside");
        },
        std::runtime_error);
    EXPECT_TRUE(finishes_within(
        [&] {
            m.lock();
            m.unlock();
        },
        5000));
}

// ---- threads (they need the library running)

class Worker {
public:
    virtual ~Worker() = default;
    virtual void run() { ran_base = true; }
    std::atomic<bool> ran_base{false};
};

class DerivedWorker : public Worker {
public:
    void run() override { ran_derived = true; }
    std::atomic<bool> ran_derived{false};
};

using AdaptorTest = LibraryTest;

TEST_F(AdaptorTest, AdaptorRunsTheMemberFunctionVirtually) {
    DerivedWorker worker;
    QD::Thread_Adaptor<Worker> thread(&worker, &Worker::run, "worker");
    thread.start();
    thread.wait();
    EXPECT_TRUE(worker.ran_derived);
    EXPECT_FALSE(worker.ran_base);
    EXPECT_TRUE(thread.is_stopped());
}

TEST_F(AdaptorTest, AdaptorNeverStartedRunsNothing) {
    DerivedWorker worker;
    {
        QD::Thread_Adaptor<Worker> thread(&worker, &Worker::run, "idle");
    }
    EXPECT_FALSE(worker.ran_derived);
}

// The owner of a thread blocked in an unlimited monitor wait must notify it:
// stop() alone does not wake it, since QD::Thread's wake-up does nothing.
class Sleeper {
public:
    void run() {
        QD::MonitorLock lock(&monitor);
        waiting = true;
        lock.notifyAll();
        while (!released)
            lock.wait(0);
    }
    QD::Monitor monitor;
    bool waiting = false;
    bool released = false;
};

TEST_F(AdaptorTest, StopDoesNotWakeAThreadBlockedInAMonitorWait) {
    Sleeper sleeper;
    QD::Thread_Adaptor<Sleeper> thread(&sleeper, &Sleeper::run, "sleeper");
    thread.start();
    {
        QD::MonitorLock lock(&sleeper.monitor);
        while (!sleeper.waiting)
            ASSERT_NE(lock.wait(10000), ETIMEDOUT);
    }
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        thread.stop();
        stopped = true;
    });
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(thread.stop_requested());
    {
        QD::MonitorLock lock(&sleeper.monitor);
        sleeper.released = true;
        lock.notifyAll();
    }
    const auto start = Clock::now();
    while (!stopped && elapsed_ms(start) < 10000)
        std::this_thread::sleep_for(milliseconds(5));
    ASSERT_TRUE(stopped) << "stop() did not return after the notification";
    stopper.join();
    EXPECT_TRUE(thread.is_stopped());
}

} // namespace
