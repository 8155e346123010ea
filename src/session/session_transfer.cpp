// Call transfer by REFER and call park of a line session.
//
// Three roles: the transferee places the call the far end's REFER asks for and
// keeps the old call's key to recognise its BYE; the transferor builds the
// Refer-To (on the consultation line's session), sends REFER on the transferred
// call and ends that call when the REFER is accepted or its NOTIFY reports
// success; park is a transfer to the park extension whose NOTIFY names the
// parking place.
//
// Everything here runs on "SIP_dispatch".
#include "session/session.h"

#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_telephony_event.h"
#include "core/ut_log.h"
#include "session/session_services.h"
#include "session/session_timers.h"
#include "sip/delayed_requests.h"
#include "sip/refer_progress.h"
#include "sip/sdp_media.h"
#include "sip/sip_headers.h"
#include "sip/sip_held.h"
#include "sip/sip_network_host.h"
#include "sip/sip_profiles.h"
#include "sip/sip_session_ops.h"

#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Unit-test channel of park results.
constexpr unsigned kUtPark = 11;
// The '#' the park confirmation plays, and its tone value.
constexpr int32_t kParkConfirmDigit = 35;
constexpr int32_t kParkConfirmTone = 90;

constexpr uint16_t kDefaultPort = 5060;
// Ports below this are not written after the outbound proxy host.
constexpr uint16_t kLowestProxyPort = 1025;

// A copy of the text for a caller that frees it with delete[].
char* new_text(const char* text) {
    size_t length = std::strlen(text);
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    return copy;
}

} // namespace

// ------------------------------------------------------------------ transferee
//
// The far end hears of the new call by NOTIFY in the old call's dialog (the
// implicit subscription of the REFER): at once that it is being tried, then of
// its answer (session_outgoing.cpp), after which the transferor ends the old
// call, or of its failure, after which the old call goes on as it was when the
// REFER came. A transferor that takes its call back while the new call is not
// answered yet has it so: the new call is cancelled.

namespace {

// How long the progress report keeps the subscription: a new call rings for as
// long as its target lets it, and the outcome ends the subscription anyway.
constexpr const char* kReferSubscriptionActive = "Subscription-State: active;expires=60";
constexpr const char* kReferSubscriptionEnded = "Subscription-State: terminated;reason=noresource";

} // namespace

void QDSession::NotifyRefer(SdfCallObject*, ReferToTarget* refer) {
    diag("NotifyRefer: Session %c; State: %s", GetLineChar(), GetStateName());
    if (!refer) {
        error("Invalid ReferInfo for session %c", GetLineChar());
        return;
    }
    // The old call as it is now: it goes on so if the new call fails.
    referring_.state = GetState();
    {
        QD::MonitorLock lock(this);
        referring_.remote_party = remote_party_;
        referring_.call_timer = call_timer_;
        referring_.call_log_kind = call_log_kind_;
        referring_.call_log_time = call_log_time_;
    }
    referring_.remote_sdp_origin = remote_sdp_origin_;
    {
        ESL_Guard<ESL_Mutex> guard(rtp_mutex_);
        referring_.remote_media.reset(remote_media_ ? new SdpMediaInfo(*remote_media_) : nullptr);
    }
    referring_.encrypted = IsEncrypted();
    referring_.requested_encryption = requested_encryption_;
    referring_.ringing_reported = ringing_reported_;
    referring_bye_waits_ = false;
    refer_report_waits_.clear();
    ++referring_end_serial_;
    // The old call's key moves aside: its BYE frees only that key, and the new
    // call sets its own.
    SdfCallObjectKey* old = call_key_;
    call_key_ = nullptr;
    SetAuxCallObjectKey(old);
    // The transferor hears at once that the transfer is under way (the implicit
    // subscription's first NOTIFY, RFC 3515 2.4.4): else it would count it failed
    // while the target still rings.
    if (SdfCallObject* aux = FindCallObject(true))
        SendReferNotify(aux, kReferredCallTrying, false);
    // The new call asks for the protection the old one had.
    requested_encryption_ = IsEncrypted() ? 1 : 2;
    std::list<SipExtraHeader> headers;
    for (const SipExtraHeader* header : refer->extra_headers)
        if (header)
            headers.push_back(*header);
    const char* display = refer->display_name.empty() ? nullptr : refer->display_name.c_str();
    MakeCall(refer->target.c_str(), headers.empty() ? nullptr : &headers, display);
    delete refer;
    // A new call that could not even be sent is a failure the transferor hears of
    // at once.
    int state = GetState();
    if (GetAuxCallObjectKey() && (state == S_State_Error || state == S_State_Call_End))
        ReturnToReferringCall(kReferredCallNotPlaced);
}

