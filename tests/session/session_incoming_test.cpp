// test-labels: unit
// Incoming calls of a line session: the new call (ring tone, automatic answer,
// external caller, second-call ring), the second-call ring turns, the caller's
// CANCEL, the local cancel, the answer and the replacement of a call, on real
// toolkit call objects in the call-object table, with call control's services
// recording what the session sends.
#include "incoming_fixture.h"

#include "audio/audio_manager.h"
#include "core/qd_power_mgr.h"

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>

namespace {

using namespace sessiontest;

// ------------------------------------------------------------------ new call

TEST_F(IncomingTest, NewCallChoosesRingToneAndAutomaticAnswer) {
    const struct {
        const char* from;     // display name of the caller, null for none
        const char* callType; // from the PBX's call data
        bool distinctive;
        int tone;       // NoTone: none plays
        int answerKey;  // -1: no automatic answer
        uint8_t external;
    } cases[] = {
        // External callers (marker "e:" anywhere or "ext call:", any case; no
        // display name keeps the flag of a free session) answer by EXT_CALL_ANSWER (1).
        {"EXT CALL: Bob", "", true, RingExt, BN_SPEAKER, 1},
        {"Bob", "", true, RingInt, BN_HOOK2, 0},
        {"Joe e:5551234", "", false, RingInt, BN_SPEAKER, 1},
        {nullptr, "", true, RingExt, BN_SPEAKER, 1},
        // Third party calls by KVPC_CALL_ANSWER (0: none).
        {"Alice", "third_party", true, RingInt, -1, 0},
        // Conference calls ring silently, answered by INT_CALL_ANSWER (2).
        {"Alice", "third_party_conference", true, NoTone, BN_HOOK2, 0},
        // Others ring the internal ring and answer by INT_CALL_ANSWER.
        {"Alice", "other", true, RingInt, BN_HOOK2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.from ? c.from : "(none)") << " / " << c.callType);
        set_audio(1, 2, 0, c.distinctive);
        calls.clear();
        ui.clear();
        ut.clear();
        SdfCallObject* call = make_call(c.from);
        s1->SetActive(1);
        ui.clear();
        std::string log = logged([&] { s1->NotifyNewCall(call, nullptr, c.callType); });
        EXPECT_NE(std::string::npos, log.find("NotifyNewCall: Session 1; State: S_State_Idle"));
        EXPECT_EQ(S_State_Ringing, s1->GetState());
        EXPECT_EQ(c.external, s1->external_call_);
        EXPECT_EQ(call, s1->FindCallObject(false));
        EXPECT_EQ(1, ui.count(QD_Tel_Ringing_Ev_Type));
        EXPECT_TRUE(ut.has("4:1"));
        timeval ring = s1->GetRingStartTime();
        EXPECT_NE(0, ring.tv_sec);
        int expectedTone = c.tone;
        int expectedKey = c.answerKey;
        if (expectedTone == NoTone) {
            EXPECT_FALSE(s1->HasTone());
        } else {
            EXPECT_TRUE(s1->HasTone());
            EXPECT_EQ(expectedTone, s1->GetTone());
        }
        EXPECT_EQ(c.callType == std::string("third_party") ? CT_THIRD_PARTY
                  : c.callType == std::string("third_party_conference") ? CT_THIRD_PARTY_CONF
                                                                         : CT_NONE,
                  s1->GetCallType());
        // The automatic answer comes 600 ms later, as the line's hook event.
        advance_ms(580);
        EXPECT_EQ(0u, calls.posted_count());
        advance_ms(40);
        if (expectedKey < 0) {
            advance_ms(1000);
            EXPECT_EQ(0u, calls.posted_count());
        } else {
            ASSERT_TRUE(wait_posted(1));
            auto hooks = calls.posted_of<HookEvent>();
            ASSERT_EQ(1u, hooks.size());
            EXPECT_EQ(expectedKey, hooks[0]->GetType());
            EXPECT_EQ(2, hooks[0]->GetHookId());
            EXPECT_EQ(1, hooks[0]->GetLine());
        }
        calls.clear();
        s1->Release();
    }
}

