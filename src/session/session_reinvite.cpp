// Mid-call SIP of a line session: far-end re-INVITEs, answers to our own, far-end hang-up and time-out.
//
// The handlers run on "SIP_dispatch" under the session's call lock (the time-out
// takes none). A re-INVITE that only repeats the session's SDP is a keep-alive and
// is answered without touching the media.
#include "session/session.h"

#include "config/config_guards.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_key_event.h"
#include "core/qd_telephony_event.h"
#include "core/ui_event_sink.h"
#include "core/ut_log.h"
#include "session/session_services.h"
#include "sip/sdp_media.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

namespace {

// Unit-test channels.
constexpr unsigned kUtFarEndReleased = 7;
constexpr unsigned kUtLineEvents = 19;
constexpr unsigned kUtHoldAddress = 81;

// The call key of a line (BN_CALL1 for line 1 ...), BN_NONE for other lines.
int LineButton(int line) { return line >= 1 && line <= 4 ? BN_CALL1 + line - 1 : BN_NONE; }

// The SDP origin of the description, else of the current message of the client
// (selector 1) or server transaction.
QD::String OriginOf(SdpMediaInfo* media, SdfCallObject* call, int selector) {
    if (media && !media->origin.empty())
        return media->origin;
    QD::String origin;
    GetSdpOriginFromTransaction(selector, call, origin);
    return origin;
}

} // namespace

bool QDSession::IsKeepAlive(SdfCallObject* call, SdpMediaInfo* media) {
    QD::String origin;
    if (call)
        GetSdpOriginFromTransaction(0, call, origin);
    debug("IsKeepAlive Got sdp origin: %s(%s)", origin.empty() ? "null" : origin.c_str(),
          remote_sdp_origin_.empty() ? "null" : remote_sdp_origin_.c_str());
    if (call) {
        if (origin.empty() || remote_sdp_origin_.empty()) {
            debug("Not keep alive reInvite: this is first sdp origin");
            return false;
        }
        if (origin != remote_sdp_origin_) {
            debug("Not keep alive reInvite: sdp origin has changed");
            return false;
        }
    }
    if (!media) {
        debug("Not keep alive reInvite: null new media addr");
        return false;
    }
    if (!remote_media_) {
        debug("Not keep alive reInvite: null original media addr");
        return false;
    }
    if (media->address.sin_port != remote_media_->address.sin_port) {
        debug("Not keep alive reInvite: diff sin_port");
        return false;
    }
    if (media->address.sin_addr.s_addr != remote_media_->address.sin_addr.s_addr) {
        debug("Not keep alive reInvite: diff s_addr");
        return false;
    }
    if (media->encrypted != remote_media_->encrypted) {
        debug("Not keep alive reInvite: diff encryption");
        return false;
    }
    return true;
}

bool QDSession::IsSameMediaDescription(const SdpMediaInfo* a, const SdpMediaInfo* b) {
    if (!a || !b)
        return false;
    return a->address.sin_port == b->address.sin_port && a->address.sin_addr.s_addr == b->address.sin_addr.s_addr &&
           a->encrypted == b->encrypted && a->mikey == b->mikey && a->payload == b->payload;
}

