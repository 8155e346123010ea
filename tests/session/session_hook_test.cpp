// test-labels: unit
// Hook and keys in a line session, state by state: dialling (with the monitoring
// header of a silent-monitoring or barge-in call), answering, cancelling, hanging
// up (BYE, or a delayed release while a re-INVITE is pending), hold and retrieve
// with their completion, the local hold of a conference line, DTMF, the park key
// and the encryption key.
#include "session_call_fixture.h"

#include "core/qd_button.h"
#include "core/qd_key_event.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace sessiontest;

// A session whose answer, cancel, dial tone, transfer and encryption steps (other
// handler files) are recorded.
class HookSession : public CallSession {
public:
    explicit HookSession(signed char line) : CallSession(line) {}
    using QDSession::hold_time_;

    bool AnswerCall() override {
        ++answers;
        return answer_ok;
    }
    bool CancelCall(SdfCallObject* call) override {
        cancelled.push_back(call);
        return true;
    }
    void StartSpecialDialTone() override { ++dial_tones; }
    char* ConstructReferToDestination(const char* destination) override {
        park_destinations.push_back(destination);
        std::string text = std::string("<sip:") + destination + "@127.0.0.1>";
        char* copy = new char[text.size() + 1];
        std::memcpy(copy, text.c_str(), text.size() + 1);
        return copy;
    }
    bool CompleteTransfer(const char* referTo) override {
        refers.push_back(referTo);
        return true;
    }
    bool ProcessEncryptRequest(bool on) override {
        encrypt_keys.push_back(on);
        return true;
    }

    int answers = 0;
    bool answer_ok = true;
    std::vector<SdfCallObject*> cancelled;
    int dial_tones = 0;
    std::vector<std::string> park_destinations, refers;
    std::vector<bool> encrypt_keys;
};

class HookTest : public CallTest {
protected:
    HookSession& make(signed char line = 1) {
        session.reset(new HookSession(line));
        session->SetActive(1);
        ui.clear();
        return hs();
    }
    HookSession& hs() { return static_cast<HookSession&>(*session); }
    // A session with a call in the table, set to the state.
    SdfCallObject* call_in_state(int state) {
        HookSession& s = session ? hs() : make();
        s.MakeCall("2001", nullptr, nullptr);
        EXPECT_EQ(S_State_Trying, s.GetState());
        if (state == S_State_In_Call || state == S_State_Far_End_Hold || state == S_State_On_Hold ||
            state == S_State_Trans_To_On_Hold || state == S_State_Trans_To_Off_Hold ||
            state == S_State_Encrypt_Trans)
            s.NotifyCallAccepted(last_call(), nullptr);
        if (state != s.GetState())
            s.SetState(state);
        ui.clear();
        return last_call();
    }
    static void set_policy(int policy) {
        sip_config_WA sip;
        sip->encryption_mode = policy;
    }
    static HookEvent* hook(const char* text = nullptr, int hookId = 3) {
        return new HookEvent(BN_HOOK, text, HookEvent::HookId(hookId));
    }
    void send_hook(HookEvent* event) {
        session->NotifyHookEvent(event);
        if (event)
            event->release();
    }
    void press(int button) {
        ButtonEvent event(button, -1);
        session->NotifyButtonEvent(&event);
    }
};

// ------------------------------------------------------------------ going off hook