TEST_F(IncomingTest, OfferedMediaBecomesTheDestinationWithItsOrigin) {
    const struct {
        const char* origin;
        const char* logged;
    } cases[] = {
        {"o=- 7 7 IN IP4 127.0.0.1", "Got sdp origin from server transaction: o=- 7 7 IN IP4 127.0.0.1"},
        // No origin in the description and no SDP in the server transaction.
        {"", "Got sdp origin from server transaction: null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        SdpMediaInfo media;
        media.address.sin_family = AF_INET;
        media.address.sin_port = htons(40000);
        media.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        media.payload = 0;
        media.origin = c.origin;
        s1->SetActive(1);
        std::string log = logged([&] { s1->NotifyNewCall(make_call("Alice"), &media, ""); });
        EXPECT_NE(std::string::npos, log.find(c.logged));
        ASSERT_NE(nullptr, s1->remote_media_);
        EXPECT_EQ(htons(40000), s1->remote_media_->address.sin_port);
        EXPECT_EQ(S_State_Ringing, s1->GetState());
        s1->Release();
    }
}

TEST_F(IncomingTest, NoAutomaticAnswerForModeZeroOrACallGoneMeanwhile) {
    set_audio(1, 1, 1, false);
    SdfCallObject* call = make_call("Alice");
    s1->SetActive(1);
    s1->NotifyNewCall(call, nullptr, "");
    // Cancelled within the 600 ms: the timer fires into an idle session.
    s1->Release();
    advance_ms(700);
    EXPECT_EQ(0u, calls.posted_count());

    set_audio(0, 0, 0, false);
    s1->SetActive(1);
    s1->NotifyNewCall(make_call("Bob"), nullptr, "");
    advance_ms(2000);
    EXPECT_EQ(0u, calls.posted_count());
}

TEST_F(IncomingTest, NewCallOnAnInactiveSessionPlaysTheSecondCallRing) {
    set_audio(0, 1, 0, true);
    calls.active_lines = 1;
    s2->NotifyNewCall(make_call("Alice"), nullptr, "");
    EXPECT_EQ(S_State_Ringing, s2->GetState());
    EXPECT_FALSE(s2->IsActive());
    EXPECT_FALSE(s2->HasTone()); // no ring tone, only the second-call tone once
    EXPECT_EQ(TONE, audio->GetSource(ANALOG).port);
    ASSERT_EQ(1u, calls.due_timers.size());
    auto* timer = dynamic_cast<SecondCallRingTimerEvent*>(calls.due_timers[0]);
    ASSERT_NE(nullptr, timer);
    EXPECT_EQ(s2->FindCallObject(false), timer->GetCallObject());
    EXPECT_EQ(SecondCallRingTimerEvent::DELAY_MS, 10000u);
    // No automatic answer for a call that waits.
    advance_ms(1000);
    EXPECT_EQ(0u, calls.posted_count());
    s2->Release();
    calls.clear();

    // A conference call that is not the active one stays silent.
    advance_ms(1000); // the one-shot tone ends
    s2->NotifyNewCall(make_call("Carol"), nullptr, "third_party_conference");
    EXPECT_EQ(S_State_Ringing, s2->GetState());
    EXPECT_TRUE(calls.due_timers.empty());
    EXPECT_FALSE(s2->HasTone());
}

TEST_F(IncomingTest, SecondCallRingRepeatsWhileBusyThenRingsWhenThePhoneIsFree) {
    set_audio(0, 0, 0, true);
    calls.active_lines = 1;
    s2->external_call_ = 1;
    s2->SetState(S_State_Ringing);
    for (int turn = 1; turn <= 2; ++turn) {
        std::string log = logged([&] { s2->PlaySecondCallRing(); });
        EXPECT_NE(std::string::npos, log.find("PlaySecondCallRing called for session 2"));
        EXPECT_EQ(size_t(turn), calls.due_timers.size());
        EXPECT_FALSE(s2->IsActive());
        advance_ms(300); // the tone's time passes; without a voice clock it stays on
    }
    // An analog port in use counts as busy too.
    calls.active_lines = 0;
    audio->Connect(TONE, Silence, ANALOG, 0);
    s2->PlaySecondCallRing();
    EXPECT_EQ(3u, calls.due_timers.size());
    audio->DiscDst(ANALOG, 0);

    ui.clear();
    std::string log = logged([&] { s2->PlaySecondCallRing(); });
    EXPECT_NE(std::string::npos, log.find("Second call ring stopped. Activated normal ring."));
    EXPECT_EQ(3u, calls.due_timers.size());
    EXPECT_TRUE(s2->IsActive());
    EXPECT_EQ(1, ui.count(QD_Tel_Line_Activated_Ev_Type));
    EXPECT_EQ(RingExt, s2->GetTone());

    s2->StopTone();
    s2->SetState(S_State_Idle);
    s2->SetActive(0);
    s2->SetState(S_State_Ringing);
    s2->external_call_ = 0;
    calls.active_lines = 0;
    s2->PlaySecondCallRing();
    EXPECT_EQ(RingInt, s2->GetTone());
}

TEST_F(IncomingTest, NewCallWithUnreadableCallKeyLeavesTheSessionAsItWas) {
    SdfCallObject* call = make_call("Alice");
    SipError err;
    ASSERT_TRUE(sdf_ivk_uaAddRefCallObject(call, &err)); // the reference the session frees
    int refs = sdf_ivk_uaGetRefCount(call);
    SdfCallObjectKey* key = call->commonInfo->key;
    call->commonInfo->key = nullptr; // lent out: neither key nor parties can be read
    s1->SetActive(1);
    ui.clear();
    std::string log = logged([&] { s1->NotifyNewCall(call, nullptr, ""); });
    call->commonInfo->key = key;
    EXPECT_NE(std::string::npos, log.find("Failed to get call object key from call object. Session 1"));
    EXPECT_EQ(refs - 1, sdf_ivk_uaGetRefCount(call));
    EXPECT_EQ(S_State_Idle, s1->GetState());
    EXPECT_TRUE(s1->IsFree());
    EXPECT_EQ(0, ui.count(QD_Tel_Ringing_Ev_Type));
    EXPECT_FALSE(s1->HasTone());
    EXPECT_EQ(1, s1->external_call_);
}

TEST_F(IncomingTest, NewCallWithoutUnitTestLinkWritesNoLine) {
    ut.connected = false;
    s1->SetActive(1);
    s1->NotifyNewCall(make_call("Alice"), nullptr, "");
    EXPECT_EQ(S_State_Ringing, s1->GetState());
    EXPECT_FALSE(ut.has("4:1"));
}

// The power manager hears of a call once it rings, and not of one that could not
// be taken.
TEST_F(IncomingTest, RingingCallIsToldToThePowerManager) {
    struct Recording : QD::DefPowerMgr {
        QDSession* session = nullptr;
        std::vector<int> states; // the session's state at each report
        void notify_incoming_call() override { states.push_back(session->GetState()); }
    } power;
    power.session = s1.get();
    struct Restore {
        QD::PowerMgr* previous;
        ~Restore() { QD::PowerMgr::install(previous); }
    } restore{QD::PowerMgr::install(&power)};
    s1->SetActive(1);

    SdfCallObject* unreadable = make_call("Alice");
    SipError err;
    ASSERT_TRUE(sdf_ivk_uaAddRefCallObject(unreadable, &err)); // the reference the session frees
    SdfCallObjectKey* key = unreadable->commonInfo->key;
    unreadable->commonInfo->key = nullptr;
    s1->NotifyNewCall(unreadable, nullptr, "");
    unreadable->commonInfo->key = key;
    EXPECT_TRUE(power.states.empty());

    s1->NotifyNewCall(make_call("Bob"), nullptr, "");
    EXPECT_EQ(std::vector<int>{S_State_Ringing}, power.states);
}

// ------------------------------------------------------------------ CANCEL

TEST_F(IncomingTest, CallersCancelByState) {
    const struct {
        int state;
        bool answered;
        bool result;
        std::vector<std::string> sent;
        int endState;
        const char* log;
    } cases[] = {
        {S_State_Ringing, false, true, {"487 INVITE #1 logged", "missed", "clear ringing 1"}, S_State_Idle, nullptr},
        {S_State_Ringing, true, false, {}, S_State_Ringing,
         "CANCEL ignored: final response on INVITE has been sent already."},
        {S_State_In_Call, true, false, {"487 INVITE #1 logged"}, S_State_In_Call, nullptr},
        {S_State_Far_End_Hold, true, false, {"487 INVITE #1 logged"}, S_State_Far_End_Hold, nullptr},
        {S_State_On_Hold, true, false, {}, S_State_On_Hold, "Can not cancel session(1), not in ringing state."},
        {S_State_Dialing, false, false, {}, S_State_Dialing, "Can not cancel session(1), not in ringing state."},
    };
    SdfCallObject* call = make_call("Alice");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " answered " << c.answered);
        calls.clear();
        ASSERT_TRUE(s1->SetCallObject(call));
        s1->SetState(c.state);
        s1->final_response_sent_ = c.answered;
        bool result = false;
        std::string log = logged([&] { result = s1->NotifyCancelReceived(call); });
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.sent, calls.seen());
        EXPECT_EQ(c.endState, s1->GetState());
        if (c.log) {
            EXPECT_NE(std::string::npos, log.find(c.log));
        }
        if (c.result) {
            EXPECT_TRUE(s1->IsFree());
        }
        s1->Release();
    }
    std::string log = logged([&] { s1->NotifyCancelCompleted(call); });
    EXPECT_NE(std::string::npos, log.find("NotifyCancelCompleted ignored"));
}

