// test-labels: unit
// Session timers and dial tones: the special (stutter) dial tone with its timer
// and generation number, the tones of a session with a peer, and what each session
// timer event does when it fires (a copy for the queue, a hook event, or nothing
// for a timer whose purpose has gone).
#include "incoming_fixture.h"

#include "audio/audio_manager.h"

#include <memory>

namespace {

using namespace sessiontest;

// ------------------------------------------------------------------ dial tones

TEST_F(IncomingTest, SpecialDialToneOnlyWithStutterToneAndAWaitingMessage) {
    const struct {
        bool stutter;
        bool waiting;
        int country;
        int tone;    // tone played at once
        int length;  // of the special tone, 0 when none is armed
    } cases[] = {
        {false, false, 0, DialTone, 0},
        {true, false, 0, DialTone, 0},
        {false, true, 0, DialTone, 0},
        {true, true, 0, SpecialDialTone, 600},
        {true, true, 25, SpecialDialTone, 4800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "stutter " << c.stutter << " waiting " << c.waiting << " country "
                                        << c.country);
        set_audio(0, 0, 0, false, c.stutter);
        calls.message_waiting = c.waiting;
        audio->SetCountryTones(c.country);
        calls.clear();
        std::string log = logged([&] { s1->StartSpecialDialTone(); });
        EXPECT_TRUE(s1->HasTone());
        EXPECT_EQ(c.tone, s1->GetTone());
        EXPECT_EQ(c.length != 0, s1->special_dial_tone_active_ != 0);
        if (c.length) {
            EXPECT_NE(std::string::npos,
                      log.find("Session 1: special dial tone length is " + std::to_string(c.length) + "ms"));
            EXPECT_NE(std::string::npos, log.find("Session 1: started special dial tone"));
            // Not before its length: then a copy of the timer goes to the queue,
            // where the controller hands it back on "SIP_dispatch".
            advance_ms(c.length - 20);
            EXPECT_EQ(0u, calls.posted_count());
            advance_ms(40);
            ASSERT_TRUE(wait_posted(1));
            auto fired = calls.posted_of<SpecialDialTimerEvent>();
            ASSERT_EQ(1u, fired.size());
            EXPECT_EQ(s1.get(), fired[0]->GetSession());
            EXPECT_EQ(QD_Session_Event, fired[0]->GetCategory());
            log = logged([&] { fired[0]->Deliver(); });
            EXPECT_NE(std::string::npos, log.find("Session 1: switching dial tone to continuous"));
            EXPECT_EQ(DialTone, s1->GetTone());
            EXPECT_EQ(0, s1->special_dial_tone_active_);
        } else {
            EXPECT_EQ(std::string::npos, log.find("special dial tone"));
            advance_ms(5000);
            EXPECT_EQ(0u, calls.posted_count());
        }
        s1->CancelDialTone();
        EXPECT_FALSE(s1->HasTone());
    }
    audio->SetCountryTones(0);
}

TEST_F(IncomingTest, ADigitBeforeTheEndCancelsTheSpecialToneAndItsTimer) {
    set_audio(0, 0, 0, false, true);
    calls.message_waiting = true;
    s1->StartSpecialDialTone();
    int32_t armed = s1->dial_tone_generation_;
    std::string log = logged([&] { s1->CancelDialTone(); });
    EXPECT_NE(std::string::npos, log.find("Session 1: cancelled dial tone event"));
    EXPECT_FALSE(s1->HasTone());
    EXPECT_NE(armed, s1->dial_tone_generation_);

    advance_ms(600);
    ASSERT_TRUE(wait_posted(1));
    auto fired = calls.posted_of<SpecialDialTimerEvent>();
    ASSERT_EQ(1u, fired.size());
    EXPECT_EQ(armed, fired[0]->GetParameter());
    log = logged([&] { fired[0]->Deliver(); });
    EXPECT_NE(std::string::npos, log.find("Session 1: ignored dial tone event"));
    EXPECT_FALSE(s1->HasTone()); // no dial tone comes back

    // A second special tone moves the generation on: the first timer is stale too.
    s1->StartSpecialDialTone();
    s1->OnSpecialDialToneTimer(armed);
    EXPECT_EQ(SpecialDialTone, s1->GetTone());
    s1->OnSpecialDialToneTimer(s1->dial_tone_generation_);
    EXPECT_EQ(DialTone, s1->GetTone());
    // Cancelling the continuous tone does not move the generation.
    int32_t generation = s1->dial_tone_generation_;
    s1->CancelDialTone();
    EXPECT_EQ(generation, s1->dial_tone_generation_);
}

TEST_F(IncomingTest, ASessionWithAPeerPlaysNoTones) {
    s1->SetPeerSession(s2.get());
    s1->StartTone(RingInt);
    EXPECT_FALSE(s1->HasTone());
    EXPECT_FALSE(audio->IsConnected(ANALOG, 0));
    s1->SetPeerSession(nullptr);
    s1->StartTone(RingInt);
    EXPECT_TRUE(s1->HasTone());
    s1->StopTone();
    EXPECT_FALSE(s1->HasTone());
}

// ------------------------------------------------------------------ timer events

TEST_F(IncomingTest, AutoAnswerPostsTheSpeakerOrHookKeyOnlyWhileItsCallRings) {
    const struct {
        int mode;
        int state;
        bool sameCall;
        int key; // -1: nothing posted
    } cases[] = {
        {1, S_State_Ringing, true, BN_SPEAKER},
        {2, S_State_Ringing, true, BN_HOOK2},
        {3, S_State_Ringing, true, BN_HOOK2},
        {1, S_State_Idle, true, -1},    // cancelled before the answer
        {1, S_State_In_Call, true, -1}, // answered by hand
        {1, S_State_Ringing, false, -1}, // a later call rings now
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " state " << c.state << " same " << c.sameCall);
        calls.clear();
        s2->SetState(c.state);
        uint32_t serial = s2->ring_serial_.load();
        std::unique_ptr<AutoAnswerTimerEvent> timer(
            new AutoAnswerTimerEvent(s2.get(), c.mode, c.sameCall ? serial : serial + 1));
        EXPECT_EQ(c.mode, timer->GetParameter());
        timer->execute();
        auto hooks = calls.posted_of<HookEvent>();
        if (c.key < 0) {
            EXPECT_EQ(0u, calls.posted_count());
            continue;
        }
        ASSERT_EQ(1u, hooks.size());
        EXPECT_EQ(c.key, hooks[0]->GetType());
        EXPECT_EQ(2, hooks[0]->GetHookId());
        EXPECT_EQ(2, hooks[0]->GetLine());
        EXPECT_EQ(nullptr, hooks[0]->GetDnis());
        EXPECT_FALSE(calls.posted_front[0]);
    }
}

