// Key and hook events in the session controller.
//
// The session manager's dispatch loop hands every key (ButtonEvent) and hook
// (HookEvent) event to DispatchHWEvent. Phone-wide buttons (do not disturb,
// forwarding, mute, encryption) are served first; the transfer key starts a
// transfer with a consultation call and completes it. Every other event first
// updates the line table (QDMediaHookController::UpdateController); the handler
// of the controller's state then moves that state in step with the number of
// ACTIVE lines and hands the event to the sessions of the lines concerned.
//
// The whole event runs under the controller lock. Session calls marked guarded
// below catch a TSipError (log it, delete it, go on); any other session call lets
// it travel to the dispatch loop, the lock guard releasing the lock on the way.
#include "control/session_controller.h"

#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "control/media_hook_controller.h"
#include "control/session_manager.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_telephony_event.h"
#include "core/ui_event_sink.h"
#include "core/ut_log.h"
#include "session/session.h"
#include "sip/delayed_requests.h"
#include "sip/sip_error.h"

namespace {

// Unit-test channel of the feature keys.
constexpr unsigned kUtFeatures = 19;

QDMediaHookController* Lines()
{
    return QDMediaHookController::instance();
}

void PostTelephony(int type, QDSession* session)
{
    QD::PostToUI(new TelephonyEvent(type, session, 0));
}

bool HasText(const char* text)
{
    return text && *text;
}

bool IsCallKey(int button)
{
    return button >= BN_CALL1 && button <= BN_CALL4;
}

// Runs a session call; a TSipError it throws is logged with the handler's text
// and deleted, and the handler goes on.
template <class Call>
void Guarded(QD::KLog& log, bool hookHandler, Call call)
{
    try {
        call();
    } catch (TSipError* e) {
        log.error(hookHandler ? "Failed to process hook event: %s" : "Failed to process button event: %s",
                  e->GetMessage() ? e->GetMessage() : "");
        delete e;
    }
}

} // namespace

void QDSessionController::DispatchHWEvent(QDEvent* event)
{
    if (!event)
        return;
    diag("dispatching HW event: %s", event->dump().c_str());
    ESL_Guard<ESL_Mutex> guard(lock_);

    if (ProcessFeatureButton(event))
        return;

    QDMediaHookController* lines = Lines();
    lines->GetActiveLines(line_set_);

    HookEvent* hook = event->GetCategory() == QD_Hook_Event ? dynamic_cast<HookEvent*>(event) : nullptr;
    ButtonEvent* button = event->GetCategory() == QD_Button_Event ? dynamic_cast<ButtonEvent*>(event) : nullptr;
    if (!hook && !button) {
        warning("Not a key or hook event: %s", event->dump().c_str());
        return;
    }

    if (hook) {
        const int type = hook->GetType();
        if (type == BN_SOFT_HOOK) {
            info("Ignoring BN_SOFT_HOOK.");
            return;
        }
        if (type == BN_TRANS || IsTransferCompletionHook(hook)) {
            debug("Processing Transfer Button...");
            ProcessTransferButton(hook);
            return;
        }
        if (IsCallKey(type)) {
            // The key of a line shown free whose session still carries a call (a
            // transferred consultation call waiting for its target to end it):
            // that call ends now, and the key seizes the line as for any free
            // line, as the screen and the line's LED show it.
            const uint8_t keyLine = QDMediaHookController::GetButtonLine(type);
            QDSession* waiting = GetSession(keyLine);
            if (waiting && !waiting->IsFree() && !waiting->IsActive() && lines->GetLineState(keyLine) == LS_IDLE) {
                info("Session %c: the line's key ends the transferred consultation call that waits for its end.",
                     waiting->GetLineChar());
                EndWaitingConsultation(waiting);
            }
            // A line linked to a monitored or barged-in call.
            for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
                QDSession* session = GetSession(line);
                QDSession* peer = session && session->IsSipSession() ? session->GetPeerSession() : nullptr;
                if (!peer)
                    continue;
                if (type == QDMediaHookController::GetLineButton(line)) {
                    if (peer->GetState() != S_State_Idle) {
                        PostTelephony(QD_Tel_Resource_Temporary_Unavailable, nullptr);
                        return;
                    }
                } else if (peer->GetLine() > 0 &&
                           type == QDMediaHookController::GetLineButton(uint8_t(peer->GetLine())) &&
                           peer->GetState() == S_State_In_Call) {
                    HookEvent own(QDMediaHookController::GetLineButton(line), nullptr, -1);
                    session->NotifyHookEvent(&own);
                    lines->UpdateController(&own);
                    break;
                }
            }
        }
        lines->UpdateController(hook);
    }

    PrintState(false);

    switch (GetState()) {
    case SM_State_Idle:
        if (hook)
            ProcessHookWhenIdle(hook);
        else
            ProcessButtonWhenIdle(button);
        break;
    case SM_State_In_Active_Session:
        if (hook)
            ProcessHookWhenInSession(hook);
        else
            ProcessButtonWhenInSession(button);
        break;
    case SM_State_In_Conference:
        if (hook)
            ProcessHookWhenInConference(hook);
        else
            ProcessButtonWhenInConference(button);
        break;
    case SM_Uninitialized:
        break;
    default:
        warning("Unsupported State in Hardware Event processing.");
        break;
    }
}

