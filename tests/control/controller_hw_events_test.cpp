// test-labels: unit
// Key and hook events in the session controller, posted to the session manager's
// queue as the phone posts them: the feature buttons, the handlers of each
// controller state, the guarded and unguarded session calls, and the transfer
// key. The line table is the real line and hook controller; the sessions record
// what they are told.
#include "control/session_controller.h"

#include "audio/audio_manager.h"
#include "config/config_fixture.h"
#include "control/media_hook_controller.h"
#include "control/line_table_reset.h"
#include "control/session_manager.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_telephony_event.h"
#include "core/ui_event_sink.h"
#include "core/ut_log.h"
#include "rtp/rtp_manager.h"
#include "session/session.h"
#include "session/session_fixture.h"
#include "sipstack/sdf_toolkit.h"
#include "sip/delayed_requests.h"
#include "sip/sip_error.h"
#include "support/fake_hardware.h"
#include "support/rtp_manager_pool.h"
#include "support/rtp_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using sessiontest::UtRecorder;
using Calls = std::vector<std::string>;

constexpr uint8_t P = QDMediaHookController::HOOK_PRIMARY;

char* copy_text(const std::string& text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The UI queue: (type, line) of the telephony events, line -1 without a session.
class TelephonyRecorder : public QD::UIEventSink {
public:
    void PostUIEvent(QDEvent* event, bool) override {
        // A session announces its own activation; the rest comes from the controller.
        auto* tel = dynamic_cast<TelephonyEvent*>(event);
        if (tel && tel->GetType() != QD_Tel_Line_Activated_Ev_Type) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(tel->GetType(), tel->GetSession() ? tel->GetSession()->GetLine() : -1);
        }
        event->release();
    }
    std::vector<std::pair<int, int>> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(seen);
    }
    std::mutex mutex;
    std::vector<std::pair<int, int>> seen;
};
using Posted = std::vector<std::pair<int, int>>;

// A line session that records what the controller asks of it, and throws a
// TSipError from its next key or hook notification when asked to.
class KeySession : public QDSession {
public:
    explicit KeySession(signed char line) : QDSession(line) {}

    void NotifyHookEvent(HookEvent* event) override {
        add(event ? std::string("hook ") + ButtonName(event->GetType()) : std::string("hook none"));
        maybe_throw();
    }
    void NotifyButtonEvent(ButtonEvent* event) override {
        add(std::string("button ") + ButtonName(event->GetButton()));
        maybe_throw();
    }
    void Hold() override { add("hold"); }
    void SwapMixerVsAnalog() override { add("swap"); }
    bool IsStable() const override { return stable; }
    void Release() override {
        add("release");
        SetState(S_State_Idle);
    }
    char* ConstructReferTo(bool withReplaces) override {
        add(withReplaces ? "refer-to with replaces" : "refer-to");
        return copy_text("<sip:consult@pbx>");
    }
    char* ConstructReferToDestination(const char* destination) override {
        add(std::string("refer-to ") + destination);
        return copy_text(std::string("<sip:") + destination + "@pbx>");
    }
    bool CompleteTransfer(const char* referTo) override {
        add(std::string("transfer ") + (referTo ? referTo : "(null)"));
        return true;
    }
    bool CancelCall(SdfCallObject*) override {
        add("cancel");
        return true;
    }
    SdfCallObject* FindCallObject(bool) override { return call; }

    Calls take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(calls);
    }

    bool stable = true;
    bool throw_next = false;
    SdfCallObject* call = nullptr;

private:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(what);
    }
    void maybe_throw() {
        if (throw_next) {
            throw_next = false;
            throw new TSipError(__FILE__, __LINE__, "session refused");
        }
    }
    std::mutex mutex;
    Calls calls;
};

// The real controller with recording sessions; counts the events it finished.
class KeyController : public QDSessionController {
public:
    KeySession* session(int line) { return static_cast<KeySession*>(owned_[line - 1]); }
    ESL_Mutex& lock() { return lock_; }

