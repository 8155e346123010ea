// test-labels: unit
// Key and hook processing of the line and hook controller: the typical runs,
// the runs that stop early, the conference key with its refusals and joins, the
// consult line for a further conference call, whether an event takes the last
// hook down, and the count of lines that could join a conference.
#include "control/hook_controller_fixture.h"

#include "control/session_controller.h"
#include "control/session_manager.h"
#include "support/fake_hardware.h"

#include <string>

namespace {

using hooktest::HookControllerTest;
using hooktest::Keys;
using hooktest::Leds;

constexpr uint8_t P = QDMediaHookController::HOOK_PRIMARY;
constexpr uint8_t S = QDMediaHookController::HOOK_SPEAKER;
constexpr uint8_t H2 = QDMediaHookController::HOOK_SECONDARY;

// The session controller as the conference key asks it.
class QueriedController : public QDSessionController {
public:
    bool IsEncryptionIdle() override { return encryption_idle; }
    QDSession* FindLinkedSession() override { return linked; }
    bool encryption_idle = true;
    QDSession* linked = nullptr;
};

class LineKeyTest : public HookControllerTest {
protected:
    void SetUp() override {
        HookControllerTest::SetUp();
        make_sessions();
        for (uint8_t line = 1; line <= 2; ++line)
            session(line)->SetState(S_State_In_Call);
    }
    void TearDown() override {
        manager.reset();
        HookControllerTest::TearDown();
    }
    // A session manager (without its dispatch thread) whose controller the
    // conference key asks.
    QueriedController* with_controller() {
        controller = new QueriedController;
        manager.reset(new QDSessionManager(controller, false));
        // The line table keeps asking the test for its sessions.
        QDMediaHookController::SetSessionLookup(hooktest::lookup);
        return controller;
    }
    // Runs one event; returns it for the dialled text.
    std::unique_ptr<HookEvent> run(int type, const char* text, int state) {
        std::unique_ptr<HookEvent> event(new HookEvent(type, text, state));
        hook->UpdateController(event.get());
        return event;
    }
    void expect_lines(uint8_t s1, uint8_t s2, const std::string& why) {
        EXPECT_EQ(s1, hook->GetLineState(1)) << why;
        EXPECT_EQ(s2, hook->GetLineState(2)) << why;
    }

