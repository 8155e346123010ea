// Timer events and the two timer services, mostly on a clock driven by the test.
#include "core/qd_timer.h"
#include "esl/esl_debug_device.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_exception.h"
#include "esl/esl_object_manager.h"
#include "esl/esl_os.h"
#include "esl/esl_singleton.h"

#include "manual_timer_clock.h"
#include "support/child.h"
#include "support/traced_sim_root.h"
#include "support/sim_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Polls pred every millisecond for at most ms milliseconds.
bool eventually(const std::function<bool()>& pred, int ms = 5000) {
    for (int i = 0; i < ms; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// An event that runs a function; periodic when it has an interval. Counts its
// runs and its destruction.
class FnEvent : public QD::TimerEvent {
public:
    typedef std::function<void(FnEvent&)> Body;

    FnEvent(unsigned long delay, Body body = Body(), std::atomic<int>* deleted = nullptr, unsigned long interval = 0)
        : TimerEvent(delay), body_(std::move(body)), deleted_(deleted), interval_(interval) {}
    ~FnEvent() override {
        if (deleted_)
            ++*deleted_;
    }

    bool reschedule() override {
        if (!interval_)
            return false;
        advance_due(interval_);
        return true;
    }
    void execute() override {
        ++runs;
        if (body_)
            body_(*this);
    }

    std::atomic<int> runs{0};

private:
    Body body_;
    std::atomic<int>* deleted_;
    unsigned long interval_;
};

// The service takes a new event and runs it.
bool runs_an_event(QD::Timer& timer) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    if (timer.add(new FnEvent(0, [ran](FnEvent&) { ++*ran; })) <= 0)
        return false;
    return eventually([&] { return *ran == 1; });
}

class Owner {
public:
    void tick() { ++ticks; }
    virtual void hook() { ++base_hooks; }
    virtual ~Owner() = default;
    std::atomic<int> ticks{0};
    std::atomic<int> base_hooks{0};
};

class DerivedOwner : public Owner {
public:
    void hook() override { ++derived_hooks; }
    std::atomic<int> derived_hooks{0};
};

std::atomic<int> g_static_runs{0};
void static_tick() {
    ++g_static_runs;
}

class TimerTest : public qdtest::TracedSimRootTest {
protected:

    // Lets every line of the group "Timer" through, without a prefix.
    void trace_everything() {
        ESL_Debug_Group_Config all = {true, 4, 0};
        ESL_Debug_Manager::instance()->set_group_config("Timer", all, true);
    }

    std::string traced() { return trace_text(); }
    bool traced_line(const std::string& line) { return traced().find(line + "\n") != std::string::npos; }
};

// The clock of the test, and what the workers asked to wait.
class RecordingClock : public qdtest::ManualTimerClock {
public:
    unsigned long wait_ms(unsigned long ms) override {
        last_wait = ms;
        return 1;
    }
    std::atomic<unsigned long> last_wait{0};
};

class ScopedClock {
public:
    explicit ScopedClock(QD::TimerClock* c) { previous_ = QD::TimerClock::install(c); }
    ~ScopedClock() { QD::TimerClock::install(previous_); }

private:
    QD::TimerClock* previous_;
};

// ---- ids, due window and ordering (the queue run by its owner)

TEST_F(TimerTest, IdsStartAtOneAndAPeriodicEventKeepsItsId) {
    qdtest::ScopedManualClock clock;
    QD::TOVTimer timer;
    std::atomic<int> deleted{0};
    auto* periodic = new FnEvent(100, FnEvent::Body(), &deleted, 100);
    EXPECT_EQ(periodic->id(), 0);
    EXPECT_EQ(timer.add(periodic), 1);
    QD::Timer other; // ids are shared by all services
    EXPECT_EQ(other.add(new FnEvent(5000)), 2);
    EXPECT_EQ(timer.add(new FnEvent(5000)), 3);
    for (int i = 1; i <= 3; ++i) {
        clock->advance_ms(100);
        timer.run();
        EXPECT_EQ(periodic->runs, i);
        EXPECT_EQ(periodic->id(), 1);
    }
    // Between runs the periodic event is queued under its id and can be cancelled.
    timer.cancel(1);
    EXPECT_EQ(deleted, 1);
    clock->advance_ms(100);
    timer.run();

    // A copy has the same due time but no id.
    QD::TimerEventT<Owner> bound(40, nullptr, &Owner::tick);
    QD::TimerEventT<Owner> copy(bound);
    EXPECT_EQ(copy.id(), 0);
    EXPECT_EQ(copy.due_us(), bound.due_us());
    EXPECT_EQ(timeval_diff_ms(copy.due(), bound.due()), 0);
}

TEST_F(TimerTest, AnEventIsTakenOnceItIsDueWithinTenMilliseconds) {
    qdtest::ScopedManualClock clock;
    struct Case {
        const char* what;
        unsigned long delay_ms;
        int64_t then_us; // clock advance before dequeue
        bool taken;
    } cases[] = {
        {"delay 0", 0, 0, true},
        {"due in 9 ms", 9, 0, true},
        {"due in 10 ms", 10, 0, false},
        {"due in 10.5 ms", 11, 500, false},
        {"due in 9.999 ms", 11, 1001, true},
        {"late by 25 ms", 5, 30000, true},
    };
    for (const Case& c : cases) {
        QD::TOVTimer timer;
        timer.add(new FnEvent(c.delay_ms));
        clock->advance_us(c.then_us);
        QD::TimerEvent* e = timer.dequeue();
        EXPECT_EQ(e != nullptr, c.taken) << c.what;
        delete e; // the caller of dequeue owns what it takes
    }
}

TEST_F(TimerTest, AnEventDueAtAWallClockTimeIsDueAsFarFromNow) {
    qdtest::ScopedManualClock clock;
    timeval now;
    clock->wall_time(now);
    FnEvent plain(0);
    struct At : QD::TimerEvent {
        At(long s, long us) : TimerEvent(s, us) {}
        void execute() override {}
    };
    At at(now.tv_sec + 2, now.tv_usec + 500);
    EXPECT_EQ(at.due().tv_sec, now.tv_sec + 2);
    EXPECT_EQ(at.due().tv_usec, now.tv_usec + 500);
    EXPECT_EQ(at.due_us() - plain.due_us(), 2000500);
    At past(now.tv_sec - 1, now.tv_usec);
    EXPECT_EQ(past.due_us() - plain.due_us(), -1000000);
}

TEST_F(TimerTest, EarlierEventsRunFirstAndLateOnesLogANegativeTime) {
    trace_everything();
    qdtest::ScopedManualClock clock;
    QD::TOVTimer timer;
    std::vector<int> order;
    auto record = [&](int tag) { return [&order, tag](FnEvent&) { order.push_back(tag); }; };
    timer.add(new FnEvent(30, record(3)));
    timer.add(new FnEvent(10, record(1)));
    timer.add(new FnEvent(20, record(2)));
    timer.add(new FnEvent(500, record(9)));
    clock->advance_ms(55);
    timer.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    const std::string log = traced();
    EXPECT_NE(log.find("[DIAG] event:FnEventE id=2 time=10 added.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[DIAG] event:FnEventE id=2 time=-45 started.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[DIAG] event:FnEventE id=2 finished.\n"), std::string::npos) << log;
}

TEST_F(TimerTest, TheTraceGroupShowsOnlyErrorsAndWarningsByDefault) {
    QD::TOVTimer timer;
    ESL_Debug_Group_Config config;
    ASSERT_TRUE(ESL_Debug_Manager::instance()->get_group_config("Timer", &config));
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.max_level, 1);
    EXPECT_EQ(config.format, 35u);
    timer.add(new FnEvent(0));
    timer.run();
    EXPECT_EQ(traced().find("[DIAG]"), std::string::npos);
}