// ------------------------------------------------------------------ feature buttons

bool QDSessionController::ProcessFeatureButton(QDEvent* event)
{
    ButtonEvent* button = event->GetCategory() == QD_Button_Event ? dynamic_cast<ButtonEvent*>(event) : nullptr;
    if (!button)
        return false;
    QDSessionManager* manager = QDSessionManager::Current();

    switch (button->GetButton()) {
    case BN_DND: {
        bool disabled = false;
        {
            sip_config_RA sip;
            disabled = sip->disable_dnd;
        }
        if (disabled) {
            info("DND functionality is disabled, button is ignored");
        } else {
            ToggleDND(-1);
            if (manager)
                manager->UpdatePhoneStatus(true);
        }
        return true;
    }
    case BN_FWD: {
        int32_t condition = 0;
        {
            sip_config_RA sip;
            condition = sip->fwd_condition;
        }
        if (condition == 0) {
            if (IsForwardOn())
                ToggleFeatureBits(2);
            PostTelephony(QD_Tel_FrwdOff_Ev_Type, nullptr);
        } else {
            if (!IsForwardOn())
                ToggleFeatureBits(2);
            PostTelephony(QD_Tel_FrwdOn_Ev_Type, nullptr);
            SetForwardMode(uint8_t(condition));
            diag("forward state changed to %d", static_cast<int>(condition));
        }
        if (QD::UtIsConnected()) {
            if (IsForwardOn())
                QD::UtLog(kUtFeatures, "%s:FWD_ON", GetForwardModeName());
            else
                QD::UtLog(kUtFeatures, "%s:FWD_OFF", GetForwardModeName());
        }
        return true;
    }
    case BN_MUTE: {
        if (Lines()->IsAllLinesIdle())
            return false;
        bool muted = false;
        {
            sip_config_RA sip;
            muted = sip->mute_status;
        }
        NotifySessionsMute(!muted);
        if (manager)
            manager->UpdatePhoneStatus(true);
        return true;
    }
    case BN_ENCRYPT: {
        // Always or never encrypted: the key has nothing to change.
        sip_config_RA sip;
        return sip->encryption_mode == QDSession::ENCRYPT_ALWAYS || sip->encryption_mode == QDSession::ENCRYPT_NEVER;
    }
    default:
        return false;
    }
}

// ------------------------------------------------------------------ idle

