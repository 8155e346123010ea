// Call actions the PBX orders through its event package, and the conference
// encryption transaction.
//
// The PBX names a call by the "kv_call_id" it gave it. Most actions act like the
// user would: they hand key or hook events to the line and hook controller and to
// the sessions (or post them behind the current event), so that the ordinary key
// handling does the work. Silent monitoring and barge-in build a local conference
// of the agent's call and a new call towards the supervisor.
//
// Every action runs on "SIP_dispatch" while a PBX NOTIFY is handled and holds the
// controller lock (recursive) for its whole run, so that the DHCP callback and
// the test terminal, which take the lock on other threads, never see half of it.
#include "control/session_controller.h"

#include "audio/audio_manager.h"
#include "control/media_hook_controller.h"
#include "control/session_manager.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_telephony_event.h"
#include "core/ui_event_sink.h"
#include "session/session.h"
#include "sip/sip_error.h"

#include <list>

namespace {

QDMediaHookController* lines() { return QDMediaHookController::instance(); }

// A press of the line's call key as a hook event: no dialled text, state -1.
HookEvent* NewCallKeyEvent(int line) {
    return new HookEvent(QDMediaHookController::GetLineButton(uint8_t(line)), nullptr, -1);
}

void PostTelephony(int type, QDSession* session) {
    QD::PostToUI(new TelephonyEvent(type, session, 0));
}

// Posts the event behind every queued one; without a manager it is released.
void PostToCallControl(QDEvent* event) {
    if (QDSessionManager* manager = QDSessionManager::Current())
        manager->PostEvent(event, false);
    else
        event->release();
}

// Hands the session a key event it does not keep.
void PressOnSession(QDSession* session, int button) {
    ButtonEvent* event = new ButtonEvent(button, -1);
    session->NotifyButtonEvent(event);
    event->release();
}

// The call-key event of the session's line goes to the line and hook controller,
// then to the session: the session ends its call as if the user pressed the key.
void HangUpByCallKey(QDSession* session) {
    HookEvent* event = NewCallKeyEvent(session->GetLine());
    lines()->UpdateController(event);
    session->NotifyHookEvent(event);
    event->release();
}

bool CanBeDisconnected(int state) {
    return state == S_State_In_Call || state == S_State_Far_End_Hold || state == S_State_Error ||
           state == S_State_Call_End;
}

const char* OnOff(bool on) { return on ? "on" : "off"; }

} // namespace

