// SIP events of calls in the session controller: a new call is offered to a free
// line session or answered here (do not disturb, forwarding, encryption policy, no
// free line); every other event goes to the session of its call, with the park
// result of a call no session knows, the end of a local conference and the events
// of calls that belong to a delayed request; events of calls that left the call
// table while they waited get only what the protocol still needs.
//
// References: the call table keeps a call alive while its events wait in the
// queue, so a queued SIP event holds no reference of its own, with three
// exceptions that are given back exactly once:
// - a new call's INVITE carries the reference the decoder handed over with the
//   new call object: given back here once the call is answered or offered (a
//   session that cannot read the call's key gives it back itself);
// - a NOTIFY in a dialog carries one its callback took: the session's end of the
//   transfer gives it back, or the park confirmation here when no session knows
//   the call;
// - an event whose call left the table while it waited holds the one its
//   invalidation took: given back by the handler of invalidated transactions,
//   together with the INVITE's or NOTIFY's own.
#include "control/session_controller.h"

#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "control/media_hook_controller.h"
#include "control/session_manager.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_sip_event.h"
#include "core/qd_telephony_event.h"
#include "core/ui_event_sink.h"
#include "core/ut_log.h"
#include "esl/esl_sys_basics.h"
#include "session/session.h"
#include "sip/call_object_keys.h"
#include "sip/delayed_requests.h"
#include "sip/sdp_media.h"
#include "sip/sip_headers.h"
#include "sipstack/sdf_toolkit.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

constexpr unsigned kUtPark = 11;
constexpr const char* kParkingId = "Parking-ID";
// The DTMF tone of "#" that confirms a park.
constexpr int32_t kParkToneChar = 35;
constexpr int32_t kParkToneValue = 90;

QDMediaHookController* Lines()
{
    return QDMediaHookController::instance();
}

// The received request of the call's server transaction.
SipMessage* ServerMessage(SdfCallObject* call)
{
    return call && call->uasTransaction ? call->uasTransaction->message : nullptr;
}

// The message of the client transaction when it has one, else the server's.
SipMessage* EventMessage(SdfCallObject* call)
{
    if (call && call->uacTransaction && call->uacTransaction->message)
        return call->uacTransaction->message;
    return ServerMessage(call);
}

// Whether the call's request came from the proxy the phone registered with (by
// the datagram's source address, not by what the message says of itself).
bool FromRegisteredProxy(SdfCallObject* call)
{
    QDSessionManager* manager = QDSessionManager::Current();
    if (!manager || !call || !call->sourceAddress[0])
        return false;
    for (bool primary : {true, false}) {
        QD::String proxy = manager->GetRegisteredProxyAddress(primary);
        if (!proxy.empty() && std::strcmp(proxy.c_str(), call->sourceAddress) == 0)
            return true;
    }
    return false;
}

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The dialog a Replaces header names.
struct ReplacesTarget {
    bool present = false;
    std::string callId;
    std::string toTag;
    std::string fromTag;
    bool earlyOnly = false; // only an early dialog may be replaced
};

// Reads "call-id;to-tag=..;from-tag=..[;early-only]" as other makes write it: the
// parameters in any order and letter case, blanks around ";" and "=", unknown
// parameters skipped.
void ParseReplacesValue(const std::string& value, ReplacesTarget& target)
{
    size_t semi = value.find(';');
    target.callId = Trim(value.substr(0, semi));
    target.toTag.clear();
    target.fromTag.clear();
    target.earlyOnly = false;
    while (semi != std::string::npos) {
        const size_t next = value.find(';', semi + 1);
        const std::string param = Trim(value.substr(semi + 1, next == std::string::npos ? std::string::npos
                                                                                        : next - semi - 1));
        const size_t eq = param.find('=');
        const std::string name = Trim(param.substr(0, eq));
        const std::string val = eq == std::string::npos ? std::string() : Trim(param.substr(eq + 1));
        if (strcasecmp(name.c_str(), "to-tag") == 0)
            target.toTag = val;
        else if (strcasecmp(name.c_str(), "from-tag") == 0)
            target.fromTag = val;
        else if (strcasecmp(name.c_str(), "early-only") == 0)
            target.earlyOnly = true;
        semi = next;
    }
}