void QDSessionController::ProcessHookWhenIdle(HookEvent* event)
{
    QDMediaHookController* lines = Lines();
    const int active = lines->GetActiveLinesCount();
    if (active == 0)
        return;
    SetState(active == 1 ? SM_State_In_Active_Session : SM_State_In_Conference);

    // A ringing call the user did not take loses the active mark.
    if (lines->GetRingingLinesCount() != 0) {
        for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
            QDSession* session = GetSession(line);
            if (session && session->IsActive() && !lines->IsLineActive(line)) {
                session->SetActive(false);
                break;
            }
        }
    }

    const bool forwardBusy = IsForwardOn() && GetForwardMode() == FWD_BUSY;
    for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
        QDSession* session = GetSession(line);
        if (!session)
            continue;
        if (lines->IsLineActive(line)) {
            session->SetActive(true);
            Guarded(*this, true, [&] { session->NotifyHookEvent(event); });
        } else if (forwardBusy && session->GetState() == S_State_Ringing) {
            QD::String destination;
            {
                sip_config_RA sip;
                destination = sip->fwd_address;
            }
            debug(" Redirecting call %d to %s", line, destination.c_str());
            RedirectRingingCall(line, destination.c_str());
        }
    }
}

void QDSessionController::ProcessButtonWhenIdle(ButtonEvent* event)
{
    QDMediaHookController* lines = Lines();
    switch (event->GetButton()) {
    case BN_HOLD: {
        const uint8_t held = lines->GetFirstHeldLine();
        if (held == 0)
            return;
        lines->ToggleLineHold(held);
        const int active = lines->GetActiveLinesCount();
        // A stale hold-list entry retrieves nothing: the controller stays idle.
        if (active == 0)
            return;
        SetState(active == 1 ? SM_State_In_Active_Session : SM_State_In_Conference);
        lines->GetActiveLines(line_set_);
        for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
            QDSession* session = GetSession(line);
            if (!session || !lines->IsLineActive(line))
                continue;
            session->SetActive(true);
            Guarded(*this, false, [&] { session->NotifyButtonEvent(event); });
        }
        break;
    }
    case BN_CONF:
        StartConferenceByKey(event);
        break;
    default:
        info("Button %s ignored.", ButtonName(event->GetButton()));
        break;
    }
}

// The conference key outside a conference: the line table builds the conference,
// the sessions of the ACTIVE lines join it.
void QDSessionController::StartConferenceByKey(ButtonEvent* event)
{
    QDMediaHookController* lines = Lines();
    HookEvent conference(BN_CONF, nullptr, -1);
    lines->UpdateController(&conference);
    if (lines->GetActiveLinesCount() < 2)
        return;
    SetState(SM_State_In_Conference);
    for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
        QDSession* session = GetSession(line);
        if (!session || !lines->IsLineActive(line))
            continue;
        session->SetActive(true);
        Guarded(*this, false, [&] { session->NotifyButtonEvent(event); });
        if (!line_set_.Contains(line) && session->GetState() != S_State_Dialing)
            PostTelephony(QD_Tel_Conf_Started_Ev_Type, session);
    }
}

// ------------------------------------------------------------------ one active session

void QDSessionController::ProcessHookWhenInSession(HookEvent* event)
{
    QDMediaHookController* lines = Lines();
    const uint8_t now = lines->GetActiveLine();
    const uint8_t before = line_set_.First();
    info("ProcessHookWhenInSession: lnum %d; active %d", before, now);
    QDSession* session = before ? GetSession(before) : nullptr;

    if (now == 0) {
        SetState(SM_State_Idle);
        if (session) {
            session->SetActive(false);
            Guarded(*this, true, [&] { session->NotifyHookEvent(event); });
        }
        PostTelephony(QD_Tel_Idle_Ev_Type, nullptr);
    } else if (now == before) {
        // A change of handset, headset or speaker only moves the audio, which the
        // line table already did.
        if (!lines->IsIdle() && !HasText(event->GetDnis())) {
            diag("Session Controller: hook is ignored (media source changed).");
        } else if (session) {
            session->SetActive(true);
            Guarded(*this, true, [&] { session->NotifyHookEvent(event); });
        }
    } else {
        if (session) {
            session->SetActive(false);
            Guarded(*this, true, [&] { session->NotifyHookEvent(nullptr); });
        }
        const bool conference = lines->GetActiveLinesCount() >= 2;
        if (conference)
            SetState(SM_State_In_Conference);
        for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
            if (!lines->IsLineActive(line) || (!conference && line != now))
                continue;
            QDSession* other = GetSession(line);
            if (!other)
                continue;
            other->SetActive(true);
            Guarded(*this, true, [&] { other->NotifyHookEvent(event); });
        }
    }
}

