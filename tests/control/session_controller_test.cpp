// test-labels: unit
// The session controller with its two real line sessions, the real line and hook
// controller and paging receiver: start-up, SIP up and down, names, the line set,
// do not disturb, mute, redirecting and dropping calls, the no-answer forward
// event, the updates after SIP events, the session look-ups and the status prints.
// What goes to the network goes through a recording sender.
#include "control/session_controller.h"

#include "audio/audio_manager.h"
#include "config/config_fixture.h"
#include "control/media_hook_controller.h"
#include "control/line_table_reset.h"
#include "control/session_manager.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_telephony_event.h"
#include "core/terminal.h"
#include "core/ui_event_sink.h"
#include "core/ut_log.h"
#include "rtp/rtp_info.h"
#include "rtp/rtp_manager.h"
#include "session/session.h"
#include "session/session_fixture.h"
#include "sip/call_object_table.h"
#include "sip/page_receiver.h"
#include "support/call_table.h"
#include "support/fake_hardware.h"
#include "support/pty.h"
#include "support/rtp_manager_pool.h"
#include "support/rtp_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using sessiontest::UiRecorder;
using sessiontest::UtRecorder;

// What the controller sent and logged, in order: "603 INVITE <call-id>",
// "302 INVITE <destination>", "BYE <call-id>", "rejected <call-id>", "missed <call-id>".
class RecordingSender : public ControllerSender {
public:
    bool SendResponse(SdfCallObject* call, const char*, uint16_t status) override {
        add(std::to_string(status) + " INVITE " + id(call));
        return true;
    }
    bool Send302Response(SdfCallObject*, const char* method, const char* destination) override {
        add(std::string("302 ") + method + " " + destination);
        return true;
    }
    bool SendBye(SdfCallObject* call) override {
        add("BYE " + id(call));
        return true;
    }
    void LogRejectedCall(SdfCallObject* call) override { add("rejected " + id(call)); }
    void LogMissedCallObject(SdfCallObject* call) override { add("missed " + id(call)); }

    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    static std::string id(SdfCallObject* call) {
        return call && call->commonInfo && call->commonInfo->key->callId ? call->commonInfo->key->callId : "?";
    }
    void add(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(s);
    }
    std::mutex mutex_;
    std::vector<std::string> sent_;
};

// A line session that records what the controller asks of it.
class RecordingSession : public QDSession {
public:
    explicit RecordingSession(signed char line) : QDSession(line) {}
    void Mute() override {
        ++mutes;
        QDSession::Mute();
    }
    void NotifyHookEvent(HookEvent* event) override {
        presses.push_back(event->GetType());
        press_states.push_back(event->GetState());
    }
    void PlaySecondCallRing() override { ++second_call_rings; }
    bool IsPageCall() const override { return paging; }
    void Release() override {
        ++releases;
        QDSession::Release();
        SetState(S_State_Idle);
    }
    int mutes = 0;
    int releases = 0;
    int second_call_rings = 0;
    bool paging = false;
    std::vector<int> presses;
    std::vector<int> press_states;
};

class TestController : public QDSessionController {
public:
    using QDSessionController::lock_;
    RecordingSession* session(int line) { return static_cast<RecordingSession*>(owned_[line - 1]); }

protected:
    QDSession* CreateSession(signed char line) override { return new RecordingSession(line); }
};

class SessionControllerTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        for (const char* group : {"SIP", "SS", "am", "KoRTP", "page"})
            ESL_Debug_Manager::instance()->set_group_config(group, {true, 5, 35}, true);
        rtp_pool = std::make_unique<qdtest::RtpPoolOnFreePorts>();
        start_port = rtp_pool->base();
        ASSERT_NE(0, start_port);
        {
            sip_config_WA sip;
            sip->mute_status = true;
            sip->fwd_address = "sip:5000@10.0.0.9";
        }
        AudioManager::instance()->Initialize();
        previous_sink = QD::SetUIEventSink(&ui);
        previous_ut = QD::SetUnitTestLogSink(&ut);
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            baseline[k] = sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k));
        ASSERT_TRUE(InitCallObjectTable(nullptr));
        reset_lines();
        ctl.reset(new TestController);
        ctl->SetSender(&sender);
    }
    void TearDown() override {
        ctl.reset();
        for (SdfCallObject* call : calls) {
            qdtest::remove_from_call_table(call);
            sdf_ivk_uaFreeCallObject(call);
        }
        FreeCallObjectTable();
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            EXPECT_EQ(baseline[k], sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k))) << "toolkit handles of kind " << k;
        reset_lines();
        QD::SetUnitTestLogSink(previous_ut);
        QD::SetUIEventSink(previous_sink);
        QD::RTPManager::instance()->Shutdown();
        rtp_pool.reset();
        configtest::ConfigTest::TearDown();
    }

    static void reset_lines() { controltest::reset_line_table(); }
    // Initialised and SIP up.
    void up() {
        ctl->Initialize();
        ctl->BringSip(1);
    }
    // A call of that Call-ID in the call table; the session (if any) takes it.
    SdfCallObject* call(const char* callId, RecordingSession* session = nullptr) {
        SdfCallObject* c = nullptr;
        SipError err;
        EXPECT_TRUE(sdf_ivk_uaInitCall(&c, &err));
        EXPECT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(c->commonInfo->key, callId, &err));
        EXPECT_TRUE(sdf_ivk_uaSetTagInCallObjectKey(c->commonInfo->key, SDF_KEY_FROM, "ftag", &err));
        EXPECT_TRUE(qdtest::add_to_call_table(c));
        calls.push_back(c);
        if (session) {
            EXPECT_TRUE(session->SetCallObject(c));
        }
        return c;
    }
    // A line in that state with a session in that state.
    void line(int n, uint8_t lineState, int sessionState) {
        QDMediaHookController::instance()->SetLineState(uint8_t(n), lineState, false);
        ctl->session(n)->SetState(sessionState);
    }
    static uint8_t line_state(int n) { return QDMediaHookController::instance()->GetLineState(uint8_t(n)); }

    uint16_t start_port = 0;
    std::unique_ptr<qdtest::RtpPoolOnFreePorts> rtp_pool;
    qdtest::FakeHardware hardware;
    UiRecorder ui;
    UtRecorder ut;
    RecordingSender sender;
    std::unique_ptr<TestController> ctl;
    std::vector<SdfCallObject*> calls;
    QD::UIEventSink* previous_sink = nullptr;
    QD::UnitTestLogSink* previous_ut = nullptr;
    int64_t baseline[SDF_HANDLE_KINDS] = {};
};

// ------------------------------------------------------------------ start-up, SIP up and down

TEST_F(SessionControllerTest, StartsIdleAndInitialisesWithoutPublishing) {
    EXPECT_EQ(SM_State_Idle, ctl->GetState());
    EXPECT_FALSE(ctl->IsSipUp());
    EXPECT_EQ(nullptr, ctl->session(1));
    EXPECT_EQ(nullptr, ctl->GetPageReceiver());

    ctl->Initialize();
    ASSERT_NE(nullptr, ctl->session(1));
    ASSERT_NE(nullptr, ctl->session(2));
    EXPECT_EQ(1, ctl->session(1)->GetLine());
    EXPECT_EQ(2, ctl->session(2)->GetLine());
    ASSERT_NE(nullptr, ctl->GetPageReceiver());
    EXPECT_TRUE(traced("Pager created; id="));
    {
        sip_config_RA sip;
        EXPECT_FALSE(sip->mute_status);
    }
    // The sessions' RTP channels are numbered from the configured start port.
    QD::RTPManager* rtp = QD::RTPManager::instance();
    EXPECT_EQ(start_port, rtp->GetLocalPort(ctl->session(1)->GetRtpChannel(), false));
    EXPECT_EQ(start_port + 2, rtp->GetLocalPort(ctl->session(2)->GetRtpChannel(), false));

    for (uint8_t line : {0, 1, 2, 3})
        EXPECT_EQ(nullptr, ctl->GetSession(line)) << int(line);
    EXPECT_TRUE(ctl->IsIdle());
    EXPECT_EQ(nullptr, QDMediaHookController::GetSessionForLine(1));
}

