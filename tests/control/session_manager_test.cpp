// test-labels: unit
// Session manager: the queue and "SIP_dispatch" (order, handler by event type,
// exceptions, the bounded number of datagrams), the restore of do not disturb and
// forwarding at construction, the idle mute clean-up, the idle test, the start and
// shut-down of the SIP side with the retransmission limits of the settings, and the
// call-object table with its limits, the key kept in the call's application data
// and the invalidation of queued events.
#include "control/session_manager_fixture.h"
#include "core/program_options.h"
#include "core/qd_timer.h"
#include "net/stun.h"
#include "support/stun_responder.h"
#include "support/thread_wakeups.h"
#include "support/udp_listener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using controltest::RecordingController;
using controltest::ThrowingSessionEvent;

class SessionManagerTest : public controltest::SessionManagerFixture {
protected:
    void SetUp() override {
        SessionManagerFixture::SetUp();
        home_address_overrides().ip_address = "127.0.0.1";
        sip_config_WA sip;
        sip->phone_sip_port = qdtest::free_loopback_udp_port();
    }
    void TearDown() override {
        owned_.reset();
        home_address_overrides().ip_address = "";
        SessionManagerFixture::TearDown();
    }

    static NetworkEvent* datagram(const std::string& text) {
        in_addr sender{};
        sender.s_addr = htonl(INADDR_LOOPBACK);
        return new NetworkEvent(text.data(), text.size(), -1, sender, 5062, 5070, 0);
    }
};

TEST_F(SessionManagerTest, RetransmissionLimitsFollowTheSettings)
{
    struct Case {
        int32_t setting;
        uint32_t invite, non_invite;
    } cases[] = {{0, 5, 9}, {-1, 5, 9}, {1, 0, 0}, {3, 2, 2}, {6, 5, 5}, {7, 5, 6}, {10, 5, 9}, {11, 5, 9}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.invite, QDSessionManager::InviteRetransFor(c.setting)) << c.setting;
        EXPECT_EQ(c.non_invite, QDSessionManager::NonInviteRetransFor(c.setting)) << c.setting;
    }
    EXPECT_EQ(509u, CALL_OBJECT_TABLE_BUCKETS);
    EXPECT_EQ(100u, CALL_OBJECT_TABLE_MAX_CALLS);

    {
        sip_config_WA sip;
        sip->sip_invite_retrans = 3;
        sip->sip_non_invite_retrans = 11;
    }
    make();
    EXPECT_TRUE(mgr().IsActive());
    EXPECT_EQ(1, mgr().GetRunState());
    ASSERT_TRUE(mgr().Start());
    EXPECT_EQ(2, mgr().GetRunState());
    EXPECT_TRUE(sdf_fn_uaToolkitStarted());
    uint32_t invite = 0, non_invite = 0;
    sdf_fn_uaGetRetransCount(&invite, &non_invite);
    EXPECT_EQ(2u, invite);
    EXPECT_EQ(9u, non_invite);
    EXPECT_NE(nullptr, GetCallObjectTable()->impl);
    EXPECT_FALSE(traced("non-threaded mode"));

    mgr().Shutdown(); // ends the SIP timer thread, the table and the toolkit
    EXPECT_FALSE(mgr().IsActive());
    EXPECT_FALSE(sdf_fn_uaToolkitStarted());
    EXPECT_EQ(nullptr, GetCallObjectTable()->impl);
}

TEST_F(SessionManagerTest, FrontPostsAreDispatchedInReverseOrderBeforeBackPosts)
{
    make();
    hold_dispatcher();
    mgr().PostEvent(new ButtonEvent(BN_ONE, -1));
    mgr().PostEvent(new ButtonEvent(BN_TWO, -1));
    mgr().PostEvent(new ButtonEvent(BN_THREE, -1), true);
    mgr().PostEvent(new ButtonEvent(BN_FOUR, -1), true);
    EXPECT_EQ(4u, mgr().QueuedEvents());
    record_.open_gate();
    ASSERT_TRUE(record_.wait_for(5));
    EXPECT_EQ((std::vector<std::string>{"HW BN_HOLD", "HW BN_FOUR", "HW BN_THREE", "HW BN_ONE", "HW BN_TWO"}),
              record_.seen());
    EXPECT_TRUE(traced("Event posted QD_Button_Event(BN_FOUR)"));
    EXPECT_TRUE(wait_traced("Retrieved event from queue QD_Button_Event(BN_TWO)"));

    owned_.reset();
    EXPECT_EQ(1, traced_count("QDSessionManager::DispatchEvent() - stopped"));
}