// Reads the first Replaces header of the message. Absent or unreadable headers
// give present == false. A transferee that copied the Refer-To's escaped form
// ("id%40host%3Bto-tag%3D..") is read as the same dialog.
ReplacesTarget ReadReplaces(SipMessage* message)
{
    ReplacesTarget target;
    uint32_t count = 0;
    SipError err = SDF_ERR_NONE;
    if (!message || !sip_getHeaderCount(message, SipHdrTypeReplaces, &count, &err) || count == 0)
        return target;
    char* text = nullptr;
    if (!sip_getHeaderAsStringAtIndex(message, SipHdrTypeReplaces, 0, &text, &err) || !text)
        return target;
    std::string line(text);
    std::free(text);
    target.present = true;
    const size_t colon = line.find(':');
    const std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
    ParseReplacesValue(value, target);
    if ((target.toTag.empty() || target.fromTag.empty()) && value.find('%') != std::string::npos)
        ParseReplacesValue(UnescapeUriString(value.c_str()).c_str(), target);
    return target;
}

// Whether a tag of the Replaces header is the dialog's tag: as it is, or with its
// escapes decoded.
bool SameTag(const std::string& named, const char* tag)
{
    return named == tag || (named.find('%') != std::string::npos && UnescapeUriString(named.c_str()) == tag);
}

// Whether the Replaces tags name the session's current dialog: the to-tag is the
// phone's own tag of the dialog, the from-tag the far end's.
bool TagsMatch(QDSession* session, const ReplacesTarget& target)
{
    SdfCallObjectKey* key = session ? session->GetCallObjectKey() : nullptr;
    if (!key || !key->from || !key->to || target.toTag.empty() || target.fromTag.empty())
        return false;
    const SdfNameInfo* local = key->caller ? key->from : key->to;
    const SdfNameInfo* remote = key->caller ? key->to : key->from;
    return local->tag && remote->tag && SameTag(target.toTag, local->tag) && SameTag(target.fromTag, remote->tag);
}

// Whether the call object gives its key.
bool HasReadableKey(SdfCallObject* call)
{
    SdfCallObjectKey* key = nullptr;
    SipError err = SDF_ERR_NONE;
    if (!call || !sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, &err) || !key)
        return false;
    sdf_ivk_uaFreeCallObjectKey(key);
    return true;
}

// Whether the session's current call is the given call object.
bool HoldsCall(QDSession* session, SdfCallObject* call)
{
    SdfCallObjectKey* key = nullptr;
    SipError err = SDF_ERR_NONE;
    if (!session || !session->GetCallObjectKey() || !call ||
        !sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, &err))
        return false;
    const bool same = CallObjectKeysEqual(session->GetCallObjectKey(), key);
    sdf_ivk_uaFreeCallObjectKey(key);
    return same;
}

// Whether a BYE of either side already ends the call.
bool IsCallEnding(SdfCallObject* call)
{
    const SdfCallState state = call->callInfo.state;
    return state == SDF_CALL_BYE_SENT || state == SDF_CALL_BYE_RECEIVED || state == SDF_CALL_TERMINATED;
}

DelayedRequestProcessor* DelayedRequests()
{
    QDSessionManager* manager = QDSessionManager::Current();
    return manager ? manager->GetDelayedRequestProcessor() : nullptr;
}

bool ThirdPartyProxy()
{
    QDSessionManager* manager = QDSessionManager::Current();
    return manager && manager->IsThirdPartyProxy() == 1;
}

QD::String ForwardAddress()
{
    sip_config_RA sip;
    return sip->fwd_address;
}

void PostTelephony(int type, QDSession* session)
{
    QD::PostToUI(new TelephonyEvent(type, session, 0));
}

} // namespace

// ------------------------------------------------------------------ frame

void QDSessionController::QDDispatchSipEvent(SipEvent* event)
{
    if (!event || GetState() == SM_Uninitialized)
        return;
    ESL_Guard<ESL_Mutex> guard(lock_);
    const int type = event->GetType();
    if (type == QD_Sip_Invite)
        OfferNewCall(event);
    else if (type == QD_Sip_ReInvt_Ack || type == QD_Sip_ReInvt_Failed || type < 0 || type > QD_Sip_Timeout)
        error("Unsupported SIP event.");
    else
        RouteCallEvent(event);
    UpdateAfterSipEvent(false);
}

// ------------------------------------------------------------------ new calls