TEST_F(HookTest, OffHookOnAnIdleLineStartsDialling) {
    const struct {
        int policy;
        bool encrypted;
    } cases[] = {{0, true}, {1, false}, {2, true}, {3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        set_policy(c.policy);
        HookSession& s = make();
        send_hook(hook());
        EXPECT_EQ(S_State_Dialing, s.GetState());
        EXPECT_EQ(1, s.dial_tones);
        EXPECT_EQ(c.encrypted, s.IsEncrypted());
        EXPECT_EQ(c.encrypted ? 1 : 0, s.requested_encryption_);
        // The encryption report comes before the key that opens the dialling screen.
        std::vector<int> expected;
        if (c.encrypted)
            expected.push_back(QD_Tel_Encrypt_On_Ev_Type);
        expected.push_back(-1);
        EXPECT_EQ(expected, ui.seen());
        EXPECT_EQ(QDSession::HOOK_LINE_ORDINARY, s.GetHookLineStatusValue());
        EXPECT_TRUE(calls.invites.empty());
    }
}

TEST_F(HookTest, DialledTextPlacesTheCallAtOnce) {
    set_policy(3);
    HookSession& s = make();
    send_hook(hook("2001"));
    EXPECT_EQ(S_State_Trying, s.GetState());
    EXPECT_EQ(0, s.dial_tones);
    ASSERT_EQ(1u, calls.invites.size());
    EXPECT_TRUE(calls.invites[0].headers.empty());
    EXPECT_EQ("sip:2001@127.0.0.1:5070", std::string(calls.invites[0].call->commonInfo->requestUri));

    // Hook ids 0 and 1 start park and page calls.
    HookSession& park = make();
    send_hook(hook(nullptr, 0));
    EXPECT_EQ(QDSession::HOOK_LINE_PARK, park.GetHookLineStatusValue());
}

TEST_F(HookTest, DiallingEndsInACallOrARelease) {
    set_policy(0);
    HookSession& s = make();
    send_hook(hook());
    int cancels = s.tone_cancels;
    send_hook(hook("2001"));
    EXPECT_EQ(cancels + 1, s.tone_cancels);
    EXPECT_EQ(S_State_Trying, s.GetState());
    EXPECT_EQ("RTP/SAVP", calls.invites.back().protocol);

    for (bool withEvent : {true, false}) {
        HookSession& d = make();
        send_hook(hook());
        ASSERT_EQ(S_State_Dialing, d.GetState());
        send_hook(withEvent ? hook() : nullptr);
        EXPECT_EQ(S_State_Idle, d.GetState());
    }
}

TEST_F(HookTest, MonitoringCallsCarryTheirHeader) {
    QDSession linked(2);
    linked.SetCallId(QD::String("17"));
    const struct {
        bool from_dialing;
        bool ui_notify;
        const char* header;
    } cases[] = {
        {false, false,
         "Korvan-Data: monitoring_req_id=17; monitoring_session=silent_mon; supervisor_uri=sip:4000@127.0.0.1;"},
        {false, true,
         "Korvan-Data: monitoring_req_id=17; monitoring_session=barge_in; supervisor_uri=sip:4000@127.0.0.1;"},
        {true, false, "Korvan-Data: monitoring_req_id=17; monitoring_session=silent_mon;"},
    };
    set_policy(3);
    for (const auto& c : cases) {
        HookSession& s = make();
        s.SetPeerSession(&linked);
        s.SetSupervisorUri(QD::String("sip:4000@127.0.0.1"));
        s.SetConfLegFlag(c.ui_notify);
        if (c.from_dialing)
            send_hook(hook());
        send_hook(hook("2001"));
        ASSERT_FALSE(calls.invites.empty());
        EXPECT_EQ(std::vector<std::string>{c.header}, calls.invites.back().headers);
    }
    session.reset();
}

// ------------------------------------------------------------------ on hook and the rest

TEST_F(HookTest, HookInEveryState) {
    use_delayed_requests();
    const struct {
        int state;
        int after;
        bool bye;        // BYE on the own call
        int delayed;     // kind queued for the call, -1 none
        bool cancel;
    } cases[] = {
        {S_State_Trying, S_State_Idle, false, SipDelayedReq::CANCEL_TRANS_COMPLETE, true},
        {S_State_Early_Media, S_State_Idle, false, SipDelayedReq::CANCEL_TRANS_COMPLETE, true},
        {S_State_In_Call, S_State_Idle, true, -1, false},
        {S_State_Far_End_Hold, S_State_Idle, true, -1, false},
        // Our own re-INVITE waits for its answer: the BYE goes all the same.
        {S_State_Trans_To_On_Hold, S_State_Idle, true, -1, false},
        {S_State_Trans_To_Off_Hold, S_State_Idle, true, -1, false},
        {S_State_Encrypt_Trans, S_State_Idle, true, -1, false},
        {S_State_Error, S_State_Idle, false, -1, false},
        {S_State_Call_End, S_State_Idle, false, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        session.reset();
        ops.byes.clear();
        SdfCallObject* call = call_in_state(c.state);
        send_hook(hook());
        EXPECT_EQ(c.after, hs().GetState());
        EXPECT_EQ(c.bye ? std::vector<SdfCallObject*>{call} : std::vector<SdfCallObject*>{}, ops.byes);
        EXPECT_EQ(c.delayed, delayed_kind(call));
        EXPECT_EQ(c.cancel ? std::vector<SdfCallObject*>{call} : std::vector<SdfCallObject*>{}, hs().cancelled);
        delayed->DeleteDelayedRequest(call);
    }
}

TEST_F(HookTest, HangingUpAReferPlacedCallEndsTheTransferorsCallToo) {
    use_delayed_requests();
    SdfCallObject* referCall = nullptr;
    SipError err;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&referCall, &err));
    ASSERT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(referCall->commonInfo->key, "refer@127.0.0.1", &err));
    ASSERT_TRUE(qdtest::add_to_call_table(referCall));
    sdf_ivk_uaFreeCallObject(referCall); // the table's reference only
    const SdfCallState untouched = referCall->callInfo.state;
    for (int state : {S_State_Trying, S_State_In_Call}) {
        SCOPED_TRACE(state);
        referCall->callInfo.state = untouched;
        HookSession& s = make();
        SdfCallObjectKey* auxKey = nullptr;
        ASSERT_TRUE(sdf_ivk_uaGetCallObjectKeyFromCallObject(referCall, &auxKey, &err));
        s.SetAuxCallObjectKey(auxKey);
        ops.byes.clear();
        SdfCallObject* call = call_in_state(state);
        // The answer of the referred call ended the transferor's call at once.
        EXPECT_EQ(state == S_State_In_Call ? 1 : 0, std::count(ops.byes.begin(), ops.byes.end(), referCall));
        send_hook(hook());
        EXPECT_EQ(1, std::count(ops.byes.begin(), ops.byes.end(), referCall));
        delayed->DeleteDelayedRequest(call);
    }
    referCall->callInfo.state = untouched;
}