    void DispatchHWEvent(QDEvent* event) override {
        struct Count {
            KeyController* owner;
            ~Count() {
                std::lock_guard<std::mutex> lock(owner->done_mutex_);
                ++owner->done_;
                owner->done_changed_.notify_all();
            }
        } count{this};
        QDSessionController::DispatchHWEvent(event);
    }
    // Waits (at most 5 s) until n events were handled.
    bool wait_done(int n) {
        std::unique_lock<std::mutex> lock(done_mutex_);
        return done_changed_.wait_for(lock, std::chrono::seconds(5), [&] { return done_ >= n; });
    }
    int done() {
        std::lock_guard<std::mutex> lock(done_mutex_);
        return done_;
    }

protected:
    QDSession* CreateSession(signed char line) override { return new KeySession(line); }
    // The paging port belongs to the paging tests.
    QDPageReceiver* CreatePageReceiver() override { return nullptr; }

private:
    std::mutex done_mutex_;
    std::condition_variable done_changed_;
    int done_ = 0;
};

// The session manager with a delayed-request processor of the test's own.
class KeyManager : public QDSessionManager {
public:
    explicit KeyManager(QDSessionController* controller) : QDSessionManager(controller) {}
    // The SIP threads call the overridden function: they end before this part goes.
    ~KeyManager() override { Shutdown(); }
    DelayedRequestProcessor* GetDelayedRequestProcessor() override { return processor; }
    DelayedRequestProcessor* processor = nullptr;
};

class HwEventTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        for (const char* group : {"SIP", "SS", "am", "page"})
            ESL_Debug_Manager::instance()->set_group_config(group, {true, 5, 35}, true);
        rtp_pool = std::make_unique<qdtest::RtpPoolOnFreePorts>();
        ASSERT_NE(0, rtp_pool->base());
        {
            sip_config_WA sip;
            sip->fwd_address = "sip:5000@10.0.0.9";
            sip->encryption_mode = 0;
        }
        AudioManager::instance()->Initialize();
        previous_sink = QD::SetUIEventSink(&ui);
        previous_ut = QD::SetUnitTestLogSink(&ut);
        reset_lines();
        ctl = new KeyController;
        manager.reset(new KeyManager(ctl));
        ctl->Initialize();
        ctl->BringSip(1);
        for (int line = 1; line <= 2; ++line)
            ctl->session(line)->SetState(S_State_In_Call);
        ui.take();
    }
    void TearDown() override {
        manager.reset(); // deletes the controller
        delete processor;
        reset_lines();
        QD::SetUnitTestLogSink(previous_ut);
        QD::SetUIEventSink(previous_sink);
        QD::RTPManager::instance()->Shutdown();
        rtp_pool.reset();
        configtest::ConfigTest::TearDown();
    }

    static QDMediaHookController* lines() { return QDMediaHookController::instance(); }
    static void reset_lines() { controltest::reset_line_table(); }
    KeySession* session(int line) { return ctl->session(line); }
    // Line states, roles, session states and the controller state.
    void setup(SessionControllerState state, uint8_t s1, int ss1, uint8_t s2, int ss2, uint8_t sp1 = 0,
               uint8_t sp2 = 0) {
        // A table written afresh: no transfer of an earlier step waits for its REFER.
        lines()->ClearTransferStates();
        lines()->SetLineState(1, s1, false);
        lines()->SetLineState(2, s2, false);
        lines()->SetLineSpecialState(1, sp1);
        lines()->SetLineSpecialState(2, sp2);
        session(1)->SetState(ss1);
        session(2)->SetState(ss2);
        ctl->SetState(state);
        session(1)->take();
        session(2)->take();
        ui.take();
    }
    // Posts the event as the phone does and waits until the controller is through.
    void post(QDEvent* event) {
        int n = ctl->done() + 1;
        manager->PostEvent(event);
        ASSERT_TRUE(ctl->wait_done(n));
    }
    void hook(int type, const char* text = nullptr, int state = -1) { post(new HookEvent(type, text, state)); }
    void button(int code) { post(new ButtonEvent(code, -1)); }
    Posted telephony() { return ui.take(); }

    std::unique_ptr<qdtest::RtpPoolOnFreePorts> rtp_pool;
    TelephonyRecorder ui;
    UtRecorder ut;
    qdtest::FakeHardware hardware;
    KeyController* ctl = nullptr;
    std::unique_ptr<KeyManager> manager;
    DelayedRequestProcessor* processor = nullptr;
    QD::UIEventSink* previous_sink = nullptr;
    QD::UnitTestLogSink* previous_ut = nullptr;
};