    QueriedController* controller = nullptr;
    std::unique_ptr<QDSessionManager> manager;
};

// ------------------------------------------------------------------ typical runs

TEST_F(LineKeyTest, TypicalOutcomes) {
    const Leds speaker_on{{BN_SPEAKER, 1}, {BN_HOOK2, 0}};
    const Leds all_off{{BN_SPEAKER, 0}, {BN_HOOK2, 0}};
    const struct {
        const char* name;
        uint8_t s1, s2, flags;
        int type;
        const char* text;
        int state;
        uint8_t after1, after2, flags_after;
        int mode;
        Keys keys;
        Leds leds;
        bool text_kept;
        const char* going;
    } rows[] = {
        {"handset lifted at idle", LS_IDLE, LS_IDLE, 0, BN_HOOK, nullptr, 0, LS_ACTIVE, LS_IDLE, P, AM_HANDSET,
         {{0, BN_SOFT_HOOK}}, all_off, false, "no"},
        {"handset lifted, line 2 rings", LS_IDLE, LS_RINGING, 0, BN_HOOK, nullptr, 0, LS_IDLE, LS_ACTIVE, P,
         AM_HANDSET, {{0, BN_SOFT_HOOK}}, all_off, false, "no"},
        {"handset down on a call", LS_ACTIVE, LS_IDLE, P, BN_HOOK, nullptr, 1, LS_IDLE, LS_IDLE, 0, AM_RINGER, {},
         all_off, false, "yes"},
        {"send with a number", LS_IDLE, LS_IDLE, 0, BN_SEND, "5551234", -1, LS_ACTIVE, LS_IDLE, S, AM_SPEAKER, {},
         speaker_on, true, "no"},
        {"line 2 key answers", LS_ACTIVE, LS_RINGING, P, BN_CALL2, "77", -1, LS_IDLE, LS_ACTIVE, P, AM_HANDSET, {},
         all_off, false, "no"},
        {"line key hangs up the speaker", LS_ACTIVE, LS_IDLE, S, BN_CALL1, nullptr, -1, LS_IDLE, LS_IDLE, 0,
         AM_RINGER, {}, all_off, false, "yes"},
        {"conference key with one held line", LS_ON_HOLD, LS_IDLE, 0, BN_CONF, nullptr, -1, LS_ON_HOLD, LS_IDLE, S,
         AM_RINGER, {{270, BN_NONE}}, speaker_on, false, "no"},
    };
    for (const auto& r : rows) {
        lines(r.s1, r.s2);
        hook->SetHookFlags(r.flags);
        hook->UpdateAudioMode(true);
        ui.clear();
        int going_logs = traced_count(std::string("IsGoingOnHook: ") + r.going);
        std::unique_ptr<HookEvent> event = run(r.type, r.text, r.state);
        expect_lines(r.after1, r.after2, r.name);
        EXPECT_EQ(r.flags_after, hook->GetHookFlags()) << r.name;
        EXPECT_EQ(r.mode, hook->GetAudioMode()) << r.name;
        EXPECT_EQ(r.keys, ui.take_keys()) << r.name;
        EXPECT_EQ(r.leds, ui.take()) << r.name;
        EXPECT_EQ(r.text_kept, event->GetDnis() != nullptr) << r.name;
        EXPECT_EQ(going_logs + 1, traced_count(std::string("IsGoingOnHook: ") + r.going)) << r.name;
        EXPECT_FALSE(hook->IsGoingOnHookFlag()) << r.name;
    }
    EXPECT_TRUE(traced("UpdateController: btn=BN_HOOK active line=0"));
    EXPECT_TRUE(traced("UpdateController: btn=BN_CALL2 active line=1"));
    EXPECT_TRUE(traced("Hook Info: BN_CALL2. DNIS: 77"));
    EXPECT_TRUE(traced("Activating line 2 for consult call."));
}

TEST_F(LineKeyTest, HangingUpMutesTheRingerWhileTheCallsAudioIsConnected) {
    qdtest::FakeHardware hardware;
    lines(LS_ACTIVE, LS_IDLE, LSS_PARKED, 0);
    hook->SetHookFlags(P);
    hook->SetAudioMode(AM_HANDSET);
    ASSERT_TRUE(audio->Connect(RTP0, 0, ANALOG, 0));
    run(BN_HOOK, nullptr, 1);
    EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{3, 0}}), hardware.calls());
    EXPECT_EQ(AM_RINGER, hook->GetAudioMode());
    EXPECT_EQ(LSS_IDLE, hook->GetLineSpecialState(1)); // unparked
    EXPECT_FALSE(hook->IsGoingOnHookFlag());
    EXPECT_TRUE(traced("Setting ringer volume to zero."));

    // The next call rings at full volume: the flag did not outlive the run.
    hardware.clear();
    hook->SetAudioMode(AM_HANDSET);
    hook->SetAudioMode(AM_RINGER);
    EXPECT_TRUE(hardware.calls().empty());
}

// ------------------------------------------------------------------ stops and hook switches

TEST_F(LineKeyTest, DuplicateHookStatesAreIgnored) {
    const struct {
        int type, state;
        uint8_t flags;
        const char* text;
    } rows[] = {
        {BN_HOOK, 0, P, "Synchronizing hooks - ignore HookEvent: QD_Hook_Event(NULL, 0, Assoc Line=-1)"},
        {BN_HOOK, 1, S, "Synchronizing hooks - ignore HookEvent: QD_Hook_Event(NULL, 1, Assoc Line=-1)"},
        {BN_SPEAKER, 0, S | P, "Synchronizing speaker hook - ignore HookEvent: QD_Hook_Event(NULL, 0, Assoc Line=-1)"},
        {BN_SPEAKER, 1, P, "Synchronizing speaker hook - ignore HookEvent: QD_Hook_Event(NULL, 1, Assoc Line=-1)"},
    };
    for (const auto& r : rows) {
        lines(LS_ACTIVE, LS_RINGING);
        hook->SetHookFlags(r.flags);
        ui.clear();
        run(r.type, nullptr, r.state);
        EXPECT_TRUE(traced(r.text)) << r.text;
        expect_lines(LS_ACTIVE, LS_RINGING, r.text);
        EXPECT_EQ(r.flags, hook->GetHookFlags()) << r.text;
        EXPECT_TRUE(ui.take().empty()) << r.text;
        EXPECT_TRUE(ui.take_keys().empty()) << r.text;
    }
    EXPECT_EQ(0, traced_count("IsGoingOnHook: "));
}