TEST_F(HookTest, CallsThatCannotBeEndedAtOnceAreLeftToTheDelayedRequests) {
    use_delayed_requests();
    ops.bye_ok = false;
    SdfCallObject* call = call_in_state(S_State_In_Call);
    send_hook(hook());
    EXPECT_EQ(S_State_Idle, hs().GetState());
    EXPECT_EQ(SipDelayedReq::CALL_RELEASE, delayed_kind(call));
    delayed->DeleteDelayedRequest(call);

    // A call gone from the table leaves the session in error; the next hook clears it.
    for (int state : {S_State_In_Call, S_State_Trans_To_On_Hold}) {
        session.reset();
        call = call_in_state(state);
        qdtest::remove_from_call_table(call);
        send_hook(hook());
        EXPECT_EQ(S_State_Error, hs().GetState());
        send_hook(hook());
        EXPECT_EQ(S_State_Idle, hs().GetState());
    }
}

TEST_F(HookTest, RingingAnswersOrFails) {
    HookSession& s = make();
    s.SetState(S_State_Ringing);
    send_hook(hook(nullptr, 2));
    EXPECT_EQ(1, s.answers);
    s.answer_ok = false;
    send_hook(hook());
    EXPECT_EQ(S_State_Error, s.GetState());

    // The automatic answer acts only on a ringing line.
    HookSession& idle = make();
    send_hook(hook(nullptr, 2));
    EXPECT_EQ(S_State_Idle, idle.GetState());
    EXPECT_EQ(0, idle.answers);
    EXPECT_EQ(0, idle.dial_tones);
}

TEST_F(HookTest, HookOnAHeldLineRetrievesOnlyTheActiveOne) {
    call_in_state(S_State_On_Hold);
    HookSession& s = hs();
    s.SetActive(0);
    send_hook(hook());
    EXPECT_EQ(S_State_On_Hold, s.GetState());
    EXPECT_TRUE(calls.requests.empty());
    s.SetActive(1);
    send_hook(hook());
    EXPECT_EQ(S_State_Trans_To_Off_Hold, s.GetState());
    ASSERT_EQ(1u, calls.requests.size());
    EXPECT_EQ(SIP_REQ_REINVITE, calls.requests[0].kind);

    // A retrieve that cannot be sent leaves the line in error.
    s.SetState(S_State_On_Hold);
    calls.request_ok = false;
    send_hook(hook());
    EXPECT_EQ(S_State_Error, s.GetState());

    // A conference line held locally comes back without signalling.
    s.SetState(S_State_Conference_Hold);
    calls.requests.clear();
    send_hook(hook());
    EXPECT_EQ(S_State_In_Call, s.GetState());
    EXPECT_TRUE(calls.requests.empty());
}

TEST_F(HookTest, EventsWithoutObjectOrCallNeverCrash) {
    for (int state = S_State_Uninitialized; state <= S_State_Encrypt_Trans; ++state) {
        SCOPED_TRACE(state);
        HookSession& s = make();
        s.SetState(state);
        s.NotifyHookEvent(nullptr);
        s.NotifyButtonEvent(nullptr);
        for (int button : {BN_ONE, BN_HOLD, BN_CONF, BN_PARK, BN_ENCRYPT, BN_NONE}) {
            HookSession& k = make();
            k.SetState(state);
            press(button);
            send_hook(hook("2001"));
        }
    }
    session.reset();
}