namespace {

// Whether a BYE of either side has ended the call's dialog (its BYE may have been
// answered while the session had not taken the event yet).
bool DialogEnded(SdfCallObject* call) {
    const SdfCallState state = call->callInfo.state;
    return state == SDF_CALL_BYE_SENT || state == SDF_CALL_BYE_RECEIVED || state == SDF_CALL_TERMINATED;
}

// Whether the call's last request of ours is a NOTIFY without its final answer.
bool NotifyUnanswered(SdfCallObject* call) {
    const SdfTransaction* request = call->uacTransaction;
    return request && request->state == SDF_TXN_SENT && request->method && std::strcmp(request->method, "NOTIFY") == 0;
}

} // namespace

bool QDSession::SendReferNotify(SdfCallObject* aux, const char* statusLine, bool final) {
    std::list<SipExtraHeader> headers;
    headers.emplace_back("Event: refer", SipHdrTypeUnknown);
    // The body's type: it replaces the text type of the body step.
    headers.emplace_back("Content-Type: message/sipfrag", SipHdrTypeContentType);
    headers.emplace_back(final ? kReferSubscriptionEnded : kReferSubscriptionActive, SipHdrTypeUnknown);
    // The fragment is the status line, line end included.
    const std::string sipfrag = std::string(statusLine ? statusLine : "") + "\r\n";
    return QDSessionServices::get()->SendRequest(aux, SIP_REQ_NOTIFY, this, &headers, sipfrag.c_str());
}

bool QDSession::ReportReferOutcome(const char* statusLine) {
    SdfCallObject* aux = FindCallObject(true);
    if (!aux) {
        // The transferor's call is gone: only its report is lost.
        error("Error: aux call not found by key. Session %c.", GetLineChar());
        return false;
    }
    if (DialogEnded(aux)) {
        // The transferor hung up at once (a blind transfer): no dialog is left
        // for the report, nor a call to go back to.
        info("Session %c: the transferor's call has ended; its transfer is not reported.", GetLineChar());
        return false;
    }
    if (NotifyUnanswered(aux)) {
        // One NOTIFY at a time in a subscription: the outcome follows the answer
        // to the progress report.
        info("Session %c: the transfer's outcome is reported once the transferor has answered its progress.",
             GetLineChar());
        refer_report_waits_ = statusLine ? statusLine : "";
        return true;
    }
    SendReferNotify(aux, statusLine, true);
    return true;
}

bool QDSession::PlacingReferredCall(SdfCallObject* call) {
    int state = GetState();
    return GetAuxCallObjectKey() && (state == S_State_Trying || state == S_State_Early_Media) &&
           !(call && IsSameCallObject(call));
}

bool QDSession::ReturnToReferringCall(const char* statusLine) {
    if (!GetAuxCallObjectKey() || !ReportReferOutcome(statusLine))
        return false;
    info("Session %c: the referred call failed (%s); the call that referred it goes on.", GetLineChar(),
         statusLine ? statusLine : "");
    // The new call's tones and early media end.
    CancelDialTone();
    StopTransmission();
    // The referring call is the session's call again; the failed call's key goes.
    SdfCallObjectKey* key = aux_call_key_;
    aux_call_key_ = nullptr;
    SetCallObjectKey(key);
    {
        QD::MonitorLock lock(this);
        remote_party_ = referring_.remote_party;
        call_timer_ = referring_.call_timer;
        call_log_kind_ = referring_.call_log_kind;
        call_log_time_ = referring_.call_log_time;
    }
    remote_sdp_origin_ = referring_.remote_sdp_origin;
    media_encrypted_.store(referring_.encrypted);
    requested_encryption_ = referring_.requested_encryption;
    ringing_reported_ = referring_.ringing_reported;
    encryption_retry_allowed_ = 1;
    SetState(referring_.state);
    ResumeReferringMedia();
    referring_ = ReferringCall();
    // The screen shows the call again, as a call answered would be shown.
    PostTelephonyEvent(QD_Tel_Connected_Ev_Type, 0);
    return true;
}