TEST_F(TimerTest, CancelDeletesOnlyWhatIsQueued) {
    qdtest::ScopedManualClock clock;
    QD::TOVTimer timer;
    std::atomic<int> deleted{0};
    long a = timer.add(new FnEvent(50, FnEvent::Body(), &deleted));
    long b = timer.add(new FnEvent(60, FnEvent::Body(), &deleted));
    long c = timer.add(new FnEvent(70, FnEvent::Body(), &deleted));
    timer.cancel(0);
    timer.cancel(c + 100);
    EXPECT_EQ(deleted, 0);
    timer.cancel(b);
    EXPECT_EQ(deleted, 1);
    timer.cancel(b); // twice: nothing more
    EXPECT_EQ(deleted, 1);
    clock->advance_ms(100);
    timer.run();
    EXPECT_EQ(deleted, 3);
    timer.cancel(a); // already run
    EXPECT_EQ(deleted, 3);
}

TEST_F(TimerTest, CancellingARunningPeriodicEventEndsIt) {
    qdtest::ScopedManualClock clock;
    QD::TOVTimer timer;
    std::atomic<int> deleted{0};
    auto* periodic = new FnEvent(10, [&](FnEvent& self) {
        if (self.runs == 2)
            timer.cancel(self.id());
    }, &deleted, 10);
    long id = timer.add(periodic);
    std::atomic<int> one_shot_deleted{0};
    // A one-shot event cancelled while it runs still runs to its end once.
    timer.add(new FnEvent(10, [&](FnEvent& self) { timer.cancel(self.id()); }, &one_shot_deleted));
    for (int i = 0; i < 5; ++i) {
        clock->advance_ms(10);
        timer.run();
    }
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(one_shot_deleted, 1);
    timer.cancel(id);
}

