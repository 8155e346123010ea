// Incoming calls of a line session: offer, ring, answer, cancel and replacement.
//
// The SIP dispatcher hands a new INVITE to a free session (NotifyNewCall), which
// takes the parties from its From and To, rings (or plays the second-call tone
// while another line is in use) and arms the automatic answer. The answer sends
// 200 with the session's SDP; the ACK that completes it is handled with the media
// (NotifyCallAcknowledged). Everything here runs on "SIP_dispatch".
#include "session/session.h"

#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "core/qd_power_mgr.h"
#include "core/qd_telephony_event.h"
#include "core/ut_log.h"
#include "esl/esl_singleton.h"
#include "net/time_service.h"
#include "session/session_parties.h"
#include "session/session_services.h"
#include "session/session_timers.h"
#include "sip/delayed_requests.h"
#include "sip/sdp_media.h"

#include <cstring>

namespace {

// Unit-test channel of a line whose new call rings.
constexpr unsigned kUtLineRinging = 4;

const char* const kInvite = "INVITE";

bool IsInCallOrHeld(int state) {
    return state == S_State_In_Call || state == S_State_Far_End_Hold || state == S_State_On_Hold;
}

} // namespace

void QDSession::TakePartiesFromCall(SdfCallObject* call, bool setExternal) {
    SdfNameInfo* info = nullptr;
    SipError err;
    if (sdf_ivk_uaGetFromInfoFromCallObject(call, &info, &err) && info) {
        if (info->displayName) {
            SetRemoteParty(info);
            if (setExternal)
                external_call_ = FindExternalCallMarker(info->displayName) != kNoExternalCallMarker ? 1 : 0;
        }
        sdf_ivk_uaFreeNameInfo(info);
    }
    info = nullptr;
    if (sdf_ivk_uaGetToInfoFromCallObject(call, &info, &err) && info) {
        if (info->displayName)
            SetLocalParty(info);
        sdf_ivk_uaFreeNameInfo(info);
    }
}

void QDSession::TakeOfferedMedia(SdfCallObject* call, SdpMediaInfo* media, bool byFarEnd) {
    if (!media)
        return;
    SetDestination(*media);
    SetRemoteAddress(media);
    if (!media->origin.empty()) {
        remote_sdp_origin_ = media->origin;
    } else {
        QD::String origin;
        if (GetSdpOriginFromTransaction(0, call, origin))
            remote_sdp_origin_ = origin;
    }
    debug("Got sdp origin from server transaction: %s",
          remote_sdp_origin_.empty() ? "null" : remote_sdp_origin_.c_str());
    NotifyEncrypted(media->encrypted, byFarEnd);
}

void QDSession::NotifyNewCall(SdfCallObject* call, SdpMediaInfo* media, const char* callType) {
    diag("NotifyNewCall: Session %c; State: %s", GetLineChar(), GetStateName());
    QD::MonitorLock callLock(&call_lock_);

    int32_t type = CT_NONE;
    if (callType && std::strcmp(callType, "third_party") == 0)
        type = CT_THIRD_PARTY;
    else if (callType && std::strcmp(callType, "third_party_conference") == 0)
        type = CT_THIRD_PARTY_CONF;
    call_type_.store(type, std::memory_order_relaxed);

    TakePartiesFromCall(call, true);

    if (!TakeCallKey(call))
        return;

    {
        QD::MonitorLock lock(this);
        time_service_gettimeofday(&ring_start_time_);
    }
    ring_serial_.fetch_add(1);
    SetState(S_State_Ringing);
    PostTelephonyEvent(QD_Tel_Ringing_Ev_Type, 0);
    if (QD::UtIsConnected())
        QD::UtLog(kUtLineRinging, "%d", int(line_));
    QD::PowerMgr::instance()->NotifyIncomingCall();

    TakeOfferedMedia(call, media, false);

    if (!IsActive()) {
        if (type != CT_THIRD_PARTY_CONF)
            PlaySecondCallRing();
        return;
    }

    int tone = RingInt;
    int32_t mode;
    {
        audio_info_RA audio;
        if (external_call_) {
            tone = audio->distinctive_ring ? RingExt : RingInt;
            mode = audio->ext_call_answer;
        } else if (type == CT_THIRD_PARTY) {
            mode = audio->kvpc_call_answer;
        } else if (type == CT_THIRD_PARTY_CONF) {
            tone = NoTone;
            mode = audio->int_call_answer;
        } else {
            mode = audio->int_call_answer;
        }
    }
    if (tone != NoTone)
        StartTone(tone);
    if (mode != 0) {
        auto* timer = new AutoAnswerTimerEvent(this, mode, ring_serial_.load());
        if (ESL_Singleton<QD::Timer>::instance()->add(timer) < 0) {
            warning("Session %c: no automatic answer (the global timer is stopped).", GetLineChar());
            delete timer;
        }
    }
}