TEST_F(SessionControllerTest, BringSipPublishesAndHidesTheSessions) {
    ctl->Initialize();
    ctl->BringSip(1);
    ctl->BringSip(1);
    EXPECT_EQ(1, traced_count("SessionController: Bringing SIP UP..."));
    EXPECT_TRUE(ctl->IsSipUp());
    EXPECT_EQ(ctl->session(1), ctl->GetSession(1));
    EXPECT_EQ(ctl->session(2), ctl->GetSession(2));
    EXPECT_EQ(nullptr, ctl->GetSession(0));
    EXPECT_EQ(nullptr, ctl->GetSession(3));
    EXPECT_EQ(ctl->session(2), QDMediaHookController::GetSessionForLine(2));
    EXPECT_EQ(LS_IDLE, line_state(1));
    EXPECT_EQ(LS_IDLE, line_state(2));

    ctl->BringSip(5);
    EXPECT_TRUE(traced("SessionController: Restoring config..."));
    EXPECT_TRUE(ctl->IsSipUp());

    ctl->BringSip(2);
    ctl->BringSip(2);
    EXPECT_EQ(1, traced_count("SessionController: Bringing SIP DOWN..."));
    EXPECT_FALSE(ctl->IsSipUp());
    EXPECT_EQ(nullptr, ctl->GetSession(1));
    EXPECT_EQ(nullptr, ctl->GetSession(2));
    EXPECT_EQ(LS_INACTIVE, line_state(1));
    EXPECT_EQ(LS_INACTIVE, line_state(2));
    ctl->BringSip(7);
    EXPECT_FALSE(ctl->IsSipUp());
    // The sessions live on.
    EXPECT_NE(nullptr, ctl->session(1));
}

TEST_F(SessionControllerTest, StateAndForwardModeNames) {
    const struct {
        int state;
        const char* name;
    } states[] = {{0, "SM_Uninitialized"},
                  {1, "SM_State_Idle"},
                  {2, "SM_State_In_Active_Session"},
                  {3, "SM_State_In_Conference"},
                  {4, "SM_Uninitialized"},
                  {-1, "SM_Uninitialized"}};
    for (const auto& row : states) {
        ctl->SetState(SessionControllerState(row.state));
        EXPECT_STREQ(row.name, ctl->GetStateName()) << row.state;
    }
    const struct {
        uint8_t mode;
        const char* name;
    } modes[] = {{0, "UNKNOWN"}, {1, "ALL"}, {2, "NO_ANSW"}, {3, "BUSY"}, {4, "UNKNOWN"}, {255, "UNKNOWN"}};
    for (const auto& row : modes) {
        ctl->SetForwardMode(row.mode);
        EXPECT_STREQ(row.name, ctl->GetForwardModeName()) << int(row.mode);
    }
}

TEST_F(SessionControllerTest, LineSetCountsLinesOneAndTwoOnce) {
    LineSet set;
    EXPECT_EQ(0u, set.Count());
    EXPECT_EQ(0, set.First());
    set.Add(3);
    set.Add(0);
    EXPECT_EQ(0u, set.Count());
    set.Add(2);
    set.Add(2);
    EXPECT_EQ(1u, set.Count());
    EXPECT_EQ(2, set.First());
    set.Add(1);
    EXPECT_EQ(2u, set.Count());
    EXPECT_EQ(1, set.First());
    EXPECT_TRUE(set.Contains(1));
    EXPECT_FALSE(set.Contains(3));
    LineSet copy;
    copy = set;
    set.Remove(1);
    set.Remove(1);
    set.Remove(9);
    EXPECT_EQ(1u, set.Count());
    EXPECT_FALSE(set.Contains(1));
    EXPECT_EQ(2u, copy.Count());
    copy.Clear();
    EXPECT_EQ(0u, copy.Count());
    EXPECT_FALSE(copy.Contains(2));
}

// ------------------------------------------------------------------ do not disturb and mute

TEST_F(SessionControllerTest, ToggleDndSwitchesPostsStoresAndReports) {
    ctl->ToggleDND(2);
    ctl->ToggleDND(-2);
    EXPECT_TRUE(traced("ToggleDND: incorrect newDndState: 2"));
    EXPECT_TRUE(traced("ToggleDND: incorrect newDndState: -2"));
    ctl->ToggleDND(0);
    EXPECT_EQ(1, traced_count("ToggleDND failed"));
    EXPECT_TRUE(ui.seen().empty());

    ctl->ToggleDND(-1);
    EXPECT_TRUE(ctl->IsDndOn());
    {
        sip_config_RA sip;
        EXPECT_TRUE(sip->dnd_status);
    }
    ctl->ToggleDND(1);
    EXPECT_EQ(2, traced_count("ToggleDND failed"));
    ctl->ToggleDND(0);
    EXPECT_FALSE(ctl->IsDndOn());
    {
        sip_config_RA sip;
        EXPECT_FALSE(sip->dnd_status);
    }
    ctl->ToggleDND(1);
    EXPECT_TRUE(ctl->IsDndOn());
    EXPECT_EQ((std::vector<int>{QD_Tel_BusyOn_Ev_Type, QD_Tel_BusyOff_Ev_Type, QD_Tel_BusyOn_Ev_Type}), ui.seen());
    EXPECT_EQ((std::vector<std::string>{"19:DND_ON", "19:DND_OFF", "19:DND_ON"}), ut.seen());

    // The forward bit is reported nowhere from here.
    ctl->ToggleFeatureBits(2);
    EXPECT_TRUE(ctl->IsForwardOn());
    EXPECT_TRUE(ctl->IsDndOn());
    EXPECT_EQ(3u, ut.seen().size());
    ut.connected = false;
    ctl->ToggleDND(-1);
    EXPECT_EQ(3u, ut.seen().size());
}