void QDSessionController::OfferNewCall(SipEvent* event)
{
    SdfCallObject* call = event->GetCallObject();
    SdpMediaInfo* media = event->GetMediaInfo();
    SipMessage* invite = ServerMessage(call);
    if (!call) {
        error("QD_Sip_Invite without a call object.");
        return;
    }
    // The reference the INVITE carries: given back once the call is answered or
    // offered, unless a session already gave it back.
    bool inviteRefHeld = true;
    struct GiveBack {
        SdfCallObject* call;
        bool& held;
        ~GiveBack()
        {
            if (held)
                sdf_ivk_uaFreeCallObject(call);
        }
    } giveBack{call, inviteRefHeld};

    // What the PBX says of the call counts only when the PBX sent it.
    QD::String kvCallId, answerMode, callType;
    if (FromRegisteredProxy(call)) {
        kvCallId = getKorvanDataKeyValue(this, invite, "kv_call_id");
        answerMode = getKorvanDataKeyValue(this, invite, "answer_call");
        callType = getKorvanDataKeyValue(this, invite, "call_type");
        if (answerMode.empty())
            answerMode = getAlertInfoHeader(this, invite);
    } else {
        debug("INVITE from %s, not the registered proxy: its PBX indications are ignored.",
              call->sourceAddress[0] ? call->sourceAddress : "an unknown sender");
    }
    const bool thirdParty = callType == "third_party";
    const bool thirdPartyConf = callType == "third_party_conference";

    // The call is turned away here: answered and kept in the call log.
    auto answered = [&](uint16_t status, bool logged) {
        if (logged)
            Sender().SendResponseLogged(call, "INVITE", status);
        else
            Sender().SendResponse(call, "INVITE", status);
        Sender().LogRejectedCall(call);
    };
    auto forwarded = [&]() {
        QD::String destination = ForwardAddress();
        Sender().Send302Response(call, "INVITE", destination.c_str());
    };

    // Do not disturb, or a page being placed.
    if ((IsDndOn() || IsAnySessionPaging()) && !thirdParty && !thirdPartyConf) {
        answered(603, false);
        return;
    }

    // Forwarding.
    uint8_t forward = FWD_NONE;
    if (IsForwardOn() && !thirdParty) {
        diag("Process unconditional call forward, isThirdPartyCall = %s", "false");
        forward = GetForwardMode();
        const QD::String destination = ForwardAddress();
        if (forward != FWD_NONE && !SipUrlNamesHost(BuildSipUrlFromDestination(destination.c_str()).c_str())) {
            warning("Forwarding address %s names no host: the call is not forwarded.", destination.c_str());
            forward = FWD_NONE;
        }
        if (forward == FWD_ALL) {
            forwarded();
            return;
        }
    }

    // Encryption policy, when the INVITE offers media.
    if (media) {
        int32_t policy = 0;
        {
            sip_config_RA sip;
            policy = sip->encryption_mode;
        }
        QDSessionManager* manager = QDSessionManager::Current();
        QD::KLog* log = manager ? static_cast<QD::KLog*>(manager) : static_cast<QD::KLog*>(this);
        log->info("QD_Sip_Invite: encryption=%d", media->encrypted ? 1 : 0);
        log->info("Encryption policy: %d", static_cast<int>(policy));
        if ((policy == QDSession::ENCRYPT_ALWAYS && !media->encrypted) ||
            (policy == QDSession::ENCRYPT_NEVER && media->encrypted)) {
            log->warning("Reject call: incomming call does not match encryption policy");
            answered(606, false);
            return;
        }
    }

    // Replaces: the call takes the place of a call of this phone.
    QDSession* target = nullptr;
    const ReplacesTarget replaces = ReadReplaces(invite);
    if (replaces.present) {
        debug("Retrieving call id from Replaces header.");
        debug("Call id in Replaces: %s", replaces.callId.empty() ? "(null)" : replaces.callId.c_str());
        if (!replaces.callId.empty()) {
            target = FindSessionByCallId(replaces.callId.c_str());
            if (target && !TagsMatch(target, replaces)) {
                warning("Replaces names call %s with other tags: offered as a new call.", replaces.callId.c_str());
                target = nullptr;
            }
        }
        // "early-only": a call that is answered already is not given up.
        const int state = target ? target->GetState() : S_State_Idle;
        if (target && replaces.earlyOnly && state != S_State_Ringing && state != S_State_Trying &&
            state != S_State_Early_Media) {
            info("Replaces of call %s is early-only and the call is answered: busy.", replaces.callId.c_str());
            answered(486, true);
            return;
        }
    }

    uint8_t line = 0;
    if (!target) {
        line = Lines()->SetFirstAvailableRinging(false);
        if (line == 0) {
            if (forward == FWD_BUSY) {
                forwarded();
                return;
            }
            answered(486, true);
            return;
        }
    }

    if (media)
        GetSdpOriginFromTransaction(0, call, media->origin);
    Sender().DoSendResponse(call, "INVITE", 100);
    Sender().DoSendResponse(call, "INVITE", 180);

    // A session gives the INVITE's reference back itself when it cannot read the
    // call's key (a replacing session only once it has let its own call go).
    const bool keyReadable = HasReadableKey(call);
    QDSession* session = target;
    if (target) {
        if (!kvCallId.empty())
            target->SetCallId(kvCallId);
        const bool hadCall = target->GetCallObjectKey() != nullptr;
        target->ReplaceExistingCall(call, media);
        if (!keyReadable && hadCall && !target->GetCallObjectKey())
            inviteRefHeld = false;
    } else {
        session = GetSession(line);
        if (!session) {
            // SIP went down under the event: the line has no session to ring on.
            error("No session for line %d: the call is declined.", int(line));
            Lines()->ClearRingingLine(line);
            answered(486, true);
            return;
        }
        session->Reserve();
        if (Lines()->GetActiveLinesCount() == 0 && Lines()->GetRingingLinesCount() == 1)
            session->SetActive(1);
        if (!kvCallId.empty())
            session->SetCallId(kvCallId);
        session->NotifyNewCall(call, media, callType.c_str());
        if (!keyReadable)
            inviteRefHeld = false;
    }

    // A session that keeps the call finds it through the call table from now on.
    const bool kept = keyReadable && HoldsCall(session, call);

    if (!answerMode.empty()) {
        SetAudioPath(answerMode.c_str(), session);
    } else if (thirdPartyConf) {
        const int eligible =
            Lines()->GetActiveLinesCount() + Lines()->GetHeldLinesCount() + Lines()->GetRingingLinesCount();
        debug("ThirdPartyConfCall handling: lines_eligible_for_conf=%d", eligible);
        if (eligible >= 2) {
            ButtonEvent* conf = new ButtonEvent(BN_CONF, -1);
            if (QDSessionManager* manager = QDSessionManager::Current())
                manager->DispatchButtonEvent(conf);
            else
                DispatchHWEvent(conf);
            conf->release();
        } else {
            SetAudioPath("default", session);
        }
    }

    // Forwarding on no answer: the call rings for a while first.
    if (forward == FWD_NO_ANSW && kept && !target && session->GetState() == S_State_Ringing) {
        if (QDSessionManager* manager = QDSessionManager::Current())
            manager->GetTimer().add(new ForwardTimerEvent(ForwardTimerEvent::RING_TIME_MS, session, call));
    }
}