void QDSession::ResumeReferringMedia() {
    SdpMediaInfo* media = referring_.remote_media.get();
    if (!media) {
        CloseRtpSession();
        return;
    }
    // Held without media, or keyed by a key exchange that the new call's offer
    // replaced: the media waits for the transferor's next offer.
    if (media->encrypted || media->address.sin_port == 0 || media->address.sin_addr.s_addr == 0 ||
        media->direction == 2) {
        CloseRtpSession();
        SetRemoteAddress(media);
        return;
    }
    // The destination first, while the remote address is still the new call's:
    // an early media of the new call had moved the RTP session there.
    SdpMediaInfo destination(*media);
    SetDestination(destination);
    SetRemoteAddress(media);
    if (!IsActive())
        return;
    if (media->direction == 3)
        StartMedia();
    else if (media->direction == 0)
        SetRecving(0); // the far end only sends
    else
        SetSending(0); // the far end only receives
}

bool QDSession::TakesReferringCallBack(SdfCallObject* call, SdpMediaInfo* media) {
    // Only a call its transferor holds is taken back.
    if (referring_.state != S_State_Far_End_Hold)
        return false;
    // Held still (or anew), or an offer-less re-INVITE: the transfer goes on.
    if (!media || media->address.sin_port == 0 || media->address.sin_addr.s_addr == 0 || media->direction != 3)
        return false;
    // The session as it was, refreshed: the transfer goes on.
    QD::String origin;
    GetSdpOriginFromTransaction(0, call, origin);
    return origin.empty() || origin != referring_.remote_sdp_origin;
}

void QDSession::TakeReferringCallBack() {
    info("Session %c: the transferor takes its call back; the referred call is cancelled.", GetLineChar());
    // The referred call ends as one the user gives up: its CANCEL, then its 487
    // (acknowledged by the SIP stack), or a 200 that crossed the CANCEL, which
    // the delayed request acknowledges and ends.
    if (SdfCallObject* referred = FindCallObject(false)) {
        QDSessionServices::get()->SendCancel(referred);
        QueueDelayedRequest(SipDelayedReq::CANCEL_TRANS_COMPLETE, referred);
    }
    ReturnToReferringCall(kReferredCallCancelled);
}

void QDSession::AnswerReferringReInvite(SdfCallObject* call, SdpMediaInfo* media) {
    const bool held = media && (media->address.sin_port == 0 || media->address.sin_addr.s_addr == 0 ||
                                media->direction != 3);
    info("Session %c: the call that referred ours is %s by its far end; our call goes on.", GetLineChar(),
         held ? "held" : "renewed");
    if (PlacingReferredCall(nullptr) && media) {
        // Should the referred call fail, the referring call goes on as this
        // description has it.
        QD::String origin;
        GetSdpOriginFromTransaction(0, call, origin);
        referring_.remote_sdp_origin = !media->origin.empty() ? media->origin : origin;
        referring_.remote_media.reset(new SdpMediaInfo(*media));
        if (referring_.state == S_State_In_Call || referring_.state == S_State_Far_End_Hold)
            referring_.state = held ? S_State_Far_End_Hold : S_State_In_Call;
    }
    SetLocalMediaProtoInSrvTran(call);
    SetLocalMediaPortInSrvTran(call);
    QDSessionServices* services = QDSessionServices::get();
    if (services->UseStunForRtp())
        SetLocalMediaAddrInSrvTran(call);
    // The answer holds the call as the far end's offer does, as any re-INVITE's.
    services->Send200ToInvite(call, held);
}