TEST_F(TimerTest, APeriodicEventCatchesUpAfterALongRun) {
    qdtest::ScopedManualClock clock;
    QD::TOVTimer timer;
    std::vector<int64_t> run_at; // ms since the start
    const int64_t start = clock->monotonic_us();
    timer.add(new FnEvent(100, [&](FnEvent& self) {
        run_at.push_back((clock->monotonic_us() - start) / 1000);
        if (self.runs == 1)
            clock->advance_ms(350);
    }, nullptr, 100));
    clock->advance_ms(100);
    timer.run();
    // Due at 200, 300 and 400, all past at 450: three more runs at once.
    EXPECT_EQ(run_at, (std::vector<int64_t>{100, 450, 450, 450}));
    clock->advance_ms(45); // 495: the next one is due at 500, within the window
    timer.run();
    clock->advance_ms(100);
    timer.run();
    EXPECT_EQ(run_at, (std::vector<int64_t>{100, 450, 450, 450, 495, 595}));
}

TEST_F(TimerTest, SettingTheWallClockMovesNoTimer) {
    qdtest::ScopedManualClock clock;
    QD::TOVTimer timer;
    std::atomic<int> ran{0};
    timer.add(new FnEvent(1000, [&](FnEvent&) { ++ran; }));
    clock->step_wall_ms(3600 * 1000); // an hour ahead
    timer.run();
    EXPECT_EQ(ran, 0);
    clock->step_wall_ms(-7200 * 1000); // an hour behind where it was
    clock->advance_ms(995);
    timer.run();
    EXPECT_EQ(ran, 1);
}

TEST_F(TimerTest, CallbacksOnRunMayAddAndCancelOnTheSameService) {
    qdtest::ScopedManualClock clock;
    QD::TOVTimer timer;
    std::vector<std::string> seen;
    std::atomic<int> deleted{0};
    long doomed = timer.add(new FnEvent(500, FnEvent::Body(), &deleted));
    timer.add(new FnEvent(0, [&](FnEvent&) {
        seen.push_back("first");
        timer.cancel(doomed);
        timer.add(new FnEvent(0, [&](FnEvent&) { seen.push_back("added inside"); }));
    }));
    timer.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "added inside"}));
    EXPECT_EQ(deleted, 1);
}

