// Hook, keys, hold and retrieve of a line session.
//
// The line and hook controller and the session controller decide which line a key
// or hook change is for; the session then acts on it by its state: it starts
// dialling, places the dialled call, answers, cancels, hangs up, holds, retrieves,
// parks, sends DTMF, re-routes the audio of a local conference line and toggles
// encryption. Hold and retrieve are re-INVITEs carrying a "Korvan-Data" hold
// marker (none on a conference line); they complete when the far end accepts.
#include "session/session.h"

#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_key_event.h"
#include "core/qd_telephony_event.h"
#include "core/ut_log.h"
#include "session/session_services.h"
#include "sip/delayed_requests.h"
#include "sip/sip_headers.h"
#include "sip/sip_network_host.h"
#include "sip/sip_profiles.h"
#include "sip/sip_session_ops.h"

#include <cstring>
#include <sys/time.h>

namespace {

constexpr unsigned kUtLineEvents = 19;

const char* const kKorvanData = "Korvan-Data";

QDSessionServices* services() { return QDSessionServices::get(); }

bool SendBye(SdfCallObject* call) {
    SipSessionOperations* ops = GetSipSessionOperations();
    return ops && call && ops->SendBye(call);
}

// Whether the 2xx to our own re-INVITE has come and waits for its ACK: its event is
// still queued behind the hang-up that ends the call.
bool ReInviteAcceptedUnacknowledged(SdfCallObject* call) {
    SipMessage* answer = call->uacTransaction ? call->uacTransaction->message : nullptr;
    SipMessageType type = SipMessageRequest;
    const char* method = nullptr;
    uint16_t code = 0;
    return answer && sip_getMessageType(answer, &type, nullptr) && type == SipMessageResponse &&
           sdf_ivk_uaGetMethodFromSipMessage(answer, &method, nullptr) && method &&
           std::strcmp(method, "INVITE") == 0 && sdf_ivk_uaGetRespCodeFromSipMessage(answer, &code, nullptr) &&
           code >= 200 && code < 300;
}

// "Korvan-Data: hold=on;" / "Korvan-Data: hold=off;"
SipExtraHeader HoldMarker(bool on) {
    QD::String text;
    if (on)
        text.format("%s: %s=on;", kKorvanData, "hold");
    else
        text.format("%s: %s=off;", kKorvanData, "hold");
    return SipExtraHeader(text.c_str(), SipHdrTypeUnknown);
}

bool PolicyTurnsEncryptionOn(int policy) {
    return policy == QDSession::ENCRYPT_NORMALLY_ON || policy == QDSession::ENCRYPT_ALWAYS;
}

} // namespace

// ------------------------------------------------------------------ helpers

void QDSession::AddMonitoringHeader(std::list<SipExtraHeader>& headers, bool full) {
    QDSession* linked = GetPeerSession();
    if (!linked)
        return;
    QD::String requestId = linked->GetCallId();
    const char* mode = GetConfLegFlag() ? "barge_in" : "silent_mon";
    QD::String text;
    if (full)
        text.format("%s: %s=%s; %s=%s; %s=%s;", kKorvanData, "monitoring_req_id", requestId.c_str(),
                    "monitoring_session", mode, "supervisor_uri", GetSupervisorUri().c_str());
    else
        text.format("%s: %s=%s; %s=%s;", kKorvanData, "monitoring_req_id", requestId.c_str(), "monitoring_session",
                    mode);
    headers.emplace_back(text.c_str(), SipHdrTypeUnknown);
}

void QDSession::QueueDelayedRequest(int kind, SdfCallObject* call) {
    SipSessionOperations* ops = GetSipSessionOperations();
    DelayedRequestProcessor* processor = ops ? ops->GetDelayedRequestProcessor() : nullptr;
    if (!processor || !call) {
        error("Session %c: no delayed-request processor; request %d for the call is dropped.", GetLineChar(), kind);
        return;
    }
    processor->Add(new SipDelayedReq(kind, call));
}