void QDSessionController::ProcessButtonWhenInSession(ButtonEvent* event)
{
    QDMediaHookController* lines = Lines();
    if (event->GetButton() == BN_CONF) {
        for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
            QDSession* session = GetSession(line);
            if (session && lines->IsLineActive(line) &&
                (session->GetState() == S_State_Error || session->GetState() == S_State_Call_End)) {
                warning("conference btn is non applicable due to line: %d state", line);
                return;
            }
        }
        StartConferenceByKey(event);
        return;
    }
    const uint8_t active = lines->GetActiveLine();
    QDSession* session = active ? GetSession(active) : nullptr;
    if (session)
        Guarded(*this, false, [&] { session->NotifyButtonEvent(event); });
}

// ------------------------------------------------------------------ conference

void QDSessionController::ProcessHookWhenInConference(HookEvent* event)
{
    QDMediaHookController* lines = Lines();
    const uint32_t active = uint32_t(lines->GetActiveLinesCount());

    if (active == 0) {
        SetState(SM_State_Idle);
        event->ClearDnis();
        for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
            QDSession* session = line_set_.Contains(line) ? GetSession(line) : nullptr;
            if (session)
                session->NotifyHookEvent(event);
        }
        NotifyConferenceStopped();
        AudioManager* audio = AudioManager::instance();
        audio->DiscSrc(ANALOG, 0);
        audio->DiscDst(ANALOG, 0);
        PostTelephony(QD_Tel_Idle_Ev_Type, nullptr);
        return;
    }

    if (active == 1) {
        SetState(SM_State_In_Active_Session);
        for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
            QDSession* session = GetSession(line);
            if (!session)
                continue;
            const bool was = line_set_.Contains(line);
            const bool is = lines->IsLineActive(line);
            if (was && is) {
                session->SwapMixerVsAnalog();
            } else if (is) {
                session->SetActive(true);
                session->NotifyHookEvent(event);
            } else if (was) {
                session->SetActive(false);
                session->NotifyHookEvent(event);
            }
        }
        AudioManager::instance()->DiscDst(MIXER0, 2);
        NotifyConferenceStopped();
        return;
    }

    if (active == line_set_.Count()) {
        if (!HasText(event->GetDnis()) || lines->AreConferenceLinesConnected()) {
            info("Media source changed for conference. Ignoring Hook event.");
            return;
        }
        // A number dialled for the conference's new call.
        for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
            if (!lines->IsLineActive(line) || lines->IsLineConnected(line))
                continue;
            if (QDSession* session = GetSession(line))
                session->NotifyHookEvent(event);
            break;
        }
        return;
    }

    for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
        QDSession* session = GetSession(line);
        if (!session || !line_set_.Contains(line) || lines->IsLineActive(line))
            continue;
        session->SetActive(false);
        session->NotifyHookEvent(event);
        if (session->GetState() != S_State_Dialing)
            PostTelephony(QD_Tel_Conf_Stopped_Ev_Type, session);
    }
}