TEST_F(TimerTest, ABoundEventCallsItsOwnersMemberVirtually) {
    qdtest::ScopedManualClock clock;
    QD::TOVTimer timer;
    DerivedOwner owner;
    timer.add(new QD::TimerEventT<Owner>(0, &owner, &Owner::tick));
    timer.add(new QD::TimerEventT<Owner>(0, &owner, &Owner::hook));
    timer.add(new QD::IntervalTimerEventT<Owner>(20, &owner, &Owner::tick));
    timer.add(new QD::StaticIntervalTimerEvent(30, &static_tick));
    timer.run();
    EXPECT_EQ(owner.ticks, 1);
    EXPECT_EQ(owner.derived_hooks, 1);
    EXPECT_EQ(owner.base_hooks, 0);
    for (int i = 0; i < 6; ++i) {
        clock->advance_ms(10);
        timer.run();
    }
    EXPECT_EQ(owner.ticks, 1 + 3);
    EXPECT_EQ(g_static_runs, 2);
}

TEST_F(TimerTest, AnEventThatThrowsOnRunIsDroppedAndTheRestWait) {
    qdtest::ScopedManualClock clock;
    QD::TOVTimer timer;
    std::atomic<int> deleted{0};
    std::atomic<int> periodic_runs{0};
    struct Case {
        std::function<void()> thrower;
        const char* text;
    } cases[] = {
        {[] { throw ESL_Exception("bad %d", 1); }, "bad 1"},
        {[] { throw std::runtime_error("std bad"); }, "std bad"},
        {[] { throw 42; }, "unknown"},
    };
    trace_everything();
    for (auto& c : cases) {
        timer.add(new FnEvent(0, [&](FnEvent&) { c.thrower(); }, &deleted));
        timer.add(new FnEvent(5, FnEvent::Body(), &deleted));
        timer.run();
        EXPECT_TRUE(traced_line(std::string("[ERR] TOVTimer::run() -- exception ") + c.text)) << traced();
    }
    // The throwing ones are deleted; the others are still queued.
    EXPECT_EQ(deleted, 3);
    timer.run();
    EXPECT_EQ(deleted, 6);

    // A periodic event that throws is queued again.
    timer.add(new FnEvent(10, [&](FnEvent&) {
        ++periodic_runs;
        throw ESL_Exception("again");
    }, &deleted, 10));
    for (int i = 0; i < 3; ++i) {
        clock->advance_ms(10);
        timer.run();
    }
    EXPECT_EQ(periodic_runs, 3);
}

#ifndef NDEBUG
TEST_F(TimerTest, AddingAQueuedEventAgainStopsADebugBuild) {
    qdtest::ChildResult r = qdtest::run_in_child([] {
        QD::TOVTimer timer;
        FnEvent* e = new FnEvent(100);
        timer.add(e);
        timer.add(e);
    });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("Assertion failed"), std::string::npos) << r.err;
}
#endif

// ---- the service with workers

TEST_F(TimerTest, WorkersWaitForTheEarliestEventAndRunItWhenDue) {
    RecordingClock clock;
    ScopedClock use(&clock);
    QD::Timer timer;
    timer.start(1, "W");
    std::atomic<int> ran{0};
    // Due in 10.5 ms: outside the window, the worker waits 10 ms.
    timer.add(new FnEvent(11, [&](FnEvent&) { ++ran; }));
    timer.add(new FnEvent(40));
    clock.advance_us(500);
    ASSERT_TRUE(eventually([&] { return clock.last_wait == 10; }));
    EXPECT_EQ(ran, 0);
    clock.advance_us(1000);
    ASSERT_TRUE(eventually([&] { return ran == 1; }));
    // Then it waits for the next one (due at 40, now 1.5 ms) ...
    ASSERT_TRUE(eventually([&] { return clock.last_wait == 38; }));
    // ... until a new earliest event wakes it.
    timer.add(new FnEvent(20));
    ASSERT_TRUE(eventually([&] { return clock.last_wait == 20; }));
    timer.stop();
}