void QDSession::SendReferringBye() {
    SdfCallObject* aux = FindCallObject(true);
    if (!aux || DialogEnded(aux))
        return;
    info("Session %c: the call that referred ours ends.", GetLineChar());
    if (SipSessionOperations* ops = GetSipSessionOperations())
        ops->SendBye(aux);
}

void QDSession::EndReferringCall() {
    const bool waiting = referring_bye_waits_;
    referring_bye_waits_ = false;
    SdfCallObject* aux = FindCallObject(true);
    if (!aux)
        return;
    // Its key stays until the session's release or the far end's crossing BYE,
    // so that the far end's requests in the dialog still find this session.
    if (DialogEnded(aux))
        return;
    if (NotifyUnanswered(aux) || !refer_report_waits_.empty()) {
        if (!waiting)
            info("Session %c: the call that referred ours ends once our NOTIFY is answered.", GetLineChar());
        referring_bye_waits_ = true;
        return;
    }
    SendReferringBye();
}

void QDSession::NotifyReferReportAnswered(SdfCallObject* call, int status) {
    const bool referring = IsSameCallObject(call);
    // The outcome waits in the dialog of the call that referred ours, which is
    // the session's own call again when the transfer failed or was given up.
    if (!refer_report_waits_.empty() && (referring || IsOwnCallObject(call))) {
        // The progress report is answered (or timed out): the outcome goes now,
        // and what waited for it goes on waiting for its answer.
        std::string statusLine;
        statusLine.swap(refer_report_waits_);
        if (!DialogEnded(call))
            SendReferNotify(call, statusLine.c_str(), true);
        return;
    }
    if (!referring || !referring_bye_waits_)
        return;
    referring_bye_waits_ = false;
    if (status < 200 || status >= 300 || DialogEnded(call)) {
        // Refused, or never answered: the transferor is not going to end its
        // call; the BYE goes now (and tells it of the end should only the report
        // be lost).
        SendReferringBye();
        return;
    }
    // The transferor took the report of the success and ends its call itself
    // (RFC 5589): its BYE and ours would cross. Ours goes only when none came.
    debug("Session %c: the transferor ends the call that referred ours; ours waits %lu s for its BYE.", GetLineChar(),
          ReferringEndTimerEvent::WAIT_MS / 1000);
    auto* timer = new ReferringEndTimerEvent(this, referring_end_serial_);
    if (QDSessionServices::get()->AddDueTimer(timer) < 0)
        SendReferringBye();
}

void QDSession::OnReferringEndTimer(int32_t serial) {
    if (serial != referring_end_serial_ || !GetAuxCallObjectKey())
        return;
    SdfCallObject* aux = FindCallObject(true);
    if (!aux || DialogEnded(aux))
        return;
    info("Session %c: the transferor did not end the call that referred ours within %lu s.", GetLineChar(),
         ReferringEndTimerEvent::WAIT_MS / 1000);
    SendReferringBye();
}

void QDSession::HandOverReferringBye() {
    SdfCallObject* aux = GetAuxCallObjectKey() ? FindCallObject(true) : nullptr;
    referring_bye_waits_ = false;
    ++referring_end_serial_;
    std::string report;
    report.swap(refer_report_waits_);
    if (!aux || DialogEnded(aux))
        return;
    // A report of the outcome that waits for the answer to the progress report
    // goes now: the session that would send it lets its call go.
    if (!report.empty())
        SendReferNotify(aux, report.c_str(), true);
    // The call that referred ours ends with ours: at once, or at the answer to our
    // NOTIFY when that has none yet, which a delayed request waits for.
    if (NotifyUnanswered(aux))
        QueueDelayedRequest(SipDelayedReq::CALL_RELEASE, aux);
    else
        SendReferringBye();
}

// ------------------------------------------------------------------ transferor