void QDSessionController::ProcessButtonWhenInConference(ButtonEvent* event)
{
    QDMediaHookController* lines = Lines();
    switch (event->GetButton()) {
    case BN_ENCRYPT:
        return;
    case BN_HOLD:
        HoldConferenceByKey();
        return;
    case BN_CONF: {
        HookEvent conference(BN_CONF, nullptr, -1);
        lines->UpdateController(&conference);
        // The caller of a monitored call, whose leg the user does not see.
        QDSession* peer = nullptr;
        for (uint8_t line = 1; line <= QDMediaHookController::kLines && !peer; ++line) {
            QDSession* session = GetSession(line);
            if (session && session->IsSipSession() && session->GetPeerSession() && !session->GetConfLegFlag())
                peer = session->GetPeerSession();
        }
        if (uint32_t(lines->GetActiveLinesCount()) <= line_set_.Count())
            return;
        for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
            QDSession* session = GetSession(line);
            if (!session)
                continue;
            const bool was = line_set_.Contains(line);
            const bool is = lines->IsLineActive(line);
            if (was && is && session == peer) {
                PostTelephony(QD_Tel_Conf_Started_Ev_Type, peer);
            } else if (is && !was) {
                session->SetActive(true);
                Guarded(*this, false, [&] { session->NotifyButtonEvent(event); });
                if (lines->IsLineConnected(line))
                    PostTelephony(QD_Tel_Conf_Started_Ev_Type, session);
            }
        }
        return;
    }
    default:
        for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
            QDSession* session = line_set_.Contains(line) ? GetSession(line) : nullptr;
            if (session)
                Guarded(*this, false, [&] { session->NotifyButtonEvent(event); });
        }
        return;
    }
}

// The hold key in a conference: a silently monitored call or the local
// conference goes on hold as a whole.
void QDSessionController::HoldConferenceByKey()
{
    QDMediaHookController* lines = Lines();
    AudioManager* audio = AudioManager::instance();
    QDSession* linked = FindLinkedSession();
    const int members = lines->GetInConfLinesCount();

    if (linked && !linked->GetConfLegFlag() && members == 2) {
        diag("Put silent monitoring on hold.");
        QDSession* peer = linked->GetPeerSession();
        if (!peer || peer->GetLine() <= 0 || !lines->IsLineActive(uint8_t(peer->GetLine())))
            return;
        if (!peer->IsStable() || !linked->IsStable()) {
            warning("Hold non applicable for silent monitoring.");
            return;
        }
        ButtonEvent hold(BN_HOLD, -1);
        peer->NotifyButtonEvent(&hold);
        linked->NotifyButtonEvent(&hold);
        lines->ToggleLineHold(lines->GetActiveLine());
        audio->DiscSrc(MIXER0, 2);
        audio->DiscSrc(ANALOG, 0);
        SetState(SM_State_Idle);
        return;
    }

    // A local conference, with or without a visible linked call.
    if ((!linked || linked->GetConfLegFlag()) && members == 2 && lines->AreConferenceLinesConnected()) {
        for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
            QDSession* session = GetSession(line);
            if (session && lines->IsLineActive(line) && !session->IsStable()) {
                warning("conference hold non applicable due to line: %d state", line);
                return;
            }
        }
        for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
            QDSession* session = GetSession(line);
            if (session && lines->IsLineActive(line))
                session->Hold();
        }
        lines->ToggleLineHold(lines->GetActiveLine());
        audio->DiscSrc(MIXER0, 2);
        audio->DiscSrc(ANALOG, 0);
        SetState(SM_State_Idle);
        PostTelephony(QD_Tel_Idle_Ev_Type, nullptr);
    }
}

// ------------------------------------------------------------------ transfer key

