// Key and hook processing of the line and hook controller.
//
// UpdateController applies one key or hook event to the line table and the hook
// flags: it decides which line the event concerns, answers a ringing line,
// seizes an idle one, retrieves a held one or ends the active one, builds the
// local conference for the conference key, keeps the hook flags in step with the
// real hooks, and at the end selects the audio path and announces the speaker
// and secondary-hook LEDs. It drives no session: the session controller hands the
// same event to the sessions afterwards and reads the outcome from the line table.
//
// A run either applies (the line and flag steps and the closing audio update) or
// stops early with a log line and no further change.
#include "control/media_hook_controller.h"
#include "control/session_controller.h"
#include "control/session_manager.h"

#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_key_event.h"
#include "core/qd_telephony_event.h"
#include "core/ui_event_sink.h"
#include "drivers/abstract_hardware.h"
#include "session/session.h"

namespace {

// Hook identifier of the events that a session's auto-answer timer posts.
constexpr int kAutoAnswerHookId = 2;
// The default key translation turns terminal keys 269 and 270 into the call keys
// of lines 1 and 2.
constexpr int kLineKeyTerminalBase = 268;

bool has_text(const char* text) { return text && *text; }

QDSessionController* session_controller() {
    QDSessionManager* manager = QDSessionManager::Current();
    return manager ? manager->GetSessionController() : nullptr;
}

bool calls_blocked() {
    QDSessionManager* manager = QDSessionManager::Current();
    return manager && manager->AreCallsBlocked();
}

void post_key(int tkey, int function) { QD::PostToUI(new QD::KeyEvent(tkey, function), false); }

} // namespace

struct QDMediaHookController::KeyRun {
    HookEvent* event;
    int button;
    uint8_t active;  // the line the event ends up applying to, 0 for none
    uint8_t keyLine; // the line of a call key, 0 for other keys
    bool noLine;
    bool autoAnswer;

    bool HasText() const { return has_text(event->GetDnis()); }
};

bool QDMediaHookController::IsGoingOnHook(int button, const char* dialled) {
    const uint8_t flags = GetHookFlags();
    switch (button) {
    case BN_HOOK:
        return flags == HOOK_PRIMARY;
    case BN_HOOK2:
        if (TAbstractHardware::instance()->IsHeadsetConnected())
            return flags == HOOK_SECONDARY;
        return (flags & uint8_t(~HOOK_PRIMARY)) == HOOK_SECONDARY;
    case BN_SPEAKER:
        return flags == HOOK_SPEAKER;
    case BN_CALL1:
    case BN_CALL2:
    case BN_CALL3:
    case BN_CALL4:
        return !IsIdle() && GetActiveLine() == GetButtonLine(button) && !has_text(dialled);
    default:
        return false;
    }
}

void QDMediaHookController::UpdateController(HookEvent* event) {
    if (!event)
        return;
    // A run that stops early clears the going-on-hook flag too: left set, it would
    // mute the ringer at the next switch to the ringer path.
    struct ClearGoingOnHook {
        QDMediaHookController* owner;
        ~ClearGoingOnHook() { owner->SetGoingOnHookFlag(false); }
    } clear_flag{this};

    LogState(event);

    KeyRun run{event, event->GetType(), GetActiveLine(), GetButtonLine(event->GetType()), false,
               event->GetHookId() == kAutoAnswerHookId};
    SetGoingOnHookFlag(IsGoingOnHook(run.button, event->GetDnis()));
    diag("UpdateController: btn=%s active line=%d", ButtonName(run.button), run.active);

    // An automatic answer concerns the line it was made for, while it still rings.
    if (run.autoAnswer && event->GetLine() != -1) {
        const int line = event->GetLine();
        if (line >= 1 && line <= kLines && GetLineState(uint8_t(line)) == LS_RINGING) {
            run.active = uint8_t(line);
            SetGoingOnHookFlag(false);
        } else {
            debug("Ignore auto aswer hook");
            return;
        }
    }

    if (!ChooseLine(run))
        return;
    if (!ApplyToLine(run))
        return;
    UpdateHookFlags(run);

    UpdateAudioMode(false);
    SetGoingOnHookFlag(false);
    Announce(BN_SPEAKER, IsSpeakerOffHook());
    Announce(BN_HOOK2, IsSecondaryOffHook());
    if (IsIdle())
        ReleaseActiveLines();
    LogState(nullptr);
}