void QDSession::PostDialKey() { HandleMediaNotification(new QD::KeyEvent(0, BN_SOFT_HOOK), false); }

// ------------------------------------------------------------------ hook

void QDSession::NotifyHookEvent(HookEvent* event) {
    QD::MonitorLock lock(&call_lock_);
    diag("Got hook for session %c.", GetLineChar());
    DumpStatus(false);
    int state = GetState();
    if (event && event->GetHookId() == 2 && state != S_State_Ringing) {
        info("Ignoring auto answer hook: session is not in ringing state.");
        return;
    }
    int policy = GetEncryptionPolicy();
    const char* dnis = event ? event->GetDnis() : nullptr;
    bool dialled = dnis && *dnis;

    switch (state) {
    case S_State_Idle:
    case S_State_Idle_Reserved:
        if (!event) {
            diag("Hook without event ignored: session %c is idle.", GetLineChar());
            break;
        }
        hook_line_status_ = GetHookLineStatus(event);
        SetState(S_State_Dialing);
        if (PolicyTurnsEncryptionOn(policy)) {
            PostTelephonyEvent(QD_Tel_Encrypt_On_Ev_Type, 0);
            media_encrypted_.store(true);
            requested_encryption_ = 1;
        }
        if (!dialled) {
            StartSpecialDialTone();
            PostDialKey();
        } else {
            std::list<SipExtraHeader> headers;
            AddMonitoringHeader(headers, true);
            MakeCall(dnis, &headers, nullptr);
        }
        break;

    case S_State_Dialing:
        CancelDialTone();
        if (event) {
            hook_line_status_ = GetHookLineStatus(event);
            if (PolicyTurnsEncryptionOn(policy)) {
                media_encrypted_.store(true);
                requested_encryption_ = 1;
            }
        }
        if (dialled) {
            std::list<SipExtraHeader> headers;
            AddMonitoringHeader(headers, false);
            MakeCall(dnis, &headers, nullptr);
        } else {
            Release();
        }
        break;

    case S_State_Ringing:
        if (!AnswerCall()) {
            error("Critical(?) error: failed to answer call in NotifyHookEvent");
            SetState(S_State_Error);
            return;
        }
        break;

    case S_State_Trying:
    case S_State_Early_Media: {
        CancelCall(FindCallObject(false));
        if (GetAuxCallObjectKey())
            if (SdfCallObject* aux = FindCallObject(true))
                SendBye(aux);
        if (SdfCallObject* call = FindCallObject(false))
            QueueDelayedRequest(SipDelayedReq::CANCEL_TRANS_COMPLETE, call);
        Release();
        break;
    }

    case S_State_In_Call:
    case S_State_Far_End_Hold:
    case S_State_Trans_To_On_Hold:
    case S_State_Trans_To_Off_Hold:
    case S_State_Encrypt_Trans: {
        StopTalkTime();
        SdfCallObject* call = FindCallObject(false);
        if (!call) {
            error(state == S_State_In_Call || state == S_State_Far_End_Hold
                      ? "Critical(?) error: failed to complete transaction - all not found in hash"
                      : "Critical(?) error: failed to complete transaction - call not found in hash");
            SetState(S_State_Error);
            return;
        }
        // The BYE goes at once, also while our own re-INVITE (hold, retrieve,
        // encryption) waits for its answer (RFC 5407): that answer then only
        // ends its transaction in the SIP stack, and the call is not taken up again.
        // A 2xx to it that came just before the hang-up is acknowledged first.
        if (state != S_State_In_Call && state != S_State_Far_End_Hold && ReInviteAcceptedUnacknowledged(call)) {
            SipError err = SDF_ERR_NONE;
            if (SipSessionOperations* ops = GetSipSessionOperations())
                ops->SendAck(call, &err);
        }
        if (!SendBye(call))
            QueueDelayedRequest(SipDelayedReq::CALL_RELEASE, call);
        EndReferringCall();
        Release();
        break;
    }

    case S_State_Error:
    case S_State_Call_End:
        Release();
        break;

    case S_State_On_Hold:
        if (IsActive() && !RetrieveFromHold()) {
            error("Critical(?) error: failed to retrieve call from hold");
            SetState(S_State_Error);
            return;
        }
        break;

    case S_State_Conference_Hold:
        if (IsActive())
            RetriveConferenceLineFromHold();
        break;

    default:
        break;
    }
    diag("Hook processed for session %c", GetLineChar());
    DumpStatus(false);
}

