// test-labels: unit
// The line and hook controller: line words and names, availability, the line for
// an offered call, the hold list, hold and retrieve, the end of a line's call, the
// conference, transfer and park roles, the audio mode with the real audio
// manager, volumes through the hardware and the settings, the state dump, and
// line numbers outside 1 and 2.
#include "control/hook_controller_fixture.h"
#include "control/session_controller.h"

#include "core/program_options.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/terminal.h"
#include "core/ui_event_sink.h"
#include "rtp/rtp_manager.h"
#include "session/session.h"
#include "session/session_services.h"
#include "support/fake_hardware.h"
#include "support/pty.h"
#include "support/rtp_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using hooktest::HookControllerTest;
using hooktest::Leds;

// ------------------------------------------------------------------ a new controller

TEST_F(HookControllerTest, NewControllerIsIdleWithBothLinesInactive) {
    EXPECT_TRUE(hook->IsIdle());
    EXPECT_EQ(AM_NONE, hook->GetAudioMode());
    EXPECT_EQ(AM_NONE, hook->GetVolumeAdjustTarget());
    hook->Print(false);
    EXPECT_TRUE(traced("\nPR_HOOK: on SEC_HOOK: on SPKR: on\nLine 1: INACTIVE (Special State Idle)\n"
                       "Line 2: INACTIVE (Special State Idle)\n"));

    HookEvent dial(BN_SEND, "5551234", -1);
    hook->LogState(&dial);
    EXPECT_TRUE(traced("Hook Info: BN_SEND. DNIS: 5551234\n"));
    HookEvent speaker(BN_SPEAKER, nullptr, -1);
    hook->SetHookFlags(QDMediaHookController::HOOK_PRIMARY | QDMediaHookController::HOOK_SPEAKER);
    hook->Print(&speaker, false);
    EXPECT_TRUE(traced("Hook Info: BN_SPEAKER. DNIS: NULL\n"));
    EXPECT_TRUE(traced("\nPR_HOOK: off SEC_HOOK: on SPKR: off\n"));
    EXPECT_FALSE(hook->IsIdle());
    EXPECT_EQ(2, hook->GetOffHookCount());

    // It answers the paging receiver and the sessions while it exists.
    lines(LS_IDLE, LS_ACTIVE, 0, LSS_IN_CONFERENCE);
    EXPECT_EQ(2, QD::ActiveLineProvider::get()->GetActiveLine());
    EXPECT_TRUE(QDSessionServices::get()->IsLineInConference(2));
    hook.reset();
    EXPECT_EQ(nullptr, QD::ActiveLineProvider::get());
    EXPECT_FALSE(QDSessionServices::get()->IsLineInConference(2));
}