// ------------------------------------------------------------------ feature buttons

TEST_F(HwEventTest, FeatureButtons) {
    setup(SM_State_Idle, LS_IDLE, S_State_Idle, LS_IDLE, S_State_Idle);
    {
        sip_config_WA sip;
        sip->disable_dnd = true;
    }
    button(BN_DND);
    EXPECT_TRUE(traced("dispatching HW event: QD_Button_Event(BN_DND)"));
    EXPECT_TRUE(traced("DND functionality is disabled, button is ignored"));
    EXPECT_FALSE(ctl->IsDndOn());
    {
        sip_config_WA sip;
        sip->disable_dnd = false;
    }
    button(BN_DND);
    EXPECT_TRUE(ctl->IsDndOn());
    EXPECT_EQ((Posted{{QD_Tel_BusyOn_Ev_Type, -1}}), telephony());
    EXPECT_TRUE(traced("UpdatePhoneStatus(true)"));

    // Forwarding follows the condition; off is told every time.
    button(BN_FWD);
    button(BN_FWD);
    EXPECT_FALSE(ctl->IsForwardOn());
    EXPECT_EQ((Posted{{QD_Tel_FrwdOff_Ev_Type, -1}, {QD_Tel_FrwdOff_Ev_Type, -1}}), telephony());
    {
        sip_config_WA sip;
        sip->fwd_condition = 3;
    }
    button(BN_FWD);
    EXPECT_TRUE(ctl->IsForwardOn());
    EXPECT_EQ(FWD_BUSY, ctl->GetForwardMode());
    EXPECT_TRUE(traced("forward state changed to 3"));
    EXPECT_TRUE(ut.has("19:BUSY:FWD_ON"));
    {
        sip_config_WA sip;
        sip->fwd_condition = 0;
    }
    button(BN_FWD);
    EXPECT_FALSE(ctl->IsForwardOn());
    EXPECT_TRUE(ut.has("19:BUSY:FWD_OFF"));
    EXPECT_EQ((Posted{{QD_Tel_FrwdOn_Ev_Type, -1}, {QD_Tel_FrwdOff_Ev_Type, -1}}), telephony());

    // Mute only with a line in use; idle it falls through to the idle handler.
    button(BN_MUTE);
    EXPECT_TRUE(traced("Button BN_MUTE ignored."));
    lines()->SetLineState(1, LS_ACTIVE, false);
    button(BN_MUTE);
    {
        sip_config_RA sip;
        EXPECT_TRUE(sip->mute_status);
    }
    EXPECT_EQ((Posted{{QD_Tel_Muted_Ev_Type, -1}}), telephony());
    lines()->SetLineState(1, LS_IDLE, false);

    // The encryption key has nothing to change while encryption is fixed.
    for (int mode : {2, 3}) {
        {
            sip_config_WA sip;
            sip->encryption_mode = mode;
        }
        button(BN_ENCRYPT);
    }
    EXPECT_FALSE(traced("Button BN_ENCRYPT ignored."));
    {
        sip_config_WA sip;
        sip->encryption_mode = 1;
    }
    button(BN_ENCRYPT);
    EXPECT_TRUE(traced("Button BN_ENCRYPT ignored."));
    EXPECT_TRUE(session(1)->take().empty());
}