bool QDSessionController::SetAudioPath(const char* mode, QDSession* session)
{
    if (!mode || !session)
        return false;
    int type;
    if (std::strcmp(mode, "default") == 0)
        type = QDMediaHookController::GetLineButton(uint8_t(session->GetLine()));
    else if (std::strcmp(mode, "headset") == 0)
        type = BN_HOOK2;
    else if (std::strcmp(mode, "speaker") == 0)
        type = BN_SPEAKER;
    else
        return false;
    HookEvent* event = new HookEvent(type, nullptr, -1);
    event->SetLine(session->GetLine());
    if (QDSessionManager* manager = QDSessionManager::Current())
        manager->DispatchHookEvent(event);
    event->release();
    return true;
}

bool QDSessionController::HasSessionForCall(SdfCallObject* call)
{
    SdfCallObjectKey* key = nullptr;
    SipError err = SDF_ERR_NONE;
    if (!call || !sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, &err) || !key)
        return false;
    bool found;
    {
        ESL_Guard<ESL_Mutex> guard(lock_);
        found = FindSessionByCallObjectKey(key) != nullptr;
    }
    sdf_ivk_uaFreeCallObjectKey(key);
    return found;
}

// ------------------------------------------------------------------ events of a call

void QDSessionController::RouteCallEvent(SipEvent* event)
{
    SdfCallObject* call = event->GetCallObject();
    SdpMediaInfo* media = event->GetMediaInfo();
    const int type = event->GetType();
    const QD::String kvCallId = getKorvanDataKeyValue(this, EventMessage(call), "kv_call_id");

    QDSession* session = nullptr;
    SdfCallObjectKey* key = nullptr;
    SipError err = SDF_ERR_NONE;
    if (call && sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, &err)) {
        session = FindSessionByCallObjectKey(key);
        sdf_ivk_uaFreeCallObjectKey(key);
    }

    if (!session) {
        if (type == QD_Sip_Refer) {
            // No session takes the transfer over.
            delete event->GetReferTarget();
            event->SetReferTarget(nullptr);
        }
        DelayedRequestProcessor* delayed = DelayedRequests();
        const bool taken = delayed && delayed->OnCallEvent(event);
        if (!taken) {
            warning("QDDispatchSipEvent Session not found by call id and call not found in delayed list.");
            if (type == QD_Sip_Bye && call) {
                if (QDSessionManager* manager = QDSessionManager::Current())
                    manager->DeleteCallFromHash(call);
            }
            if (type == QD_Sip_Notify_On_Refer)
                ConfirmPark(call);
        }
        if (type != QD_Sip_Notify_On_Refer || !call)
            return;
        Sender().Send2XXResponse(call, "NOTIFY", 200, false, nullptr);
        // A transfer whose REFER was accepted ended its call with a BYE already
        // (the NOTIFY that follows the 202 at once finds no session any more):
        // one BYE is enough.
        if (IsCallEnding(call))
            debug("NOTIFY on REFER of a call that is ending: answered, no second BYE.");
        else
            Sender().SendBye(call);
        // No session ends a transfer with this NOTIFY: the reference its callback
        // took is given back here, also when a delayed request took the event
        // (which keeps no reference of its own).
        if (!taken)
            debug("Freeing call object in session controller. RefCount: %d", int(sdf_ivk_uaGetRefCount(call)));
        sdf_ivk_uaFreeCallObject(call);
        EndLocalConferenceAfterNotify();
        return;
    }

    if (!kvCallId.empty())
        session->SetCallId(kvCallId);

    switch (type) {
    case QD_Sip_ReInvt:
        session->NotifyReInvite(call, media);
        break;
    case QD_Sip_Ringing:
        session->NotifyCallRinging(call);
        break;
    case QD_Sip_Session_Progress:
        session->NotifyEarlyMedia(call, media);
        break;
    case QD_Sip_Ok:
        session->NotifyCallAccepted(call, media);
        break;
    case QD_Sip_ReInvt_Ok:
        session->NotifyReInviteAccepted(call, media);
        break;
    case QD_Sip_Ack:
        session->NotifyCallAcknowledged(call, media);
        break;
    case QD_Sip_Bye:
    case QD_Sip_Timeout:
        ReleaseCall(session, event);
        break;
    case QD_Sip_Cancel:
        session->NotifyCancelReceived(call);
        break;
    case QD_Sip_Cancel_Completed:
        session->NotifyCancelCompleted(call);
        if (DelayedRequestProcessor* delayed = DelayedRequests())
            delayed->OnCallEvent(event);
        if (ThirdPartyProxy())
            session->NotifyCallFailed(sip_status_to_failure_code(487), call);
        break;
    case QD_Sip_Call_Failed: {
        if (DelayedRequestProcessor* delayed = DelayedRequests()) {
            SipEvent completed(QD_Sip_Cancel_Completed, call);
            delayed->OnCallEvent(&completed);
        }
        session->NotifyCallFailed(event->extra(), call);
        QDSession* linked = FindLinkedSession();
        if (linked == session) {
            // The call towards the supervisor failed: the monitoring ends.
            PressLineKeyAsSession(session);
            session->SetConfLegFlag(true);
            session->SetPeerSession(nullptr);
            session->SetSupervisorUri("");
        }
        break;
    }
    case QD_Sip_Refer: {
        ReferToTarget* refer = event->GetReferTarget();
        event->SetReferTarget(nullptr); // the session takes it over
        session->NotifyRefer(call, refer);
        break;
    }
    case QD_Sip_Refer_Accepted:
        ReferResult(session, event);
        break;
    case QD_Sip_Notify_On_Refer:
        NotifyInDialog(session, call);
        break;
    case QD_Sip_Notify_On_Refer_Ok:
        session->NotifyReferReportAnswered(call, event->extra());
        break;
    case QD_Sip_Redirected:
        session->NotifyCallRedirected(call);
        break;
    default:
        break;
    }
}