TEST_F(SessionControllerTest, MuteReachesEverySessionOnce) {
    up();
    // Initialize cleared the stored mute.
    ctl->NotifySessionsMute(false);
    EXPECT_TRUE(traced("Mute is already Off"));
    EXPECT_FALSE(traced("<<<-NotifySessionsMute"));
    EXPECT_TRUE(ui.seen().empty());

    ctl->NotifySessionsMute(true);
    {
        sip_config_RA sip;
        EXPECT_TRUE(sip->mute_status);
    }
    EXPECT_EQ(1, ctl->session(1)->mutes);
    EXPECT_EQ(1, ctl->session(2)->mutes);
    EXPECT_EQ((std::vector<int>{QD_Tel_Muted_Ev_Type}), ui.seen());
    const std::string trace = trace_text();
    const size_t start = trace.rfind("->>>NotifySessionsMute");
    const size_t end = trace.find("<<<-NotifySessionsMute");
    ASSERT_NE(std::string::npos, end);
    EXPECT_LT(start, end);

    ctl->NotifySessionsMute(true);
    EXPECT_TRUE(traced("Mute is already On"));
    EXPECT_EQ(1, ctl->session(1)->mutes);
    ctl->NotifySessionsMute(false);
    EXPECT_EQ(2, ctl->session(2)->mutes);
    EXPECT_EQ((std::vector<int>{QD_Tel_Muted_Ev_Type, QD_Tel_UnMuted_Ev_Type}), ui.seen());

    // With SIP down no session is told, but the setting still changes.
    ctl->BringSip(2);
    ctl->NotifySessionsMute(true);
    EXPECT_EQ(2, ctl->session(1)->mutes);
}

// ------------------------------------------------------------------ redirecting and dropping calls

TEST_F(SessionControllerTest, RedirectRingingCallOnlyForARingingSipSession) {
    ctl->Initialize();
    EXPECT_FALSE(ctl->RedirectRingingCall(1, "sip:7000@pbx"));
    EXPECT_TRUE(traced("Can not redirect call: not SIP session."));
    ctl->BringSip(1);
    line(1, LS_ACTIVE, S_State_In_Call);
    call("held@phone", ctl->session(1));
    EXPECT_FALSE(ctl->RedirectRingingCall(1, "sip:7000@pbx"));
    EXPECT_TRUE(traced("Can not redirect call: session is either not in ringing state."));
    EXPECT_EQ(0, ctl->session(1)->releases);

    ctl->SetState(SM_State_In_Active_Session);
    line(2, LS_RINGING, S_State_Ringing);
    call("ring@phone", ctl->session(2));
    EXPECT_TRUE(ctl->RedirectRingingCall(2, "sip:7000@pbx"));
    EXPECT_EQ((std::vector<std::string>{"302 INVITE sip:7000@pbx"}), sender.seen());
    EXPECT_EQ(1, ctl->session(2)->releases);
    EXPECT_EQ(LS_IDLE, line_state(2));
    // Line 1 is still ACTIVE.
    EXPECT_EQ(SM_State_In_Active_Session, ctl->GetState());

    line(1, LS_IDLE, S_State_Idle);
    line(2, LS_RINGING, S_State_Ringing);
    call("ring2@phone", ctl->session(2));
    EXPECT_TRUE(ctl->RedirectRingingCall(2, "sip:7001@pbx"));
    EXPECT_EQ(SM_State_Idle, ctl->GetState());
}

TEST_F(SessionControllerTest, DropAllCallsDeclinesRingingBeforeEndingHeld) {
    up();
    line(1, LS_ON_HOLD, S_State_On_Hold);
    QDMediaHookController::instance()->AddLineToHoldList(1);
    call("held@phone", ctl->session(1));
    line(2, LS_RINGING, S_State_Ringing);
    call("ringing@phone", ctl->session(2));
    ctl->SetState(SM_State_In_Active_Session);

    ctl->DropAllCalls(false);
    EXPECT_EQ((std::vector<std::string>{"603 INVITE ringing@phone", "rejected ringing@phone", "BYE held@phone"}),
              sender.seen());
    EXPECT_TRUE(ut.has("27:2"));
    EXPECT_EQ(1, ctl->session(1)->releases);
    EXPECT_EQ(1, ctl->session(2)->releases);
    EXPECT_EQ(LS_IDLE, line_state(2));
    EXPECT_TRUE(QDMediaHookController::instance()->GetHoldList().empty());
    EXPECT_EQ(SM_State_Idle, ctl->GetState());
    EXPECT_TRUE(ctl->session(1)->presses.empty());
}

