// The call actions the PBX orders (silent monitoring and barge-in, hold, hang-up,
// encryption, key presses) and the conference encryption transaction, on a
// session controller with two recording line sessions, the real line and hook
// controller and a session manager whose queue the test reads.
// test-labels: unit
#include "control/media_hook_controller.h"
#include "control/session_controller.h"
#include "control/session_manager.h"
#include "core/qd_button.h"
#include "session/session_fixture.h"
#include "sip/sip_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using sessiontest::SessionTest;

// A line session that records the key and hook events and the encryption
// requests it gets, instead of acting on them.
class RecordingSession : public QDSession {
public:
    explicit RecordingSession(signed char line) : QDSession(line) {}

    void NotifyButtonEvent(ButtonEvent* event) override { seen.push_back(std::string("B ") + ButtonName(event->GetButton())); }
    void NotifyHookEvent(HookEvent* event) override {
        seen.push_back(std::string("H ") + ButtonName(event->GetType()) + (event->GetDnis() ? std::string(" ") + event->GetDnis() : ""));
    }
    bool ProcessEncryptRequest(bool on) override {
        seen.push_back(on ? "ENCRYPT on" : "ENCRYPT off");
        return encrypt_answer;
    }
    bool RequestEncryptMode(bool on) override {
        seen.push_back(on ? "MODE on" : "MODE off");
        if (throw_on_mode)
            throw new TSipError(__FILE__, __LINE__, "no transaction");
        return true;
    }
    void StopTransmission() override { seen.push_back("STOP media"); }
    void StartMedia() override { seen.push_back("START media"); }

    std::vector<std::string> seen;
    bool encrypt_answer = true;
    bool throw_on_mode = false;
};

RecordingSession* g_sessions[2] = {nullptr, nullptr};

QDSession* lookup(uint8_t line) { return line == 1 || line == 2 ? g_sessions[line - 1] : nullptr; }

// The controller with the test's sessions published.
class TestController : public QDSessionController {
public:
    QDSession* GetSession(uint8_t line) override { return lookup(line); }
    QDSession* FindSessionByKvCallId(const char* id) override {
        for (RecordingSession* session : g_sessions)
            if (session && !session->GetCallId().empty() && session->GetCallId() == id)
                return session;
        return nullptr;
    }
    void DispatchHWEvent(QDEvent* event) override {
        if (auto* hook = dynamic_cast<HookEvent*>(event))
            dispatched.push_back(std::string(ButtonName(hook->GetType())) + " line " + std::to_string(hook->GetLine()));
    }
    std::vector<std::string> dispatched;
    QDSession* FindLinkedSession() override {
        for (RecordingSession* session : g_sessions)
            if (session && session->GetPeerSession())
                return session;
        return nullptr;
    }
};

class PbxCallActionsTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("SIP", {true, 5, 35}, true);
        for (int i = 0; i < 2; ++i)
            g_sessions[i] = new RecordingSession(static_cast<signed char>(i + 1));
        controller = new TestController;
        manager.reset(new QDSessionManager(controller, false));
        previous_lookup = QDMediaHookController::SetSessionLookup(lookup);
        hooks = QDMediaHookController::instance();
        hooks->DissolveConference();
        for (uint8_t line = 1; line <= 2; ++line)
            hooks->SetLineState(line, LS_IDLE, false);
    }
    void TearDown() override {
        while (QDEvent* event = manager->TakeEvent(0))
            event->release();
        manager.reset();
        QDMediaHookController::SetSessionLookup(previous_lookup);
        for (RecordingSession*& session : g_sessions) {
            delete session;
            session = nullptr;
        }
        SessionTest::TearDown();
    }

    RecordingSession& session(int line) { return *g_sessions[line - 1]; }
    // A session in a call with that PBX call id, its line ACTIVE.
    void in_call(int line, const char* kvCallId, int state = S_State_In_Call) {
        session(line).SetCallId(kvCallId);
        session(line).SetState(state);
        hooks->SetLineState(uint8_t(line), LS_ACTIVE, false);
    }
    // What call control's queue holds, in order.
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        while (QDEvent* event = manager->TakeEvent(0)) {
            if (auto* button = dynamic_cast<ButtonEvent*>(event))
                out.push_back(std::string("B ") + ButtonName(button->GetButton()) + " " + std::to_string(button->GetValue()));
            else if (auto* hook = dynamic_cast<HookEvent*>(event))
                out.push_back(std::string("H ") + ButtonName(hook->GetType()));
            event->release();
        }
        return out;
    }

    TestController* controller = nullptr;
    std::unique_ptr<QDSessionManager> manager;
    QDMediaHookController* hooks = nullptr;
    QDMediaHookController::SessionLookup previous_lookup = nullptr;
};