void QDSessionController::ProcessTransferButton(HookEvent* event)
{
    QDMediaHookController* lines = Lines();
    const SessionControllerState state = GetState();
    if (state == SM_State_Idle || state == SM_State_In_Conference) {
        warning("Transfer button ignored: Wrong state.");
        return;
    }

    if (lines->IsTransferInProgress()) {
        // Once its REFER went out the transfer waits for the outcome, which alone
        // decides what becomes of both calls: a key sends no second REFER.
        const bool waiting = lines->IsTransferReferred();
        if (waiting)
            info("Transfer key ignored: the transfer waits for the outcome of its REFER.");
        if ((waiting || CompleteTransferByKey(event)) && lines->IsPrimaryOffHook() && event->GetType() == BN_HOOK) {
            // The hang-up that completed the transfer, or came while it waits,
            // never reached the line table.
            debug("Synchronizing primary hook on transfer completion.");
            lines->SetPrimaryOffHook(false);
            lines->LogState(nullptr);
        }
        return;
    }

    const uint8_t active = lines->GetActiveLine();
    QDSession* session = active ? GetSession(active) : nullptr;
    if (!session || session->GetState() != S_State_In_Call) {
        warning("Transfer button ignored: line is not in call state.");
        return;
    }
    if (!lines->StartTransfer()) {
        error("Failed to initiate transfer.");
        return;
    }
    QDSession* transferred = GetSession(lines->GetTransferredLine());
    if (!transferred) {
        error("Failed to initiate transfer: no transferred line.");
        return;
    }
    if (!GetSession(lines->GetConsultLine())) {
        error("Failed to initiate transfer: no consult call line.");
        return;
    }
    // The transferred call goes on hold; the user dials the consultation call on
    // the consult line, which is ACTIVE now.
    ButtonEvent hold(BN_HOLD, -1);
    transferred->NotifyButtonEvent(&hold);
}

// The transfer's REFER went out: its outcome is awaited, for a while.
void QDSessionController::AwaitReferOutcome()
{
    const uint32_t refer = Lines()->MarkTransferReferred();
    if (QDSessionManager* manager = QDSessionManager::Current())
        manager->GetTimer().add(new ReferOutcomeTimerEvent(refer));
}

// Completes the transfer in progress; true when it was completed.
bool QDSessionController::CompleteTransferByKey(HookEvent* event)
{
    QDMediaHookController* lines = Lines();
    const uint8_t transferredLine = lines->GetTransferredLine();
    const uint8_t consultLine = lines->GetConsultLine();
    QDSession* transferred = GetSession(transferredLine);
    QDSession* consult = GetSession(consultLine);
    if (!transferred) {
        error("Failed to complete transfer: no transferred line.");
        return false;
    }
    if (!consult) {
        error("Failed to complete transfer: no consult call line.");
        return false;
    }

    QDSessionManager* manager = QDSessionManager::Current();
    const int consultState = consult->GetState();
    const bool early = consultState == S_State_Trying || consultState == S_State_Early_Media;
    if (consultState == S_State_Dialing) {
        const char* destination = event->GetDnis();
        if (!HasText(destination)) {
            warning("Can not complete transfer: dnis is NULL.");
            return false;
        }
        char* referTo = consult->ConstructReferToDestination(destination);
        if (transferred->CompleteTransfer(referTo))
            AwaitReferOutcome();
        delete[] referTo;
        if (line_set_.Count() == 0)
            SetState(SM_State_Idle);
    } else if (early && manager && manager->IsThirdPartyProxy()) {
        // Another firm's proxy: the consultation call is cancelled and the REFER
        // goes out once the cancel has completed.
        char* referTo = consult->ConstructReferTo(false);
        SdfCallObject* consultCall = consult->FindCallObject(false);
        consult->CancelCall(consultCall);
        consult->SetActive(false);
        DelayedBlindTransfer* request =
            new DelayedBlindTransfer(referTo, consultCall, transferred->FindCallObject(false));
        if (DelayedRequestProcessor* processor = manager->GetDelayedRequestProcessor()) {
            processor->Add(request);
        } else {
            error("Failed to complete transfer: no delayed-request processor.");
            delete request;
        }
        lines->ReleaseHeldLine(transferredLine);
        transferred->Release();
        HookEvent key(QDMediaHookController::GetLineButton(consultLine), nullptr, -1);
        lines->UpdateController(&key);
        delete[] referTo;
        if (line_set_.Count() == 0)
            SetState(SM_State_Idle);
    } else if (consultState == S_State_In_Call || early) {
        char* referTo = consult->ConstructReferTo(true);
        consult->SetActive(false);
        if (transferred->CompleteTransfer(referTo))
            AwaitReferOutcome();
        delete[] referTo;
    } else {
        error("Can not complete transfer. Consult call is in wrong state.");
        return false;
    }
    return true;
}