TEST_F(SessionControllerTest, DropAllCallsPressesTheLineKeyOfCallsInProgress) {
    up();
    const int pressed[] = {S_State_Trying,       S_State_Early_Media, S_State_Dialing,         S_State_In_Call,
                           S_State_Far_End_Hold, S_State_Error,       S_State_Encrypt_Trans, S_State_Call_End};
    for (int state : pressed) {
        ctl->session(1)->presses.clear();
        ctl->session(1)->press_states.clear();
        line(1, LS_ACTIVE, state);
        line(2, LS_IDLE, S_State_Idle);
        ctl->DropAllCalls(true);
        EXPECT_EQ((std::vector<int>{BN_CALL1}), ctl->session(1)->presses) << state;
        EXPECT_EQ((std::vector<int>{-1}), ctl->session(1)->press_states) << state;
        EXPECT_TRUE(ctl->session(2)->presses.empty()) << state;
    }
    // Idle sessions are left alone; nothing was sent.
    for (int state : {S_State_Idle, S_State_Idle_Reserved}) {
        ctl->session(2)->presses.clear();
        line(2, LS_ACTIVE, state);
        line(1, LS_IDLE, S_State_Idle);
        ctl->DropAllCalls(true);
        EXPECT_TRUE(ctl->session(2)->presses.empty()) << state;
    }
    EXPECT_TRUE(sender.seen().empty());
}

TEST_F(SessionControllerTest, DroppingACallWithoutItsCallObjectStillFreesTheLine) {
    up();
    line(1, LS_RINGING, S_State_Ringing);
    line(2, LS_ON_HOLD, S_State_Conference_Hold);
    ctl->DropAllCalls(true);
    EXPECT_TRUE(traced("Call not found by id. Can't reject ringing line 1"));
    EXPECT_TRUE(traced("Call not found by id. Can't disconnect line on hold 2"));
    EXPECT_EQ(1, ctl->session(1)->releases);
    EXPECT_EQ(1, ctl->session(2)->releases);
    EXPECT_EQ(LS_IDLE, line_state(1));
    EXPECT_TRUE(sender.seen().empty());
    EXPECT_TRUE(ut.has("27:1"));
}

TEST_F(SessionControllerTest, RejectRingingCallDeclinesOneLine) {
    up();
    ctl->RejectRingingCall(3);
    ctl->RejectRingingCall(0);
    EXPECT_EQ(2, traced_count("Reject Ringing Call failed: incorrect line number"));
    line(1, LS_RINGING, S_State_Ringing);
    call("one@phone", ctl->session(1));
    line(2, LS_RINGING, S_State_Ringing);
    call("two@phone", ctl->session(2));
    ctl->RejectRingingCall(2);
    EXPECT_EQ((std::vector<std::string>{"603 INVITE two@phone", "rejected two@phone"}), sender.seen());
    EXPECT_EQ(S_State_Ringing, ctl->session(1)->GetState());
    EXPECT_EQ(LS_RINGING, line_state(1));
    EXPECT_EQ(LS_IDLE, line_state(2));
}