bool QDSessionController::ActionMonitorCall(const char* supervisorUri, const char* kvCallId,
                                            QD::String& errorCode, QD::String& errorText, bool silent) {
    ESL_Guard<ESL_Mutex> guard(lock_);
    errorCode = "503";
    errorText = "Line not available";
    if (!supervisorUri || !*supervisorUri || !kvCallId || !*kvCallId) {
        error("ActionMonitorCall: no supervisor or no call id");
        return false;
    }

    if (QDSession* linked = FindLinkedSession()) {
        // One monitoring call exists: the same supervisor may switch between
        // listening and joining; anything else is refused.
        if (!linked->GetPeerSession() || linked->GetSupervisorUri() != supervisorUri ||
            linked->GetConfLegFlag() != silent) {
            warning("ActionMonitorCall: a monitoring call is in progress");
            return false;
        }
        linked->SetConfLegFlag(!silent);
        int type = QD_Tel_OnHold_Ev_Type;
        if (linked->GetState() != S_State_On_Hold && linked->GetState() != S_State_Conference_Hold) {
            PressOnSession(linked, BN_CONF);
            type = QD_Tel_Conf_Started_Ev_Type;
        }
        QDSession* peer = linked->GetPeerSession();
        if (linked->GetConfLegFlag()) {
            PostTelephony(type, linked);
            if (peer)
                PostTelephony(type, peer);
        } else {
            PostTelephony(QD_Tel_Disconnected_Ev_Type, linked);
            if (peer) {
                int peerType = type;
                if (lines()->GetInConfLinesCount() < 3)
                    peerType = type == QD_Tel_Conf_Started_Ev_Type ? QD_Tel_Connected_Ev_Type : QD_Tel_OnHold_Ev_Type;
                PostTelephony(peerType, peer);
            }
        }
        linked->StopTransmission();
        linked->StartMedia();

        SdfCallObject* call = linked->FindCallObject(false);
        if (!call) {
            error("Empty Call Object within monitor session");
            return false;
        }
        QDSession* monitored = linked->GetPeerSession();
        if (!monitored) {
            error("NULL Monitored Session");
            return false;
        }
        QD::String header;
        header.format("%s: %s=%s; %s=%s; %s=%s", "Korvan-Data", "monitoring_req_id", monitored->GetCallId().c_str(),
                       "monitoring_session", linked->GetConfLegFlag() ? "barge_in" : "silent_mon", "supervisor_uri",
                       supervisorUri);
        std::list<SipExtraHeader> headers;
        headers.emplace_back(header.c_str(), SipHeaderType(43));
        QDSessionManager* manager = QDSessionManager::Current();
        if (!manager || !manager->SendRequest(call, SIP_REQ_REINVITE_SESSION, linked, &headers, nullptr)) {
            error("Send ReInvite failed");
            return false;
        }
        return true;
    }

    QDSession* target = FindSessionByKvCallId(kvCallId);
    if (!target) {
        warning("can't find the session to monitor by KvCallID:%s", kvCallId);
        errorCode = "515";
        errorText.format("No session with kvCallID=%s", kvCallId);
        return false;
    }
    if (target->GetState() != S_State_In_Call) {
        warning("the monitored session is not in the call state");
        errorCode = "514";
        errorText = "Line on hold";
        return false;
    }

    QDSession* monitor = nullptr;
    for (uint8_t line : {uint8_t(2), uint8_t(1)}) {
        QDSession* session = GetSession(line);
        if (session && session != target && session->IsSipSession() && lines()->GetLineState(line) == LS_IDLE) {
            monitor = session;
            break;
        }
    }
    if (!monitor) {
        warning("no free line for the silent monitoring callback");
        return false;
    }
    diag("Silent Monitoring: monitor Line:%d is SIP & FREE", monitor->GetLine());

    monitor->SetSupervisorUri(supervisorUri);
    monitor->SetPeerSession(target);
    monitor->SetConfLegFlag(!silent);
    monitor->SetActive(1);
    target->SetActive(1);

    const uint8_t monitorLine = uint8_t(monitor->GetLine());
    const uint8_t targetLine = uint8_t(target->GetLine());
    if (lines()->IsLineInConference(targetLine)) {
        lines()->AddToConference(monitorLine);
        lines()->ResumeConference();
        for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
            QDSession* session = GetSession(line);
            if (!lines()->IsLineInConference(line) || !session || !session->IsSipSession())
                continue;
            PressOnSession(session, BN_CONF);
            if (session->GetConfLegFlag())
                PostTelephony(QD_Tel_Conf_Started_Ev_Type, session);
        }
        lines()->UpdateAudioMode(false);
    } else {
        lines()->AddToConference(monitorLine);
        lines()->AddToConference(targetLine);
        lines()->ResumeConference();
        lines()->UpdateAudioMode(false);
        PressOnSession(target, BN_CONF);
        PressOnSession(monitor, BN_CONF);
        if (monitor->GetConfLegFlag()) {
            PostTelephony(QD_Tel_Conf_Started_Ev_Type, monitor);
            PostTelephony(QD_Tel_Conf_Started_Ev_Type, target);
        }
    }
    state_ = SM_State_In_Conference;

    // The free line calls the supervisor.
    HookEvent* dial = new HookEvent(BN_NONE, supervisorUri, -1);
    monitor->NotifyHookEvent(dial);
    dial->release();
    return true;
}

bool QDSessionController::ActionAnswerCall(const char* kvCallId, const char* mode) {
    ESL_Guard<ESL_Mutex> guard(lock_);
    QDSession* session = kvCallId ? FindSessionByKvCallId(kvCallId) : nullptr;
    if (!session)
        return false;
    return SetAudioPath(mode, session);
}

bool QDSessionController::ActionDisconnectCall(const char* kvCallId, bool wholeConference) {
    ESL_Guard<ESL_Mutex> guard(lock_);
    QDSession* session = kvCallId ? FindSessionByKvCallId(kvCallId) : nullptr;
    if (!session)
        return false;
    if (wholeConference && lines()->IsLineInConference(uint8_t(session->GetLine()))) {
        error("Disconnecting conference");
        std::list<QDSession*> members;
        for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
            QDSession* member = GetSession(line);
            if (member && member->IsSipSession() && lines()->IsLineInConference(line) &&
                CanBeDisconnected(member->GetState()))
                members.push_back(member);
        }
        for (QDSession* member : members)
            HangUpByCallKey(member);
    } else {
        error("Disconnecting single call");
        if (!CanBeDisconnected(session->GetState()))
            return false;
        HangUpByCallKey(session);
    }
    if (lines()->GetActiveLinesCount() == 0)
        SetState(SM_State_Idle);
    return true;
}