// ------------------------------------------------------------------ hook events

TEST_F(HwEventTest, HandsetThroughACall) {
    setup(SM_State_Idle, LS_IDLE, S_State_Idle, LS_IDLE, S_State_Idle);
    hook(BN_SOFT_HOOK);
    EXPECT_TRUE(traced("Ignoring BN_SOFT_HOOK."));

    hook(BN_HOOK, nullptr, 0);
    EXPECT_EQ(SM_State_In_Active_Session, ctl->GetState());
    EXPECT_EQ(LS_ACTIVE, lines()->GetLineState(1));
    EXPECT_TRUE(session(1)->IsActive());
    EXPECT_EQ((Calls{"hook BN_HOOK"}), session(1)->take());
    EXPECT_TRUE(traced("Session Controller: State: SM_State_Idle")); // before the idle handler ran

    // The speaker takes over: only the audio moves.
    hook(BN_SPEAKER);
    EXPECT_TRUE(traced("Session Controller: hook is ignored (media source changed)."));
    EXPECT_TRUE(session(1)->take().empty());
    hook(BN_SPEAKER); // back to the handset alone

    hook(BN_HOOK, nullptr, 1);
    EXPECT_EQ(SM_State_Idle, ctl->GetState());
    EXPECT_FALSE(session(1)->IsActive());
    EXPECT_EQ((Calls{"hook BN_HOOK"}), session(1)->take());
    EXPECT_EQ((Posted{{QD_Tel_Idle_Ev_Type, -1}}), telephony());
}

TEST_F(HwEventTest, LineKeysInASession) {
    // Answering line 2 ends line 1's call and moves the session.
    setup(SM_State_In_Active_Session, LS_ACTIVE, S_State_In_Call, LS_RINGING, S_State_Ringing);
    lines()->SetHookFlags(P);
    session(1)->SetActive(true);
    hook(BN_CALL2);
    EXPECT_TRUE(traced("ProcessHookWhenInSession: lnum 1; active 2"));
    EXPECT_EQ((Calls{"hook none"}), session(1)->take());
    EXPECT_EQ((Calls{"hook BN_CALL2"}), session(2)->take());
    EXPECT_FALSE(session(1)->IsActive());
    EXPECT_TRUE(session(2)->IsActive());
    EXPECT_EQ(SM_State_In_Active_Session, ctl->GetState());

    // Retrieving a held conference from idle makes a conference.
    setup(SM_State_Idle, LS_ON_HOLD, S_State_On_Hold, LS_ON_HOLD, S_State_On_Hold, LSS_IN_CONFERENCE,
          LSS_IN_CONFERENCE);
    hook(BN_CALL1);
    EXPECT_EQ(SM_State_In_Conference, ctl->GetState());
    EXPECT_EQ((Calls{"hook BN_CALL1"}), session(1)->take());
    EXPECT_EQ((Calls{"hook BN_CALL1"}), session(2)->take());

    // A monitoring session's own key while its peer is busy.
    setup(SM_State_Idle, LS_IDLE, S_State_Idle, LS_ACTIVE, S_State_In_Call);
    session(1)->SetPeerSession(session(2));
    hook(BN_CALL1);
    EXPECT_EQ((Posted{{QD_Tel_Resource_Temporary_Unavailable, -1}}), telephony());
    EXPECT_EQ(LS_IDLE, lines()->GetLineState(1));
    EXPECT_TRUE(session(1)->take().empty());
    // The peer's key while the peer talks: the monitoring line's key goes first.
    session(2)->SetPeerSession(nullptr);
    session(1)->SetState(S_State_In_Call);
    lines()->SetLineState(1, LS_ACTIVE, false);
    lines()->SetLineState(2, LS_IDLE, false);
    hook(BN_CALL2);
    Calls seen = session(1)->take();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ("hook BN_CALL1", seen.front());
    session(1)->SetPeerSession(nullptr);
}