TEST_F(SessionControllerTest, DropAllCallsFromAnotherThreadWaitsForTheControllerLock) {
    up();
    line(1, LS_RINGING, S_State_Ringing);
    call("one@phone", ctl->session(1));
    std::atomic<bool> done{false};
    ctl->lock_.acquire(); // as the dispatcher holds it for a SIP event
    std::thread dhcp([&] {
        ctl->DropAllCalls(true);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(sender.seen().empty());
    ctl->lock_.release();
    dhcp.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ((std::vector<std::string>{"603 INVITE one@phone", "rejected one@phone"}), sender.seen());
}

// ------------------------------------------------------------------ timer events

TEST_F(SessionControllerTest, NoAnswerForwardOnlyForTheSameStillRingingCall) {
    up();
    ctl->ToggleFeatureBits(2);
    ctl->SetForwardMode(FWD_NO_ANSW);
    line(1, LS_RINGING, S_State_Ringing);
    SdfCallObject* first = call("first@phone", ctl->session(1));

    // Another call rings on the line now: the event is stale.
    ForwardTimerEvent stale(0, ctl->session(1), first);
    call("second@phone", ctl->session(1));
    ctl->ProcessTimerEvent(&stale);
    EXPECT_TRUE(traced("Processing No-Answer-Forward timer event"));
    EXPECT_TRUE(sender.seen().empty());

    // Not ringing any more.
    SdfCallObject* second = calls.back();
    ForwardTimerEvent answered(0, ctl->session(1), second);
    ctl->session(1)->SetState(S_State_In_Call);
    ctl->ProcessTimerEvent(&answered);
    EXPECT_TRUE(sender.seen().empty());

    // Forwarding switched off while the call rang.
    ctl->session(1)->SetState(S_State_Ringing);
    ctl->ToggleFeatureBits(2);
    ctl->ProcessTimerEvent(&answered);
    EXPECT_TRUE(sender.seen().empty());
    EXPECT_EQ(0, ctl->session(1)->releases);

    ctl->ToggleFeatureBits(2);
    ctl->ProcessTimerEvent(&answered);
    EXPECT_EQ((std::vector<std::string>{"missed second@phone", "302 INVITE sip:5000@10.0.0.9"}), sender.seen());
    EXPECT_EQ(LS_IDLE, line_state(1));
    EXPECT_EQ(1, ctl->session(1)->releases);

    // Other session events are ignored.
    SessionEvent plain;
    ctl->ProcessTimerEvent(&plain);
    EXPECT_EQ(2u, sender.seen().size());
}

TEST_F(SessionControllerTest, ForwardTimerExpiryPostsACopyThroughTheQueue) {
    ctl->Initialize();
    SdfCallObject* c = call("queued@phone", ctl->session(2));
    QDSessionManager manager(new QDSessionController, false);
    while (QDEvent* restored = manager.TakeEvent(0)) // the start-up's key presses
        restored->release();
    manager.GetTimer().add(new ForwardTimerEvent(0, ctl->session(2), c));
    manager.GetTimer().run();
    QDEvent* posted = manager.TakeEvent(1000);
    auto* forward = dynamic_cast<ForwardTimerEvent*>(posted);
    ASSERT_NE(nullptr, forward);
    EXPECT_EQ(ctl->session(2), forward->GetSession());
    EXPECT_TRUE(forward->IsSameCall(ctl->session(2)));
    EXPECT_FALSE(forward->IsSameCall(ctl->session(1)));
    posted->release();
}

// ------------------------------------------------------------------ after SIP events

TEST_F(SessionControllerTest, UpdateAfterSipEventFallsBackToIdle) {
    up();
    line(1, LS_ACTIVE, S_State_In_Call);
    ctl->SetState(SM_State_In_Active_Session);
    ctl->UpdateAfterSipEvent(true);
    EXPECT_EQ(SM_State_In_Active_Session, ctl->GetState());
    EXPECT_TRUE(ctl->GetLineSet().Contains(1));
    EXPECT_TRUE(ui.seen().empty());

    line(1, LS_IDLE, S_State_Idle);
    line(2, LS_RINGING, S_State_Ringing);
    ctl->UpdateAfterSipEvent(false);
    EXPECT_EQ(SM_State_Idle, ctl->GetState());
    EXPECT_EQ(0u, ctl->GetLineSet().Count());
    EXPECT_TRUE(ui.seen().empty());

    line(2, LS_IDLE, S_State_Idle);
    ctl->UpdateAfterSipEvent(true);
    EXPECT_EQ((std::vector<int>{QD_Tel_Idle_Ev_Type}), ui.seen());
}

TEST_F(SessionControllerTest, ConferenceStoppedIsPostedPerLine) {
    up();
    QDMediaHookController* lines = QDMediaHookController::instance();
    line(1, LS_ACTIVE, S_State_In_Call);
    line(2, LS_ON_HOLD, S_State_Dialing);
    lines->SetLineSpecialState(2, LSS_IN_CONFERENCE);
    ctl->UpdateAfterSipEvent(true); // line 1 is in the line set
    ctl->NotifyConferenceStopped();
    EXPECT_EQ((std::vector<int>{QD_Tel_Conf_Stopped_Ev_Type}), ui.seen());

    ui.clear();
    ctl->session(2)->SetState(S_State_On_Hold);
    ctl->NotifyConferenceStopped();
    EXPECT_EQ((std::vector<int>{QD_Tel_Conf_Stopped_Ev_Type, QD_Tel_Conf_Stopped_Ev_Type}), ui.seen());
}

// ------------------------------------------------------------------ look-ups

TEST_F(SessionControllerTest, FindSessionByCallObjectKeyPrefersCurrentCalls) {
    up();
    SdfCallObject* a = call("a@phone", ctl->session(1));
    SdfCallObject* b = call("b@phone", ctl->session(2));
    SdfCallObject* aside = call("aside@phone");
    SdfCallObject* stranger = call("stranger@phone");
    SdfCallObjectKey* key = nullptr;
    auto key_of = [&](SdfCallObject* c) {
        sdf_ivk_uaFreeCallObjectKey(key);
        key = nullptr;
        EXPECT_TRUE(sdf_ivk_uaGetCallObjectKeyFromCallObject(c, &key, nullptr));
        return key;
    };
    EXPECT_EQ(ctl->session(1), ctl->FindSessionByCallObjectKey(key_of(a)));
    EXPECT_EQ(ctl->session(2), ctl->FindSessionByCallObjectKey(key_of(b)));
    EXPECT_EQ(nullptr, ctl->FindSessionByCallObjectKey(key_of(aside)));
    EXPECT_EQ(nullptr, ctl->FindSessionByCallObjectKey(nullptr));

    // The call a transfer set aside on line 2.
    SdfCallObjectKey* aux = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetCallObjectKeyFromCallObject(aside, &aux, nullptr));
    ctl->session(2)->SetAuxCallObjectKey(aux);
    EXPECT_EQ(ctl->session(2), ctl->FindSessionByCallObjectKey(key_of(aside)));
    // A session without a current call is skipped, even with a call set aside.
    ctl->session(2)->SetCallObjectKey(nullptr);
    EXPECT_EQ(nullptr, ctl->FindSessionByCallObjectKey(key_of(aside)));
    EXPECT_EQ(nullptr, ctl->FindSessionByCallObjectKey(key_of(stranger)));
    // Hidden while SIP is down.
    ctl->BringSip(2);
    EXPECT_EQ(nullptr, ctl->FindSessionByCallObjectKey(key_of(a)));
    sdf_ivk_uaFreeCallObjectKey(key);
}

TEST_F(SessionControllerTest, FindSessionByCallIdComparesAsGivenThenDecoded) {
    up();
    call("abc@10.0.0.1", ctl->session(1));
    call("x y@10.0.0.2", ctl->session(2));
    EXPECT_EQ(ctl->session(1), ctl->FindSessionByCallId("abc@10.0.0.1"));
    EXPECT_TRUE(traced("Comparing call ids abc@10.0.0.1 abc@10.0.0.1"));
    EXPECT_TRUE(traced("Call id matched with session 1"));
    EXPECT_EQ(ctl->session(2), ctl->FindSessionByCallId("x%20y@10.0.0.2"));
    EXPECT_TRUE(traced("Comparing call ids x y@10.0.0.2 x y@10.0.0.2"));
    EXPECT_TRUE(traced("Call id matched with session 2"));

    const int before = traced_count("Call ids didn't match.");
    EXPECT_EQ(nullptr, ctl->FindSessionByCallId("nobody%40here"));
    EXPECT_EQ(before + 2, traced_count("Call ids didn't match."));
    EXPECT_TRUE(traced("Comparing call ids abc@10.0.0.1 nobody@here"));
    EXPECT_EQ(nullptr, ctl->FindSessionByCallId(nullptr));
}

TEST_F(SessionControllerTest, OtherLookUps) {
    up();
    EXPECT_EQ(nullptr, ctl->FindSessionByKvCallId("4711"));
    ctl->session(2)->SetCallId("4711");
    EXPECT_EQ(ctl->session(2), ctl->FindSessionByKvCallId("4711"));
    EXPECT_EQ(nullptr, ctl->FindSessionByKvCallId("47"));
    EXPECT_EQ(nullptr, ctl->FindSessionByKvCallId(nullptr));
    EXPECT_EQ(nullptr, ctl->FindSessionByKvCallId(""));

    EXPECT_EQ(nullptr, ctl->FindLinkedSession());
    ctl->session(2)->SetPeerSession(ctl->session(1));
    EXPECT_EQ(ctl->session(2), ctl->FindLinkedSession());
    ctl->session(2)->SetPeerSession(nullptr);

    EXPECT_FALSE(ctl->IsAnySessionPaging());
    ctl->session(2)->paging = true;
    EXPECT_TRUE(ctl->IsAnySessionPaging());

    EXPECT_EQ(ctl->session(1), ctl->FindIdleSession());
    ctl->session(1)->SetState(S_State_Idle_Reserved);
    EXPECT_EQ(ctl->session(2), ctl->FindIdleSession());
    EXPECT_FALSE(ctl->IsIdle());

    EXPECT_TRUE(ctl->IsEncryptionIdle());
    ctl->session(2)->SetState(S_State_Encrypt_Trans);
    EXPECT_FALSE(ctl->IsEncryptionIdle());
    EXPECT_EQ(nullptr, ctl->FindIdleSession());

    // SIP down: nothing is found, and the phone counts as idle.
    ctl->BringSip(2);
    EXPECT_EQ(nullptr, ctl->FindSessionByKvCallId("4711"));
    EXPECT_FALSE(ctl->IsAnySessionPaging());
    EXPECT_TRUE(ctl->IsEncryptionIdle());
    EXPECT_TRUE(ctl->IsIdle());
}

// ------------------------------------------------------------------ status prints

TEST_F(SessionControllerTest, StateAndSessionsPrintOnTheTestTerminal) {
    up();
    ctl->PrintState(false);
    EXPECT_TRUE(traced("Session Controller: State: SM_State_Idle"));
    qdtest::PtyPair pty;
    ASSERT_TRUE(pty.open());
    FILE* in = fdopen(dup(pty.slave), "r");
    FILE* out = fdopen(dup(pty.slave), "w");
    ASSERT_TRUE(in && out);
    {
        TTerminal term(in, out);
        ctl->SetState(SM_State_In_Conference);
        ctl->PrintState(true);
        std::string printed = pty.read_until("SM_State_In_Conference\n");
        EXPECT_NE(std::string::npos, printed.find("Session Controller: State: SM_State_In_Conference")) << printed;
        ctl->PrintSessions(true);
        printed = pty.read_until("Session 2;");
        EXPECT_NE(std::string::npos, printed.find("Session 1;")) << printed;
    }
    fclose(in);
    fclose(out);
}

// ------------------------------------------------------------------ RTP statistics

// The monitor's current records come from the published line sessions whose
// media is open, line 1 first.
TEST_F(SessionControllerTest, CurrentRtpRecordsOfTheLinesWithOpenMedia) {
    qdtest::StartedRtpManager rtp;
    ASSERT_NE(0, rtp.base());
    QD::RTP_Monitor* monitor = QD::RTP_Monitor::instance();
    EXPECT_TRUE(monitor->GetCurrent().empty()) << "no controller yet";
    up();
    EXPECT_TRUE(monitor->GetCurrent().empty()) << "no call";

    SdpMediaInfo media;
    media.address.sin_family = AF_INET;
    media.address.sin_port = htons(4000);
    media.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    media.payload = 8;
    media.dtmf_payload = 101;
    media.direction = 3;
    ctl->session(2)->SetDestination(media);
    std::vector<RtpInfo> current = monitor->GetCurrent();
    ASSERT_EQ(1u, current.size());
    EXPECT_EQ(2, current[0].line_);
    EXPECT_EQ(uint32_t(rtp.base() + 2), current[0].local_port_);
    EXPECT_EQ(htons(4000), current[0].remote_addr_.sin_port);

    ctl->session(1)->SetDestination(media);
    current = monitor->GetCurrent();
    ASSERT_EQ(2u, current.size());
    EXPECT_EQ(1, current[0].line_);
    EXPECT_EQ(2, current[1].line_);

    // The entry of line 1 lost its stream behind the session's back: skipped.
    QD::RTPManager::instance()->CloseSession(ctl->session(1)->GetRtpChannel());
    current = monitor->GetCurrent();
    ASSERT_EQ(1u, current.size());
    EXPECT_EQ(2, current[0].line_);

    // Line 2's media closes: its record goes to the history, none is current.
    monitor->ClearHistory();
    ctl->session(2)->CloseRtpSession();
    EXPECT_TRUE(monitor->GetCurrent().empty());
    ASSERT_EQ(1u, monitor->GetHistory().size());
    EXPECT_EQ(2, monitor->GetHistory()[0].line_);
    monitor->ClearHistory();

    // With SIP down no session is published.
    ctl->session(2)->SetDestination(media);
    ctl->BringSip(2);
    EXPECT_TRUE(monitor->GetCurrent().empty());
    ctl.reset();
    EXPECT_TRUE(monitor->GetCurrent().empty()) << "the controller's source went with it";
}

} // namespace