TEST_F(LineKeyTest, SpeakerWithoutStateAlwaysToggles) {
    lines(LS_IDLE, LS_IDLE);
    run(BN_SPEAKER, nullptr, -1);
    expect_lines(LS_ACTIVE, LS_IDLE, "speaker on");
    EXPECT_EQ(S, hook->GetHookFlags());
    EXPECT_EQ(AM_SPEAKER, hook->GetAudioMode());
    run(BN_SPEAKER, nullptr, -1);
    expect_lines(LS_IDLE, LS_IDLE, "speaker off");
    EXPECT_EQ(0, hook->GetHookFlags());
    EXPECT_EQ((Leds{{BN_SPEAKER, 1}, {BN_HOOK2, 0}, {BN_SPEAKER, 0}, {BN_HOOK2, 0}}), ui.take());

    // The headset takes over from the speaker and hangs up on its own.
    run(BN_SPEAKER, nullptr, -1);
    run(BN_HOOK2, nullptr, -1);
    EXPECT_EQ(H2, hook->GetHookFlags());
    expect_lines(LS_ACTIVE, LS_IDLE, "headset");
    EXPECT_EQ(AM_HANDSET, hook->GetAudioMode());
    run(BN_HOOK2, nullptr, -1);
    EXPECT_EQ(0, hook->GetHookFlags());
    expect_lines(LS_IDLE, LS_IDLE, "headset down");
}

TEST_F(LineKeyTest, HandsetWhileSipIsDown) {
    run(BN_HOOK, nullptr, 0);
    EXPECT_TRUE(traced("Hook is ignored: no line is available."));
    EXPECT_EQ(P, hook->GetHookFlags());
    expect_lines(LS_INACTIVE, LS_INACTIVE, "lifted");
    EXPECT_TRUE(ui.take().empty());      // a stop announces nothing
    EXPECT_TRUE(ui.take_keys().empty()); // and no idle line to dial on
    run(BN_HOOK, nullptr, 1);
    EXPECT_EQ(0, hook->GetHookFlags());
    expect_lines(LS_INACTIVE, LS_INACTIVE, "put down");
    EXPECT_EQ(1, traced_count("Hook is ignored: no line is available."));
}

TEST_F(LineKeyTest, AutoAnswer) {
    const struct {
        uint8_t s2, flags;
        int type;
        uint8_t after2, flags_after;
    } rows[] = {
        {LS_RINGING, S, BN_SPEAKER, LS_ACTIVE, S},   // a sole speaker flag stays
        {LS_RINGING, 0, BN_SPEAKER, LS_ACTIVE, S},   // otherwise the speaker goes on
        {LS_RINGING, H2, BN_HOOK2, LS_ACTIVE, H2},   // the headset in use stays
        {LS_IDLE, S, BN_SPEAKER, LS_IDLE, S},        // no longer ringing: ignored
        {LS_ON_HOLD, 0, BN_SPEAKER, LS_ON_HOLD, 0},
    };
    for (const auto& r : rows) {
        lines(LS_IDLE, r.s2);
        hook->SetHookFlags(r.flags);
        HookEvent event(r.type, nullptr, HookEvent::HookId(2));
        event.SetLine(2);
        int ignored = traced_count("Ignore auto aswer hook");
        hook->UpdateController(&event);
        expect_lines(LS_IDLE, r.after2, std::to_string(r.s2) + "/" + std::to_string(r.flags));
        EXPECT_EQ(r.flags_after, hook->GetHookFlags()) << int(r.s2) << "/" << int(r.flags);
        EXPECT_EQ(ignored + (r.after2 == LS_ACTIVE ? 0 : 1), traced_count("Ignore auto aswer hook"));
    }
}