TEST_F(HookControllerTest, LineWordsNamesAndKeys) {
    lines(LS_RINGING, LS_ON_HOLD, LSS_PARKED, LSS_CONF_PARKED);
    for (uint8_t bad : {uint8_t(0), uint8_t(3), uint8_t(255)}) {
        hook->SetLineState(bad, LS_ACTIVE, true);
        hook->SetLineSpecialState(bad, LSS_CONSULT);
        EXPECT_EQ(LS_INACTIVE, hook->GetLineState(bad));
        EXPECT_EQ(LSS_IDLE, hook->GetLineSpecialState(bad));
    }
    EXPECT_EQ(LS_RINGING, hook->GetLineState(1));
    EXPECT_EQ(LS_ON_HOLD, hook->GetLineState(2));
    EXPECT_EQ(LSS_PARKED, hook->GetLineSpecialState(1));
    EXPECT_EQ(LSS_CONF_PARKED, hook->GetLineSpecialState(2));

    const char* states[] = {"IDLE", "ACTIVE", "ON_HOLD", "RINGING", "UNKNOWN"};
    for (int s = 0; s <= 4; ++s)
        EXPECT_STREQ(states[s], QDMediaHookController::LineStateName(s));
    EXPECT_STREQ("INACTIVE", QDMediaHookController::LineStateName(15));
    EXPECT_STREQ("UNKNOWN", QDMediaHookController::LineStateName(14));
    const char* specials[] = {"Special State Idle",  "Line In Conference", "Line Is Transferred",
                              "Transfer Consult Call", "Line Is Parked",   "Line in Conf is Parked",
                              "No Special State"};
    for (int v = 0; v <= 6; ++v)
        EXPECT_STREQ(specials[v], QDMediaHookController::LineSpecialStateName(v));
    EXPECT_STREQ("No Special State", QDMediaHookController::LineSpecialStateName(-1));

    const struct {
        uint8_t line;
        int button;
    } keys[] = {{0, BN_NONE}, {1, BN_CALL1}, {2, BN_CALL2}, {3, BN_CALL3}, {4, BN_CALL4}, {5, BN_NONE}};
    for (const auto& k : keys)
        EXPECT_EQ(k.button, QDMediaHookController::GetLineButton(k.line)) << int(k.line);
    const struct {
        int button;
        uint8_t line;
    } buttons[] = {{BN_SPEAKER, 0}, {BN_CALL1, 1}, {BN_CALL2, 2}, {BN_CALL4, 4}, {BN_SEND, 0}, {BN_NONE, 0}};
    for (const auto& b : buttons)
        EXPECT_EQ(b.line, QDMediaHookController::GetButtonLine(b.button)) << b.button;
}

TEST_F(HookControllerTest, LineAvailability) {
    hook->SetLineAvailable(1, true);
    EXPECT_EQ(LS_IDLE, hook->GetLineState(1));
    EXPECT_TRUE(traced("HookController: line 1 now avail"));
    EXPECT_EQ(LS_INACTIVE, hook->GetLineState(2));

    // Any state but INACTIVE is reset first.
    hook->SetLineAvailable(2, true);
    lines(LS_IDLE, LS_ON_HOLD, 0, LSS_TRANSFERRED);
    hook->AddLineToHoldList(2);
    hook->SetLineAvailable(2, false);
    EXPECT_EQ(LS_INACTIVE, hook->GetLineState(2));
    EXPECT_EQ(LSS_IDLE, hook->GetLineSpecialState(2));
    EXPECT_EQ(0, hook->GetFirstHeldLine());
    EXPECT_TRUE(traced("CompleteLineReset: 2"));
    EXPECT_TRUE(traced("HookController: line 2 now not avail"));
    // Nothing to change.
    int logged = traced_count("now avail");
    hook->SetLineAvailable(1, true);
    hook->SetLineAvailable(2, false);
    EXPECT_EQ(logged, traced_count("now avail"));
    EXPECT_EQ(1, traced_count("now not avail"));
    EXPECT_TRUE(hook->IsAllLinesIdle());
}