// Decides the line of the event; true to apply, false to stop.
bool QDMediaHookController::ChooseLine(KeyRun& run) {
    switch (run.button) {
    case BN_HOOK:
    case BN_HOOK2:
    case BN_SPEAKER:
        return HookSwitchRules(run);
    case BN_SEND:
        if (!run.HasText())
            return false;
        return DialledTextRules(run);
    case BN_REDIAL:
        return DialledTextRules(run);
    case BN_CALL1:
    case BN_CALL2:
    case BN_CALL3:
    case BN_CALL4:
        return CallKeyRules(run);
    case BN_CONF:
        return ConferenceKeyRules(run);
    default:
        return true;
    }
}

bool QDMediaHookController::HookSwitchRules(KeyRun& run) {
    HookEvent* event = run.event;
    const int state = event->GetState();
    if (run.button == BN_HOOK) {
        // A hook switch that reports the state the controller already has.
        if ((state == 0 && IsPrimaryOffHook()) || (state == 1 && !IsPrimaryOffHook())) {
            diag("Synchronizing hooks - ignore HookEvent: %s", event->dump().c_str());
            return false;
        }
        // Lifting the handset with nothing in use opens the dialling screen.
        if (state == 0 && run.active == 0 && GetFirstIdleLine() != 0 && GetHeldLinesCount() == 0 &&
            !calls_blocked())
            post_key(0, BN_SOFT_HOOK);
        if (run.active == 0 && IsPrimaryOffHook())
            return true;
    }
    if (run.button == BN_HOOK || run.button == BN_HOOK2) {
        if (run.active == 0 && IsSecondaryOffHook())
            return true;
    } else {
        if ((state == 0 && IsSpeakerOffHook()) || (state == 1 && !IsSpeakerOffHook())) {
            diag("Synchronizing speaker hook - ignore HookEvent: %s", event->dump().c_str());
            return false;
        }
    }

    // Rules common to the three hook switches.
    if (run.active == 0 && IsSpeakerOffHook())
        return true;
    if (IsLineInConference(run.active)) {
        run.active = 0;
        return true;
    }
    if (run.active == 0) {
        const int line = event->GetLine();
        if (line >= 1 && line <= kLines && GetLineState(uint8_t(line)) == LS_RINGING)
            run.active = uint8_t(line);
        else
            run.active = GetFirstRingingLine();
        if (run.active == 0 && GetHeldLinesCount() != 0)
            return true;
        if (run.active == 0) {
            run.active = GetFirstIdleLine();
            if (run.active == 0)
                run.noLine = true;
        }
    }
    return DialledTextRules(run);
}

bool QDMediaHookController::DialledTextRules(KeyRun& run) {
    if (run.HasText() && run.active == 0 && !run.noLine) {
        run.active = GetFirstIdleLine();
        if (run.active == 0)
            run.noLine = true;
        return true;
    }
    // A number for the conference's new call goes to that call, not to the line
    // that carries the conference.
    if (IsLineInConference(run.active) && !AreConferenceLinesConnected())
        run.active = 0;
    return true;
}

bool QDMediaHookController::CallKeyRules(KeyRun& run) {
    HookEvent* event = run.event;
    if (GetLineState(run.keyLine) == LS_INACTIVE) {
        run.noLine = true;
        return true;
    }
    if (run.active != 0) {
        QDSession* session = GetSessionForLine(run.active);
        if (session && session->GetState() == S_State_Trans_To_On_Hold) {
            info("UpdateController: %s button ignored.", ButtonName(run.button));
            return false;
        }
    }
    if (run.active != 0 && run.active != run.keyLine) {
        const bool activeInConf = IsLineInConference(run.active);
        const bool keyInConf = IsLineInConference(run.keyLine);
        if (activeInConf && !keyInConf) {
            ReleaseAllInConference();
        } else if (!activeInConf) {
            SetLineState(run.active, LS_IDLE, false);
            const uint8_t special = GetLineSpecialState(run.active);
            if (special == LSS_TRANSFERRED || special == LSS_CONSULT)
                ClearTransferStates();
        } else if (!AreConferenceLinesConnected() && run.HasText()) {
            // Both in the conference: the number belongs to its new call.
            run.active = 0;
            return true;
        }
        run.active = run.keyLine;
        event->ClearDnis();
        return true;
    }
    if (run.active == 0) {
        run.active = run.keyLine;
        const uint8_t state = GetLineState(run.active);
        if (state == LS_RINGING || state == LS_ON_HOLD)
            event->ClearDnis();
    }
    return true;
}