// A new display name from the "P-Asserted-Identity" of the re-INVITE: the far
// end's party with that display name becomes the remote party. Failures are
// logged; the re-INVITE is answered anyway.
void QDSession::TakeAssertedIdentity(SdfCallObject* call) {
    SipMessage* message = call && call->uasTransaction ? call->uasTransaction->message : nullptr;
    QD::String body;
    if (!message || !QDSessionServices::get()->GetUnknownHeaderBody(message, "P-Asserted-Identity", &body))
        return;
    QD::String name = trim(body.c_str(), nullptr);
    if (name.empty())
        return;
    diag("Received new display name:%s", name.c_str());
    // The far end is the To party of a call this phone placed, else the From.
    SdfCallObjectKey* key = nullptr;
    SipError err;
    bool caller = false;
    if (sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, &err) && key) {
        caller = key->caller;
        sdf_ivk_uaFreeCallObjectKey(key);
    }
    SdfNameInfo* party = nullptr;
    SdfNameInfo* asserted = nullptr;
    const char* failure = nullptr;
    bool got = caller ? sdf_ivk_uaGetToInfoFromCallObject(call, &party, &err)
                      : sdf_ivk_uaGetFromInfoFromCallObject(call, &party, &err);
    if (!got || !party)
        failure = "Couldn't GetFromInfoFromCallObject";
    else if (!sdf_ivk_uaInitNameInfo(&asserted, &err) || !asserted)
        failure = "Couldn't InitNameInfo";
    else if (!sdf_ivk_uaCloneNameInfo(asserted, party, &err))
        failure = "Couldn't CloneNameInfo";
    if (!failure) {
        QD::String address(asserted->address ? asserted->address : "");
        QD::String scheme(asserted->scheme ? asserted->scheme : "");
        if (!sdf_ivk_uaSetNameInfo(asserted, name.c_str(), address.c_str(), asserted->port,
                                   scheme.empty() ? nullptr : scheme.c_str(), &err))
            failure = "Couldn't CloneNameInfo";
        else
            SetRemoteParty(asserted);
    }
    if (failure)
        error("Error while processing P-Asserted-Identity: %s", failure);
    sdf_ivk_uaFreeNameInfo(asserted);
    sdf_ivk_uaFreeNameInfo(party);
}

void QDSession::NotifyReInvite(SdfCallObject* call, SdpMediaInfo* media) {
    QD::MonitorLock callLock(&call_lock_);
    QDSessionServices* services = QDSessionServices::get();
    diag("NotifyReInvite: Session %c; State: %s", GetLineChar(), GetStateName());
    if (media)
        diag("Received re-Invite from %s", media->dump().c_str());
    if (IsSameCallObject(call)) {
        // In the dialog of the call that referred ours: it steers none of our
        // call's media, unless its transferor takes it back before the referred
        // call is answered; the re-INVITE then concerns the session's call again.
        if (!PlacingReferredCall(nullptr) || !TakesReferringCallBack(call, media)) {
            AnswerReferringReInvite(call, media);
            return;
        }
        TakeReferringCallBack();
    }

    bool keepAlive = IsKeepAlive(call, media);
    bool farHold = false;
    bool updateRemote = false;
    bool stored = false;
    if (keepAlive) {
        diag("Ignoring keep alive packet.");
    } else if (media && (media->address.sin_port == 0 || media->address.sin_addr.s_addr == 0 || media->direction != 3)) {
        farHold = true;
        info("Far end put us on-hold. Session %c.", GetLineChar());
        if (media->direction == 0) {
            ResetSending(0);
        } else if (media->direction == 1) {
            ResetRecving(0);
        } else if (media->direction == 2 || media->address.sin_addr.s_addr == 0) {
            StopTransmission();
            CloseRtpSession();
        }
        remote_sdp_origin_ = OriginOf(media, call, 0);
        debug("Got sdp origin from server transaction: %s", remote_sdp_origin_.c_str());
        if (GetState() == S_State_In_Call)
            SetState(S_State_Far_End_Hold);
        updateRemote = true;
        if (QD::UtIsConnected())
            QD::UtLog(kUtLineEvents, "ON_HOLD:%d", int(line_));
    } else {
        info("Audio source changed (possible far end off-hold). Session %c.", GetLineChar());
        // The encryption is checked first, so that a refused change leaves the
        // call's audio running.
        if (media) {
            int policy = GetEncryptionPolicy();
            if ((InConference() && media->encrypted != IsEncrypted()) || (policy == ENCRYPT_ALWAYS && !media->encrypted) ||
                (policy == ENCRYPT_NEVER && media->encrypted)) {
                services->SendResponse(call, "INVITE", 606);
                warning("NotifyReInvite: remote party tried to change conference encryption.");
                return;
            }
        }
        StopTransmission();
        remote_sdp_origin_ = OriginOf(media, call, 0);
        debug("Got sdp origin from server transaction: %s", remote_sdp_origin_.c_str());
        if (media) {
            SetDestination(*media);
            stored = true;
            NotifyEncrypted(media->encrypted, true);
            updateRemote = true;
        }
        if (GetState() == S_State_Far_End_Hold) {
            SetState(S_State_In_Call);
            if (QD::UtIsConnected())
                QD::UtLog(kUtLineEvents, "OFF_HOLD:%d", int(line_));
        }
        // The media stopped above runs again on the (new) destination.
        if (IsActive() && GetState() == S_State_In_Call)
            StartMedia();
        TakeAssertedIdentity(call);
    }

    SetLocalMediaProtoInSrvTran(call);
    SetLocalMediaPortInSrvTran(call);
    if (services->UseStunForRtp())
        SetLocalMediaAddrInSrvTran(call);

    if (!keepAlive) {
        if (!media || !media->encrypted) {
            if (!media && IsEncrypted()) {
                QD::String mikey = CreateMikeyRequest();
                SetMikeyMsgInSrvTran(call, mikey.c_str());
            }
        } else {
            if (!stored)
                SetDestination(*media);
            if (!mikey_.is_idle() && !media->mikey.empty()) {
                QD::String mikey = CreateMikeyResponse();
                SetMikeyMsgInSrvTran(call, mikey.c_str());
            }
        }
        services->Send200ToInvite(call, farHold);
    } else {
        if (media->encrypted) {
            if (local_mikey_.empty()) {
                // Without the MIKEY text the answer cannot repeat the keys: the
                // keep-alive is refused and the session stays as it is.
                error("Can't response keep alive reInvite, saved miKey is empty");
                services->SendResponse(call, "INVITE", 488);
                return;
            }
            SetMikeyMsgInSrvTran(call, local_mikey_.c_str());
        }
        services->Send200ToInvite(call, false);
    }

    if (updateRemote)
        SetRemoteAddress(media);
    if (farHold && QD::UtIsConnected()) {
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &media->address.sin_addr, address, sizeof address);
        QD::UtLog(kUtHoldAddress, "%s:%d", address, int(ntohs(media->address.sin_port)));
    }
}