TEST_F(IncomingTest, LocalCancelOfTheOwnOrAGivenCall) {
    SdfCallObject* own = make_call("Alice");
    SdfCallObject* other = make_call("Bob");
    ASSERT_TRUE(s1->SetCallObject(own));
    s1->SetState(S_State_Trying);
    EXPECT_TRUE(s1->CancelCall(nullptr));
    EXPECT_TRUE(s1->CancelCall(other));
    EXPECT_EQ((std::vector<std::string>{"CANCEL #1", "CANCEL #2"}), calls.seen());
    EXPECT_EQ(S_State_Trying, s1->GetState());
    calls.send_ok = false;
    EXPECT_FALSE(s1->CancelCall(nullptr));

    // Without a call: error, released.
    calls.clear();
    s2->SetState(S_State_Trying);
    std::string log = logged([&] { EXPECT_FALSE(s2->CancelCall(nullptr)); });
    EXPECT_NE(std::string::npos, log.find("Unable to cancel call: Call not found in hash."));
    EXPECT_NE(std::string::npos, log.find("State: S_State_Error"));
    EXPECT_EQ(S_State_Idle, s2->GetState());
    EXPECT_TRUE(calls.seen().empty());
    EXPECT_EQ(std::vector<int>{2}, calls.resets); // the release of an error frees the line
}