bool QDMediaHookController::ConferenceKeyRules(KeyRun& run) {
    QDSessionController* controller = session_controller();
    if (controller && !controller->IsEncryptionIdle()) {
        warning("UpdateController: Ignoring Conference button. Some line processed encryption.");
        return false;
    }

    if (run.active == 0) {
        int conf = 0, held = 0, ringing = 0;
        for (uint8_t line = 1; line <= kLines; ++line) {
            const uint8_t state = GetLineState(line);
            if (IsLineInConference(line))
                ++conf;
            else if (state == LS_ON_HOLD)
                ++held;
            else if (state == LS_RINGING)
                ++ringing;
        }
        if (conf == 2) {
            if (IsConferenceOnHold())
                ResumeConference();
            return true;
        }
        if (ringing == 0 && held == 1)
            return ActivateConsultCall();
        if (conf == 0 && ringing == 1 && held == 0) {
            info("UpdateController: Ignoring Conference button. Only one line is ringing.");
            return false;
        }
        if (conf >= 1 && !IsConferenceEncrypted() && held == 0 && ringing == 0)
            return ActivateConsultCall();
        if (AddAllEligibleToConf())
            return true;
        info("UpdateController: Conference button ignored.");
        return false;
    }

    const bool activeInConf = IsLineInConference(run.active);
    if ((activeInConf && !AreConferenceLinesConnected()) || (!activeInConf && !IsLineConnected(run.active))) {
        info("UpdateController: Ignoring Conference button. Not all lines are connected.");
        return false;
    }
    if (activeInConf) {
        AddAllEligibleToConf();
    } else {
        const bool encrypted = IsSessionEncrypted(run.active);
        if (GetInConfLinesCount() != 0) {
            if (encrypted != IsConferenceEncrypted()) {
                info("UpdateController: Ignoring Conference button. Encryption state of new call and conference "
                     "is different.");
                return false;
            }
        } else if (GetConfEligibleCount(encrypted) == 0 && GetConfEligibleCount(!encrypted) != 0) {
            info("UpdateController: Ignoring Conference button. No eligible calls to create conference.");
            return false;
        }
        AddToConference(run.active);
        if (GetInConfLinesCount() < 2)
            AddAllEligibleToConf();
    }
    if (IsConferenceOnHold())
        ResumeConference();
    return true;
}

// Applies the event to its line; false when it stops there.
bool QDMediaHookController::ApplyToLine(KeyRun& run) {
    diag("IsGoingOnHook: %s", IsGoingOnHookFlag() ? "yes" : "no");
    if (run.active != 0 && run.button != BN_CONF) {
        const uint8_t line = run.active;
        if (GetLineState(line) == LS_ACTIVE) {
            const bool inConf = IsLineInConference(line);
            if (IsGoingOnHookFlag() || inConf) {
                SetLineState(line, LS_IDLE, false);
                run.event->ClearDnis();
                const uint8_t special = GetLineSpecialState(line);
                if (inConf)
                    RemoveFromConference(line);
                else if (special == LSS_CONSULT || special == LSS_TRANSFERRED)
                    ClearTransferStates();
                else if (IsLineParked(line))
                    UnparkLine(line);
            }
        } else if (IsLineInConference(line)) {
            ResumeConference();
        } else {
            if (GetLineState(line) == LS_ON_HOLD)
                DeleteLineFromHoldList(line);
            SetLineState(line, LS_ACTIVE, false);
        }
        return true;
    }
    if (run.noLine && run.button != BN_CONF) {
        warning("Hook is ignored: no line is available.");
        if (run.button == BN_HOOK) {
            uint8_t flags = GetHookFlags() ^ HOOK_PRIMARY;
            if (flags & HOOK_PRIMARY)
                flags = HOOK_PRIMARY;
            SetHookFlags(flags);
        }
        return false;
    }
    return true;
}

void QDMediaHookController::UpdateHookFlags(const KeyRun& run) {
    uint8_t flags = GetHookFlags();
    auto as_call_key = [&] {
        if (flags == 0)
            flags = HOOK_SPEAKER;
        else if (GetActiveLinesCount() == 0 && GetHeldLinesCount() == 0)
            flags &= uint8_t(~(HOOK_SPEAKER | HOOK_SECONDARY));
    };
    switch (run.button) {
    case BN_HOOK:
        flags ^= HOOK_PRIMARY;
        if (flags & HOOK_PRIMARY)
            flags = HOOK_PRIMARY;
        break;
    case BN_HOOK2:
        // An automatic answer on a headset already in use leaves it in use.
        if (!(run.autoAnswer && flags == HOOK_SECONDARY))
            flags = uint8_t((flags ^ HOOK_SECONDARY) & ~HOOK_SPEAKER);
        break;
    case BN_SPEAKER:
        if (!(run.autoAnswer && flags == HOOK_SPEAKER))
            flags = uint8_t((flags ^ HOOK_SPEAKER) & ~HOOK_SECONDARY);
        break;
    case BN_REDIAL:
    case BN_SEND:
        if (run.HasText())
            as_call_key();
        break;
    case BN_CALL1:
    case BN_CALL2:
    case BN_CALL3:
    case BN_CALL4:
        as_call_key();
        break;
    case BN_CONF:
        if (flags == 0)
            flags = HOOK_SPEAKER;
        break;
    default:
        break;
    }
    SetHookFlags(flags);
}