TEST_F(SessionManagerTest, EachEventTypeGoesToItsHandler)
{
    make();
    ASSERT_TRUE(mgr().Start());
    SdfCallObject* gone = make_call("gone@phone");
    SdfCallObject* live = make_call("live@phone");
    ASSERT_TRUE(mgr().AddCallToHash(gone));

    hold_dispatcher();
    mgr().PostEvent(new HookEvent(BN_SPEAKER, nullptr, 0));
    mgr().PostEvent(sip_event(QD_Sip_Bye, gone));
    mgr().PostEvent(sip_event(QD_Sip_Invite, live));
    mgr().PostEvent(datagram("INVITE sip:1001@127.0.0.1 SIP/2.0\r\n"));
    mgr().PostEvent(new SessionEvent);
    mgr().PostEvent(new UsrAcdLoginEvent("agent", 1, 2)); // no handler
    mgr().PostEvent(new ThrowingSessionEvent);
    mgr().PostEvent(new ButtonEvent(BN_MUTE, -1));
    // The call leaves the table while its BYE waits.
    mgr().DeleteCallFromHash(gone);
    record_.open_gate();

    ASSERT_TRUE(record_.wait_for(9));
    EXPECT_EQ((std::vector<std::string>{"Initialize", "HW BN_HOLD", "HOOK BN_SPEAKER", "INVALIDATED QD_Sip_Bye",
                                        "SIP QD_Sip_Invite", "DECODE INVITE sip:1001@127.0.0.1 SIP/2.0\r\n", "TIMER",
                                        "TIMER", "HW BN_MUTE"}),
              record_.seen());
    EXPECT_TRUE(wait_traced("QDSessionManager::DispatchEvent() - exception timer handler failed"));
    EXPECT_TRUE(traced("Retrieved event from queue UsrAcdLoginEvent"));
    // The handlers gave the events' references back.
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(live));
    mgr().Shutdown();
    sdf_ivk_uaFreeCallObject(gone);
    sdf_ivk_uaFreeCallObject(live);
}

// A call whose other holders let go while its event waits (it was never in the
// table, so nothing invalidates the event) is still alive when the event is
// handled; the event gives its reference back afterwards.
TEST_F(SessionManagerTest, AQueuedEventKeepsItsCallUntilItIsHandled)
{
    make();
    ASSERT_TRUE(mgr().Start());
    SdfCallObject* call = make_call("brief@phone");
    hold_dispatcher();
    mgr().PostEvent(sip_event(QD_Sip_Bye, call));
    EXPECT_EQ(2, sdf_ivk_uaGetRefCount(call)); // the test's, the event's
    sdf_ivk_uaFreeCallObject(call);
    record_.open_gate();
    ASSERT_TRUE(record_.wait_for(3));
    EXPECT_EQ("SIP QD_Sip_Bye", record_.seen().back());
    {
        std::lock_guard<std::mutex> guard(record_.lock);
        EXPECT_EQ(1, record_.sip_call_refs);
    }
    mgr().Shutdown(); // the fixture finds every call freed
}

// A timer event of the due-time timer that throws.
class FailingTimerEvent : public QD::TimerEvent {
public:
    explicit FailingTimerEvent(std::atomic<int>* runs) : QD::TimerEvent(0), runs_(runs) {}
    void execute() override {
        ++*runs_;
        throw ESL_Exception("registration timer failed");
    }

private:
    std::atomic<int>* runs_;
};

TEST_F(SessionManagerTest, DueTimerRunsOnTheDispatchThreadAndSurvivesAThrowingEvent)
{
    make();
    std::atomic<int> runs{0};
    mgr().GetTimer().add(new FailingTimerEvent(&runs));
    ASSERT_TRUE(wait_traced("TOVTimer::run() -- exception registration timer failed"));
    EXPECT_EQ(1, runs.load());
    mgr().PostEvent(new ButtonEvent(BN_MUTE, -1));
    ASSERT_TRUE(record_.wait_for(1));
    EXPECT_EQ("HW BN_MUTE", record_.seen().back());
}