TEST_F(LineKeyTest, CallKeysThatChangeNoLine) {
    // The key of a line in a hold transition.
    lines(LS_ACTIVE, LS_RINGING);
    hook->SetHookFlags(P);
    session(1)->SetState(S_State_Trans_To_On_Hold);
    std::unique_ptr<HookEvent> event = run(BN_CALL2, "12", -1);
    EXPECT_TRUE(traced("UpdateController: BN_CALL2 button ignored."));
    expect_lines(LS_ACTIVE, LS_RINGING, "hold transition");
    EXPECT_STREQ("12", event->GetDnis());

    // Even when the key would have hung up, the going-on-hook flag is clear after the stop.
    ASSERT_TRUE(hook->IsGoingOnHook(BN_CALL1, nullptr));
    run(BN_CALL1, nullptr, -1);
    EXPECT_TRUE(traced("UpdateController: BN_CALL1 button ignored."));
    EXPECT_FALSE(hook->IsGoingOnHookFlag());
    session(1)->SetState(S_State_In_Call);

    // Lines 3 and 4 do not exist.
    for (int key : {BN_CALL3, BN_CALL4}) {
        lines(LS_IDLE, LS_IDLE);
        hook->SetHookFlags(0);
        int ignored = traced_count("Hook is ignored: no line is available.");
        run(key, nullptr, -1);
        EXPECT_EQ(ignored + 1, traced_count("Hook is ignored: no line is available."));
        expect_lines(LS_IDLE, LS_IDLE, ButtonName(key));
        EXPECT_EQ(0, hook->GetHookFlags());
        lines(LS_ACTIVE, LS_IDLE);
        hook->SetHookFlags(P);
        run(key, nullptr, -1);
        expect_lines(LS_ACTIVE, LS_IDLE, ButtonName(key));
    }

    // A send key without a number stops after the first log lines.
    lines(LS_IDLE, LS_IDLE);
    hook->SetHookFlags(0);
    ui.clear();
    int applied = traced_count("IsGoingOnHook: ");
    run(BN_SEND, nullptr, -1);
    run(BN_SEND, "", -1);
    EXPECT_TRUE(traced("UpdateController: btn=BN_SEND active line=0"));
    EXPECT_EQ(applied, traced_count("IsGoingOnHook: "));
    expect_lines(LS_IDLE, LS_IDLE, "send");
    EXPECT_TRUE(ui.take().empty());
}

TEST_F(LineKeyTest, LineKeysMoveBetweenLines) {
    const struct {
        const char* name;
        uint8_t s1, s2, sp1, sp2;
        int key;
        const char* text;
        uint8_t after1, after2, after_sp1, after_sp2;
        bool text_kept;
    } rows[] = {
        {"retrieve line 2, line 1 ends", LS_ACTIVE, LS_ON_HOLD, 0, 0, BN_CALL2, nullptr, LS_IDLE, LS_ACTIVE, 0, 0,
         false},
        {"consult line ends the transfer roles", LS_ACTIVE, LS_ON_HOLD, LSS_CONSULT, LSS_TRANSFERRED, BN_CALL2,
         nullptr, LS_IDLE, LS_ACTIVE, 0, 0, false},
        {"conference released for an outside line", LS_ACTIVE, LS_RINGING, LSS_IN_CONFERENCE, 0, BN_CALL2, nullptr,
         LS_IDLE, LS_ACTIVE, 0, 0, false},
        {"idle line seized with its number", LS_IDLE, LS_IDLE, 0, 0, BN_CALL2, "200", LS_IDLE, LS_ACTIVE, 0, 0,
         true},
        {"ringing line answered, number dropped", LS_IDLE, LS_RINGING, 0, 0, BN_CALL2, "200", LS_IDLE, LS_ACTIVE, 0,
         0, false},
        {"conference member keeps the conference", LS_ACTIVE, LS_ACTIVE, LSS_IN_CONFERENCE, LSS_IN_CONFERENCE,
         BN_CALL2, nullptr, LS_ACTIVE, LS_IDLE, 0, 0, false},
    };
    for (const auto& r : rows) {
        lines(r.s1, r.s2, r.sp1, r.sp2);
        if (r.s2 == LS_ON_HOLD)
            hook->AddLineToHoldList(2);
        hook->SetHookFlags(P);
        std::unique_ptr<HookEvent> event = run(r.key, r.text, -1);
        expect_lines(r.after1, r.after2, r.name);
        EXPECT_EQ(r.after_sp1, hook->GetLineSpecialState(1)) << r.name;
        EXPECT_EQ(r.after_sp2, hook->GetLineSpecialState(2)) << r.name;
        EXPECT_EQ(r.text_kept, event->GetDnis() != nullptr) << r.name;
        EXPECT_TRUE(hook->GetHoldList().empty()) << r.name;
    }
}