// ------------------------------------------------------------------ keys

void QDSession::NotifyButtonEvent(ButtonEvent* event) {
    QD::MonitorLock lock(&call_lock_);
    if (!event) {
        diag("Button without event ignored. Session %c.", GetLineChar());
        return;
    }
    int button = event->GetButton();
    bool dialPad = button >= BN_ONE && button <= BN_POUND;
    switch (GetState()) {
    case S_State_Idle:
    case S_State_Idle_Reserved:
        if (button == BN_CONF) {
            SetState(S_State_Dialing);
            StartSpecialDialTone();
            PostDialKey();
        }
        break;
    case S_State_Trying:
        if (button == BN_CONF)
            SwapMixerVsAnalog();
        break;
    case S_State_Ringing:
        if (button == BN_CONF && !AnswerCall()) {
            error("Critical(?) error: Failed to answer call in NotifyButtonEvent!");
            SetState(S_State_Error);
            return;
        }
        break;
    case S_State_Early_Media:
        if (dialPad)
            SendDtmf(KeyIndexToDtmfChar(button), false);
        else if (button == BN_CONF)
            SwapMixerVsAnalog();
        break;
    case S_State_In_Call:
    case S_State_Far_End_Hold:
        if (button == BN_PARK && GetState() == S_State_In_Call) {
            if (!ParkCall())
                return;
        } else if (button == BN_HOLD) {
            HoldCall();
        } else if (button == BN_CONF) {
            SwapMixerVsAnalog();
        } else if (dialPad) {
            SendDtmf(KeyIndexToDtmfChar(button), false);
        }
        break;
    case S_State_On_Hold:
        if (button == BN_HOLD || button == BN_CONF) {
            if (InConference()) {
                RetriveConferenceLineFromHold();
                RetrieveFromHold();
            } else if (!RetrieveFromHold()) {
                error("Critical(?) error: failed to retrieve call from hold");
                SetState(S_State_Error);
                return;
            }
        }
        break;
    case S_State_Conference_Hold:
        if (button == BN_HOLD || button == BN_CONF)
            RetriveConferenceLineFromHold();
        break;
    default:
        break;
    }
    if (button == BN_ENCRYPT)
        ProcessEncryptRequest(!IsEncrypted());
}

bool QDSession::ParkCall() {
    if (services()->IsLineParked(line_)) {
        info("Park button ignored: park is already in progress.");
        return false;
    }
    if (services()->IsPrimaryThirdPartyProxy() != 0) {
        info("Park button ignored: park not supported by server.");
        HandleMediaNotification(new ParkEvent(this, "XX", false, 7), false);
        return false;
    }
    diag("Call Park Started (line: %c).", GetLineChar());
    ResetMedia();
    QD::String destination;
    {
        sip_config_RA sip;
        destination = sip->call_park_extension;
    }
    if (destination.empty())
        destination = "*7";
    char* referTo = ConstructReferToDestination(destination.c_str());
    if (!referTo || !*referTo) {
        delete[] referTo;
        error("Call park failed: no Refer-To for %s. Session %c.", destination.c_str(), GetLineChar());
        return true;
    }
    CompleteTransfer(referTo);
    delete[] referTo;
    services()->ParkLine(line_);
    return true;
}

// ------------------------------------------------------------------ hold and retrieve