TEST_F(HookControllerTest, LineForAnOfferedCall) {
    make_sessions();
    const struct {
        uint8_t s1, s2;
        bool sip1, second_only;
        uint8_t chosen;
    } rows[] = {
        {LS_IDLE, LS_IDLE, true, false, 1},      {LS_ACTIVE, LS_IDLE, true, false, 2},
        {LS_IDLE, LS_IDLE, false, false, 2},     {LS_ACTIVE, LS_RINGING, true, false, 0},
        {LS_IDLE, LS_IDLE, true, true, 2},       {LS_IDLE, LS_INACTIVE, true, true, 2},
        {LS_IDLE, LS_ON_HOLD, true, true, 0},    {LS_INACTIVE, LS_INACTIVE, true, false, 0},
    };
    for (const auto& r : rows) {
        lines(r.s1, r.s2);
        session(1)->sip = r.sip1;
        EXPECT_EQ(r.chosen, hook->SetFirstAvailableRinging(r.second_only))
            << int(r.s1) << " " << int(r.s2) << " " << r.sip1 << r.second_only;
        if (r.chosen) {
            EXPECT_EQ(LS_RINGING, hook->GetLineState(r.chosen));
        }
        EXPECT_TRUE(traced("HookController::SetFirstAvailableRinging - " + std::to_string(r.chosen)));
    }
    // Without sessions no line is free.
    for (uint8_t line = 1; line <= 2; ++line) {
        delete hooktest::session_slot(line);
        hooktest::session_slot(line) = nullptr;
    }
    lines(LS_IDLE, LS_IDLE);
    EXPECT_EQ(0, hook->SetFirstAvailableRinging(false));

    lines(LS_RINGING, LS_ON_HOLD);
    EXPECT_EQ(1, hook->GetFirstRingingLine());
    EXPECT_EQ(0, hook->GetFirstIdleLine());
    EXPECT_TRUE(traced("HookController::GetFirstIdleLine - 0"));
    hook->ClearRingingLine(1);
    hook->ClearRingingLine(2);
    EXPECT_EQ(LS_IDLE, hook->GetLineState(1));
    EXPECT_EQ(LS_ON_HOLD, hook->GetLineState(2));
    EXPECT_EQ(AM_RINGER, hook->GetAudioMode()); // the clear updates the audio
}

// ------------------------------------------------------------------ hold

TEST_F(HookControllerTest, HoldListKeepsTheOrderOfHolding) {
    lines(LS_ACTIVE, LS_ACTIVE);
    hook->ToggleLineHold(1);
    hook->ToggleLineHold(2);
    EXPECT_EQ((std::vector<uint8_t>{1, 2}), hook->GetHoldList());
    EXPECT_EQ(1, hook->GetFirstHeldLine());
    EXPECT_EQ(2, hook->GetHeldLinesCount());

    hook->ToggleLineHold(1);
    EXPECT_EQ(std::vector<uint8_t>{2}, hook->GetHoldList());
    EXPECT_EQ(LS_ACTIVE, hook->GetLineState(1));
    EXPECT_EQ(QDMediaHookController::HOOK_SPEAKER, hook->GetHookFlags()); // retrieved on the speaker
    EXPECT_EQ((Leds{{BN_SPEAKER, 1}}), ui.take());

    hook->AddLineToHoldList(1);
    hook->AddLineToHoldList(2);
    EXPECT_EQ((std::vector<uint8_t>{1, 2}), hook->GetHoldList());
    EXPECT_TRUE(traced("** AddLineToHoldList: Line 2 added"));
    EXPECT_TRUE(hook->DeleteLineFromHoldList(1));
    EXPECT_FALSE(hook->DeleteLineFromHoldList(1));
    EXPECT_EQ(2, traced_count("** DeleteLineFromHoldList: Line 1 deleted")); // the retrieve, then this one

    // Other states and line 0 do nothing.
    lines(LS_RINGING, LS_IDLE);
    hook->ToggleLineHold(1);
    hook->ToggleLineHold(0);
    EXPECT_EQ(LS_RINGING, hook->GetLineState(1));
}

TEST_F(HookControllerTest, RetrievingAConferenceOrTransferredLine) {
    lines(LS_ACTIVE, LS_ACTIVE, LSS_IN_CONFERENCE, LSS_IN_CONFERENCE);
    hook->SetPrimaryOffHook(true);
    hook->ToggleLineHold(2);
    EXPECT_EQ(LS_ON_HOLD, hook->GetLineState(1));
    EXPECT_EQ(LS_ON_HOLD, hook->GetLineState(2));
    EXPECT_TRUE(hook->IsConferenceOnHold());
    hook->ToggleLineHold(1);
    EXPECT_EQ(LS_ACTIVE, hook->GetLineState(1));
    EXPECT_EQ(LS_ACTIVE, hook->GetLineState(2));
    EXPECT_TRUE(hook->GetHoldList().empty());
    EXPECT_EQ((std::vector<bool>{true, true}), reports());
    EXPECT_TRUE(ui.take().empty()); // a hook was off: no speaker

    lines(LS_ON_HOLD, LS_ACTIVE, LSS_TRANSFERRED, LSS_CONSULT);
    hook->ToggleLineHold(1);
    EXPECT_EQ(LSS_IDLE, hook->GetLineSpecialState(1));
    EXPECT_EQ(LSS_IDLE, hook->GetLineSpecialState(2));
}