TEST_F(LineKeyTest, RedialWithoutANumberLeavesATwoLineConference) {
    lines(LS_ACTIVE, LS_ACTIVE, LSS_IN_CONFERENCE, LSS_IN_CONFERENCE);
    hook->SetHookFlags(P);
    run(BN_REDIAL, nullptr, -1);
    expect_lines(LS_IDLE, LS_ACTIVE, "redial");
    EXPECT_EQ(0, hook->GetInConfLinesCount());
    EXPECT_EQ(P, hook->GetHookFlags());

    // While the conference's new call still dials, the number goes to no line.
    lines(LS_ACTIVE, LS_ACTIVE, LSS_IN_CONFERENCE, LSS_IN_CONFERENCE);
    session(2)->SetState(S_State_Dialing);
    std::unique_ptr<HookEvent> event = run(BN_SEND, "300", -1);
    expect_lines(LS_ACTIVE, LS_ACTIVE, "conference dialling");
    EXPECT_STREQ("300", event->GetDnis());
    // Hanging up the handset leaves the conference without ending a line here.
    run(BN_HOOK, nullptr, 1);
    EXPECT_EQ(0, hook->GetHookFlags());
}

// ------------------------------------------------------------------ conference key

TEST_F(LineKeyTest, ConferenceKeyRefusals) {
    const struct {
        const char* text;
        uint8_t s1, s2, sp1, sp2;
        int state1;
        bool enc1, enc2, encryption_idle;
    } rows[] = {
        {"UpdateController: Ignoring Conference button. Some line processed encryption.", LS_ACTIVE, LS_ON_HOLD, 0, 0,
         S_State_In_Call, false, false, false},
        {"UpdateController: Ignoring Conference button. Only one line is ringing.", LS_IDLE, LS_RINGING, 0, 0,
         S_State_In_Call, false, false, true},
        {"UpdateController: Ignoring Conference button. Not all lines are connected.", LS_ACTIVE, LS_ON_HOLD, 0, 0,
         S_State_Dialing, false, false, true},
        {"UpdateController: Ignoring Conference button. Encryption state of new call and conference is different.",
         LS_ACTIVE, LS_ON_HOLD, 0, LSS_IN_CONFERENCE, S_State_In_Call, false, true, true},
        {"UpdateController: Ignoring Conference button. No eligible calls to create conference.", LS_ACTIVE,
         LS_ON_HOLD, 0, 0, S_State_In_Call, true, false, true},
        {"UpdateController: Conference button ignored.", LS_ON_HOLD, LS_ON_HOLD, 0, 0, S_State_In_Call, true, false,
         true},
        {"Adding no lines to conference: No conference in progress.", LS_IDLE, LS_IDLE, 0, 0, S_State_In_Call, false,
         false, true},
    };
    QueriedController* c = with_controller();
    for (const auto& r : rows) {
        lines(r.s1, r.s2, r.sp1, r.sp2);
        hook->SetHookFlags(P);
        session(1)->SetState(r.state1);
        session(1)->encrypted = r.enc1;
        session(2)->encrypted = r.enc2;
        c->encryption_idle = r.encryption_idle;
        ui.clear();
        int before = traced_count(r.text);
        run(BN_CONF, nullptr, -1);
        EXPECT_EQ(before + 1, traced_count(r.text)) << r.text;
        expect_lines(r.s1, r.s2, r.text);
        EXPECT_EQ(r.sp1, hook->GetLineSpecialState(1)) << r.text;
        EXPECT_EQ(r.sp2, hook->GetLineSpecialState(2)) << r.text;
        EXPECT_EQ(P, hook->GetHookFlags()) << r.text;
        EXPECT_TRUE(ui.take_keys().empty()) << r.text;
    }
    EXPECT_TRUE(traced("GetConfEligibleCount: return 1 for encrypted=no"));
}