// ------------------------------------------------------------------ answer

TEST_F(IncomingTest, AnswerSendsTheOkAndKeepsRingingUntilTheAck) {
    set_audio(0, 0, 0, false);
    {
        sip_config_WA sip;
        sip->encryption_mode = QDSession::ENCRYPT_NORMALLY_OFF;
    }
    SdfCallObject* call = make_call("Alice");
    s1->SetActive(1);
    s1->NotifyNewCall(call, nullptr, "");
    ASSERT_TRUE(s1->HasTone());
    ASSERT_TRUE(s1->AnswerCall());
    EXPECT_EQ((std::vector<std::string>{"200 #1"}), calls.seen());
    EXPECT_EQ(S_State_Ringing, s1->GetState());
    EXPECT_EQ(1, s1->final_response_sent_);
    EXPECT_FALSE(s1->HasTone());
    EXPECT_FALSE(s1->IsEncrypted());
    // The caller's CANCEL now crosses the answer: ignored.
    EXPECT_FALSE(s1->NotifyCancelReceived(call));
    EXPECT_EQ(1u, calls.seen().size());
}

TEST_F(IncomingTest, AnswerToAnInviteWithoutSdpOffersMikeyByPolicy) {
    const struct {
        int policy;
        bool encrypted;
    } cases[] = {
        {QDSession::ENCRYPT_NORMALLY_ON, true},
        {QDSession::ENCRYPT_NORMALLY_OFF, false},
        {QDSession::ENCRYPT_ALWAYS, true},
        {QDSession::ENCRYPT_NEVER, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        {
            sip_config_WA sip;
            sip->encryption_mode = c.policy;
        }
        calls.clear();
        s1->SetActive(1);
        s1->NotifyNewCall(make_call("Alice"), nullptr, "");
        std::string log = logged([&] { EXPECT_TRUE(s1->AnswerCall()); });
        EXPECT_NE(std::string::npos, log.find("mikey is idle, empty INVITE"));
        EXPECT_EQ(c.encrypted, log.find("create mikey request") != std::string::npos);
        EXPECT_EQ(c.encrypted, s1->IsEncrypted());
        EXPECT_EQ(c.encrypted ? 1 : 0, s1->requested_encryption_);
        EXPECT_EQ(1u, calls.seen().size());
        s1->Release();
    }
}

TEST_F(IncomingTest, AnswerWithAnOfferAnswersItsMikeyOrNothing) {
    {
        sip_config_WA sip;
        sip->encryption_mode = QDSession::ENCRYPT_NORMALLY_ON;
    }
    SdfCallObject* call = make_call("Alice");
    s1->SetActive(1);
    s1->NotifyNewCall(call, nullptr, "");
    // An offer was stored: no MIKEY offer of our own.
    s1->remote_media_ = new SdpMediaInfo();
    std::string log = logged([&] { EXPECT_TRUE(s1->AnswerCall()); });
    EXPECT_EQ(std::string::npos, log.find("mikey is idle"));
    EXPECT_FALSE(s1->IsEncrypted());
    s1->Release();

    // A processed MIKEY message: the answer carries the MIKEY response, no offer.
    s1->SetActive(1);
    s1->NotifyNewCall(make_call("Bob"), nullptr, "");
    QD::String text;
    ASSERT_EQ(0, s1->mikey_.create_request(1234, 0, text));
    ASSERT_FALSE(s1->mikey_.is_idle());
    calls.clear();
    log = logged([&] { EXPECT_TRUE(s1->AnswerCall()); });
    EXPECT_EQ(std::string::npos, log.find("mikey is idle"));
    EXPECT_EQ((std::vector<std::string>{"200 #2"}), calls.seen());
}

TEST_F(IncomingTest, AnswerFailures) {
    // Active but the call left the table: error.
    s1->SetActive(1);
    s1->SetState(S_State_Ringing);
    std::string log = logged([&] { EXPECT_FALSE(s1->AnswerCall()); });
    EXPECT_NE(std::string::npos, log.find("Call not found in hash"));
    EXPECT_EQ(S_State_Error, s1->GetState());
    EXPECT_TRUE(calls.seen().empty());
    s1->Release();

    // The 200 cannot be sent: no success, a CANCEL can still end the call.
    calls.send_ok = false;
    s1->SetActive(1);
    SdfCallObject* call = make_call("Alice");
    s1->NotifyNewCall(call, nullptr, "");
    EXPECT_FALSE(s1->AnswerCall());
    EXPECT_EQ(0, s1->final_response_sent_);
    EXPECT_TRUE(s1->NotifyCancelReceived(call));
}

TEST_F(IncomingTest, HookFlickerOnAnInactiveSessionClearsIt) {
    // Still ringing: turned away with 603 and logged as rejected.
    calls.active_lines = 1;
    SdfCallObject* ringing = make_call("Alice");
    s2->NotifyNewCall(ringing, nullptr, "");
    ASSERT_FALSE(s2->IsActive());
    calls.clear();
    std::string log = logged([&] { EXPECT_TRUE(s2->AnswerCall()); });
    EXPECT_NE(std::string::npos, log.find("AnswerCall ignored for session 2 (session is not active)."));
    EXPECT_NE(std::string::npos, log.find("Clear the session 2: hook flickering."));
    EXPECT_EQ((std::vector<std::string>{"603 INVITE #1", "rejected #1"}), calls.seen());
    EXPECT_EQ(S_State_Idle, s2->GetState());
    EXPECT_TRUE(s2->IsFree());

    // A call past its answer: ended at its next SIP event.
    SdfCallObject* held = make_call("Bob");
    ASSERT_TRUE(s2->SetCallObject(held));
    s2->SetState(S_State_On_Hold);
    calls.clear();
    EXPECT_TRUE(s2->AnswerCall());
    EXPECT_EQ((std::vector<std::string>{"delayed Call_Release_Del_Req #2"}), calls.seen());
    EXPECT_EQ(S_State_Idle, s2->GetState());

    // No call at all: only released.
    calls.clear();
    s2->SetState(S_State_Ringing);
    EXPECT_TRUE(s2->AnswerCall());
    EXPECT_TRUE(calls.seen().empty());
    EXPECT_EQ(S_State_Idle, s2->GetState());
}

// ------------------------------------------------------------------ Replaces

TEST_F(IncomingTest, ReplacesByState) {
    const struct {
        int state;
        std::vector<std::string> sent;
        int endState;
        bool keyOfNewCall;
    } cases[] = {
        {S_State_In_Call, {"BYE #1", "200 #2"}, S_State_In_Call, true},
        {S_State_On_Hold, {"BYE #1", "200 #2"}, S_State_In_Call, true},
        {S_State_Far_End_Hold, {"BYE #1", "200 #2"}, S_State_In_Call, true},
        {S_State_Ringing, {"603 INVITE #1"}, S_State_Ringing, true},
        {S_State_Trying, {"603 INVITE #2"}, S_State_Trying, false},
        {S_State_Call_End, {"603 INVITE #2"}, S_State_Call_End, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        for (SdfCallObject* call : calls.calls) {
            qdtest::remove_from_call_table(call);
            sdf_ivk_uaFreeCallObject(call);
        }
        calls.calls.clear();
        calls.clear();
        SdfCallObject* original = make_call("Alice");
        SdfCallObject* replacing = make_call("Bob");
        ASSERT_TRUE(s1->SetCallObject(original));
        s1->SetActive(0); // a held line is not the active one
        s1->SetState(c.state);
        std::string entry = std::string("ReplaceExistingCall: Session 1; State: ") + s1->GetStateName();
        std::string log = logged([&] { s1->ReplaceExistingCall(replacing, nullptr); });
        EXPECT_NE(std::string::npos, log.find(entry));
        EXPECT_EQ(c.sent, calls.seen());
        EXPECT_EQ(c.endState, s1->GetState());
        EXPECT_EQ(c.keyOfNewCall ? replacing : original, s1->FindCallObject(false));
        s1->Release();
    }
}

TEST_F(IncomingTest, ReplacesWithoutAnOriginalCallIsIgnored) {
    SdfCallObject* replacing = make_call("Bob");
    s1->SetState(S_State_In_Call);
    std::string log = logged([&] { s1->ReplaceExistingCall(replacing, nullptr); });
    EXPECT_NE(std::string::npos, log.find("Unable to replace call: original call object not found."));
    EXPECT_TRUE(calls.seen().empty());
    EXPECT_EQ(S_State_In_Call, s1->GetState());
    EXPECT_TRUE(s1->IsFree());
}

} // namespace