TEST_F(HookControllerTest, ReleasingAHeldLine) {
    lines(LS_ACTIVE, LS_ACTIVE);
    hook->ReleaseHeldLine(1);
    EXPECT_EQ(LS_ACTIVE, hook->GetLineState(1));

    lines(LS_ON_HOLD, LS_IDLE, LSS_IN_CONFERENCE, LSS_IN_CONFERENCE);
    hook->AddLineToHoldList(1);
    hook->SetHookFlags(QDMediaHookController::HOOK_SPEAKER | QDMediaHookController::HOOK_SECONDARY);
    hook->ReleaseHeldLine(1);
    EXPECT_EQ(LS_IDLE, hook->GetLineState(1));
    EXPECT_TRUE(hook->GetHoldList().empty());
    EXPECT_EQ(LSS_IDLE, hook->GetLineSpecialState(1));
    EXPECT_EQ(LSS_IDLE, hook->GetLineSpecialState(2)); // the conference dissolved
    EXPECT_EQ(QDMediaHookController::HOOK_SECONDARY, hook->GetHookFlags());
    EXPECT_EQ((Leds{{BN_SPEAKER, 0}}), ui.take());

    // The secondary hook goes when the speaker is off; an ACTIVE line keeps both.
    lines(LS_ON_HOLD, LS_IDLE);
    hook->ReleaseHeldLine(1);
    EXPECT_EQ(0, hook->GetHookFlags());
    EXPECT_EQ((Leds{{BN_HOOK2, 0}}), ui.take());
    lines(LS_ON_HOLD, LS_ACTIVE);
    hook->SetHookFlags(QDMediaHookController::HOOK_SPEAKER);
    hook->ReleaseHeldLine(1);
    EXPECT_EQ(QDMediaHookController::HOOK_SPEAKER, hook->GetHookFlags());
    EXPECT_TRUE(ui.take().empty());
}

TEST_F(HookControllerTest, CompleteLineResetEndsEveryRole) {
    const struct {
        uint8_t state1, special1, special2;
        uint8_t after1, after2;
    } rows[] = {
        {LS_ACTIVE, LSS_IN_CONFERENCE, LSS_IN_CONFERENCE, LSS_IDLE, LSS_IDLE},
        {LS_ACTIVE, LSS_IN_CONFERENCE, LSS_CONF_PARKED, LSS_IDLE, LSS_PARKED},
        {LS_ON_HOLD, LSS_CONF_PARKED, LSS_IN_CONFERENCE, LSS_PARKED, LSS_IDLE},
        {LS_ACTIVE, LSS_PARKED, LSS_IDLE, LSS_IDLE, LSS_IDLE},
        {LS_ACTIVE, LSS_CONSULT, LSS_TRANSFERRED, LSS_IDLE, LSS_IDLE},
        {LS_RINGING, LSS_IDLE, LSS_PARKED, LSS_IDLE, LSS_PARKED},
    };
    for (const auto& r : rows) {
        lines(r.state1, LS_ON_HOLD, r.special1, r.special2);
        hook->AddLineToHoldList(1);
        hook->AddLineToHoldList(2);
        hook->SetHookFlags(QDMediaHookController::HOOK_PRIMARY | QDMediaHookController::HOOK_SPEAKER |
                           QDMediaHookController::HOOK_SECONDARY);
        ui.take();
        hook->CompleteLineReset(1);
        EXPECT_EQ(LS_IDLE, hook->GetLineState(1));
        EXPECT_EQ(r.after1, hook->GetLineSpecialState(1)) << int(r.special1) << " " << int(r.special2);
        EXPECT_EQ(r.after2, hook->GetLineSpecialState(2)) << int(r.special1) << " " << int(r.special2);
        EXPECT_EQ(QDMediaHookController::HOOK_PRIMARY, hook->GetHookFlags());
        EXPECT_EQ((Leds{{BN_SPEAKER, 0}, {BN_HOOK2, 0}}), ui.take());
        std::vector<uint8_t> held = hook->GetHoldList();
        std::vector<uint8_t> expected = r.state1 == LS_ON_HOLD ? std::vector<uint8_t>{2} : std::vector<uint8_t>{1, 2};
        EXPECT_EQ(expected, held);
    }
    EXPECT_TRUE(traced("CompleteLineReset: 1"));
    EXPECT_TRUE(traced("Line 1: IDLE"));
}