TEST_F(TimerTest, StartNamesTheWorkersAndCapsThemAtSixteen) {
    trace_everything();
    QD::Timer timer;
    timer.start(20, "X");
    EXPECT_EQ(std::string(timer.worker_name(15).c_str()), "X_tmr15");
    std::mutex m;
    std::set<pthread_t> threads;
    std::atomic<int> arrived{0};
    // Sixteen events that only finish together: every worker runs one.
    for (int i = 0; i < 16; ++i)
        timer.add(new FnEvent(0, [&](FnEvent&) {
            {
                std::lock_guard<std::mutex> g(m);
                threads.insert(ESL_OS::current_thread_id());
            }
            ++arrived;
            eventually([&] { return arrived >= 16; });
        }));
    ASSERT_TRUE(eventually([&] { return arrived == 16; }));
    timer.stop();
    EXPECT_EQ(threads.size(), 16u);
    EXPECT_TRUE(traced_line("[WARN] (N2QD5TimerE) started on 16 threads.")) << traced();
    EXPECT_TRUE(traced_line("[INFO] X_tmr15 started"));
    EXPECT_TRUE(traced_line("[INFO] X_tmr15 stopped"));
    EXPECT_FALSE(traced_line("[INFO] X_tmr16 started"));

    timer.start(3, "Y");
    EXPECT_TRUE(traced_line("[DIAG] (N2QD5TimerE) started on 3 threads."));
}

TEST_F(TimerTest, TheGlobalServiceRunsOnTwoUnnamedWorkers) {
    trace_everything();
    QD::Timer* global = ESL_Singleton<QD::Timer>::instance();
    global->start(2, "");
    std::mutex m;
    std::set<pthread_t> threads;
    std::atomic<int> arrived{0};
    for (int i = 0; i < 2; ++i)
        global->add(new FnEvent(0, [&](FnEvent&) {
            {
                std::lock_guard<std::mutex> g(m);
                threads.insert(ESL_OS::current_thread_id());
            }
            ++arrived;
            eventually([&] { return arrived >= 2; });
        }));
    ASSERT_TRUE(eventually([&] { return arrived == 2; }));
    global->stop();
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_EQ(std::string(global->worker_name(1).c_str()), "_tmr1");
    EXPECT_TRUE(traced_line("[INFO] _tmr0 started")) << traced();
    EXPECT_TRUE(traced_line("[INFO] _tmr1 started"));
    EXPECT_FALSE(traced_line("[INFO] _tmr2 started"));
}

TEST_F(TimerTest, EventsAddedBeforeTheFirstStartRunAfterIt) {
    qdtest::ScopedManualClock clock;
    QD::Timer timer;
    std::atomic<int> ran{0};
    EXPECT_GT(timer.add(new FnEvent(0, [&](FnEvent&) { ++ran; })), 0);
    EXPECT_GT(timer.add(new FnEvent(5, [&](FnEvent&) { ++ran; })), 0);
    timer.start(2, "early");
    ASSERT_TRUE(eventually([&] { return ran == 2; }));
    timer.stop();
}

TEST_F(TimerTest, StopDeletesQueuedEventsAndAddIsRefusedUntilTheNextStart) {
    qdtest::ScopedManualClock clock;
    QD::Timer timer;
    timer.start(2, "S");
    std::atomic<int> deleted{0};
    long a = timer.add(new FnEvent(1000, FnEvent::Body(), &deleted));
    timer.add(new FnEvent(2000, FnEvent::Body(), &deleted, 100));
    timer.stop();
    EXPECT_EQ(deleted, 2);
    timer.cancel(a);
    timer.stop(); // again: nothing left to do
    EXPECT_EQ(deleted, 2);

    FnEvent* refused = new FnEvent(0, FnEvent::Body(), &deleted);
    EXPECT_EQ(timer.add(refused), -1);
    EXPECT_EQ(refused->id(), 0);
    delete refused; // still the caller's
    EXPECT_EQ(deleted, 3);

    timer.start(1, "S");
    EXPECT_TRUE(runs_an_event(timer));
    timer.stop();
}