// ------------------------------------------------------------------ keys

TEST_F(HookTest, KeysByState) {
    const struct {
        int state;
        int button;
        int after;
        const char* effect; // "answer", "dtmf", "hold", "retrieve", "dial", "" (nothing to see)
    } cases[] = {
        {S_State_Idle, BN_CONF, S_State_Dialing, "dial"},
        {S_State_Idle, BN_HOLD, S_State_Idle, ""},
        {S_State_Ringing, BN_CONF, S_State_Ringing, "answer"},
        {S_State_Early_Media, BN_FIVE, S_State_Early_Media, "dtmf"},
        {S_State_In_Call, BN_FIVE, S_State_In_Call, "dtmf"},
        {S_State_Far_End_Hold, BN_FIVE, S_State_Far_End_Hold, "dtmf"},
        {S_State_Trying, BN_FIVE, S_State_Trying, ""},
        {S_State_In_Call, BN_HOLD, S_State_Trans_To_On_Hold, "hold"},
        {S_State_Far_End_Hold, BN_HOLD, S_State_Trans_To_On_Hold, "hold"},
        {S_State_On_Hold, BN_HOLD, S_State_Trans_To_Off_Hold, "retrieve"},
        {S_State_On_Hold, BN_CONF, S_State_Trans_To_Off_Hold, "retrieve"},
        {S_State_Conference_Hold, BN_HOLD, S_State_In_Call, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + "/" + ButtonName(c.button));
        session.reset();
        calls.requests.clear();
        if (c.state == S_State_Idle || c.state == S_State_Ringing)
            make().SetState(c.state);
        else
            call_in_state(c.state);
        HookSession& s = hs();
        // DTMF goes out only while sending.
        s.SetSending(0);
        press(c.button);
        EXPECT_EQ(c.after, s.GetState());
        std::string effect = c.effect;
        EXPECT_EQ(effect == "answer" ? 1 : 0, s.answers);
        EXPECT_EQ(effect == "dial" ? 1 : 0, s.dial_tones);
        if (effect == "hold" || effect == "retrieve") {
            ASSERT_EQ(1u, calls.requests.size());
            EXPECT_EQ(effect == "hold" ? SIP_REQ_HOLD : SIP_REQ_REINVITE, calls.requests[0].kind);
            EXPECT_EQ(std::vector<std::string>{effect == "hold" ? "Korvan-Data: hold=on;" : "Korvan-Data: hold=off;"},
                      calls.requests[0].headers);
        } else {
            EXPECT_TRUE(calls.requests.empty());
        }
    }
}

TEST_F(HookTest, TheEncryptionKeyTogglesInEveryStateUnlessAStepStopped) {
    for (int state : {S_State_Idle, S_State_Dialing, S_State_Trying, S_State_In_Call, S_State_On_Hold}) {
        SCOPED_TRACE(state);
        HookSession& s = make();
        s.SetState(state);
        s.media_encrypted_.store(state == S_State_In_Call);
        press(BN_ENCRYPT);
        EXPECT_EQ(std::vector<bool>{state != S_State_In_Call}, s.encrypt_keys);
    }
    HookSession& s = make();
    s.SetState(S_State_Ringing);
    s.answer_ok = false;
    press(BN_CONF);
    EXPECT_EQ(S_State_Error, s.GetState());
    session.reset();
}

TEST_F(HookTest, HoldOnAConferenceLineCarriesNoMarkerAndRetrievesTwice) {
    call_in_state(S_State_In_Call);
    set_conference(1, true);
    press(BN_HOLD);
    ASSERT_EQ(1u, calls.requests.size());
    EXPECT_TRUE(calls.requests[0].headers.empty());
    hs().CompleteHold();
    EXPECT_EQ(S_State_On_Hold, hs().GetState());
    // Both retrieves; the re-INVITE's failure is not reported.
    calls.request_ok = false;
    press(BN_HOLD);
    EXPECT_EQ(S_State_Error, hs().GetState());
    EXPECT_EQ(1, ui.count(QD_Tel_OffHold_Ev_Type));
    set_conference(1, false);

    // A hold that cannot be sent leaves the line in error.
    session.reset();
    call_in_state(S_State_In_Call);
    calls.request_ok = false;
    press(BN_HOLD);
    EXPECT_EQ(S_State_Error, hs().GetState());
}