TEST_F(LineKeyTest, ConferenceKeyJoins) {
    // Two held lines of equal encryption join and come back.
    lines(LS_ON_HOLD, LS_ON_HOLD);
    hook->AddLineToHoldList(1);
    hook->AddLineToHoldList(2);
    run(BN_CONF, nullptr, -1);
    expect_lines(LS_ACTIVE, LS_ACTIVE, "held lines");
    EXPECT_EQ(2, hook->GetInConfLinesCount());
    EXPECT_TRUE(hook->GetHoldList().empty());
    EXPECT_TRUE(traced("AddAllEligibleToConf: InConfLines=2 lines_added=2"));
    EXPECT_EQ(S, hook->GetHookFlags()); // nothing was in use: the speaker
    EXPECT_EQ(AM_SPEAKER, hook->GetAudioMode());

    // A held conference is resumed.
    hook->HoldConference();
    run(BN_CONF, nullptr, -1);
    expect_lines(LS_ACTIVE, LS_ACTIVE, "held conference");
    EXPECT_EQ(2, hook->GetInConfLinesCount());

    // The active call takes the held one into a new conference.
    lines(LS_ACTIVE, LS_ON_HOLD);
    hook->AddLineToHoldList(2);
    run(BN_CONF, nullptr, -1);
    expect_lines(LS_ACTIVE, LS_ACTIVE, "active and held");
    EXPECT_EQ(LSS_IN_CONFERENCE, hook->GetLineSpecialState(1));
    EXPECT_EQ(LSS_IN_CONFERENCE, hook->GetLineSpecialState(2));
    EXPECT_TRUE(traced("AddAllEligibleToConf: InConfLines=2 lines_added=1"));

    // A conference member may not take a ringing call of the other encryption.
    lines(LS_ACTIVE, LS_RINGING, LSS_IN_CONFERENCE, 0);
    session(2)->encrypted = true;
    run(BN_CONF, nullptr, -1);
    EXPECT_TRUE(traced("Some ringing lines can't added to conference. Encryption is different for call and "
                       "conference."));
    expect_lines(LS_ACTIVE, LS_RINGING, "ringing mismatch");
    EXPECT_EQ(LSS_IDLE, hook->GetLineSpecialState(2));
}

TEST_F(LineKeyTest, ConsultLineForAFurtherConferenceCall) {
    // A conference alone on line 1: line 2 joins it and opens the dialling screen.
    lines(LS_ACTIVE, LS_IDLE, LSS_IN_CONFERENCE, 0);
    EXPECT_TRUE(hook->ActivateConsultCall());
    expect_lines(LS_ACTIVE, LS_ACTIVE, "consult");
    EXPECT_EQ(LSS_IN_CONFERENCE, hook->GetLineSpecialState(2));
    EXPECT_EQ((Keys{{0, BN_SOFT_HOOK}}), ui.take_keys());
    EXPECT_TRUE(traced("Activating line 2 for consult call."));

    // With a held line the free line's call key is pressed instead.
    lines(LS_ON_HOLD, LS_IDLE);
    EXPECT_TRUE(hook->ActivateConsultCall());
    EXPECT_EQ((Keys{{270, BN_NONE}}), ui.take_keys());
    lines(LS_IDLE, LS_ON_HOLD);
    EXPECT_TRUE(hook->ActivateConsultCall());
    EXPECT_EQ((Keys{{269, BN_NONE}}), ui.take_keys());
    expect_lines(LS_IDLE, LS_ON_HOLD, "the key does the rest");

    // No free line.
    lines(LS_ACTIVE, LS_ACTIVE);
    EXPECT_FALSE(hook->ActivateConsultCall());
    EXPECT_TRUE(traced("Can not activate consult call: all lines are busy."));
    QueriedController* c = with_controller();
    c->linked = session(1);
    session(1)->SetConfLegFlag(false); // a silently monitored leg
    int busy = traced_count("Can not activate consult call: all lines are busy.");
    EXPECT_FALSE(hook->ActivateConsultCall());
    session(1)->SetConfLegFlag(true);
    EXPECT_FALSE(hook->ActivateConsultCall());
    EXPECT_EQ(busy, traced_count("Can not activate consult call: all lines are busy."));
    auto telephony = ui.take_telephony();
    ASSERT_EQ(1u, telephony.size());
    EXPECT_EQ(QD_Tel_Resource_Temporary_Unavailable, telephony[0].first);
    EXPECT_EQ(nullptr, telephony[0].second);
    EXPECT_TRUE(ui.take_keys().empty());
}