TEST_F(HwEventTest, ForwardOnBusyRedirectsTheOtherRingingCall) {
    {
        sip_config_WA sip;
        sip->fwd_condition = 3;
    }
    setup(SM_State_Idle, LS_RINGING, S_State_Ringing, LS_RINGING, S_State_Ringing);
    button(BN_FWD);
    session(2)->SetActive(true);
    hook(BN_HOOK, nullptr, 0);
    EXPECT_EQ(LS_ACTIVE, lines()->GetLineState(1));
    EXPECT_EQ(LS_IDLE, lines()->GetLineState(2));
    EXPECT_TRUE(traced(" Redirecting call 2 to sip:5000@10.0.0.9"));
    EXPECT_EQ((Calls{"hook BN_HOOK"}), session(1)->take());
    EXPECT_EQ((Calls{"release"}), session(2)->take());
    EXPECT_FALSE(session(2)->IsActive());
}

TEST_F(HwEventTest, IdleButtons) {
    // The hold key retrieves the line held longest.
    setup(SM_State_Idle, LS_ON_HOLD, S_State_On_Hold, LS_ON_HOLD, S_State_On_Hold);
    lines()->AddLineToHoldList(2);
    lines()->AddLineToHoldList(1);
    button(BN_HOLD);
    EXPECT_EQ(LS_ACTIVE, lines()->GetLineState(2));
    EXPECT_EQ(LS_ON_HOLD, lines()->GetLineState(1));
    EXPECT_EQ(SM_State_In_Active_Session, ctl->GetState());
    EXPECT_EQ((Calls{"button BN_HOLD"}), session(2)->take());
    EXPECT_TRUE(session(1)->take().empty());

    // Nothing held: nothing happens; other keys are ignored.
    setup(SM_State_Idle, LS_IDLE, S_State_Idle, LS_IDLE, S_State_Idle);
    button(BN_HOLD);
    button(BN_PARK);
    EXPECT_EQ(SM_State_Idle, ctl->GetState());
    EXPECT_TRUE(traced("Button BN_PARK ignored."));
}

TEST_F(HwEventTest, ConferenceKeyJoinsTheHeldCall) {
    setup(SM_State_In_Active_Session, LS_ACTIVE, S_State_Call_End, LS_ON_HOLD, S_State_On_Hold);
    lines()->SetHookFlags(P);
    lines()->AddLineToHoldList(2);
    button(BN_CONF);
    EXPECT_TRUE(traced("conference btn is non applicable due to line: 1 state"));
    EXPECT_EQ(LS_ON_HOLD, lines()->GetLineState(2));

    session(1)->SetState(S_State_In_Call);
    button(BN_CONF);
    EXPECT_EQ(SM_State_In_Conference, ctl->GetState());
    EXPECT_EQ(LS_ACTIVE, lines()->GetLineState(2));
    EXPECT_EQ((Calls{"button BN_CONF"}), session(1)->take());
    EXPECT_EQ((Calls{"button BN_CONF"}), session(2)->take());
    EXPECT_EQ((Posted{{QD_Tel_Conf_Started_Ev_Type, 2}}), telephony()); // the joining line only
}