// ------------------------------------------------------------------ conference

TEST_F(HookControllerTest, ConferenceBookkeeping) {
    make_sessions();
    lines(LS_ACTIVE, LS_ON_HOLD);
    hook->AddToConference(1);
    hook->AddToConference(2);
    EXPECT_TRUE(traced("AddToConference: line 2"));
    EXPECT_EQ(2, hook->GetInConfLinesCount());
    EXPECT_TRUE(traced("GetInConfLinesCount returning 2"));
    hook->HoldConference();
    EXPECT_EQ(2, hook->GetHeldLinesCount());
    hook->ResumeConference();
    EXPECT_EQ(2, hook->GetActiveLinesCount());
    EXPECT_EQ((std::vector<bool>{false, false, true, true}), reports());

    // The first connected member tells whether the conference is encrypted.
    session(2)->encrypted = true;
    session(1)->SetState(S_State_Dialing);
    EXPECT_FALSE(hook->IsLineConnected(1));
    EXPECT_FALSE(hook->AreConferenceLinesConnected());
    EXPECT_TRUE(hook->IsConferenceEncrypted());
    session(1)->SetState(S_State_In_Call);
    EXPECT_TRUE(hook->AreConferenceLinesConnected());
    EXPECT_FALSE(hook->IsConferenceEncrypted());

    // Removing one of two dissolves it.
    hook->ParkLine(2);
    EXPECT_EQ(LSS_CONF_PARKED, hook->GetLineSpecialState(2));
    hook->RemoveFromConference(1);
    EXPECT_EQ(LSS_IDLE, hook->GetLineSpecialState(1));
    EXPECT_EQ(LSS_PARKED, hook->GetLineSpecialState(2));
    EXPECT_EQ(0, hook->GetInConfLinesCount());
    EXPECT_FALSE(hook->IsConferenceEncrypted());

    lines(LS_ACTIVE, LS_ACTIVE, LSS_IN_CONFERENCE, LSS_CONF_PARKED);
    hook->ReleaseAllInConference();
    EXPECT_EQ(LS_IDLE, hook->GetLineState(1));
    EXPECT_EQ(LS_IDLE, hook->GetLineState(2));
    EXPECT_EQ(LSS_PARKED, hook->GetLineSpecialState(2));
    EXPECT_TRUE(traced("ReleaseAllInConference called"));
}