// ------------------------------------------------------------------ queries

TEST_F(LineKeyTest, IsGoingOnHook) {
    qdtest::FakeHardware hardware;
    const struct {
        int button;
        uint8_t flags;
        bool headset;
        uint8_t s1;
        const char* text;
        bool going;
    } rows[] = {
        {BN_HOOK, P, false, LS_ACTIVE, nullptr, true},
        {BN_HOOK, P | S, false, LS_ACTIVE, nullptr, false},
        {BN_HOOK2, H2, true, LS_ACTIVE, nullptr, true},
        {BN_HOOK2, H2 | P, true, LS_ACTIVE, nullptr, false},
        {BN_HOOK2, H2 | P, false, LS_ACTIVE, nullptr, true},
        {BN_HOOK2, H2 | S, false, LS_ACTIVE, nullptr, false},
        {BN_SPEAKER, S, false, LS_ACTIVE, nullptr, true},
        {BN_SPEAKER, S | P, false, LS_ACTIVE, nullptr, false},
        {BN_CALL1, P, false, LS_ACTIVE, nullptr, true},
        {BN_CALL1, P, false, LS_ACTIVE, "55", false},
        {BN_CALL1, 0, false, LS_ACTIVE, nullptr, false},
        {BN_CALL2, P, false, LS_ACTIVE, nullptr, false},
        {BN_CALL1, P, false, LS_ON_HOLD, nullptr, false},
        {BN_REDIAL, P, false, LS_ACTIVE, nullptr, false},
        {BN_CONF, P, false, LS_ACTIVE, nullptr, false},
    };
    for (const auto& r : rows) {
        lines(r.s1, LS_IDLE);
        hook->SetHookFlags(r.flags);
        hardware.headset_on = r.headset;
        EXPECT_EQ(r.going, hook->IsGoingOnHook(r.button, r.text))
            << ButtonName(r.button) << " flags=" << int(r.flags) << " headset=" << r.headset;
    }
}

TEST_F(LineKeyTest, ConferenceEligibleLines) {
    lines(LS_RINGING, LS_ON_HOLD);
    session(1)->encrypted = true;
    EXPECT_EQ(1, hook->GetConfEligibleCount(true));
    EXPECT_EQ(1, hook->GetConfEligibleCount(false));
    EXPECT_EQ(0, hook->GetHeldConfEligibleCount(true));
    EXPECT_EQ(1, hook->GetHeldConfEligibleCount(false));
    EXPECT_TRUE(traced("GetConfEligibleCount: return 1 for encrypted=yes"));
    // Conference members and lines in other states do not count.
    lines(LS_RINGING, LS_ACTIVE, LSS_IN_CONFERENCE, 0);
    EXPECT_EQ(0, hook->GetConfEligibleCount(true));
    EXPECT_EQ(0, hook->GetConfEligibleCount(false));
    EXPECT_TRUE(traced("GetConfEligibleCount: return 0 for encrypted=no"));
}

TEST_F(LineKeyTest, DroppingTheActiveLine) {
    lines(LS_ACTIVE, LS_ON_HOLD, LSS_CONSULT, LSS_TRANSFERRED);
    hook->SetHookFlags(P);
    hook->DropActiveLine();
    expect_lines(LS_IDLE, LS_ON_HOLD, "dropped");
    EXPECT_EQ(LSS_IDLE, hook->GetLineSpecialState(2));
    EXPECT_TRUE(traced("Hook Info: BN_CALL1. DNIS: NULL"));
}

} // namespace