void QDSession::NotifyReInviteAccepted(SdfCallObject* call, SdpMediaInfo* media) {
    diag("NotifyReInviteAccepted: Session %c; State: %s", GetLineChar(), GetStateName());
    QD::MonitorLock callLock(&call_lock_);
    QDSessionServices* services = QDSessionServices::get();
    switch (GetState()) {
    case S_State_Trans_To_On_Hold: {
        services->SendAck(call);
        diag("encrypted: %d", int(IsEncrypted()));
        services->ToggleLineHold(line_);
        CompleteHold();
        int transferred = services->GetTransferredLine();
        if (transferred != 0 && transferred == line_) {
            int consult = services->GetConsultLine();
            debug("NotifyReInviteAccepted: transferred line: %d, consult line: %d", transferred, consult);
            if (!services->IsLineOnHold(consult)) {
                // The consult call starts on the handset the held call used.
                QD::PostToUI(new QD::KeyEvent(0, BN_SOFT_HOOK), false);
                if (QDSession* session = services->GetSessionForLine(consult)) {
                    session->SetActive(1);
                    HookEvent hook(BN_HOOK, nullptr, -1);
                    session->NotifyHookEvent(&hook);
                }
            } else {
                debug("Consult line is already exists and it is on hold, so do not activate it");
            }
        }
        break;
    }
    case S_State_Trans_To_Off_Hold:
        remote_sdp_origin_ = OriginOf(media, call, 1);
        debug("Got sdp origin from client transaction: %s", remote_sdp_origin_.c_str());
        services->SendAck(call);
        CompleteRetrieve(media);
        break;
    case S_State_Encrypt_Trans: {
        bool requested = requested_encryption_ != 0;
        if (IsActive())
            StopTransmission();
        remote_sdp_origin_ = OriginOf(media, call, 1);
        debug("Got sdp origin from client transaction: %s", remote_sdp_origin_.c_str());
        if (media) {
            if (!media->encrypted || requested_encryption_ == 1)
                SetDestination(*media);
            NotifyEncrypted(media->encrypted, false);
        }
        services->SendAck(call);
        SetState(S_State_In_Call);
        if (!encryption_change_failed_) {
            if (requested && InConference())
                services->NotifyConfEncryptTrans(GetLine(), true);
        } else {
            diag("Failed to change encryption line %c to %s.", GetLineChar(), requested_encryption_ == 1 ? "On" : "Off");
            encryption_change_failed_ = 0;
            if (requested && InConference())
                services->NotifyConfEncryptTrans(GetLine(), false);
            else
                RequestEncryptMode(false);
        }
        if (IsActive())
            StartMedia();
        break;
    }
    default:
        services->SendAck(call);
        break;
    }
    if (media)
        SetRemoteAddress(media);
}