void QDSessionController::PressLineKeyAsSession(QDSession* session)
{
    HookEvent press(QDMediaHookController::GetLineButton(uint8_t(session->GetLine())), nullptr, -1);
    session->NotifyHookEvent(&press);
    Lines()->UpdateController(&press);
}

void QDSessionController::ConfirmPark(SdfCallObject* call)
{
    QD::String parkingId;
    SipError err = SDF_ERR_NONE;
    SipMessage* message = ServerMessage(call);
    if (!message || getUnknownHeaderBody(message, kParkingId, &parkingId, &err) != 1)
        getUnknownHeaderBody(EventMessage(call), kParkingId, &parkingId, &err);
    if (parkingId.empty())
        return;
    AudioManager* audio = AudioManager::instance();
    audio->ReplaceSrcByDst(ANALOG, 0, PSEUDO_DTMF, kParkToneChar, kParkToneValue);
    sleep_ms(110);
    QD::PostToUI(new ParkEvent(nullptr, parkingId.c_str(), false, 0));
    audio->ReplaceSrcByDst(ANALOG, 0, PSEUDO_DTMF, kParkToneChar, kParkToneValue);
    sleep_ms(90);
    if (QD::UtIsConnected())
        QD::UtLog(kUtPark, "OK:%s", parkingId.c_str());
    diag("Extracted Parking-ID:%s", parkingId.c_str());
}