TEST_F(HwEventTest, HooksInAConference) {
    // The same lines stay: only the audio moves.
    setup(SM_State_In_Conference, LS_ACTIVE, S_State_In_Call, LS_ACTIVE, S_State_In_Call, LSS_IN_CONFERENCE,
          LSS_IN_CONFERENCE);
    lines()->SetHookFlags(P);
    hook(BN_SPEAKER);
    EXPECT_TRUE(traced("Media source changed for conference. Ignoring Hook event."));
    EXPECT_TRUE(session(1)->take().empty());

    // One line leaves: the other swaps to the analog path.
    setup(SM_State_In_Conference, LS_ACTIVE, S_State_In_Call, LS_ACTIVE, S_State_In_Call, LSS_IN_CONFERENCE,
          LSS_IN_CONFERENCE);
    lines()->SetHookFlags(P);
    hook(BN_REDIAL);
    EXPECT_EQ(SM_State_In_Active_Session, ctl->GetState());
    EXPECT_EQ((Calls{"hook BN_REDIAL"}), session(1)->take());
    EXPECT_EQ((Calls{"swap"}), session(2)->take());
    EXPECT_TRUE(traced("AudioManager::DiscDst <MIXER_ANALOG>"));

    // The handset goes down: the conference ends.
    setup(SM_State_In_Conference, LS_ACTIVE, S_State_In_Call, LS_ACTIVE, S_State_In_Call, LSS_IN_CONFERENCE,
          LSS_IN_CONFERENCE);
    lines()->SetHookFlags(P);
    hook(BN_HOOK, "9", 1);
    EXPECT_EQ(SM_State_Idle, ctl->GetState());
    EXPECT_EQ((Calls{"hook BN_HOOK"}), session(1)->take());
    EXPECT_EQ((Calls{"hook BN_HOOK"}), session(2)->take());
    EXPECT_EQ((Posted{{QD_Tel_Conf_Stopped_Ev_Type, 1}, {QD_Tel_Conf_Stopped_Ev_Type, 2}, {QD_Tel_Idle_Ev_Type, -1}}),
              telephony());
    EXPECT_TRUE(traced("AudioManager::DiscDst <ANALOG>"));
}

TEST_F(HwEventTest, HoldKeyInAConference) {
    // A silently monitored call: both legs hold.
    setup(SM_State_In_Conference, LS_ACTIVE, S_State_In_Call, LS_ACTIVE, S_State_In_Call, LSS_IN_CONFERENCE,
          LSS_IN_CONFERENCE);
    session(1)->SetPeerSession(session(2));
    session(1)->SetConfLegFlag(false);
    session(2)->stable = false;
    button(BN_HOLD);
    EXPECT_TRUE(traced("Put silent monitoring on hold."));
    EXPECT_TRUE(traced("Hold non applicable for silent monitoring."));
    EXPECT_EQ(SM_State_In_Conference, ctl->GetState());
    session(2)->stable = true;
    button(BN_HOLD);
    EXPECT_EQ((Calls{"button BN_HOLD"}), session(2)->take());
    EXPECT_EQ((Calls{"button BN_HOLD"}), session(1)->take());
    EXPECT_EQ(LS_ON_HOLD, lines()->GetLineState(1));
    EXPECT_EQ(LS_ON_HOLD, lines()->GetLineState(2));
    EXPECT_EQ(SM_State_Idle, ctl->GetState());
    session(1)->SetPeerSession(nullptr);
    session(1)->SetConfLegFlag(true);

    // A plain local conference holds too.
    setup(SM_State_In_Conference, LS_ACTIVE, S_State_In_Call, LS_ACTIVE, S_State_In_Call, LSS_IN_CONFERENCE,
          LSS_IN_CONFERENCE);
    button(BN_HOLD);
    EXPECT_EQ((Calls{"hold"}), session(1)->take());
    EXPECT_EQ((Calls{"hold"}), session(2)->take());
    EXPECT_TRUE(lines()->IsConferenceOnHold());
    EXPECT_EQ(SM_State_Idle, ctl->GetState());
    EXPECT_EQ((Posted{{QD_Tel_Idle_Ev_Type, -1}}), telephony());
}