void QDSession::NotifyCallReleased(SdfCallObject* call) {
    QD::MonitorLock callLock(&call_lock_);
    QDSessionServices* services = QDSessionServices::get();
    if (IsSameCallObject(call)) {
        // The BYE ends the call that referred ours; our own call goes on, and is
        // not the one released.
        info("Session %c: the call that referred ours has ended.", GetLineChar());
        debug("Freeing aux call object.");
        SetAuxCallObjectKey(nullptr);
        services->DeleteCallFromHash(call);
        return;
    }
    diag("NotifyCallReleased: Session %c; State: %s", GetLineChar(), GetStateName());
    diag("Session %d: NotifyCallReleased", int(line_));
    StopTalkTime();
    SetState(S_State_Call_End);
    if (IsActive() && !InConference()) {
        StopTransmission();
        CloseRtpSession();
        if (GetConfLegFlag()) {
            int32_t mode = AfterRemoteHangupMode();
            bool clearNow = mode == 2;
            if (!clearNow && GetCallType() == CT_THIRD_PARTY) {
                audio_info_RA audio;
                clearNow = audio->kvpc_call_answer != 0;
            }
            if (clearNow) {
                services->PostEvent(new HookEvent(LineButton(line_), nullptr, -1), false);
            } else if (mode == 1) {
                StartTone(BusyTone);
                int32_t delay;
                {
                    general_info_RA general;
                    delay = general->display_events;
                }
                StartDisconnectTimer(delay > 0 ? (unsigned long)delay : 0);
            } else {
                MarkCallEnd();
                PostTelephonyEvent(QD_Tel_FarEndDisconnect_Ev_Type, 0);
                StartTone(BusyTone);
            }
        }
        services->DeleteCallFromHash(call);
        if (QD::UtIsConnected())
            QD::UtLog(kUtFarEndReleased, "Far:%d", int(line_));
    } else {
        Release();
        services->DeleteCallFromHash(call);
    }
}

void QDSession::NotifyRetransmissionTimeout(SdfCallObject* call) {
    QDSessionServices* services = QDSessionServices::get();
    error("Retransmission timeout. Far end not responding.");
    if (IsSameCallObject(call) && (referring_bye_waits_ || !refer_report_waits_.empty())) {
        // A report of our call had no answer: what waited for it goes now (the
        // BYE tells the transferor of the end should only the report be lost).
        NotifyReferReportAnswered(call, 0);
        return;
    }
    if (IsSameCallObject(call)) {
        // The far end of the call that referred ours does not answer in that
        // call (the report of our call, or the BYE that ended it): only that
        // call ends, ours goes on.
        info("Session %c: the call that referred ours is gone.", GetLineChar());
        SetAuxCallObjectKey(nullptr);
        services->DeleteCallFromHash(call);
        return;
    }
    if (PlacingReferredCall(call) && ReturnToReferringCall(kReferredCallTimedOut)) {
        // The target of a REFER did not answer: the call on which the REFER came
        // goes on.
        if (call)
            services->DeleteCallFromHash(call);
        return;
    }
    if (services->GetTransferredLine() == line_)
        services->CancelConsultCall();
    services->CompleteLineReset(line_);
    if (services->GetActiveLine() == 0)
        services->SetControllerIdle();
    Release();
    if (call)
        services->DeleteCallFromHash(call);
}