TEST_F(TimerTest, APeriodicEventOnWorkersCatchesUpAfterALongRun) {
    qdtest::ScopedManualClock clock;
    QD::Timer timer;
    std::mutex m;
    std::vector<int64_t> run_at;
    const int64_t start = clock->monotonic_us();
    timer.add(new FnEvent(100, [&](FnEvent& self) {
        {
            std::lock_guard<std::mutex> g(m);
            run_at.push_back((clock->monotonic_us() - start) / 1000);
        }
        if (self.runs == 1)
            clock->advance_ms(350);
    }, nullptr, 100));
    timer.start(1, "P");
    clock->advance_ms(100);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(m);
        return run_at.size() >= 4;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(run_at, (std::vector<int64_t>{100, 450, 450, 450}));
    }
    clock->advance_ms(50);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(m);
        return run_at.size() == 5;
    }));
    timer.stop();
}

TEST_F(TimerTest, WorkersSurviveEventsThatThrow) {
    trace_everything();
    qdtest::ScopedManualClock clock;
    QD::Timer timer;
    timer.start(2, "E");
    std::atomic<int> deleted{0};
    std::atomic<int> thrown{0};
    for (int i = 0; i < 6; ++i)
        timer.add(new FnEvent(0, [&, i](FnEvent&) {
            ++thrown;
            if (i % 3 == 0)
                throw ESL_Exception("broken %d", i);
            if (i % 3 == 1)
                throw std::logic_error("logic");
            throw "text";
        }, &deleted));
    ASSERT_TRUE(eventually([&] { return deleted == 6; }));
    // Both workers are still there: two events that only end together.
    std::atomic<int> arrived{0};
    std::atomic<int> together{0};
    for (int i = 0; i < 2; ++i)
        timer.add(new FnEvent(0, [&](FnEvent&) {
            ++arrived;
            if (eventually([&] { return arrived >= 2; }))
                ++together;
        }));
    ASSERT_TRUE(eventually([&] { return together == 2; }));
    // A periodic event that throws keeps its schedule.
    std::atomic<int> periodic{0};
    timer.add(new FnEvent(10, [&](FnEvent&) {
        ++periodic;
        throw ESL_Exception("periodic");
    }, nullptr, 10));
    for (int i = 0; i < 3; ++i) {
        clock->advance_ms(10);
        ASSERT_TRUE(eventually([&] { return periodic == i + 1; }));
    }
    timer.stop();
    EXPECT_TRUE(traced_line("[ERR] E::run() -- exception broken 3")) << traced();
    EXPECT_TRUE(traced_line("[ERR] E::run() -- exception logic"));
    EXPECT_TRUE(traced_line("[ERR] E::run() -- exception unknown"));
}

TEST_F(TimerTest, CancelWhileAPeriodicEventRunsOnAWorkerEndsIt) {
    qdtest::ScopedManualClock clock;
    QD::Timer timer;
    timer.start(1, "C");
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<int> deleted{0};
    long id = timer.add(new FnEvent(0, [&](FnEvent&) {
        inside = true;
        eventually([&] { return release.load(); });
    }, &deleted, 10));
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    timer.cancel(id);
    EXPECT_EQ(deleted, 0); // running: not waited for, not deleted under it
    release = true;
    ASSERT_TRUE(eventually([&] { return deleted == 1; }));
    timer.stop();
}

TEST_F(TimerTest, RestartingARunningServiceReturns) {
    qdtest::ScopedManualClock clock;
    QD::Timer timer;
    timer.start(2, "R");
    std::atomic<bool> inside{false};
    std::atomic<int> added{0};
    // An event that is running while the service restarts, and uses the service.
    timer.add(new FnEvent(0, [&](FnEvent&) {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        FnEvent* e = new FnEvent(0);
        if (timer.add(e) == -1)
            delete e;
        timer.cancel(12345);
        ++added;
    }));
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    timer.start(2, "R");
    EXPECT_EQ(added, 1);
    EXPECT_TRUE(runs_an_event(timer));
    timer.stop();
}