void QDSession::HoldCall() {
    std::list<SipExtraHeader> headers;
    if (!InConference())
        headers.push_back(HoldMarker(true));
    SdfCallObject* call = FindCallObject(false);
    if (call && services()->SendRequest(call, SIP_REQ_HOLD, this, &headers, nullptr)) {
        SetState(S_State_Trans_To_On_Hold);
        return;
    }
    error("Critical(?) error: failure to put call on hold!");
    SetState(S_State_Error);
}

bool QDSession::RetrieveFromHold() {
    diag("retrive call from Hold");
    SdfCallObject* call = FindCallObject(false);
    if (!call) {
        SetState(S_State_Error);
        return false;
    }
    SipNetworkHost* host = GetSipNetworkHost();
    QDProfileManager* profiles = host ? host->GetProfileManager() : nullptr;
    if (!profiles) {
        error("No SIP profiles: call control is not started. Session %c.", GetLineChar());
        SetState(S_State_Error);
        return false;
    }
    ESL_Guard<ESL_Mutex> guard(profiles->GetLock());
    bool secure = IsEncrypted();
    SdfInitData* profile = profiles->GetProfile(secure ? 1 : 0);
    diag("set profile in call object: %s", secure ? "SECURE" : "NORMAL");
    SipError err;
    if (!profile || !SetInitDataInCallObject(call, profile, &err))
        warning("Failed to set the SIP profile in the call object. Session %c.", GetLineChar());
    std::list<SipExtraHeader> headers;
    if (!InConference())
        headers.push_back(HoldMarker(false));
    if (!services()->SendRequest(call, SIP_REQ_REINVITE, this, &headers, nullptr)) {
        SetState(S_State_Error);
        return false;
    }
    SetState(S_State_Trans_To_Off_Hold);
    return true;
}

void QDSession::CompleteHold() {
    SetState(S_State_On_Hold);
    active_.store(0, std::memory_order_relaxed);
    StopTransmission();
    {
        QD::MonitorLock lock(this);
        gettimeofday(&hold_time_, nullptr);
    }
    PostTelephonyEvent(QD_Tel_OnHold_Ev_Type, 0);
    if (QD::UtIsConnected())
        QD::UtLog(kUtLineEvents, "ON_HOLD:%d", int(line_));
}

void QDSession::CompleteRetrieve(SdpMediaInfo* media) {
    if (media) {
        SetDestination(*media);
        NotifyEncrypted(media->encrypted, false);
    }
    SetState(S_State_In_Call);
    if (IsActive())
        StartMedia();
    PostTelephonyEvent(QD_Tel_OffHold_Ev_Type, 0);
    if (QD::UtIsConnected())
        QD::UtLog(kUtLineEvents, "OFF_HOLD:%d", int(line_));
}

// ------------------------------------------------------------------ conference lines

void QDSession::Hold() {
    QD::MonitorLock lock(&call_lock_);
    active_.store(0, std::memory_order_relaxed);
    SetState(S_State_Conference_Hold);
    {
        QD::MonitorLock sessionLock(this);
        gettimeofday(&hold_time_, nullptr);
    }
    PostTelephonyEvent(QD_Tel_OnHold_Ev_Type, 0);
    if (QD::UtIsConnected())
        QD::UtLog(kUtLineEvents, "ON_HOLD:%d", int(line_));
}

void QDSession::RetriveConferenceLineFromHold() {
    diag("RetriveConferenceLineFromHold: %d", int(line_));
    QD::MonitorLock lock(&call_lock_);
    SetState(S_State_In_Call);
    PostTelephonyEvent(QD_Tel_OffHold_Ev_Type, 0);
    if (!InConference()) {
        SwapMixerVsAnalog();
    } else {
        AudioManager* audio = AudioManager::instance();
        audio->Connect(MIXER_ANALOG, 0, ANALOG, 0);
        if (!audio->IsConnected(MIXER_ANALOG, 0) && !IsMuted())
            audio->Connect(ANALOG, 0, MIXER_ANALOG, 0);
    }
    if (QD::UtIsConnected())
        QD::UtLog(kUtLineEvents, "OFF_HOLD:%d", int(line_));
}