TEST_F(SessionManagerTest, ConstructionRestoresDoNotDisturbAndForwarding)
{
    struct Case {
        bool dnd, disable_dnd;
        int32_t forward;
        std::vector<std::string> presses;
        bool dnd_log;
    } cases[] = {
        {true, false, 0, {"HW BN_DND"}, true},
        {true, true, 0, {}, false},
        {false, false, 2, {"HW BN_FWD"}, false},
        {true, false, 1, {"HW BN_DND", "HW BN_FWD"}, true},
        {false, false, 0, {}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        {
            sip_config_WA sip;
            sip->dnd_status = c.dnd;
            sip->disable_dnd = c.disable_dnd;
            sip->fwd_condition = c.forward;
        }
        record_.calls.clear();
        make();
        ASSERT_TRUE(record_.wait_for(c.presses.size())) << n;
        owned_.reset(); // the restore presses were posted before anything else
        EXPECT_EQ(c.presses, record_.seen()) << n;
        EXPECT_EQ(c.dnd_log ? 1 : 0, traced_count("DND state restored to 1")) << n;
        EXPECT_TRUE(traced("Forward state restored to " + std::to_string(c.forward))) << n;
        ::truncate(trace_path().c_str(), 0);
        ++n;
    }
}

TEST_F(SessionManagerTest, MuteEndsOnceWhenBothLinesAreIdle)
{
    {
        sip_config_WA sip;
        sip->mute_status = true;
    }
    record_.lines_idle = false;
    make();
    mgr().PostEvent(new ButtonEvent(BN_ONE, -1)); // a line in use: mute stays
    hold_dispatcher();
    {
        std::lock_guard<std::mutex> guard(record_.lock);
        record_.lines_idle = true;
    }
    mgr().PostEvent(new ButtonEvent(BN_TWO, -1));
    mgr().PostEvent(new ButtonEvent(BN_THREE, -1));
    record_.open_gate();
    ASSERT_TRUE(record_.wait_for(5));
    ASSERT_TRUE(wait_traced("Retrieved event from queue QD_Button_Event(BN_THREE)"));
    owned_.reset();
    EXPECT_EQ((std::vector<std::string>{"HW BN_ONE", "HW BN_HOLD", "MUTE false", "HW BN_TWO", "HW BN_THREE"}),
              record_.seen());
    EXPECT_EQ(1, traced_count("UpdatePhoneStatus(true)"));
    sip_config_RA sip;
    EXPECT_FALSE(sip->mute_status);
}

TEST_F(SessionManagerTest, IdleNeedsIdleLinesSessionsAndController)
{
    make();
    EXPECT_TRUE(mgr().IsIdle());
    record_.sessions_idle = false; // both lines idle, one session not
    EXPECT_FALSE(mgr().IsIdle());
    record_.sessions_idle = true;
    record_.lines_idle = false;
    EXPECT_FALSE(mgr().IsIdle());
    record_.lines_idle = true;
    mgr().GetSessionController()->SetState(SM_State_In_Active_Session);
    EXPECT_FALSE(mgr().IsIdle());
    record_.sessions_idle = false;
    mgr().Shutdown();
    EXPECT_TRUE(mgr().IsIdle()); // shut down
}

// A timer entry that records when it ran.
class StampTimerEvent : public QD::TimerEvent {
public:
    StampTimerEvent(unsigned long delay, std::atomic<int>* runs, std::atomic<int64_t>* ran_at_us)
        : QD::TimerEvent(delay), runs_(runs), ran_at_us_(ran_at_us) {}
    void execute() override {
        if (ran_at_us_)
            *ran_at_us_ = steady_us();
        ++*runs_;
    }
    static int64_t steady_us() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    std::atomic<int>* runs_;
    std::atomic<int64_t>* ran_at_us_;
};

// "SIP_dispatch" and "SIP_network" sleep until there is work: a posted event is
// handled while the dispatcher sleeps towards a far timer entry, an entry added
// from another thread wakes it and runs at its time, and idle neither thread
// turns over (a poll loop would every few milliseconds).
TEST_F(SessionManagerTest, DispatchAndReceiveLoopsSleepUntilTheirWork)
{
    make();
    ASSERT_TRUE(mgr().Start());
    std::atomic<int> far_runs{0}, near_runs{0};
    std::atomic<int64_t> near_ran_at{0};
    mgr().GetTimer().add(new StampTimerEvent(3600000, &far_runs, nullptr));
    mgr().PostEvent(new ButtonEvent(BN_ONE, -1));
    ASSERT_TRUE(record_.wait_for(2));

    const long dispatch_before = qdtest::thread_switches("SIP_dispatch");
    const long network_before = qdtest::thread_switches("SIP_network");
    ASSERT_GE(dispatch_before, 0);
    ASSERT_GE(network_before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(qdtest::thread_switches("SIP_dispatch") - dispatch_before, 3);
    EXPECT_LE(qdtest::thread_switches("SIP_network") - network_before, 3);

    mgr().PostEvent(new ButtonEvent(BN_MUTE, -1));
    ASSERT_TRUE(record_.wait_for(3));
    EXPECT_EQ("HW BN_MUTE", record_.seen().back());

    const int64_t added = StampTimerEvent::steady_us();
    mgr().GetTimer().add(new StampTimerEvent(100, &near_runs, &near_ran_at));
    for (int i = 0; i < 500 && near_runs.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(1, near_runs.load());
    // Not before its time (the timer runs what is due within 10 ms).
    EXPECT_GE(near_ran_at.load() - added, 90000);
    EXPECT_EQ(0, far_runs.load());

    // The stop wakes both loops: they end without a turn of their own.
    mgr().Shutdown();
    EXPECT_EQ(1, traced_count("QDSessionManager::DispatchEvent() - stopped"));
    EXPECT_EQ(-1, qdtest::thread_switches("SIP_dispatch"));
    EXPECT_EQ(-1, qdtest::thread_switches("SIP_network"));
}

TEST_F(SessionManagerTest, ShutdownWithoutStartOnlyStopsDispatchAndTheController)
{
    make();
    mgr().PostEvent(new ButtonEvent(BN_ONE, -1));
    ASSERT_TRUE(record_.wait_for(1));
    mgr().Shutdown();
    EXPECT_TRUE(record_.destroyed);
    EXPECT_EQ(nullptr, mgr().GetSessionController());
    EXPECT_EQ(1, traced_count("QDSessionManager::DispatchEvent() - stopped"));
    EXPECT_FALSE(traced("waiting threads to exit"));
    EXPECT_TRUE(traced("QDSessionManager::Shutdown() - complete"));
    EXPECT_EQ((std::vector<std::string>{"HW BN_ONE"}), record_.seen()); // no DropAllCalls
    mgr().Shutdown(); // once only
    EXPECT_EQ(1, traced_count("QDSessionManager::Shutdown() - complete"));
}

// A reboot of the system ends the calls on the thread that asks for it (the web
// site's) while a shut-down may run on another: the shut-down keeps the
// controller and the SIP side until the calls are ended, and ends nothing after.
TEST_F(SessionManagerTest, EndCallsOnAnotherThreadKeepsTheControllerUntilItIsDone)
{
    make();
    ASSERT_TRUE(mgr().Start());
    record_.hold_next_drop();
    std::thread reboot([&] { mgr().EndCalls(); });
    ASSERT_TRUE(record_.wait_dropping());
    std::atomic<pid_t> down{0};
    std::thread shutdown([&] {
        down = pid_t(::syscall(SYS_gettid));
        mgr().Shutdown();
    });
    // The shut-down either deletes the controller under the drop (the fault) or
    // waits: its thread asleep before its own first step, which ends the calls.
    auto drops = [&] {
        const std::vector<std::string> seen = record_.seen();
        return std::count(seen.begin(), seen.end(), std::string("DROP true"));
    };
    bool waits = false;
    bool destroyed = false;
    for (int i = 0; i < 1000 && !waits && !destroyed; ++i) {
        {
            std::lock_guard<std::mutex> guard(record_.lock);
            destroyed = record_.destroyed;
        }
        waits = down.load() != 0 && drops() == 1 && qdtest::thread_sleeps(down.load());
        if (!waits && !destroyed)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waits);
    EXPECT_FALSE(destroyed) << "the shut-down deleted the controller while the calls were being ended";
    record_.release_drop();
    reboot.join();
    shutdown.join();
    EXPECT_TRUE(record_.destroyed);
    EXPECT_FALSE(record_.destroyed_while_dropping);
    EXPECT_EQ(2, drops()); // the shut-down's own, after the first
    mgr().EndCalls();
    EXPECT_EQ(2, drops());
}

// The calls end and the unregistrations go out on "SIP_dispatch", which owns the
// calls and frees them while it handles the far end's messages, whichever thread
// asks (the web site's, a timer's, the console's): the asking thread waits for
// the dispatcher, held here inside an event's handler, and does nothing itself
// meanwhile. The dispatcher's own request runs at once.
TEST_F(SessionManagerTest, CallsEndAndUnregistrationsGoOutOnTheDispatchThread)
{
    make();
    ASSERT_TRUE(mgr().Start());
    mgr().Registration().primaryStatus.Set(SIP_REGISTRATION_OK, "10.0.0.1");
    auto drops = [&] {
        const std::vector<std::string> seen = record_.seen();
        return int(std::count(seen.begin(), seen.end(), std::string("DROP true")));
    };
    auto unregistrations = [&] { return traced_count("Unregister from primary proxy 10.0.0.1"); };
    struct Case {
        const char* name;
        std::function<void()> ask;
        std::function<int()> done;
    };
    const Case cases[] = {
        {"EndCalls", [&] { mgr().EndCalls(); }, drops},
        {"Unregister", [&] { EXPECT_TRUE(mgr().Unregister()); }, unregistrations},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = c.done();
        hold_dispatcher();
        std::atomic<pid_t> asker{0};
        std::thread ask([&] {
            asker = pid_t(::syscall(SYS_gettid));
            c.ask();
        });
        bool waits = false;
        for (int i = 0; i < 500 && !waits; ++i) {
            waits = asker.load() != 0 && qdtest::thread_sleeps(asker.load());
            if (!waits)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(waits);
        EXPECT_EQ(before, c.done()) << "done on the asking thread while the dispatcher was busy";
        record_.open_gate();
        ask.join();
        EXPECT_EQ(before + 1, c.done());
    }
    {
        std::lock_guard<std::mutex> guard(record_.lock);
        EXPECT_EQ(std::vector<std::string>{"SIP_dispatch"}, record_.drop_threads);
    }

    // Asked on "SIP_dispatch" itself (a reboot a handler orders): done there at once.
    std::atomic<bool> asked{false};
    mgr().RunOnDispatch([&] {
        mgr().EndCalls();
        EXPECT_TRUE(mgr().Unregister());
        asked = true;
    });
    for (int i = 0; i < 500 && !asked.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(asked.load());
    EXPECT_EQ(2, drops());
    EXPECT_EQ(2, unregistrations());
    EXPECT_FALSE(traced("did not take the request"));
    {
        std::lock_guard<std::mutex> guard(record_.lock);
        EXPECT_EQ((std::vector<std::string>{"SIP_dispatch", "SIP_dispatch"}), record_.drop_threads);
    }
}

// Work handed to "SIP_dispatch" that it has not taken within the bound is
// cancelled: it never runs, not even once the dispatcher is free again (a drop
// of the calls that came late would end a call placed meanwhile), and the
// asking thread says so. Work the dispatcher has taken is waited for to its
// end, however long it runs, and reported as done.
TEST_F(SessionManagerTest, HandedOverWorkNotTakenInTimeIsCancelledAndNeverRuns)
{
    make();
    ASSERT_TRUE(mgr().Start());
    mgr().Registration().primaryStatus.Set(SIP_REGISTRATION_OK, "10.0.0.1");
    std::atomic<int> ran{0};
    auto drops = [&] {
        const std::vector<std::string> seen = record_.seen();
        return int(std::count(seen.begin(), seen.end(), std::string("DROP true")));
    };
    auto unregistrations = [&] { return traced_count("Unregister from primary proxy 10.0.0.1"); };
    struct Case {
        const char* name;
        std::function<bool()> ask;
        std::function<int()> done;
        const char* report; // what the asking side logs
    };
    const Case cases[] = {
        {"a work of its own (the test terminal's, the DHCP client's drop)",
         [&] { return mgr().RunOnDispatchAndWait([&] { ++ran; }, 50); }, [&] { return ran.load(); }, nullptr},
        {"EndCalls", [&] { return mgr().EndCalls(); }, drops,
         "Calls not ended: SIP_dispatch did not take the request within 5000 ms (it is cancelled)"},
        {"Unregister", [&] { return mgr().Unregister(); }, unregistrations,
         "Unregistration not sent: SIP_dispatch did not take the request within 5000 ms"},
    };
    int presses = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = c.done();
        const int reports = c.report ? traced_count(c.report) : 0;
        hold_dispatcher();
        EXPECT_FALSE(c.ask());
        if (c.report) {
            EXPECT_EQ(reports + 1, traced_count(c.report));
        }
        record_.open_gate();
        // Once this press, queued behind everything, is handled, the dispatcher
        // has taken all that was queued before it.
        mgr().PostEvent(new ButtonEvent(BN_REDIAL, -1));
        ++presses;
        bool handled = false;
        for (int i = 0; i < 500 && !handled; ++i) {
            const std::vector<std::string> seen = record_.seen();
            handled = std::count(seen.begin(), seen.end(), std::string("HW ") + ButtonName(BN_REDIAL)) == presses;
            if (!handled)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(handled);
        EXPECT_EQ(before, c.done()) << "the cancelled work ran after all";
    }

    // Taken in time, and running past the bound: the asking thread waits for it.
    constexpr unsigned long kBoundMs = 50;
    std::atomic<bool> inside{false}, release{false}, returned{false}, result{false};
    std::thread ask([&] {
        result = mgr().RunOnDispatchAndWait(
            [&] {
                inside = true;
                for (int i = 0; i < 1000 && !release.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            },
            kBoundMs);
        returned = true;
    });
    for (int i = 0; i < 500 && !inside.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(inside.load());
    // Four bounds pass while the work runs.
    const auto taken = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - taken < std::chrono::milliseconds(4 * kBoundMs))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(returned.load()) << "the asking thread went on while its work ran";
    release = true;
    ask.join();
    EXPECT_TRUE(result.load());
}

// A shut-down whose end of the calls "SIP_dispatch" did not take in time (it was
// busy) does not let the calls go without their BYEs: once the dispatcher has
// stopped, the shut-down ends them itself and says so.
TEST_F(SessionManagerTest, AShutDownEndsTheCallsItselfWhenTheDispatcherDidNotTakeThemInTime)
{
    make();
    ASSERT_TRUE(mgr().Start());
    hold_dispatcher();
    std::thread down([&] { mgr().Shutdown(); });
    bool reported = false;
    for (int i = 0; i < 1500 && !reported; ++i) {
        reported = traced("Calls not ended: SIP_dispatch did not take the request");
        if (!reported)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(reported);
    record_.open_gate();
    down.join();
    std::lock_guard<std::mutex> guard(record_.lock);
    ASSERT_EQ(1u, record_.drop_threads.size()) << "the calls were not ended";
    EXPECT_NE("SIP_dispatch", record_.drop_threads[0]);
    EXPECT_TRUE(traced("The calls are ended now that SIP_dispatch has stopped"));
}

// SIP events still queued at shut-down give back what their handlers would have:
// the references of a new call's INVITE, of a NOTIFY in a dialog and of an
// invalidation, and a REFER's target, and each event its own (the leak checker
// sees the rest).
TEST_F(SessionManagerTest, ShutdownReleasesWhatQueuedSipEventsHold)
{
    make();
    SdfCallObject* call = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
    record_.close_gate();
    mgr().PostEvent(new ButtonEvent(BN_HOLD, -1)); // holds the dispatcher
    ASSERT_TRUE(record_.wait_holding());
    for (int i = 0; i < 3; ++i)
        sdf_ivk_uaAddRefCallObject(call, nullptr);
    mgr().PostEvent(new SipEvent(QD_Sip_Invite, call));
    mgr().PostEvent(new SipEvent(QD_Sip_Notify_On_Refer, call));
    auto* invalidated = new SipEvent(QD_Sip_Ok, call);
    invalidated->Invalidate();
    mgr().PostEvent(invalidated);
    auto* refer = new SipEvent(QD_Sip_Refer, call);
    refer->SetReferTarget(new ReferToTarget);
    mgr().PostEvent(refer);
    EXPECT_EQ(8, sdf_ivk_uaGetRefCount(call)); // and one of each queued event

    std::thread opener([&] {
        usleep(300000); // the shut-down has stopped the queue by then
        record_.open_gate();
    });
    mgr().Shutdown();
    opener.join();
    EXPECT_EQ((std::vector<std::string>{"HW BN_HOLD"}), record_.seen());
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(call));
    sdf_ivk_uaFreeCallObject(call);
}

// A new call's INVITE that arrives as the shut-down ends the calls stays in the
// queue once "SIP_dispatch" has stopped: the shut-down gives its call back while
// the manager's own callbacks (the program's) still release the call's table key
// with the call. Given back after they were removed, the key and its parties
// stayed allocated (a leak at every such restart).
TEST_F(SessionManagerTest, ACallWhoseInviteIsLeftQueuedAtTheShutdownGoesWithItsKey)
{
    sdf_ivk_uaSetCallbacks(nullptr); // the manager installs and removes its own
    make();
    ASSERT_TRUE(mgr().Start());
    // The decoder's reference, which the INVITE carries, and the table's.
    SdfCallObject* call = make_call("late@caller");
    ASSERT_TRUE(mgr().AddCallToHash(call));
    ASSERT_NE(nullptr, call->appData->data);

    record_.hold_next_drop();
    record_.close_gate();
    std::thread shutdown([&] { mgr().Shutdown(); });
    ASSERT_TRUE(record_.wait_dropping()); // the shut-down ends the calls on "SIP_dispatch"
    mgr().PostEvent(new SipEvent(QD_Sip_Invite, call));
    // A key press before it keeps the dispatcher until the queue has stopped.
    mgr().PostEvent(new ButtonEvent(BN_HOLD, -1), true);
    record_.release_drop();
    for (int i = 0; i < 500 && mgr().GetRunState() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(0, mgr().GetRunState());
    record_.open_gate();
    shutdown.join();
    const std::vector<std::string> seen = record_.seen();
    EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), std::string("SIP QD_Sip_Invite")));
    // The fixture finds every toolkit handle given back: the call, its key and
    // the key's parties.
}

TEST_F(SessionManagerTest, StartBringsTheSipSideUpInOrderAndSendsNothing)
{
    qdtest::UdpListener proxy;
    ASSERT_TRUE(proxy.ok());
    {
        sip_config_WA sip;
        sip->device_id = "1001";
        sip->proxy_addr = "127.0.0.1";
        sip->proxy_port = proxy.port();
    }
    make();
    ASSERT_TRUE(mgr().Start());
    EXPECT_NE(nullptr, mgr().GetProfileManager());
    EXPECT_NE(nullptr, mgr().GetNetworkManager());
    EXPECT_NE(nullptr, mgr().GetDelayedRequestProcessor());
    EXPECT_NE(nullptr, mgr().GetMsgDecoder());
    EXPECT_STREQ("127.0.0.1", mgr().GetLocalIpText().c_str());
    EXPECT_STREQ("127.0.0.1", mgr().GetPublicIpText().c_str());
    EXPECT_EQ(mgr().GetLocalSipPort(), mgr().GetPublicSipPort());
    EXPECT_FALSE(mgr().UseStunForSip());
    EXPECT_FALSE(mgr().UseStunForRtp());
    ASSERT_TRUE(record_.wait_for(1));
    EXPECT_EQ("Initialize", record_.seen()[0]);
    const std::string trace = trace_text();
    const size_t listening = trace.find("is listening to 127.0.0.1:");
    const size_t resolver = trace.find("Initialize DnResolver.");
    ASSERT_NE(std::string::npos, listening);
    ASSERT_NE(std::string::npos, resolver);
    EXPECT_LT(listening, resolver);
    std::string sent;
    EXPECT_FALSE(proxy.receive(&sent, 300)) << sent;

    mgr().Shutdown();
    const std::string after = trace_text();
    const size_t waiting = after.find("QDSessionManager::Shutdown() - waiting threads to exit");
    const size_t complete = after.find("QDSessionManager::Shutdown() - complete");
    ASSERT_NE(std::string::npos, waiting);
    ASSERT_NE(std::string::npos, complete);
    EXPECT_LT(waiting, complete);
    EXPECT_NE(std::string::npos, after.find("Shutdown DnResolver."));
    EXPECT_EQ("DROP true", record_.seen().back());
}

TEST_F(SessionManagerTest, StartAdvertisesTheStunBindingOfTheSipPort)
{
    qdtest::StunResponder responder;
    responder.mapped = 0xC6336407; // 198.51.100.7: the phone is behind a NAT
    {
        net_config_WA net;
        net->stun_server = "127.0.0.1";
        net->stun_server_port = responder.port();
    }
    ASSERT_TRUE(qdtest::stun_service_on_free_port()->Initialize());
    make();
    ASSERT_TRUE(mgr().Start());
    const uint16_t port = mgr().GetLocalSipPort();
    EXPECT_TRUE(mgr().UseStunForSip());
    EXPECT_TRUE(mgr().UseStunForRtp());
    EXPECT_TRUE(traced("Obtained stun binding for SIP: 198.51.100.7(" + std::to_string(port) + ")"));
    EXPECT_STREQ("198.51.100.7", mgr().GetPublicIpText().c_str());
    EXPECT_EQ(port, mgr().GetPublicSipPort());
    EXPECT_STREQ("127.0.0.1", mgr().GetLocalIpText().c_str());
    bool asked_from_sip_port = false;
    for (const auto& request : responder.received())
        asked_from_sip_port = asked_from_sip_port || request.from_port == port;
    EXPECT_TRUE(asked_from_sip_port);
    mgr().Shutdown();
}

TEST_F(SessionManagerTest, ShutdownEndsAStartThatWaitsForItsStunBinding)
{
    {
        net_config_WA net;
        net->stun_server = "127.0.0.1"; // no lookup ran: every binding fails
        net->stun_server_port = qdtest::free_loopback_udp_port();
    }
    make();
    EXPECT_TRUE(mgr().UseStunForSip());
    std::atomic<bool> started{true};
    std::thread start([&] { started = mgr().Start(); });
    ASSERT_TRUE(wait_traced("Stun is not initialized", 2)); // tried again after a pause
    mgr().Shutdown();
    start.join();
    EXPECT_FALSE(started.load());
    EXPECT_FALSE(traced("Obtained stun binding for SIP"));
    EXPECT_EQ(nullptr, mgr().GetNetworkManager());
    EXPECT_FALSE(sdf_fn_uaToolkitStarted());
}

TEST_F(SessionManagerTest, QueuedDatagramsAreBounded)
{
    make();
    hold_dispatcher();
    const size_t limit = QDSessionManager::MAX_QUEUED_DATAGRAMS;
    for (size_t i = 0; i < limit + 50; ++i)
        mgr().PostEvent(datagram("garbage " + std::to_string(i)));
    mgr().PostEvent(new ButtonEvent(BN_ONE, -1)); // other events are never dropped
    EXPECT_EQ(limit + 1, mgr().QueuedEvents());
    EXPECT_EQ(50u, mgr().GetDroppedDatagrams());
    EXPECT_EQ(1, traced_count("dropping received datagrams"));
    record_.open_gate();
    ASSERT_TRUE(record_.wait_for(limit + 2));
    EXPECT_EQ("HW BN_ONE", record_.seen().back());
    // Room again once the queue drained.
    mgr().PostEvent(datagram("late"));
    ASSERT_TRUE(record_.wait_for(limit + 3));
    EXPECT_EQ(50u, mgr().GetDroppedDatagrams());
}

TEST_F(SessionManagerTest, CallTableAddsFindsAndDeletesCalls)
{
    make();
    ASSERT_TRUE(mgr().Start());
    SdfCallObject* call = make_call("first@phone");
    ASSERT_TRUE(mgr().AddCallToHash(call));
    EXPECT_TRUE(traced("Call added to hash table."));
    EXPECT_EQ(2, sdf_ivk_uaGetRefCount(call));
    // The application data carries the call's key.
    auto* data = static_cast<CallObjectHashKey*>(call->appData->data);
    ASSERT_NE(nullptr, data);
    EXPECT_STREQ("first@phone", data->callObjectKey->callId);
    EXPECT_EQ(nullptr, data->message);

    // Found by a look-up key of the same call.
    CallObjectHashKey lookup{call->commonInfo->key, nullptr};
    {
        CallObjectTableGuard guard;
        EXPECT_EQ(call, sdf_ivk_uaHashFetch(GetCallObjectTable(), &lookup));
        sdf_ivk_uaHashRelease(GetCallObjectTable(), &lookup);
    }

    mgr().DeleteCallFromHash(call);
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(call));
    EXPECT_FALSE(traced("Failed to delete call from the hash table."));
    mgr().DeleteCallFromHash(call);
    EXPECT_TRUE(traced("Failed to delete call from the hash table."));
    sdf_ivk_uaFreeCallObject(call);
}

TEST_F(SessionManagerTest, TableTakesAHundredCalls)
{
    make();
    // Before the start there is no table.
    SdfCallObject* early = make_call("early");
    EXPECT_FALSE(mgr().AddCallToHash(early));
    EXPECT_TRUE(traced("Hash table is full. Can not add new call object."));
    sdf_ivk_uaFreeCallObject(early);

    ASSERT_TRUE(mgr().Start());
    std::vector<SdfCallObject*> calls;
    for (int i = 0; i < 101; ++i)
        calls.push_back(make_call("call-" + std::to_string(i)));
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(mgr().AddCallToHash(calls[static_cast<size_t>(i)])) << i;
    EXPECT_FALSE(mgr().AddCallToHash(calls[100]));
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(calls[100]));
    // A call whose key is already in the table is refused.
    SdfCallObject* again = make_call("call-7");
    mgr().DeleteCallFromHash(calls[0]);
    EXPECT_FALSE(mgr().AddCallToHash(again));
    EXPECT_TRUE(traced("Failed to add call to hash table. All call objects are in use."));
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(again));
    sdf_ivk_uaFreeCallObject(again);

    mgr().Shutdown(); // the table gives back its references
    for (SdfCallObject* call : calls) {
        EXPECT_EQ(1, sdf_ivk_uaGetRefCount(call));
        sdf_ivk_uaFreeCallObject(call);
    }
}

TEST_F(SessionManagerTest, RegistrationAndProxyState)
{
    make();
    RegistrationStatus& primary = mgr().PrimaryRegistrationStatus();
    EXPECT_EQ(SIP_REGISTRATION_ERROR, primary.GetStatusCode());
    EXPECT_EQ(nullptr, primary.GetProxyAddress());
    mgr().OnRegistrationResult(SIP_REGISTRATION_OK, "OK", true, "10.0.0.1");
    EXPECT_EQ(SIP_REGISTRATION_OK, primary.GetStatusCode());
    EXPECT_STREQ("10.0.0.1", primary.GetProxyAddress());
    EXPECT_EQ(SIP_REGISTRATION_ERROR, mgr().BackupRegistrationStatus().GetStatusCode());

    // Not known before a Server header was seen: counts as third party.
    EXPECT_EQ(2, mgr().IsThirdPartyProxy());
    mgr().SetPrimaryThirdPartyProxy(true);
    EXPECT_TRUE(mgr().IsThirdPartyProxy());
    mgr().SetBackupThirdPartyProxy(false);
    mgr().SetBackupRegistrationInUse(true);
    EXPECT_FALSE(mgr().IsThirdPartyProxy());
    mgr().SetBackupThirdPartyProxy(true);
    EXPECT_TRUE(mgr().IsThirdPartyProxy());

    EXPECT_EQ(SUB_STATE_INACTIVE, mgr().GetSubscriptionState());
    mgr().SetSubscriptionState(SUB_STATE_PENDING);
    EXPECT_EQ(SUB_STATE_PENDING, mgr().GetSubscriptionState());

    EXPECT_FALSE(mgr().AreCallsBlocked());
    mgr().BlockCalls();
    EXPECT_TRUE(mgr().AreCallsBlocked());
    mgr().UnblockCalls();
    EXPECT_FALSE(mgr().AreCallsBlocked());
    EXPECT_FALSE(mgr().IsMessageWaiting());
    mgr().SetMessageWaiting(true);
    EXPECT_TRUE(mgr().IsMessageWaiting());

    // The SIP layer reaches the manager through its operations while it exists.
    EXPECT_EQ(&mgr(), GetSipSessionOperations());
    owned_.reset();
    EXPECT_EQ(nullptr, GetSipSessionOperations());
}

} // namespace