void QDSessionController::ReleaseCall(QDSession* session, SipEvent* event)
{
    SdfCallObject* call = event->GetCallObject();
    const bool bye = event->GetType() == QD_Sip_Bye;
    const uint8_t line = uint8_t(session->GetLine());
    const bool inCall = session->GetState() == S_State_In_Call;
    bool sameCall = false;
    if (session->GetAuxCallObjectKey() && call) {
        SdfCallObjectKey* key = nullptr;
        SipError err = SDF_ERR_NONE;
        if (sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, &err)) {
            sameCall = CallObjectKeysEqual(session->GetAuxCallObjectKey(), key);
            sdf_ivk_uaFreeCallObjectKey(key);
        }
    }

    QDSession* consult = sameCall ? nullptr : ConsultationLeftUnfinished(line);
    QDMediaHookController* lines = Lines();

    if (bye) {
        if (QDSession* linked = FindLinkedSession()) {
            if (linked->GetPeerSession() == session) {
                // The monitored call ended: the monitoring call hangs up.
                PressLineKeyAsSession(linked);
            } else {
                linked->SetSupervisorUri("");
            }
        }
        if (!sameCall && IsUnattendedCall(session)) {
            // Nobody took the call the phone put on the speaker by itself: with its
            // far end gone nobody is left to hang up, so the line is cleared at once
            // (as the speaker key would), and the call then ends as one that is
            // not the active one.
            info("Session %c: the far end ended the call on the speaker that nobody took; line %c is cleared.",
                 session->GetLineChar(), session->GetLineChar());
            unattended_.reset();
            HookEvent speaker(BN_SPEAKER, nullptr, -1);
            lines->UpdateController(&speaker);
            session->SetActive(false);
        }
        session->NotifyCallReleased(call);
    }

    // Two separate facts: whether the ended call was a party of the conference
    // (its line was let go here), and whether the conference still runs after it.
    const bool partyLeft = lines->IsLineInConference(line) && !sameCall;
    bool conferenceRuns = partyLeft;
    session->SetCallId("");
    QDSession* other = nullptr;
    if (partyLeft) {
        if (session->GetPeerSession()) {
            session->SetPeerSession(nullptr);
            session->SetConfLegFlag(true);
        }
        if (lines->IsLineActive(line)) {
            HookEvent press(QDMediaHookController::GetLineButton(line), nullptr, -1);
            lines->UpdateController(&press);
        }
        if (lines->GetInConfLinesCount() == 0) {
            conferenceRuns = false;
            if (GetState() == SM_State_In_Conference)
                SetState(SM_State_In_Active_Session);
            NotifyConferenceStopped();
            if (lines->GetActiveLinesCount() == 1) {
                if (QDSession* active = GetSession(lines->GetActiveLine()))
                    active->SwapMixerVsAnalog();
            }
        } else if (lines->IsConferenceOnHold() && lines->GetInConfLinesCount() == 2) {
            for (uint8_t l = 1; l <= 2 && !other; ++l)
                if (l != line && lines->IsLineInConference(l))
                    other = GetSession(l);
        }
    }
    // A call outside the conference ends on its line. A conference party's line
    // was let go above: another press of its key would be taken for a switch to
    // it, idling the line of the call that goes on. So was a line the user no
    // longer has (idle already): a press of its key would seize it, or switch to
    // it from the line in use.
    if (!partyLeft && !session->IsActive() && inCall && lines->GetLineState(line) != LS_IDLE) {
        if (lines->IsIdle()) {
            lines->CompleteLineReset(line);
        } else {
            HookEvent press(QDMediaHookController::GetLineButton(line), nullptr, -1);
            lines->UpdateController(&press);
        }
    }
    lines->ReleaseHeldLine(line);
    if (consult) {
        // No outcome will come for the REFER: the transfer ends unfinished.
        info("Session %c: the transferred call ended before the transfer's outcome; the consultation call on "
             "line %c goes on.", session->GetLineChar(), consult->GetLineChar());
        lines->ClearTransferStates();
        ResumeConsultation(consult);
    }
    if (conferenceRuns) {
        PostTelephony(QD_Tel_Conf_Stopped_Ev_Type, session);
        if (other)
            PostTelephony(QD_Tel_Conf_Stopped_Ev_Type, other);
    }
    if (!bye)
        session->NotifyRetransmissionTimeout(call);
}