TEST_F(TimerTest, AServiceMayBeStoppedAndRestartedFromItsOwnEvent) {
    qdtest::ScopedManualClock clock;
    QD::Timer timer;
    timer.start(2, "O");
    std::atomic<int> stopped{0};
    timer.add(new FnEvent(0, [&](FnEvent&) {
        timer.stop();
        ++stopped;
    }));
    ASSERT_TRUE(eventually([&] { return stopped == 1; }));
    // Refused once the workers have left (an event accepted before that is
    // deleted by the next start).
    ASSERT_TRUE(eventually([&] {
        FnEvent* e = new FnEvent(0);
        if (timer.add(e) != -1)
            return false;
        delete e;
        return true;
    }));

    timer.start(2, "O");
    std::atomic<int> restarted{0};
    timer.add(new FnEvent(0, [&](FnEvent&) {
        timer.start(1, "O2");
        ++restarted;
    }));
    ASSERT_TRUE(eventually([&] { return restarted == 1; }));
    EXPECT_TRUE(runs_an_event(timer));
    timer.stop();
}

TEST_F(TimerTest, WorkersCountEachRunOnTheLockRegistry) {
    qdtest::ScopedManualClock clock;
    QD::Timer timer;
    timer.start(2, "L");
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i)
        timer.add(new FnEvent(0, [&](FnEvent&) { ++ran; }));
    ASSERT_TRUE(eventually([&] { return ran == 5; }));
    timer.stop();
    QD::LockRegistry* registry = QD::LockRegistry::instance();
    EXPECT_EQ(registry->entries(timer.lock_id()), 5u);
    EXPECT_EQ(registry->leaves(timer.lock_id()), 5u);
}

// ---- real time
//
// Each measurement may be retried: a loaded machine can delay a thread, but it
// cannot make an event run early, and a service that waits wrongly misses the
// window every time.

int64_t ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(TimerTest, RealTimeOneShotRunsOnTime) {
    QD::Timer timer;
    timer.start(2, "RT");
    bool on_time = false;
    for (int attempt = 0; attempt < 3 && !on_time; ++attempt) {
        auto t0 = std::chrono::steady_clock::now();
        std::atomic<int64_t> elapsed_ms{-1};
        timer.add(new FnEvent(100, [&](FnEvent&) { elapsed_ms = ms_since(t0); }));
        ASSERT_TRUE(eventually([&] { return elapsed_ms >= 0; }, 2000));
        EXPECT_GE(elapsed_ms, 90); // at most 10 ms early
        on_time = elapsed_ms <= 120;
    }
    EXPECT_TRUE(on_time);
    timer.stop();
}

TEST_F(TimerTest, RealTimePeriodicEventKeepsItsSchedule) {
    QD::Timer timer;
    timer.start(1, "RP");
    bool on_time = false;
    for (int attempt = 0; attempt < 3 && !on_time; ++attempt) {
        // Shared with the event, which may still be running when it is cancelled.
        struct Runs {
            std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
            std::atomic<int> count{0};
            std::atomic<int64_t> tenth_ms{-1};
        };
        auto runs = std::make_shared<Runs>();
        long id = timer.add(new FnEvent(50, [runs](FnEvent&) {
            if (++runs->count == 10)
                runs->tenth_ms = ms_since(runs->t0);
        }, nullptr, 50));
        ASSERT_TRUE(eventually([&] { return runs->tenth_ms >= 0; }, 3000));
        timer.cancel(id);
        // No drift: the tenth run is due at 500 ms, whatever delayed the others.
        EXPECT_GE(runs->tenth_ms, 490);
        on_time = runs->tenth_ms <= 520;
    }
    EXPECT_TRUE(on_time);
    timer.stop();
}

} // namespace