char* QDSession::ConstructReferTo(bool withReplaces) {
    SdfCallObject* call = FindCallObject(false);
    if (!call) {
        error("Can not construct Refer-To: call not found.");
        return new_text("");
    }
    SipError err;
    NameInfoHeld to;
    if (!sdf_ivk_uaGetToInfoFromCallObject(call, to.out(), &err) || !to || !to->address) {
        error("Can not construct Refer-To: To: info can not be extracted from call object.");
        return new_text("");
    }
    QD::String text;
    if (to->port == 0 || to->port == kDefaultPort)
        text.format("%s%s%s", "Refer-To: ", "sip:", to->address);
    else
        text.format("%s%s%s%s%d", "Refer-To: ", "sip:", to->address, ":", static_cast<int>(to->port));
    to.reset();

    if ((GetState() == S_State_In_Call || withReplaces) && call_key_) {
        const char* callId = nullptr;
        const char* toTag = nullptr;
        const char* fromTag = nullptr;
        if (!sdf_ivk_uaGetCallIdFromCallObjectKey(call_key_, &callId, &err) || !callId)
            callId = "";
        if (!sdf_ivk_uaGetTagFromCallObjectKey(call_key_, SDF_KEY_TO, &toTag, &err) || !toTag)
            toTag = "";
        if (!sdf_ivk_uaGetTagFromCallObjectKey(call_key_, SDF_KEY_FROM, &fromTag, &err) || !fromTag)
            fromTag = "";
        // The Call-ID and tags are escaped as a URI header value: a Call-ID holds
        // "@" as a rule, and the target compares them unescaped.
        QD::String replaces;
        replaces.format("%s%s%s%s%s%s", "?Replaces=", EscapeUriHeaderValue(callId).c_str(), "%3Bto-tag%3D",
                        EscapeUriHeaderValue(toTag).c_str(), "%3Bfrom-tag%3D", EscapeUriHeaderValue(fromTag).c_str());
        text += replaces;
    }
    diag("Refer-To constructed: %s", text.c_str());
    return new_text(text.c_str());
}

char* QDSession::ConstructReferToDestination(const char* destination) {
    if (!destination) {
        error("Can not construct Refer-To: no destination.");
        return new_text("");
    }
    // The outbound proxy of profile 0 names the host (and a port other than the
    // default one) a bare number or name is reached at.
    QD::String host;
    uint16_t port = 0;
    SipNetworkHost* network = GetSipNetworkHost();
    QDProfileManager* profiles = network ? network->GetProfileManager() : nullptr;
    if (profiles) {
        ESL_Guard<ESL_Mutex> guard(profiles->GetLock());
        TransportHeld proxy;
        SdfInitData* profile = profiles->GetProfile(0);
        if (profile && sdf_ivk_uaGetOutboundProxyInfoFromInitData(profile, proxy.out(), nullptr) && proxy &&
            proxy->address && *proxy->address) {
            host = proxy->address;
            if (proxy->port != kDefaultPort && proxy->port >= kLowestProxyPort)
                port = proxy->port;
        }
    }
    const char* scheme = "sip:";
    if (!IsAllDigits(destination)) {
        // A text with a host of its own keeps it; one already in URI form gets no
        // second scheme.
        if (std::strchr(destination, '@')) {
            host.reset();
            port = 0;
        }
        if (std::strstr(destination, "sip:"))
            scheme = "";
    }
    // A number or name that has no host of its own and no proxy to be reached
    // through names nobody: it is never read as an address.
    const std::string reached = std::strchr(destination, '@') || host.empty()
                                    ? std::string(destination)
                                    : std::string("x@") + host.c_str();
    if (!SipUrlNamesHost(reached.c_str())) {
        error("Can not construct Refer-To: %s names no host to reach it at.", destination);
        return new_text("");
    }
    const char* at = host.empty() ? "" : "@";
    QD::String text;
    if (port != 0 && !host.empty())
        text.format("%s%s%s%s%s%s%d", "Refer-To: ", scheme, destination, at, host.c_str(), ":",
                    static_cast<int>(port));
    else
        text.format("%s%s%s%s%s", "Refer-To: ", scheme, destination, at, host.c_str());
    debug("Refer-To constructed: %s", text.c_str());
    return new_text(text.c_str());
}