QDSession* QDSessionController::ConsultationLeftUnfinished(uint8_t line)
{
    QDMediaHookController* lines = Lines();
    if (!lines->IsTransferInProgress() || lines->GetTransferredLine() != line || !lines->IsTransferReferred())
        return nullptr;
    const uint8_t consultLine = lines->GetConsultLine();
    QDSession* consult = consultLine ? GetSession(consultLine) : nullptr;
    if (!consult)
        return nullptr;
    const int state = consult->GetState();
    const bool placed = state == S_State_In_Call || state == S_State_Far_End_Hold || state == S_State_Trying ||
                        state == S_State_Early_Media;
    return placed ? consult : nullptr;
}

void QDSessionController::ReferResult(QDSession* session, SipEvent* event)
{
    SdfCallObject* call = event->GetCallObject();
    const bool failed = event->extra() != 0;
    const uint8_t line = uint8_t(session->GetLine());
    QDMediaHookController* lines = Lines();

    if (lines->IsLineParked(line)) {
        if (failed) {
            lines->UnparkLine(line);
            session->NotifyParkFailed(call);
            if (QD::UtIsConnected())
                QD::UtLog(kUtPark, "ERR:%d", int(line));
        }
        // A park that was accepted reports its result later by NOTIFY.
        return;
    }

    const uint8_t consultLine = lines->GetConsultLine();
    QDSession* consult = consultLine ? GetSession(consultLine) : nullptr;
    if (failed && consult) {
        EndRefusedTransfer(session, consult, false);
        return;
    }

    bool proceeding = false; // the consultation call is still being set up
    bool connected = false;  // the consultation call is in its call
    if (consult) {
        proceeding = !ThirdPartyProxy() && consult->GetState() == S_State_Trying;
        connected = consult->GetState() == S_State_In_Call;
        if (!proceeding && !connected) {
            consult->Release();
            if (lines->IsIdle()) {
                lines->CompleteLineReset(consultLine);
            } else {
                HookEvent press(QDMediaHookController::GetLineButton(consultLine), nullptr, -1);
                lines->UpdateController(&press);
            }
        }
    }
    session->NotifyReferAccepted(call, connected);
    if (!(connected && !proceeding))
        lines->ReleaseHeldLine(line);
}

void QDSessionController::NotifyInDialog(QDSession* session, SdfCallObject* call)
{
    QDMediaHookController* lines = Lines();
    const uint8_t line = uint8_t(session->GetLine());
    if (lines->IsLineParked(line)) {
        QD::String parkingId;
        SipError err = SDF_ERR_NONE;
        if (getUnknownHeaderBody(ServerMessage(call), kParkingId, &parkingId, &err) != 1) {
            error("QD_Sip_Notify_On_Refer: getUnknownHeaderBody for Parking-ID is Failed");
        } else if (!parkingId.empty()) {
            session->NotifyParked(call, parkingId.c_str());
            diag("Extracted Parking-ID:%s", parkingId.c_str());
        }
    }
    // The transfer's consultation call as the NOTIFY finds it.
    const uint8_t consultLine = lines->GetTransferredLine() == line ? lines->GetConsultLine() : 0;
    QDSession* consult = consultLine ? GetSession(consultLine) : nullptr;
    if (session->NotifyReferCompleted(call)) {
        // Refused after its 202: the transfer ends here as at a refused REFER.
        if (consult)
            EndRefusedTransfer(session, consult, true);
    } else if (consult && !lines->IsTransferInProgress()) {
        // Succeeded: the transferred call has ended. The target's new call
        // replaces the consultation call, which the target ends; should it not,
        // the phone ends it after a while.
        AwaitConsultationEnd(consult);
    }
    EndLocalConferenceAfterNotify();
}

void QDSessionController::AwaitConsultationEnd(QDSession* consult)
{
    SdfCallObject* call = consult->FindCallObject(false);
    QDSessionManager* manager = QDSessionManager::Current();
    if (!call || !manager)
        return;
    debug("Session %c: the consultation call waits for the transfer's target to end it.", consult->GetLineChar());
    manager->GetTimer().add(new ConsultationEndTimerEvent(consult, call));
    // Completed with every hook on, the user has left it: the line is no longer in
    // use while the call waits for its end, so that the handset, the keys and a
    // new call find an idle phone, and the screen and the line's LED show it
    // free. (The session keeps the call until then; a line whose session carries
    // a call is not given to another.)
    QDMediaHookController* lines = Lines();
    const uint8_t line = uint8_t(consult->GetLine());
    if (!consult->IsActive() && lines->IsIdle() && lines->GetLineState(line) == LS_ACTIVE) {
        info("Session %c: the transferred consultation call is no longer the user's; line %c is free.",
             consult->GetLineChar(), consult->GetLineChar());
        lines->CompleteLineReset(line);
        PostTelephony(QD_Tel_Disconnected_Ev_Type, consult);
    }
}