TEST_F(HookTest, CompletingHoldAndRetrieve) {
    call_in_state(S_State_In_Call);
    HookSession& s = hs();
    press(BN_HOLD);
    s.CompleteHold();
    EXPECT_EQ(S_State_On_Hold, s.GetState());
    EXPECT_FALSE(s.IsActive());
    EXPECT_FALSE(s.GetMediaFlags() & (QDbaseSession::MEDIA_SENDING | QDbaseSession::MEDIA_RECEIVING));
    EXPECT_NE(0, s.GetHoldTime().tv_sec);
    EXPECT_EQ(1, ui.count(QD_Tel_OnHold_Ev_Type));
    EXPECT_TRUE(ut.has("19:ON_HOLD:1"));

    s.SetActive(1);
    press(BN_HOLD);
    EXPECT_EQ(S_State_Trans_To_Off_Hold, s.GetState());
    SdpMediaInfo media;
    media.origin = "o=b 1 2 IN IP4 127.0.0.1";
    media.encrypted = true;
    s.CompleteRetrieve(&media);
    EXPECT_EQ(S_State_In_Call, s.GetState());
    EXPECT_EQ(std::vector<std::string>{"o=b 1 2 IN IP4 127.0.0.1"}, s.destinations);
    EXPECT_EQ(std::make_pair(true, false), s.encrypted_reports.back());
    EXPECT_EQ(1, ui.count(QD_Tel_OffHold_Ev_Type));
    EXPECT_TRUE(ut.has("19:OFF_HOLD:1"));
    EXPECT_TRUE(s.GetMediaFlags() & QDbaseSession::MEDIA_RECEIVING);
}

TEST_F(HookTest, LocalHoldOfAConferenceLine) {
    call_in_state(S_State_In_Call);
    HookSession& s = hs();
    set_conference(1, true);
    s.Hold();
    EXPECT_EQ(S_State_Conference_Hold, s.GetState());
    EXPECT_FALSE(s.IsActive());
    EXPECT_TRUE(calls.requests.empty());
    EXPECT_EQ(1, ui.count(QD_Tel_OnHold_Ev_Type));
    EXPECT_TRUE(ut.has("19:ON_HOLD:1"));

    s.RetriveConferenceLineFromHold();
    EXPECT_EQ(S_State_In_Call, s.GetState());
    EXPECT_EQ(1, ui.count(QD_Tel_OffHold_Ev_Type));
    EXPECT_TRUE(audio->IsConnected(ANALOG, 0));
    EXPECT_EQ(MIXER_ANALOG, audio->GetSource(ANALOG).port);
    EXPECT_EQ(ANALOG, audio->GetSource(MIXER_ANALOG).port);
    set_conference(1, false);

    // Muted: the analog input is not fed into the conference mixer.
    audio->DiscDst(MIXER_ANALOG, 0);
    set_muted(true);
    s.Hold();
    set_conference(1, true);
    s.RetriveConferenceLineFromHold();
    EXPECT_FALSE(audio->IsConnected(MIXER_ANALOG, 0));
    set_muted(false);
    set_conference(1, false);
}

// ------------------------------------------------------------------ park

TEST_F(HookTest, TheParkKey) {
    {
        sip_config_WA sip;
        sip->call_park_extension = "";
    }
    call_in_state(S_State_In_Call);
    HookSession& s = hs();
    press(BN_PARK);
    EXPECT_EQ(std::vector<std::string>{"*7"}, s.park_destinations);
    EXPECT_EQ(std::vector<std::string>{"<sip:*7@127.0.0.1>"}, s.refers);
    EXPECT_EQ(1u, calls.parked.count(1));
    EXPECT_FALSE(s.GetMediaFlags() & QDbaseSession::MEDIA_SENDING);

    // Already parked: ignored.
    press(BN_PARK);
    EXPECT_EQ(1u, s.refers.size());

    // Not the phone's own PBX: a park failure with id "XX" and code 7, call untouched.
    calls.parked.clear();
    calls.primary_third_party = 1;
    ui.clear();
    s.SetSending(0);
    press(BN_PARK);
    EXPECT_EQ(1u, s.refers.size());
    EXPECT_EQ(std::vector<int>{QD_Tel_Park_Ev_Type}, ui.seen());
    EXPECT_EQ(S_State_In_Call, s.GetState());
    EXPECT_TRUE(s.GetMediaFlags() & QDbaseSession::MEDIA_SENDING);

    {
        sip_config_WA sip;
        sip->call_park_extension = "*55";
    }
    calls.primary_third_party = 0;
    press(BN_PARK);
    EXPECT_EQ("*55", s.park_destinations.back());
}

} // namespace