bool QDSessionController::ActionHoldCall(const char* kvCallId, bool hold) {
    ESL_Guard<ESL_Mutex> guard(lock_);
    QDSession* session = kvCallId ? FindSessionByKvCallId(kvCallId) : nullptr;
    if (!session || !session->IsStable())
        return false;
    const uint8_t line = uint8_t(session->GetLine());
    const bool onHold = lines()->IsLineOnHold(line);
    const bool inConference = lines()->GetInConfLinesCount() > 0 && lines()->IsLineInConference(line);
    info("Hold Call: line%s %d is %s hold, new hold state %s", inConference ? "(In conference)" : "", int(line),
         OnOff(onHold), OnOff(hold));
    if (onHold == hold)
        return false;

    if (inConference) {
        if (hold)
            return ActionPressButton(BN_HOLD);
        PostToCallControl(NewCallKeyEvent(line));
        return true;
    }
    if (!hold) {
        lines()->ToggleLineHold(line);
        const int active = lines()->GetActiveLinesCount();
        SetState(active == 0 ? SM_State_Idle : active == 1 ? SM_State_In_Active_Session : SM_State_In_Conference);
        if (lines()->IsLineActive(line))
            session->SetActive(1);
    }
    PressOnSession(session, BN_HOLD);
    return true;
}

bool QDSessionController::ActionEncryptCall(const char* kvCallId, bool on) {
    ESL_Guard<ESL_Mutex> guard(lock_);
    info("-->>> ActionEncryptCall: kv_call_id:%s encryption state: %s", kvCallId ? kvCallId : "", OnOff(on));
    QDSession* session = kvCallId ? FindSessionByKvCallId(kvCallId) : nullptr;
    if (!session) {
        error("ActionEncryptCall: can't find session with such kv_call_id");
        return false;
    }
    return session->ProcessEncryptRequest(on);
}

bool QDSessionController::ActionPressButton(int32_t button) {
    ESL_Guard<ESL_Mutex> guard(lock_);
    if (button >= BN_ONE && button <= BN_POUND) {
        const char digit = KeyIndexToDtmfChar(button);
        if (!digit) {
            error("Unsupported dtmf sign");
            return false;
        }
        debug("Playing DTMF:%c to speaker.", digit);
        AudioManager::instance()->ReplaceSrcByDst(ANALOG, 0, PSEUDO_DTMF, digit, 90);
    }
    PostToCallControl(new ButtonEvent(button, -1));
    return true;
}

bool QDSessionController::BeginConfEncryptTrans() {
    ESL_Guard<ESL_Mutex> guard(lock_);
    diag("BeginConfEncryptTrans");
    int32_t steps[2] = {0, 0};
    for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
        if (!lines()->IsLineConnected(line) || !lines()->IsLineInConference(line))
            continue;
        QDSession* session = GetSession(line);
        if (!session || session->GetState() != S_State_In_Call) {
            EndConfEncryptTrans();
            warning("BeginConfEncryptTrans: invalid state");
            return false;
        }
        steps[line - 1] = 1;
    }
    conf_encrypt_line_[0] = steps[0];
    conf_encrypt_line_[1] = steps[1];
    conf_encrypt_trans_ = lines()->IsConferenceEncrypted() ? 2 : 1;
    return true;
}

void QDSessionController::NotifyConfEncryptTrans(int line, bool success) {
    if (conf_encrypt_trans_.load() == 0)
        return;
    diag("NotifyConfEncryptTrans: line=%d success=%d", line, success ? 1 : 0);
    ESL_Guard<ESL_Mutex> guard(lock_);
    if (line != 1 && line != 2)
        return;
    std::atomic<int32_t>& step = conf_encrypt_line_[line - 1];
    if (step.load() == 1) {
        step = success ? 4 : 2;
    } else if (step.load() == 3 && !success) {
        // The undo failed: the line is hung up rather than left with the wrong
        // encryption.
        step = 0;
        PostToCallControl(new ButtonEvent(QDMediaHookController::GetLineButton(uint8_t(line)), -1));
        warning("NotifyConfEncryptTrans: line=%d can't be reverted.", line);
    }
    bool pending = false;
    for (int i = 0; i < 2; ++i) {
        if (conf_encrypt_line_[i].load() == 2) {
            RollbackConfEncryptTrans();
            return;
        }
        pending = pending || conf_encrypt_line_[i].load() == 1;
    }
    if (!pending)
        EndConfEncryptTrans();
}

void QDSessionController::EndConfEncryptTrans() {
    diag("EndConfEncryptTrans");
    conf_encrypt_trans_ = 0;
    conf_encrypt_line_[0] = 0;
    conf_encrypt_line_[1] = 0;
}

void QDSessionController::RollbackConfEncryptTrans() {
    warning("RollbackConfEncryptTrans");
    const bool settled = conf_encrypt_line_[0].load() != 1 && conf_encrypt_line_[1].load() != 1;
    for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
        std::atomic<int32_t>& step = conf_encrypt_line_[line - 1];
        if (step.load() == 2) {
            if (settled)
                step = 0;
        } else if (step.load() == 4) {
            QDSession* session = GetSession(line);
            if (!session)
                continue;
            try {
                // Back to the encryption the conference had before.
                session->RequestEncryptMode(conf_encrypt_trans_.load() != 1);
                step = 3;
            } catch (TSipError* e) {
                error("Failed to process button event: %s", e->GetMessage() ? e->GetMessage() : "");
                delete e;
            }
        }
    }
}