TEST_F(HookControllerTest, TransferAndPark) {
    make_sessions();
    lines(LS_IDLE, LS_IDLE);
    EXPECT_FALSE(hook->StartTransfer()); // no ACTIVE line
    lines(LS_ACTIVE, LS_RINGING);
    EXPECT_FALSE(hook->StartTransfer());
    EXPECT_TRUE(traced("Can not activate transfer consult call: all lines are busy."));
    session(1)->sip = false;
    lines(LS_ACTIVE, LS_IDLE);
    EXPECT_FALSE(hook->StartTransfer()); // the active line is busy
    session(1)->sip = true;

    EXPECT_TRUE(hook->StartTransfer());
    EXPECT_EQ(LSS_TRANSFERRED, hook->GetLineSpecialState(1));
    EXPECT_EQ(LSS_CONSULT, hook->GetLineSpecialState(2));
    EXPECT_EQ(LS_ACTIVE, hook->GetLineState(1));
    EXPECT_EQ(LS_ACTIVE, hook->GetLineState(2));
    EXPECT_TRUE(hook->IsTransferInProgress());
    EXPECT_TRUE(traced("Line 1 put on hold for transfer."));
    EXPECT_TRUE(traced("Line 2 activated as a transfer consult call."));

    hook->CancelConsultCall();
    EXPECT_EQ(LS_IDLE, hook->GetLineState(2));
    EXPECT_FALSE(hook->IsTransferInProgress());
    EXPECT_EQ(0, hook->GetConsultLine());
    EXPECT_EQ(0, hook->GetTransferredLine());

    const struct {
        uint8_t before, parked, unparked;
    } parks[] = {{LSS_IDLE, LSS_PARKED, LSS_IDLE}, {LSS_IN_CONFERENCE, LSS_CONF_PARKED, LSS_IN_CONFERENCE}};
    for (const auto& p : parks) {
        hook->SetLineSpecialState(1, p.before);
        hook->ParkLine(1);
        EXPECT_EQ(p.parked, hook->GetLineSpecialState(1));
        EXPECT_TRUE(hook->IsLineParked(1));
        hook->UnparkLine(1);
        EXPECT_EQ(p.unparked, hook->GetLineSpecialState(1));
    }
}

TEST_F(HookControllerTest, AllHooksDownReleasesTheActiveLines) {
    lines(LS_ACTIVE, LS_ACTIVE, LSS_CONSULT, LSS_TRANSFERRED);
    hook->ReleaseActiveLines();
    EXPECT_EQ(LS_IDLE, hook->GetLineState(1));
    EXPECT_EQ(LS_IDLE, hook->GetLineState(2));
    EXPECT_EQ(LSS_IDLE, hook->GetLineSpecialState(2));
    lines(LS_ACTIVE, LS_ON_HOLD, LSS_PARKED, LSS_PARKED);
    hook->ReleaseActiveLines();
    EXPECT_EQ(LSS_IDLE, hook->GetLineSpecialState(1));
    EXPECT_EQ(LSS_PARKED, hook->GetLineSpecialState(2));
    EXPECT_EQ(LS_ON_HOLD, hook->GetLineState(2));
    EXPECT_EQ(AM_RINGER, hook->GetAudioMode());
    LineSet active;
    active.Add(1);
    active.Add(2);
    hook->GetActiveLines(active);
    EXPECT_EQ(0u, active.Count());
}

// ------------------------------------------------------------------ audio

TEST_F(HookControllerTest, AudioModeFollowsTheLinesAndHooks) {
    hook->UpdateAudioMode(true);
    EXPECT_EQ(AM_RINGER, hook->GetAudioMode());
    EXPECT_TRUE(traced("AnalogCodecSelect: new=3 cur=-1"));
    // Without the reset the ringer stays as it is; the reset passes through "none"
    // first, so the start-up selects the ringer again.
    hook->UpdateAudioMode(false);
    EXPECT_EQ(1, traced_count("AnalogCodecSelect: new=3"));
    hook->UpdateAudioMode(true);
    EXPECT_EQ(AM_RINGER, hook->GetAudioMode());
    EXPECT_EQ(2, traced_count("AnalogCodecSelect: new=3"));

    const struct {
        uint8_t flags;
        int mode;
    } rows[] = {
        {QDMediaHookController::HOOK_SECONDARY | QDMediaHookController::HOOK_SPEAKER, AM_HANDSET},
        {QDMediaHookController::HOOK_SPEAKER | QDMediaHookController::HOOK_PRIMARY, AM_SPEAKER},
        {QDMediaHookController::HOOK_PRIMARY, AM_HANDSET},
        {0, AM_HANDSET}, // no hook in use: unchanged
    };
    lines(LS_ACTIVE, LS_IDLE);
    for (const auto& r : rows) {
        hook->SetHookFlags(r.flags);
        hook->UpdateAudioMode(false);
        EXPECT_EQ(r.mode, hook->GetAudioMode()) << int(r.flags);
        EXPECT_EQ(r.mode, audio->AnalogCodec());
    }
}