TEST_F(HwEventTest, StatesWithoutHandlers) {
    setup(SM_Uninitialized, LS_IDLE, S_State_Idle, LS_IDLE, S_State_Idle);
    button(BN_PARK);
    EXPECT_FALSE(traced("Button BN_PARK ignored."));
    ctl->SetState(static_cast<SessionControllerState>(7));
    button(BN_PARK);
    EXPECT_TRUE(traced("Unsupported State in Hardware Event processing."));
}

// ------------------------------------------------------------------ session errors

TEST_F(HwEventTest, SessionErrors) {
    // Guarded: logged, deleted, the handler goes on.
    setup(SM_State_Idle, LS_IDLE, S_State_Idle, LS_IDLE, S_State_Idle);
    session(1)->throw_next = true;
    hook(BN_HOOK, nullptr, 0);
    EXPECT_TRUE(traced("Failed to process hook event: session refused"));
    EXPECT_EQ(SM_State_In_Active_Session, ctl->GetState());
    session(1)->throw_next = true;
    button(BN_PARK);
    EXPECT_TRUE(traced("Failed to process button event: session refused"));

    // Unguarded: up to the dispatch loop, the controller lock released.
    setup(SM_State_In_Conference, LS_ACTIVE, S_State_In_Call, LS_ACTIVE, S_State_In_Call, LSS_IN_CONFERENCE,
          LSS_IN_CONFERENCE);
    lines()->SetHookFlags(P);
    session(1)->throw_next = true;
    hook(BN_HOOK, nullptr, 1);
    for (int i = 0; i < 500 && !traced("DispatchEvent() - exception session refused"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(traced("QDSessionManager::DispatchEvent() - exception session refused"));
    ASSERT_TRUE(ctl->lock().try_acquire());
    ctl->lock().release();
    // The next event runs.
    button(BN_PARK);
    EXPECT_TRUE(traced("Button BN_PARK ignored."));
}

// ------------------------------------------------------------------ transfer key

TEST_F(HwEventTest, TransferKeyStartsATransfer) {
    const struct {
        SessionControllerState state;
        uint8_t s2;
        int ss1;
        const char* text;
    } refusals[] = {
        {SM_State_Idle, LS_IDLE, S_State_In_Call, "Transfer button ignored: Wrong state."},
        {SM_State_In_Conference, LS_IDLE, S_State_In_Call, "Transfer button ignored: Wrong state."},
        {SM_State_In_Active_Session, LS_IDLE, S_State_Dialing, "Transfer button ignored: line is not in call state."},
        {SM_State_In_Active_Session, LS_RINGING, S_State_In_Call, "Failed to initiate transfer."},
    };
    for (const auto& r : refusals) {
        setup(r.state, LS_ACTIVE, r.ss1, r.s2, S_State_Idle);
        hook(BN_TRANS);
        EXPECT_TRUE(traced(r.text)) << r.text;
        EXPECT_FALSE(lines()->IsTransferInProgress()) << r.text;
        EXPECT_TRUE(session(1)->take().empty()) << r.text;
    }
    EXPECT_TRUE(traced("Processing Transfer Button..."));

    setup(SM_State_In_Active_Session, LS_ACTIVE, S_State_In_Call, LS_IDLE, S_State_Idle);
    hook(BN_TRANS);
    EXPECT_EQ(LSS_TRANSFERRED, lines()->GetLineSpecialState(1));
    EXPECT_EQ(LSS_CONSULT, lines()->GetLineSpecialState(2));
    EXPECT_EQ(LS_ACTIVE, lines()->GetLineState(2));
    EXPECT_EQ((Calls{"button BN_HOLD"}), session(1)->take());
}

TEST_F(HwEventTest, TransferKeyCompletesATransfer) {
    SdfCallObject* consultCall = nullptr;
    SdfCallObject* transferredCall = nullptr;
    SipError err;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&consultCall, &err));
    ASSERT_TRUE(sdf_ivk_uaInitCall(&transferredCall, &err));
    for (SdfCallObject* call : {consultCall, transferredCall}) {
        const char* id = call == consultCall ? "consult-1" : "transferred-1";
        ASSERT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(call->commonInfo->key, id, &err));
        ASSERT_TRUE(sdf_ivk_uaSetTagInCallObjectKey(call->commonInfo->key, SDF_KEY_FROM, "ftag", &err));
    }
    session(1)->call = transferredCall;
    session(2)->call = consultCall;
    processor = new DelayedRequestProcessor;
    manager->processor = processor;

    const struct {
        int consult;
        const char* text;
        bool thirdParty;
        Calls transferred, consulted;
        const char* log;
    } rows[] = {
        {S_State_Dialing, nullptr, false, {}, {}, "Can not complete transfer: dnis is NULL."},
        {S_State_Dialing, "300", false, {"transfer <sip:300@pbx>"}, {"refer-to 300"}, nullptr},
        {S_State_In_Call, nullptr, false, {"transfer <sip:consult@pbx>"}, {"refer-to with replaces"}, nullptr},
        {S_State_Trying, nullptr, false, {"transfer <sip:consult@pbx>"}, {"refer-to with replaces"}, nullptr},
        {S_State_Ringing, nullptr, false, {}, {}, "Can not complete transfer. Consult call is in wrong state."},
        {S_State_Early_Media, nullptr, true, {"release"}, {"refer-to", "cancel"}, nullptr},
    };
    for (const auto& r : rows) {
        setup(SM_State_In_Active_Session, LS_ON_HOLD, S_State_On_Hold, LS_ACTIVE, r.consult, LSS_TRANSFERRED,
              LSS_CONSULT);
        lines()->AddLineToHoldList(1);
        lines()->SetHookFlags(P);
        manager->Registration().primaryThirdParty = r.thirdParty ? 1 : 0;
        hook(BN_TRANS, r.text);
        const std::string name = std::to_string(r.consult) + (r.text ? r.text : "");
        EXPECT_EQ(r.transferred, session(1)->take()) << name;
        EXPECT_EQ(r.consulted, session(2)->take()) << name;
        if (r.log) {
            EXPECT_TRUE(traced(r.log)) << name;
        }
    }
    // The delayed transfer waits for the consultation call's cancel; both lines are free.
    EXPECT_EQ(LS_IDLE, lines()->GetLineState(1));
    EXPECT_EQ(LS_IDLE, lines()->GetLineState(2));
    EXPECT_FALSE(lines()->IsTransferInProgress());
    EXPECT_EQ(1u, processor->GetWaitingCount());
    SipDelayedReq* waiting = processor->IsCallInDelayedList(consultCall);
    ASSERT_NE(nullptr, waiting);
    auto* blind = dynamic_cast<DelayedBlindTransfer*>(waiting);
    ASSERT_NE(nullptr, blind);
    EXPECT_STREQ("<sip:consult@pbx>", blind->GetReferTo());
    EXPECT_EQ(transferredCall, blind->GetTransferredCall());
    delete waiting;

    // Hanging up the handset on the consultation call completes the transfer.
    setup(SM_State_In_Active_Session, LS_ON_HOLD, S_State_On_Hold, LS_ACTIVE, S_State_Early_Media, LSS_TRANSFERRED,
          LSS_CONSULT);
    manager->Registration().primaryThirdParty = 0;
    lines()->SetHookFlags(P);
    hook(BN_HOOK, nullptr, 1);
    EXPECT_EQ((Calls{"transfer <sip:consult@pbx>"}), session(1)->take());
    EXPECT_TRUE(traced("Synchronizing primary hook on transfer completion."));
    EXPECT_EQ(0, lines()->GetHookFlags());

    session(1)->call = nullptr;
    session(2)->call = nullptr;
    manager->processor = nullptr;
    sdf_ivk_uaFreeCallObject(consultCall);
    sdf_ivk_uaFreeCallObject(transferredCall);
}

} // namespace