typedef std::vector<std::string> Seen;

TEST_F(PbxCallActionsTest, MonitoringIsRefusedWithTheAnswerThePbxExpects) {
    struct Case {
        const char* name;
        const char* kvCallId;
        int state;        // of the call 17 on line 1
        bool otherBusy;   // line 2 in a call too
        const char* code;
        const char* text;
        const char* log;
    } cases[] = {
        {"unknown id", "99", S_State_In_Call, false, "515", "No session with kvCallID=99",
         "can't find the session to monitor by KvCallID:99"},
        {"call on hold", "17", S_State_On_Hold, false, "514", "Line on hold",
         "the monitored session is not in the call state"},
        {"both lines busy", "17", S_State_In_Call, true, "503", "Line not available",
         "no free line for the silent monitoring callback"},
        {"empty id", "", S_State_In_Call, false, "503", "Line not available", "no supervisor or no call id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        in_call(1, "17", c.state);
        if (c.otherBusy)
            in_call(2, "18");
        QD::String code, text;
        EXPECT_FALSE(controller->ActionMonitorCall("sip:4000@127.0.0.1:5072", c.kvCallId, code, text, true));
        EXPECT_STREQ(c.code, code.c_str());
        EXPECT_STREQ(c.text, text.c_str());
        EXPECT_TRUE(traced(c.log));
        EXPECT_EQ(nullptr, session(2).GetPeerSession());
        EXPECT_TRUE(session(2).seen.empty());
        hooks->SetLineState(2, LS_IDLE, false);
        session(2).SetCallId("");
    }
}

TEST_F(PbxCallActionsTest, SilentMonitoringJoinsAFreeLineAndCallsTheSupervisor) {
    in_call(1, "17");
    ui.clear();
    QD::String code, text;
    ASSERT_TRUE(controller->ActionMonitorCall("sip:4000@127.0.0.1:5072", "17", code, text, true));
    EXPECT_TRUE(traced("Silent Monitoring: monitor Line:2 is SIP & FREE"));
    EXPECT_EQ(&session(1), session(2).GetPeerSession());
    EXPECT_STREQ("sip:4000@127.0.0.1:5072", session(2).GetSupervisorUri().c_str());
    EXPECT_FALSE(session(2).GetConfLegFlag());
    EXPECT_TRUE(session(1).IsActive());
    EXPECT_TRUE(session(2).IsActive());
    EXPECT_TRUE(hooks->IsLineInConference(1));
    EXPECT_TRUE(hooks->IsLineInConference(2));
    EXPECT_EQ(SM_State_In_Conference, controller->GetState());
    EXPECT_EQ(Seen({"B BN_CONF"}), session(1).seen);
    EXPECT_EQ(Seen({"B BN_CONF", "H BN_NONE sip:4000@127.0.0.1:5072"}), session(2).seen);
    EXPECT_EQ(0, ui.count(QD_Tel_Conf_Started_Ev_Type)) << "silent monitoring shows nothing";

    // A second request of the same mode, or of another supervisor, is refused.
    EXPECT_FALSE(controller->ActionMonitorCall("sip:4000@127.0.0.1:5072", "17", code, text, true));
    EXPECT_STREQ("503", code.c_str());
    EXPECT_FALSE(controller->ActionMonitorCall("sip:4001@127.0.0.1:5072", "17", code, text, false));
    EXPECT_EQ(2u, session(2).seen.size()) << "never a second monitoring call";

    // Barge-in of the same supervisor switches the mode; without a call object
    // the re-INVITE cannot go out.
    session(2).SetState(S_State_In_Call);
    EXPECT_FALSE(controller->ActionMonitorCall("sip:4000@127.0.0.1:5072", "17", code, text, false));
    EXPECT_TRUE(session(2).GetConfLegFlag());
    EXPECT_EQ(Seen({"B BN_CONF", "H BN_NONE sip:4000@127.0.0.1:5072", "B BN_CONF", "STOP media", "START media"}),
              session(2).seen);
    EXPECT_EQ(2, ui.count(QD_Tel_Conf_Started_Ev_Type)) << "the monitoring call and the agent's call";
    EXPECT_TRUE(traced("Empty Call Object within monitor session"));
}

TEST_F(PbxCallActionsTest, BargeInIsShownAndJoinsAConferenceThatExists) {
    in_call(1, "17");
    hooks->AddToConference(1);
    ui.clear();
    QD::String code, text;
    ASSERT_TRUE(controller->ActionMonitorCall("sip:4000@127.0.0.1:5072", "17", code, text, false));
    EXPECT_TRUE(session(2).GetConfLegFlag());
    EXPECT_TRUE(hooks->IsLineInConference(2));
    // Every conference line gets the conference key and, being shown, its event.
    EXPECT_EQ(Seen({"B BN_CONF"}), session(1).seen);
    EXPECT_EQ(Seen({"B BN_CONF", "H BN_NONE sip:4000@127.0.0.1:5072"}), session(2).seen);
    EXPECT_EQ(2, ui.count(QD_Tel_Conf_Started_Ev_Type));
}

TEST_F(PbxCallActionsTest, HoldAndRetrieveActLikeTheHoldKey) {
    EXPECT_FALSE(controller->ActionHoldCall("17", true)) << "no such call";
    in_call(1, "17");
    EXPECT_FALSE(controller->ActionHoldCall("17", false)) << "not held";
    EXPECT_TRUE(traced("Hold Call: line 1 is off hold, new hold state off"));
    EXPECT_TRUE(session(1).seen.empty());

    ASSERT_TRUE(controller->ActionHoldCall("17", true));
    EXPECT_EQ(Seen({"B BN_HOLD"}), session(1).seen);

    // Retrieve: the line leaves the hold list first and the session becomes active.
    session(1).SetState(S_State_On_Hold);
    session(1).SetActive(0);
    hooks->SetLineState(1, LS_ON_HOLD, false);
    hooks->AddLineToHoldList(1);
    ASSERT_TRUE(hooks->IsLineOnHold(1));
    ASSERT_TRUE(controller->ActionHoldCall("17", false));
    EXPECT_TRUE(hooks->IsLineActive(1));
    EXPECT_TRUE(session(1).IsActive());
    EXPECT_EQ(SM_State_In_Active_Session, controller->GetState());
    EXPECT_EQ(Seen({"B BN_HOLD", "B BN_HOLD"}), session(1).seen);

    // In a conference the keys go through call control's queue.
    hooks->AddToConference(1);
    ASSERT_TRUE(controller->ActionHoldCall("17", true));
    EXPECT_EQ(Seen({"B BN_HOLD -1"}), queued());
}

TEST_F(PbxCallActionsTest, EncryptionAndKeyPresses) {
    EXPECT_FALSE(controller->ActionEncryptCall("99", true));
    EXPECT_TRUE(traced("ActionEncryptCall: can't find session with such kv_call_id"));
    in_call(1, "17");
    session(1).encrypt_answer = false;
    EXPECT_FALSE(controller->ActionEncryptCall("17", true));
    EXPECT_TRUE(traced("-->>> ActionEncryptCall: kv_call_id:17 encryption state: on"));
    EXPECT_EQ(Seen({"ENCRYPT on"}), session(1).seen);

    EXPECT_TRUE(controller->ActionPressButton(BN_POUND));
    EXPECT_TRUE(traced("Playing DTMF:# to speaker."));
    EXPECT_TRUE(controller->ActionPressButton(BN_HOLD));
    EXPECT_EQ(1, traced_count("Playing DTMF:")) << "no tone for other keys";
    EXPECT_EQ(Seen({"B BN_POUND -1", "B BN_HOLD -1"}), queued());
}

TEST_F(PbxCallActionsTest, AnswerTakesTheAudioPathAtOnce) {
    // The PBX's NOTIFY handling reaches the actions through the controller.
    EXPECT_EQ(static_cast<PbxCallActions*>(controller), manager->GetPbxCallActions());
    EXPECT_FALSE(controller->ActionAnswerCall("17", "speaker")) << "no such call";
    in_call(2, "17", S_State_Ringing);
    EXPECT_FALSE(controller->ActionAnswerCall("17", "loud"));
    EXPECT_TRUE(controller->ActionAnswerCall("17", "speaker"));
    EXPECT_TRUE(controller->ActionAnswerCall("17", "headset"));
    EXPECT_TRUE(controller->ActionAnswerCall("17", "default"));
    EXPECT_EQ(Seen({"BN_SPEAKER line 2", "BN_HOOK2 line 2", "BN_CALL2 line 2"}), controller->dispatched);
    EXPECT_TRUE(queued().empty()) << "handed over at once, not queued";
}

TEST_F(PbxCallActionsTest, DisconnectEndsOneCallOrTheWholeConference) {
    EXPECT_FALSE(controller->ActionDisconnectCall("17", false));
    in_call(1, "17", S_State_Dialing);
    EXPECT_FALSE(controller->ActionDisconnectCall("17", false)) << "a call being set up is not ended";
    EXPECT_TRUE(traced("Disconnecting single call"));

    session(1).SetState(S_State_In_Call);
    in_call(2, "18", S_State_Far_End_Hold);
    hooks->AddToConference(1);
    hooks->AddToConference(2);
    ASSERT_TRUE(controller->ActionDisconnectCall("18", true));
    EXPECT_TRUE(traced("Disconnecting conference"));
    EXPECT_EQ(Seen({"H BN_CALL1"}), session(1).seen);
    EXPECT_EQ(Seen({"H BN_CALL2"}), session(2).seen);
}

TEST_F(PbxCallActionsTest, ConferenceEncryptionUndoesWhatSucceededWhenALineFails) {
    // Nothing open: reports are ignored without a trace.
    controller->NotifyConfEncryptTrans(1, false);
    EXPECT_FALSE(traced("NotifyConfEncryptTrans"));

    // A conference line that is not in a call cannot take part.
    in_call(1, "17", S_State_Far_End_Hold);
    in_call(2, "18");
    hooks->AddToConference(1);
    hooks->AddToConference(2);
    EXPECT_FALSE(controller->BeginConfEncryptTrans());
    EXPECT_TRUE(traced("BeginConfEncryptTrans: invalid state"));
    EXPECT_EQ(0, controller->GetConfEncryptTrans());

    session(1).SetState(S_State_In_Call);
    ASSERT_TRUE(controller->BeginConfEncryptTrans());
    EXPECT_EQ(1, controller->GetConfEncryptTrans()) << "the conference is not encrypted yet";
    EXPECT_EQ(1, controller->GetConfEncryptStep(1));
    EXPECT_EQ(1, controller->GetConfEncryptStep(2));

    // Line 1 fails while line 2 is pending: nothing to undo yet.
    controller->NotifyConfEncryptTrans(1, false);
    EXPECT_EQ(2, controller->GetConfEncryptStep(1));
    EXPECT_EQ(1, controller->GetConfEncryptStep(2));
    EXPECT_TRUE(session(2).seen.empty());

    // Line 2 succeeds: line 1 is cleared and line 2 turned back (encryption off).
    controller->NotifyConfEncryptTrans(2, true);
    EXPECT_EQ(0, controller->GetConfEncryptStep(1));
    EXPECT_EQ(3, controller->GetConfEncryptStep(2));
    EXPECT_EQ(Seen({"MODE off"}), session(2).seen);
    EXPECT_EQ(1, controller->GetConfEncryptTrans()) << "open until the undo reports";

    // The undo fails: the line is hung up by its call key and the transaction ends.
    controller->NotifyConfEncryptTrans(2, false);
    EXPECT_TRUE(traced("NotifyConfEncryptTrans: line=2 can't be reverted."));
    EXPECT_EQ(Seen({"B BN_CALL2 -1"}), queued());
    EXPECT_EQ(0, controller->GetConfEncryptTrans());
    EXPECT_EQ(0, controller->GetConfEncryptStep(2));

    // An undo request that throws leaves the line at "succeeded".
    ASSERT_TRUE(controller->BeginConfEncryptTrans());
    session(1).throw_on_mode = true;
    controller->NotifyConfEncryptTrans(1, true);
    controller->NotifyConfEncryptTrans(2, false);
    EXPECT_TRUE(traced("Failed to process button event: no transaction"));
    EXPECT_EQ(4, controller->GetConfEncryptStep(1));
    EXPECT_EQ(0, controller->GetConfEncryptStep(2));
}

} // namespace