TEST_F(HookControllerTest, RingerMutedWhileACallsAudioIsStillConnectedAtHangUp) {
    qdtest::FakeHardware hardware;
    hook->SetAudioMode(AM_HANDSET);
    ASSERT_TRUE(audio->Connect(RTP0, 0, ANALOG, 0));
    hook->SetGoingOnHookFlag(true);
    hook->SetAudioMode(AM_RINGER);
    EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{3, 0}}), hardware.calls());
    EXPECT_TRUE(audio->VolumeRestoreRequested());
    EXPECT_EQ(AM_RINGER, audio->AnalogCodec());
    std::string trace = trace_text();
    size_t zero = trace.find("Setting ringer volume to zero.");
    ASSERT_NE(std::string::npos, zero);
    EXPECT_NE(std::string::npos, trace.find("AnalogCodecSelect: new=3 cur=", zero));

    // Not while a page plays, not when idle, not without hanging up. (A restore
    // asked for before may still come from the audio manager's timer: it sets
    // the stored volumes, never 0.)
    {
        hw_config_WA hw;
        hw->ring_volume = 7;
    }
    const struct {
        bool page, idle, going;
    } quiet[] = {{true, false, true}, {false, true, true}, {false, false, false}};
    for (const auto& q : quiet) {
        audio->DiscRtpSrc(2); // ends a page
        audio->DiscDst(ANALOG, 0);
        audio->Initialize(); // drops the volume restore request
        hardware.clear();
        if (q.page) {
            ASSERT_TRUE(audio->Connect(RTP_PAGE, 0, ANALOG, 0));
        } else if (!q.idle) {
            ASSERT_TRUE(audio->Connect(RTP0, 0, ANALOG, 0));
        }
        hook->SetGoingOnHookFlag(q.going);
        hook->SetAudioMode(AM_HANDSET);
        hook->SetAudioMode(AM_RINGER);
        const auto calls = hardware.calls();
        EXPECT_EQ(calls.end(), std::find(calls.begin(), calls.end(), std::make_pair(3, 0)))
            << q.page << q.idle << q.going;
        EXPECT_FALSE(audio->VolumeRestoreRequested());
    }
}

TEST_F(HookControllerTest, VolumesOfTheAudioMode) {
    {
        hw_config_WA hw;
        hw->handset_volume = 4;
        hw->speaker_volume = 5;
        hw->ring_volume = 6;
    }
    const struct {
        int mode, volume;
    } reads[] = {{AM_HANDSET, 4}, {AM_HEADSET, -1}, {AM_SPEAKER, 5}, {AM_RINGER, 6}, {AM_NONE, -1}};
    for (const auto& r : reads) {
        hook->SetAudioMode(r.mode);
        EXPECT_EQ(r.volume, hook->GetVolume()) << r.mode;
    }
    EXPECT_EQ(2, traced_count("Unknown codec type"));

    qdtest::FakeHardware hardware;
    hook->SetAudioMode(AM_SPEAKER);
    hook->SetVolume(7);
    EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{2, 7}}), hardware.calls());
    {
        hw_config_RA hw;
        EXPECT_EQ(7, hw->speaker_volume);
    }
    EXPECT_TRUE(traced("Set Speaker volume to 7"));
    hook->SetAudioMode(AM_NONE);
    hook->SetVolume(9);
    EXPECT_EQ(1u, hardware.calls().size());

    hook->EndVolumeAdjust();
    EXPECT_EQ(AM_NONE, hook->GetVolumeAdjustTarget());
    EXPECT_FALSE(traced("AudioManager::DiscDst <ANALOG>"));
}