TEST_F(IncomingTest, DisconnectTimerPressesTheLineKeyOnlyInCallEnd) {
    s2->SetState(S_State_Call_End);
    DisconnectTimerEvent timer(2000, s2.get());
    std::string log = logged([&] { timer.execute(); });
    EXPECT_NE(std::string::npos, log.find("Session 2: DisconnectTimerEvent fired"));
    auto hooks = calls.posted_of<HookEvent>();
    ASSERT_EQ(1u, hooks.size());
    EXPECT_EQ(BN_CALL2, hooks[0]->GetType());
    EXPECT_EQ(-1, hooks[0]->GetState());
    EXPECT_EQ(nullptr, hooks[0]->GetDnis());

    calls.clear();
    for (int state : {S_State_Idle, S_State_In_Call, S_State_Ringing}) {
        s2->SetState(state);
        log = logged([&] { timer.execute(); });
        EXPECT_NE(std::string::npos, log.find("Session 2 : DisconnectTimerEvent ignored - not in call end state."));
    }
    EXPECT_EQ(0u, calls.posted_count());
}

TEST_F(IncomingTest, StartDisconnectTimerClearsTheLineAfterTheDelay) {
    s2->SetState(S_State_Call_End);
    s2->StartDisconnectTimer(3000);
    advance_ms(2980);
    EXPECT_EQ(0u, calls.posted_count());
    advance_ms(40);
    ASSERT_TRUE(wait_posted(1));
    auto hooks = calls.posted_of<HookEvent>();
    ASSERT_EQ(1u, hooks.size());
    EXPECT_EQ(BN_CALL2, hooks[0]->GetType());
}

TEST_F(IncomingTest, EventsThatOutliveTheirSessionLeaveItAlone) {
    auto* session = new LineSession(1);
    session->SetState(S_State_Call_End);
    std::unique_ptr<DisconnectTimerEvent> disconnect(new DisconnectTimerEvent(100, session));
    std::unique_ptr<AutoAnswerTimerEvent> answer(new AutoAnswerTimerEvent(session, 1, session->ring_serial_.load()));
    std::unique_ptr<SpecialDialTimerEvent> dialTone(new SpecialDialTimerEvent(100, session, 0));
    // Armed on "GTimer" too, which deletes it later.
    session->StartDisconnectTimer(5000);
    delete session;
    disconnect->execute();
    answer->execute();
    dialTone->execute();
    dialTone.reset();
    for (auto* copy : calls.posted_of<SpecialDialTimerEvent>())
        copy->Deliver();
    EXPECT_EQ(0u, calls.posted_of<HookEvent>().size());
    advance_ms(6000);
    EXPECT_EQ(0u, calls.posted_of<HookEvent>().size());
}

TEST_F(IncomingTest, SecondCallRingTimerPostsACopyBoundToItself) {
    SdfCallObject* call = make_call("Bob");
    ASSERT_TRUE(s1->SetCallObject(call));
    std::string log;
    std::unique_ptr<SecondCallRingTimerEvent> timer;
    log = logged([&] { timer.reset(new SecondCallRingTimerEvent(s1.get())); });
    EXPECT_NE(std::string::npos, log.find("Session 1: SecondCallRingTimerEvent created"));
    EXPECT_EQ(call, timer->GetCallObject());
    timer->execute();
    auto copies = calls.posted_of<SecondCallRingTimerEvent>();
    ASSERT_EQ(1u, copies.size());
    EXPECT_NE(timer.get(), copies[0]);
    EXPECT_EQ(s1.get(), copies[0]->GetSession());
    EXPECT_EQ(call, copies[0]->GetCallObject());
    EXPECT_NE(nullptr, dynamic_cast<SessionEvent*>(static_cast<QDEvent*>(copies[0])));
    // The copy's timer part runs the copy: firing it once more posts a third one
    // with the same contents, after the original is gone.
    timer.reset();
    copies[0]->execute();
    copies = calls.posted_of<SecondCallRingTimerEvent>();
    ASSERT_EQ(2u, copies.size());
    EXPECT_EQ(call, copies[1]->GetCallObject());
    log = logged([&] { calls.clear(); });
    EXPECT_NE(std::string::npos, log.find("Session 1: SecondCallRingTimerEvent destroyed"));

    // A session without a call arms with none.
    SecondCallRingTimerEvent idle(s2.get());
    EXPECT_EQ(nullptr, idle.GetCallObject());
}

} // namespace