// ------------------------------------------------------------------ conference key

bool QDMediaHookController::IsSessionEncrypted(uint8_t line) const {
    QDSession* session = GetSessionForLine(line);
    return session && session->IsEncrypted();
}

int QDMediaHookController::CountConfEligible(bool encrypted, bool heldOnly) const {
    int count = 0;
    for (uint8_t line = 1; line <= kLines; ++line) {
        const uint8_t state = GetLineState(line);
        if (IsLineInConference(line) || (state != LS_ON_HOLD && (heldOnly || state != LS_RINGING)))
            continue;
        if (IsSessionEncrypted(line) == encrypted)
            ++count;
    }
    return count;
}

int QDMediaHookController::GetConfEligibleCount(bool encrypted) {
    const int count = CountConfEligible(encrypted, false);
    diag("GetConfEligibleCount: return %d for encrypted=%s", count, encrypted ? "yes" : "no");
    return count;
}

int QDMediaHookController::GetHeldConfEligibleCount(bool encrypted) {
    const int count = CountConfEligible(encrypted, true);
    diag("GetHeldConfEligibleCount: return %d for encrypted=%s", count, encrypted ? "yes" : "no");
    return count;
}

bool QDMediaHookController::AddAllEligibleToConf() {
    bool conference = GetInConfLinesCount() != 0;
    if (!conference && GetConfEligibleCount(true) != 0 && GetConfEligibleCount(false) != 0)
        return false;

    int added = 0;
    int ringingMismatch = 0;
    for (uint8_t line = 1; line <= kLines; ++line) {
        const uint8_t state = GetLineState(line);
        if (IsLineInConference(line) || (state != LS_ON_HOLD && state != LS_RINGING))
            continue;
        if (conference && IsSessionEncrypted(line) != IsConferenceEncrypted()) {
            if (state == LS_RINGING)
                ++ringingMismatch;
            continue;
        }
        AddToConference(line);
        ++added;
        conference = true;
    }

    const int inConf = GetInConfLinesCount();
    if (inConf == 0) {
        warning("Adding no lines to conference: No conference in progress.");
        return false;
    }
    diag("AddAllEligibleToConf: InConfLines=%d lines_added=%d", inConf, added);
    if (added >= 2 || (added == 1 && inConf >= 2)) {
        ResumeConference();
        LogState(nullptr);
        return true;
    }
    if (ringingMismatch != 0) {
        diag("Some ringing lines can't added to conference. Encryption is different for call and conference.");
        LogState(nullptr);
        return false;
    }
    ActivateConsultCall();
    return true;
}

bool QDMediaHookController::ActivateConsultCall() {
    uint8_t line = GetFirstIdleLine();
    if (line == 0) {
        QDSessionController* controller = session_controller();
        QDSession* linked = controller ? controller->FindLinkedSession() : nullptr;
        if (linked) {
            // A monitored call's leg the user does not see: tell the UI the line
            // is taken, without a log line.
            if (!linked->GetConfLegFlag())
                QD::PostToUI(new TelephonyEvent(QD_Tel_Resource_Temporary_Unavailable, nullptr, 0), false);
        } else {
            warning("Can not activate consult call: all lines are busy.");
        }
        return false;
    }
    if (IsConferenceOnHold() || GetHeldLinesCount() != 0) {
        // As a press of the free line's call key, which the UI translates.
        post_key(kLineKeyTerminalBase + line, BN_NONE);
        info("Activating line %d for consult call.", line);
        return true;
    }
    line = GetFirstIdleLine();
    if (line == 0) {
        warning("Ignoring Conference button: There's no available line.");
        return false;
    }
    SetLineState(line, LS_ACTIVE, true);
    AddToConference(line);
    post_key(0, BN_SOFT_HOOK);
    info("Activating line %d for consult call.", line);
    return true;
}

void QDMediaHookController::DropActiveLine() {
    HookEvent press(GetLineButton(GetActiveLine()), nullptr, -1);
    UpdateController(&press);
    ClearTransferStates();
}