TEST_F(HookControllerTest, StateDumpOnTheTestTerminal) {
    qdtest::PtyPair pty;
    ASSERT_TRUE(pty.open());
    FILE* in = fdopen(dup(pty.slave), "r");
    FILE* out = fdopen(dup(pty.slave), "w");
    ASSERT_TRUE(in && out);
    {
        TTerminal term(in, out);
        lines(LS_RINGING, LS_ON_HOLD, LSS_IDLE, LSS_PARKED);
        HookEvent key(BN_CALL2, nullptr, -1);
        hook->Print(&key, true);
        std::string printed = pty.read_until("(Line Is Parked)");
        EXPECT_NE(std::string::npos, printed.find("Hook Info: BN_CALL2. DNIS: NULL")) << printed;
        EXPECT_NE(std::string::npos, printed.find("PR_HOOK: on SEC_HOOK: on SPKR: on")) << printed;
        EXPECT_NE(std::string::npos, printed.find("Line 1: RINGING (Special State Idle)")) << printed;
        EXPECT_NE(std::string::npos, printed.find("Line 2: ON_HOLD (Line Is Parked)")) << printed;
    }
    fclose(in);
    fclose(out);
}

// ------------------------------------------------------------------ bad lines

TEST_F(HookControllerTest, LinesOtherThanOneAndTwoAreIgnored) {
    make_sessions();
    lines(LS_ON_HOLD, LS_ACTIVE, LSS_IN_CONFERENCE, LSS_IN_CONFERENCE);
    hook->AddLineToHoldList(1);
    for (uint8_t bad : {uint8_t(0), uint8_t(3), uint8_t(255)}) {
        hook->SetLineAvailable(bad, false);
        hook->ClearRingingLine(bad);
        hook->ToggleLineHold(bad);
        hook->ReleaseHeldLine(bad);
        hook->CompleteLineReset(bad);
        hook->AddToConference(bad);
        hook->RemoveFromConference(bad);
        hook->ParkLine(bad);
        hook->UnparkLine(bad);
        EXPECT_FALSE(hook->IsLineActive(bad));
        EXPECT_FALSE(hook->IsLineInConference(bad));
        EXPECT_FALSE(hook->IsLineParked(bad));
        EXPECT_FALSE(hook->IsLineConnected(bad));
    }
    EXPECT_EQ(LS_ON_HOLD, hook->GetLineState(1));
    EXPECT_EQ(LS_ACTIVE, hook->GetLineState(2));
    EXPECT_EQ(2, hook->GetInConfLinesCount());
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(std::vector<uint8_t>{1}, hook->GetHoldList());
}

// The UI thread reads while the dispatch thread changes; run under the tsan preset.
TEST_F(HookControllerTest, ReadersSeeWholeValues) {
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            uint8_t s = hook->GetLineState(1);
            EXPECT_TRUE(s <= LS_RINGING || s == LS_INACTIVE);
            (void)hook->GetActiveLinesCount();
            (void)hook->GetAudioMode();
            (void)hook->IsIdle();
            (void)hook->GetFirstHeldLine();
            ++reads;
        }
    });
    hook->SetLineAvailable(1, true);
    hook->SetLineAvailable(2, true);
    for (int i = 0; i < 200; ++i) {
        hook->SetLineState(1, LS_ACTIVE, true);
        hook->ToggleLineHold(1);
        hook->ToggleLineHold(1);
        hook->AddToConference(2);
        hook->CompleteLineReset(2);
        hook->CompleteLineReset(1);
    }
    while (reads.load() < 10)
        std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_TRUE(hook->IsAllLinesIdle());
}

} // namespace