bool QDSession::CompleteTransfer(const char* referTo) {
    SdfCallObject* call = FindCallObject(false);
    if (!call) {
        error("Transfer can not be completed: call object not found for transferred session.");
        return false;
    }
    SipSessionOperations* ops = GetSipSessionOperations();
    if (!ops || !ops->SendRefer(call, referTo ? referTo : "")) {
        error("Transfer completion failed.");
        return false;
    }
    return true;
}

void QDSession::NotifyReferAccepted(SdfCallObject* call, bool keep) {
    info("Session %d: NotifyReferAccepted", int(line_));
    if (keep)
        return;
    if (SipSessionOperations* ops = GetSipSessionOperations())
        ops->SendBye(call);
    Release();
}

bool QDSession::NotifyReferCompleted(SdfCallObject* call) {
    SipSessionOperations* ops = GetSipSessionOperations();
    // A park ends with its NOTIFY whatever it says; a transfer ends only when the
    // NOTIFY reports the new call's success (or reports nothing readable).
    int status = QDSessionServices::get()->IsLineParked(line_) ? -1 : GetReferNotifyResp(call);
    diag("Session %c: NOTIFY on REFER, status %d", GetLineChar(), status);
    SipError err;
    if (ops)
        ops->Send2XXResponse(call, "NOTIFY", 200, &err, false, nullptr);
    bool refused = false;
    if (status >= 100 && status < 200) {
        // Still trying: the transferred call stays as it is.
    } else if (status >= 300) {
        warning("Session %c: transfer refused by the far end (%d); the call is kept.", GetLineChar(), status);
        PostTelephonyEvent(QD_Tel_Proceeding_Ev_Type, 11);
        refused = true;
    } else {
        QDSessionServices::get()->ReleaseHeldLine(line_);
        if (ops)
            ops->SendBye(call);
        Release();
    }
    // The reference the NOTIFY's event took for this handler.
    if (call)
        sdf_ivk_uaFreeCallObject(call);
    return refused;
}

// ------------------------------------------------------------------ park

void QDSession::NotifyParked(SdfCallObject* call, const char* parkingId) {
    if (!parkingId) {
        error("Session %c: park reported without a parking id.", GetLineChar());
        SetState(S_State_Error);
        NotifyParkFailed(call);
        return;
    }
    ResetMedia();

    QD::String id = trim(parkingId, nullptr);
    QD::String extension;
    {
        sip_config_RA sip;
        extension = sip->call_park_extension;
    }
    number_entry entry;
    QD::String name = id;
    name += " (";
    name += GetRemoteParty().name;
    name += ")";
    entry.name = name;
    QD::String number = extension;
    number += id;
    entry.SetNumber(number);
    QDSessionServices::get()->LogTransferredCall(entry);

    AudioManager* audio = AudioManager::instance();
    audio->ReplaceSrcByDst(ANALOG, 0, PSEUDO_DTMF, kParkConfirmDigit, kParkConfirmTone);
    usleep(110 * 1000);
    HandleMediaNotification(new ParkEvent(this, parkingId, InConference(), 0), false);
    audio->ReplaceSrcByDst(ANALOG, 0, PSEUDO_DTMF, kParkConfirmDigit, kParkConfirmTone);
    usleep(90 * 1000);

    // The line key as if pressed: the line table lets the parked line go.
    auto* key = new HookEvent(BN_CALL1 + line_ - 1, nullptr, -1);
    QDSessionServices::get()->UpdateLineController(key);
    key->release();

    if (QD::UtIsConnected())
        QD::UtLog(kUtPark, "OK:%s", parkingId);
}

void QDSession::NotifyParkFailed(SdfCallObject*) {
    StartMedia();
    HandleMediaNotification(new ParkEvent(this, "XX", InConference(), 7), false);
}

// ------------------------------------------------------------------ roles

bool QDSession::IsTransferredLine() { return QDSessionServices::get()->GetTransferredLine() == line_; }

bool QDSession::IsConsultLine() { return QDSessionServices::get()->GetConsultLine() == line_; }