void QDSession::ReplaceExistingCall(SdfCallObject* call, SdpMediaInfo* media) {
    diag("ReplaceExistingCall: Session %c; State: %s", GetLineChar(), GetStateName());
    SdfCallObject* original = FindCallObject(false);
    if (!original) {
        error("Unable to replace call: original call object not found.");
        return;
    }
    QDSessionServices* services = QDSessionServices::get();
    int state = GetState();
    if (IsInCallOrHeld(state)) {
        services->SendBye(original);
        SetCallObjectKey(nullptr);
        StopTransmission();
    } else if (state == S_State_Ringing) {
        services->SendResponse(original, kInvite, 603);
        SetCallObjectKey(nullptr);
    } else {
        services->SendResponse(call, kInvite, 603);
        return;
    }

    TakePartiesFromCall(call, false);

    if (!TakeCallKey(call))
        return;

    TakeOfferedMedia(call, media, true);

    if (IsInCallOrHeld(GetState())) {
        // A held session is not the active one: the new call is answered as it
        // stands, without the answer's hook-flicker test.
        SendAnswer();
        SetState(S_State_In_Call);
    }
}

void QDSession::PlaySecondCallRing() {
    debug("PlaySecondCallRing called for session %c", GetLineChar());
    QDSessionServices* services = QDSessionServices::get();
    AudioManager* audio = AudioManager::instance();
    if (services->GetActiveLinesCount() > 0 || audio->IsConnected(ANALOG, 0)) {
        audio->PlayOnce(ANALOG, 0, SecondCallTone);
        services->AddDueTimer(new SecondCallRingTimerEvent(this));
        return;
    }
    SetActive(1);
    bool distinct;
    {
        audio_info_RA settings;
        distinct = settings->distinctive_ring;
    }
    StartTone(external_call_ && distinct ? RingExt : RingInt);
    debug("Second call ring stopped. Activated normal ring.");
}

bool QDSession::NotifyCancelReceived(SdfCallObject* call) {
    QD::MonitorLock callLock(&call_lock_);
    QDSessionServices* services = QDSessionServices::get();
    switch (GetState()) {
    case S_State_Ringing:
        if (final_response_sent_) {
            warning("CANCEL ignored: final response on INVITE has been sent already.");
            return false;
        }
        services->SendResponseLogged(call, kInvite, 487);
        services->LogMissedCall(QDbaseSession::GetRemoteParty());
        services->ClearRingingLine(line_);
        Release();
        return true;
    case S_State_In_Call:
    case S_State_Far_End_Hold:
        // The CANCEL is for a re-INVITE: the call goes on.
        services->SendResponseLogged(call, kInvite, 487);
        return false;
    default:
        warning("Can not cancel session(%c), not in ringing state.", GetLineChar());
        return false;
    }
}

void QDSession::NotifyCancelCompleted(SdfCallObject*) { info("NotifyCancelCompleted ignored"); }

bool QDSession::CancelCall(SdfCallObject* call) {
    if (!call)
        call = FindCallObject(false);
    if (!call) {
        SetState(S_State_Error);
        error("Unable to cancel call: Call not found in hash.");
        Release();
        return false;
    }
    return QDSessionServices::get()->SendCancel(call);
}

bool QDSession::AnswerCall() {
    QDSessionServices* services = QDSessionServices::get();
    if (!IsActive()) {
        diag("AnswerCall ignored for session %c (session is not active).", GetLineChar());
        debug("Clear the session %c: hook flickering.", GetLineChar());
        if (SdfCallObject* call = FindCallObject(false)) {
            if (GetState() == S_State_Ringing && !final_response_sent_) {
                // Still offered: turn it away now, or the caller would hear it
                // ring on while the phone is idle.
                services->SendResponse(call, kInvite, 603);
                services->LogRejectedCall(call);
            } else {
                services->AddDelayedRequest(new SipDelayedReq(SipDelayedReq::CALL_RELEASE, call));
            }
        }
        Release();
        return true;
    }
    CancelDialTone();
    return SendAnswer();
}

void QDSession::EndAnsweredCall() {
    if (SdfCallObject* call = FindCallObject(false))
        QDSessionServices::get()->AddDelayedRequest(new SipDelayedReq(SipDelayedReq::CALL_RELEASE, call));
    else
        error("Session %c: call not found; the answered call ends without its BYE.", GetLineChar());
    Release();
}

bool QDSession::SendAnswer() {
    SdfCallObject* call = FindCallObject(false);
    if (!call) {
        SetState(S_State_Error);
        error("Call not found in hash");
        return false;
    }
    if (!mikey_.is_idle()) {
        QD::String response = CreateMikeyResponse();
        SetMikeyMsgInSrvTran(call, response.c_str());
    } else if (!remote_media_) {
        diag("mikey is idle, empty INVITE");
        int policy = GetEncryptionPolicy();
        if (policy == ENCRYPT_NORMALLY_ON || policy == ENCRYPT_ALWAYS) {
            media_encrypted_.store(true);
            requested_encryption_ = 1;
            diag("create mikey request");
            QD::String request = CreateMikeyRequest();
            SetMikeyMsgInSrvTran(call, request.c_str());
        }
    }
    QDSessionServices* services = QDSessionServices::get();
    SetLocalMediaPortInSrvTran(call);
    if (services->UseStunForRtp())
        SetLocalMediaAddrInSrvTran(call);
    if (!services->Send200ToInvite(call, false)) {
        error("Session %c: the 200 to the INVITE could not be sent.", GetLineChar());
        return false;
    }
    final_response_sent_ = 1;
    return true;
}

bool QDSession::TakeCallKey(SdfCallObject* call) {
    SdfCallObjectKey* key = nullptr;
    SipError err;
    if (!call || !sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, &err) || !key) {
        error("Failed to get call object key from call object. Session %c", GetLineChar());
        if (call)
            sdf_ivk_uaFreeCallObject(call);
        return false;
    }
    SetCallObjectKey(key);
    return true;
}