void QDSessionController::EndRefusedTransfer(QDSession* transferred, QDSession* consult, bool shown)
{
    QDMediaHookController* lines = Lines();
    // No role is left: a hang-up is a hang-up again, not a second REFER.
    lines->ClearTransferStates();
    const int state = consult->GetState();
    if (state == S_State_In_Call || state == S_State_Far_End_Hold) {
        // The first call stays held.
        info("Session %c: transfer refused; the consultation call on line %c goes on.",
             transferred->GetLineChar(), consult->GetLineChar());
        if (!shown)
            QD::PostToUI(new TelephonyEvent(QD_Tel_Proceeding_Ev_Type, transferred, 11));
    }
    ResumeConsultation(consult);
}

void QDSessionController::ResumeConsultation(QDSession* consult)
{
    QDMediaHookController* lines = Lines();
    const int state = consult->GetState();
    if (state == S_State_In_Call || state == S_State_Far_End_Hold) {
        // With the media the completed transfer had taken from it.
        consult->SetActive(1);
        consult->StartMedia();
        // The screen and the line's LED show it as the call in progress again.
        PostTelephony(QD_Tel_Connected_Ev_Type, consult);
    } else {
        // A consultation that was not connected ends as a failed call.
        consult->SetActive(1);
        consult->NotifyCallFailed(11, nullptr);
    }
    // With every hook on, the speaker: the user hears the call and can end it.
    // Until someone takes it up, it is the phone's own (see IsUnattendedCall).
    if (lines->IsIdle()) {
        HookEvent speaker(BN_SPEAKER, nullptr, -1);
        lines->UpdateController(&speaker);
        if (consult->IsActive() && lines->GetActiveLine() == consult->GetLine()) {
            if (SdfCallObject* call = consult->FindCallObject(false))
                unattended_.reset(new SessionCallMark(consult, call));
        }
    }
}

bool QDSessionController::IsUnattendedCall(QDSession* session) const
{
    const int state = session->GetState();
    return unattended_ && unattended_->IsSameCall(session) && session->IsActive() &&
           (state == S_State_In_Call || state == S_State_Far_End_Hold) &&
           Lines()->GetActiveLine() == session->GetLine() &&
           Lines()->GetHookFlags() == QDMediaHookController::HOOK_SPEAKER;
}

void QDSessionController::EndLocalConferenceAfterNotify()
{
    if (Lines()->GetActiveLinesCount() != 1 || GetState() != SM_State_In_Conference)
        return;
    AudioManager* audio = AudioManager::instance();
    audio->DiscDst(MIXER0, 2);
    audio->DiscSrc(MIXER0, 2);
    SetState(SM_State_In_Active_Session);
    NotifyConferenceStopped();
}

// ------------------------------------------------------------------ invalidated events

void QDSessionController::ProcessInvalidatedTransaction(SipEvent* event)
{
    if (!event)
        return;
    info("Processing Invalidated transaction: %s", event->dump().c_str());
    const int type = event->GetType();
    if (type == QD_Sip_Refer) {
        // No session takes the transfer over.
        delete event->GetReferTarget();
        event->SetReferTarget(nullptr);
    }
    SdfCallObject* call = event->GetCallObject();
    if (!call)
        return;
    switch (type) {
    case QD_Sip_Invite:
    case QD_Sip_ReInvt:
    case QD_Sip_Cancel:
    case QD_Sip_Refer:
    case QD_Sip_Refer_Accepted:
    case QD_Sip_Notify_On_Refer:
        Sender().RejectRequest(call, 481);
        break;
    // A 2xx is acknowledged by call control; a failure or a redirection was
    // acknowledged by the SIP stack as it arrived.
    case QD_Sip_Ok:
    case QD_Sip_ReInvt_Ok:
        Sender().SendAck(call);
        break;
    default:
        info("Performing no action on invalidated transaction.");
        break;
    }
    // The reference the invalidation took; a new call's INVITE and a NOTIFY in a
    // dialog also carry one of their own, which no handler will give back now.
    if (type == QD_Sip_Invite || type == QD_Sip_Notify_On_Refer)
        sdf_ivk_uaFreeCallObject(call);
    sdf_ivk_uaFreeCallObject(call);
}
