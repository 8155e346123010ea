// Outgoing calls of a line session: the INVITE, far-end ringing, early media,
// answer, failure and redirection.
//
// A dialled destination is escaped into the session's destination text and turned
// into a new call object (request URI, To, destination transport); the session
// manager's sender then forms and sends the INVITE with the SDP offer. The answers
// arrive on "SIP_dispatch" through the controller's SIP dispatcher.
#include "session/session.h"

#include "config/config_guards.h"
#include "core/host_address.h"
#include "core/qd_event.h"
#include "core/qd_sip_event.h"
#include "core/qd_telephony_event.h"
#include "core/ut_log.h"
#include "session/session_services.h"
#include "sip/sdp_media.h"
#include "sip/sip_headers.h"
#include "sip/sip_network_host.h"
#include "sip/sip_profiles.h"
#include "sip/sip_session_ops.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>

namespace {

// Unit-test channels.
constexpr unsigned kUtCallAccepted = 5;
constexpr unsigned kUtFarEndRinging = 8;
constexpr unsigned kUtParkResult = 12;
constexpr unsigned kUtCallDeclined = 27;

constexpr uint16_t kDefaultPort = 5060;
constexpr size_t kMaxText = QDbaseSession::kDestinationSize - 1;

QDSessionServices* services() { return QDSessionServices::get(); }

bool AllDigits(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string UserPart(const std::string& address) {
    size_t at = address.find('@');
    return at == std::string::npos ? address : address.substr(0, at);
}

// Port number text ("5090", "5090;transport=udp"): the leading number when it is a
// usable port, else 0.
uint16_t ParsePort(const char* text) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || value <= 0 || value > 65535)
        return 0;
    return uint16_t(value);
}

// Host and port of the outbound proxy of a profile; the port is the one a call
// uses: the proxy's unless it is 5060 or at most 1024.
void ProfileProxy(SdfInitData* profile, std::string& host, uint16_t& port) {
    port = kDefaultPort;
    host.clear();
    if (!profile)
        return;
    SdfTransportInfo* proxy = nullptr;
    SipError err;
    if (!sdf_ivk_uaGetOutboundProxyInfoFromInitData(profile, &proxy, &err) || !proxy)
        return;
    if (proxy->address)
        host = proxy->address;
    if (proxy->port != kDefaultPort && proxy->port > 1024)
        port = proxy->port;
    sdf_ivk_uaFreeTransportInfo(proxy);
}

QDProfileManager* ProfileManager() {
    SipNetworkHost* host = GetSipNetworkHost();
    return host ? host->GetProfileManager() : nullptr;
}

SipSessionOperations* SipOps() { return GetSipSessionOperations(); }

// The status line of the final response of the call's INVITE (free() it), or
// null when the call holds none.
char* FinalStatusLine(SdfCallObject* call) {
    SipMessage* response = nullptr;
    if (call && call->uacTransaction)
        response = call->uacTransaction->response ? call->uacTransaction->response : call->uacTransaction->message;
    char* statusLine = nullptr;
    SipError err;
    if (!response || !sip_getStatusLineAsString(response, &statusLine, &err))
        return nullptr;
    return statusLine;
}

// The status line a transferor is told for a referred call that failed: that of
// the call's final response; a failure without one (none readable) as a call
// that could not be placed.
class ReferredCallStatus {
public:
    explicit ReferredCallStatus(SdfCallObject* call) : line_(FinalStatusLine(call)) {}
    ~ReferredCallStatus() { ::free(line_); }
    ReferredCallStatus(const ReferredCallStatus&) = delete;
    ReferredCallStatus& operator=(const ReferredCallStatus&) = delete;
    operator const char*() const { return line_ ? line_ : QDSession::kReferredCallNotPlaced; }

private:
    char* line_;
};

void SendAck(SdfCallObject* call) {
    SipError err;
    if (SipSessionOperations* ops = SipOps())
        ops->SendAck(call, &err);
}

bool SendBye(SdfCallObject* call) {
    SipSessionOperations* ops = SipOps();
    return ops && ops->SendBye(call);
}

void DeleteCallFromHash(SdfCallObject* call) {
    if (SipSessionOperations* ops = SipOps())
        ops->DeleteCallFromHash(call);
}

} // namespace

QD::String BuildSipUrlFromDestination(const char* destination) {
    std::string dest = destination ? destination : "";
    std::string host;
    uint16_t port = kDefaultPort;
    if (QDProfileManager* profiles = ProfileManager()) {
        ESL_Guard<ESL_Mutex> guard(profiles->GetLock());
        ProfileProxy(profiles->GetProfile(0), host, port);
    }
    std::string url;
    bool withHost = true;
    if (AllDigits(dest)) {
        url = "sip:" + dest;
    } else {
        withHost = dest.find('@') == std::string::npos;
        url = dest.find("sip:") == std::string::npos ? "sip:" + dest : dest;
    }
    if (withHost && !host.empty()) {
        url += "@" + host;
        if (port != kDefaultPort)
            url += ":" + std::to_string(port);
    }
    return QD::String(url.c_str());
}

namespace {

// Whether "user@host[:port][;params]" or "host[:port]" names a host a request can
// go to. Without "@" the text is a number or name that no proxy gave a host: only
// an address dialled as it is counts then.
bool NamesHost(const std::string& address) {
    const size_t at = address.find('@');
    std::string host = at == std::string::npos ? address : address.substr(at + 1);
    host = host.substr(0, host.find_first_of(";?>"));
    if (!host.empty() && host.front() == '[')
        host = host.substr(0, host.find(']') + 1);
    else
        host = host.substr(0, host.find(':'));
    // Either is the stack's host rule; without "@" only an address, not a name.
    if (at == std::string::npos && !(host.size() > 2 && host.front() == '[') && !QD::IsIpv4Text(host.c_str()))
        return false;
    return sdf_fn_uaIsHostName(host.c_str());
}

} // namespace

bool SipUrlNamesHost(const char* url) {
    std::string text = url ? url : "";
    if (text.compare(0, 4, "sip:") == 0)
        text.erase(0, 4);
    return NamesHost(text);
}

void QDSession::ReportCallFailure(int failureCode) {
    SetState(S_State_Error);
    failure_code_.store(failureCode, std::memory_order_relaxed);
    PostTelephonyEvent(QD_Tel_Proceeding_Ev_Type, failureCode);
}

void QDSession::ReportUnsentCall() {
    // With its line in use (the handset lifted, the speaker on) the user waits on
    // the line: the call ends as a refused call does, with its tone, and the
    // failure stays on the display until the line is hung up.
    const int32_t afterFailure = AfterRemoteHangupMode();
    const int type = GetCallType();
    if (!IsActive() || !GetConfLegFlag() || afterFailure == 2 || type == CT_THIRD_PARTY ||
        type == CT_THIRD_PARTY_CONF) {
        ReportCallFailure(5);
        return;
    }
    last_failure_code_ = 5;
    failure_code_.store(5, std::memory_order_relaxed);
    SetState(S_State_Call_End);
    StartTone(FastBusyTone);
    PostTelephonyEvent(QD_Tel_Proceeding_Ev_Type, 5);
    if (afterFailure == 1) {
        int32_t delay;
        {
            general_info_RA general;
            delay = general->display_events;
        }
        StartDisconnectTimer(delay > 0 ? (unsigned long)delay : 0);
    }
}

// ------------------------------------------------------------------ placing a call

void QDSession::MakeCall(const char* destination, std::list<SipExtraHeader>* headers, const char* displayName) {
    redirect_count_ = 0;
    std::string dest = destination ? destination : "";
    if (hook_line_status_ == HOOK_LINE_PAGE) {
        QD::String extension = services()->FindPagingGroupExtension(dest.c_str());
        sip_config_RA sip;
        dest = std::string(sip->page_extension.c_str()) + extension.c_str();
    }
    if (hook_line_status_ != HOOK_LINE_REPEAT) {
        destination_[0] = 0;
        if (dest.empty()) {
            error("Can not make call. Destination is not specified. Session %c.", GetLineChar());
            ReportCallFailure(5);
            return;
        }
        const char* text = dest.c_str();
        if (*text == '@')
            ++text;
        char* escaped = EscapeUriString(text);
        if (!escaped) {
            warning("dnis contains illegal characters (line %c)", GetLineChar());
            ReportCallFailure(5);
            QD::MonitorLock lock(this);
            remote_party_.name = dest.c_str();
            return;
        }
        size_t length = std::strlen(escaped);
        if (length > kMaxText) {
            error("Can not make call. Destination is longer than %d characters. Session %c.", int(kMaxText),
                  GetLineChar());
            ::free(escaped);
            ReportCallFailure(5);
            return;
        }
        std::memcpy(destination_, escaped, length + 1);
        ::free(escaped);
    }

    SdfCallObject* call = CreateNewCall(displayName);
    if (!call) {
        ReportCallFailure(5);
        return;
    }
    // A number or name without a host (no proxy to add one) is never read as an
    // address: the call cannot be sent, as when the network refuses it.
    const char* uri = call->commonInfo->requestUri ? call->commonInfo->requestUri : "";
    if (!SipUrlNamesHost(uri) || !sdf_fn_uaIsHostName(call->commonInfo->destHost)) {
        error("Can not make call: %s names no host to send it to. Session %c.", destination_, GetLineChar());
        SipError err;
        sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, &err);
        sdf_ivk_uaFreeCallObject(call);
        ReportUnsentCall();
        return;
    }

    if (hook_line_status_ == HOOK_LINE_ORDINARY) {
        number_entry entry;
        {
            QD::MonitorLock lock(this);
            call_log_kind_ = number_entry::DIALED;
            entry = remote_party_;
        }
        timeval logTime{0, 0};
        services()->LogDialedCall(entry, &logTime);
        QD::MonitorLock lock(this);
        call_log_time_ = logTime;
    } else if (hook_line_status_ == HOOK_LINE_PAGE) {
        QD::MonitorLock lock(this);
        remote_party_.name = destination ? destination : "";
    }

    uint16_t port = GetLocalRtpPort();
    QD::String address;
    if (services()->UseStunForRtp())
        address = GetLocalRtpAddress();
    QD::String protocol = GetMediaProtocol();
    QD::String mikey;
    if (IsEncrypted())
        mikey = CreateMikeyRequest();
    if (!services()->MakeCall(call, port, address.c_str_or_null(), protocol.c_str(), mikey.c_str(), headers)) {
        // The sender gives up the new call object when it cannot send it.
        error("The call cannot be sent. Session %c.", GetLineChar());
        ReportUnsentCall();
        return;
    }
    // The call table holds the call from now on; the session keeps its key only.
    sdf_ivk_uaFreeCallObject(call);

    UpdateCallTimer();
    if (GetState() != S_State_Trying) {
        SetState(S_State_Trying);
        PostTelephonyEvent(QD_Tel_Proceeding_Ev_Type, 0);
    }
}

SdfCallObject* QDSession::CreateNewCall(const char* displayName) {
    char work[kDestinationSize];
    std::memset(work, 0, sizeof(work));
    SipError err;
    SdfCallObject* call = nullptr;
    if (!sdf_ivk_uaInitCall(&call, &err)) {
        error("Call Init Failed. Session %c.", GetLineChar());
        sdf_ivk_uaFreeCallObject(call);
        return nullptr;
    }
    if (!sdf_ivk_uaStartTransaction(call, "INVITE", &err)) {
        error("Can not start new transaction. Session %c.", GetLineChar());
        sdf_ivk_uaFreeCallObject(call);
        return nullptr;
    }
    auto giveUp = [&]() -> SdfCallObject* {
        SipError clearErr;
        sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, &clearErr);
        sdf_ivk_uaFreeCallObject(call);
        return nullptr;
    };
    if (!destination_[0]) {
        error("Destination number is invalid. Session %c.", GetLineChar());
        return giveUp();
    }
    QDProfileManager* profiles = ProfileManager();
    if (!profiles) {
        error("No SIP profiles: call control is not started. Session %c.", GetLineChar());
        return giveUp();
    }

    ESL_Guard<ESL_Mutex> guard(profiles->GetLock());
    bool encrypted = IsEncrypted();
    SdfInitData* profile = profiles->GetProfile(encrypted ? 1 : 0);
    std::string proxyHost;
    uint16_t port = kDefaultPort;
    ProfileProxy(profile, proxyHost, port);

    std::string domain;
    {
        sip_config_RA sip;
        if (sip->use_dns_srv && !sip->proxy_addr.empty())
            domain = std::string("@") + sip->proxy_addr.c_str();
        else if (!proxyHost.empty())
            domain = "@" + proxyHost;
    }

    // The address and the name shown for the far end.
    std::string dialled = destination_;
    std::string address;
    std::string remoteName;
    size_t portColon = std::string::npos;
    if (AllDigits(dialled)) {
        address = dialled + domain;
        remoteName = dialled;
    } else {
        std::string text = dialled.compare(0, 4, "sip:") == 0 ? dialled.substr(4) : dialled;
        size_t at = text.find('@');
        if (at == std::string::npos) {
            remoteName = text;
            address = text + domain;
            portColon = address.find(':');
        } else {
            remoteName = text.substr(0, at);
            address = text;
            // The port follows the host; a colon before "@" belongs to the user part.
            portColon = address.find(':', at);
        }
        if (portColon != std::string::npos) {
            uint16_t given = ParsePort(address.c_str() + portColon + 1);
            if (given == 0)
                warning("Ignoring port value. Set to default %d. Session %c.", int(port), GetLineChar());
            else
                port = given;
        }
    }
    if (address.size() > kMaxText) {
        error("Destination address is longer than %d characters. Session %c.", int(kMaxText), GetLineChar());
        return giveUp();
    }
    std::memcpy(work, address.c_str(), address.size());
    bool nameGiven = displayName && *displayName;
    if (nameGiven)
        remoteName = displayName;

    {
        QD::MonitorLock lock(this);
        remote_party_.SetNumber(QD::String(work));
        if (nameGiven)
            remote_party_.name = remoteName.c_str();
    }
    if (portColon != std::string::npos)
        work[portColon] = 0;
    address = work;

    std::string toName;
    if (remoteName != address && remoteName != UserPart(address))
        toName = sdf_fn_uaQuotedDisplayName(remoteName.c_str());
    if (!sdf_ivk_uaSetTo(call, toName.empty() ? nullptr : toName.c_str(), address.c_str(), port, "sip", &err)) {
        error("Failed to set To of the call. Session %c.", GetLineChar());
        return giveUp();
    }
    SipAddrSpec* spec = nullptr;
    if (!sdf_fn_uaMakeAddrSpecFromConstituents(&spec, address.c_str(), port, "sip", &err) || !spec) {
        error("Failed to form request URI. Session %c.", GetLineChar());
        return giveUp();
    }
    bool changed = sdf_ivk_uaChangeRequestURI(call, spec, &err);
    sip_freeSipAddrSpec(spec);
    if (!changed) {
        error("Failed to form request URI. Session %c.", GetLineChar());
        return giveUp();
    }

    if (!nameGiven) {
        std::string user = UserPart(dialled.compare(0, 4, "sip:") == 0 ? dialled.substr(4) : dialled);
        number_entry entry;
        entry.name = UnescapeUriString(user.c_str());
        entry.SetNumber(UnescapeUriString(dialled.c_str()));
        bool found = services()->FindAddressBookName(entry);
        {
            QD::MonitorLock lock(this);
            remote_party_.name = entry.name;
            remote_party_.SetNumber(entry.GetNumber());
        }
        debug("Remote Party %s. Name: %s, Number: %s", found ? "resolved" : "set", entry.name.c_str(),
              entry.GetNumber().c_str());
    }

    if (profile && !SetInitDataInCallObject(call, profile, &err))
        warning("Failed to set the SIP profile in the call object. Session %c.", GetLineChar());

    diag("CreateNewCall: media port=%d protocol=%s encrypted=%s", int(GetLocalRtpPort(encrypted)),
         GetMediaProtocol(encrypted).c_str(), encrypted ? "Yes" : "No");

    size_t at = address.find('@');
    std::string host = at == std::string::npos ? address : address.substr(at + 1);
    if (!sdf_ivk_uaSetDestTransport(call, host.c_str(), port, "UDP", &err)) {
        error("Failed to set destination transport. Session %c.", GetLineChar());
        return giveUp();
    }
    if (!SetCallObject(call)) {
        error("Failed to get call object key from call object. Session:%d.", int(line_));
        return giveUp();
    }
    SdfNameInfo* from = nullptr;
    if (sdf_ivk_uaGetFromInfoFromCallObject(call, &from, &err) && from) {
        if (from->displayName && *from->displayName)
            SetLocalParty(from);
        sdf_ivk_uaFreeNameInfo(from);
    }
    if (hook_line_status_ == HOOK_LINE_PARK) {
        size_t cut;
        {
            sip_config_RA sip;
            cut = sip->call_park_extension.length();
        }
        QD::MonitorLock lock(this);
        std::string name = remote_party_.name.c_str();
        remote_party_.name = name.size() > cut ? name.substr(cut).c_str() : "";
    }
    return call;
}

// ------------------------------------------------------------------ answers

void QDSession::NotifyCallRinging(SdfCallObject*) {
    diag("NotifyCallRinging: Session %c; State: %s", GetLineChar(), GetStateName());
    if (QD::UtIsConnected())
        QD::UtLog(kUtFarEndRinging, "%d", int(line_));
    QD::MonitorLock lock(&call_lock_);
    switch (GetState()) {
    case S_State_Trying:
        ringing_reported_ = 1;
        PostTelephonyEvent(QD_Tel_Proceeding_Ev_Type, 0);
        if (hook_line_status_ != HOOK_LINE_PARK)
            StartTone(RingBackTone);
        break;
    case S_State_Early_Media:
        break;
    default:
        info("Far end ringing notification ignored: wrong state. Session %c.", GetLineChar());
        break;
    }
}

void QDSession::NotifyEarlyMedia(SdfCallObject* call, SdpMediaInfo* media) {
    diag("NotifyEarlyMedia: Session %c; State: %s", GetLineChar(), GetStateName());
    QD::MonitorLock lock(&call_lock_);
    int state = GetState();
    if (state != S_State_Trying && state != S_State_Early_Media) {
        info("Far end session progress notification ignored: wrong state. Session %c.", GetLineChar());
        return;
    }
    if (state == S_State_Early_Media) {
        if (media && IsSameMediaDescription(media, remote_media_)) {
            diag("183 with same sdp - Ignoring");
            return;
        }
        StopTransmission();
        CloseRtpSession();
    }
    if (!media) {
        warning("Media address is empty: treat early media as ringing");
        NotifyCallRinging(call);
        return;
    }
    if (!ringing_reported_) {
        ringing_reported_ = 1;
        PostTelephonyEvent(QD_Tel_Proceeding_Ev_Type, 0);
    } else {
        CancelDialTone();
    }
    SetState(S_State_Early_Media);
    SetDestination(*media);
    SetRemoteAddress(media);
    StopTransmission();
    StartMedia();
}

void QDSession::NotifyCallAccepted(SdfCallObject* call, SdpMediaInfo* media) {
    QD::MonitorLock lock(&call_lock_);
    diag("NotifyCallAccepted: Session %c; State: %s", GetLineChar(), GetStateName());
    int state = GetState();
    if (state != S_State_Trying && state != S_State_Early_Media) {
        warning("Far end OK on INVITE: wrong state. Session %c.", GetLineChar());
        SendAck(call);
        SendBye(call);
        return;
    }

    if (media && !media->origin.empty()) {
        remote_sdp_origin_ = media->origin;
    } else {
        QD::String origin;
        GetSdpOriginFromTransaction(1, call, origin);
        remote_sdp_origin_ = origin;
        debug("Got sdp origin from client transaction: %s", origin.empty() ? "null" : origin.c_str());
    }

    char* statusLine = FinalStatusLine(call);
    if (!statusLine)
        error("sip_getStatusLineAsString failure");

    SetState(S_State_In_Call);
    SendAck(call);

    // A call placed for a REFER: the transferor hears of its success (should the
    // transferor's call be gone, only the report is lost, the call goes on).
    if (GetAuxCallObjectKey()) {
        if (statusLine)
            ReportReferOutcome(statusLine);
        EndReferringCall();
    }
    ::free(statusLine);

    StartTalkTime();
    {
        QD::MonitorLock sessionLock(this);
        gettimeofday(&connect_time_, nullptr);
    }
    PostTelephonyEvent(InConference() ? QD_Tel_Conf_Started_Ev_Type : QD_Tel_Connected_Ev_Type, 0);

    if (media) {
        SetDestination(*media);
        SetRemoteAddress(media);
        NotifyEncrypted(media->encrypted, false);
    }

    if (!encryption_change_failed_) {
        if (IsActive()) {
            StopTransmission();
            StartMedia();
        }
    } else {
        encryption_change_failed_ = 0;
        int policy = GetEncryptionPolicy();
        if (policy == ENCRYPT_ALWAYS || policy == ENCRYPT_NEVER || !encryption_retry_allowed_) {
            NotifyCallFailed(12, nullptr);
            return;
        }
        RequestEncryptMode(false);
    }

    encryption_retry_allowed_ = 1;
    if (QD::UtIsConnected()) {
        if (hook_line_status_ == HOOK_LINE_PARK)
            QD::UtLog(kUtParkResult, "OK:%d", int(line_));
        else
            QD::UtLog(kUtCallAccepted, "%d:%s", int(line_), media ? media->dump().c_str() : "");
    }
}

void QDSession::NotifyCallFailed(int failureCode, SdfCallObject* call) {
    QD::MonitorLock lock(&call_lock_);
    diag("NotifyCallFailed: Session %c; State: %s", GetLineChar(), GetStateName());
    // The failure response is acknowledged already: by the SIP stack as it
    // arrived (again for each repeat of it), a challenge by the credentials step.

    int state = GetState();
    if ((state == S_State_Trans_To_On_Hold || state == S_State_Trans_To_Off_Hold) && failureCode != 13) {
        bool hold = state == S_State_Trans_To_On_Hold;
        error("NotifyCallFailed: Failed to put line %c %s hold.", GetLineChar(), hold ? "on" : "off");
        RestorePreviousState();
        if (hold && services()->GetTransferredLine() == line_)
            services()->CancelConsultCall();
        int code = hold ? 9 : 10;
        failure_code_.store(code, std::memory_order_relaxed);
        PostTelephonyEvent(QD_Tel_Proceeding_Ev_Type, code);
        return;
    }
    if (state == S_State_Encrypt_Trans) {
        bool on = requested_encryption_ == 1;
        error("NotifyCallFailed: Failed to change encryption line %c to %s.", GetLineChar(), on ? "On" : "Off");
        RestorePreviousState();
        if (on)
            mikey_.reset();
        PostTelephonyEvent(QD_Tel_Encrypt_Rejected_Ev_Type, 0);
        requested_encryption_ = 0;
        if (InConference()) {
            diag("NotifyCallFailed: Failed to change encryption for conference.");
            services()->NotifyConfEncryptTrans(GetLine(), false);
        }
        return;
    }

    mikey_.reset();

    int policy = GetEncryptionPolicy();
    if (failureCode == 3 && encryption_retry_allowed_ && services()->IsThirdPartyProxy() == 0 &&
        policy != ENCRYPT_NEVER && policy != ENCRYPT_ALWAYS) {
        debug("Retrying call with different encryption settings.");
        encryption_retry_allowed_ = 0;
        bool encrypted = !IsEncrypted();
        media_encrypted_.store(encrypted);
        requested_encryption_ = encrypted ? 1 : 2;
        hook_line_status_ = HOOK_LINE_REPEAT;
        int32_t redirects = redirect_count_;
        MakeCall(destination_, nullptr, nullptr);
        redirect_count_ = redirects;
        hook_line_status_ = HOOK_LINE_ORDINARY;
    } else if (PlacingReferredCall(call) && ReturnToReferringCall(ReferredCallStatus(call))) {
        // A call placed for a REFER failed: the transferor is told, and the call
        // on which the REFER came goes on as it was.
    } else if (!IsActive()) {
        SetState(S_State_Error);
        Release();
    } else {
        StopTransmission();
        last_failure_code_ = failureCode;
        failure_code_.store(failureCode, std::memory_order_relaxed);
        if (GetState() == S_State_In_Call) {
            if (!call) {
                if (SdfCallObject* own = FindCallObject(false))
                    SendBye(own);
            }
            SetState(S_State_Call_End);
            UpdateCallTimer();
        } else {
            SetState(S_State_Call_End);
        }
        int32_t afterFailure = AfterRemoteHangupMode();
        int type = GetCallType();
        if (type != CT_THIRD_PARTY && type != CT_THIRD_PARTY_CONF && afterFailure != 2) {
            if (GetConfLegFlag()) {
                StartTone(failureCode == 1 ? BusyTone : FastBusyTone);
                PostTelephonyEvent(QD_Tel_Proceeding_Ev_Type, failureCode);
                if (afterFailure == 1) {
                    int32_t delay;
                    {
                        general_info_RA general;
                        delay = general->display_events;
                    }
                    StartDisconnectTimer(delay > 0 ? (unsigned long)delay : 0);
                }
            }
        } else if (!GetPeerSession()) {
            // (A call to a supervisor, linked to the call it monitors, is cleared by
            // the controller at once: a key event queued behind that would find the
            // line free and take it as a new press of its key.)
            services()->PostEvent(new HookEvent(services()->GetLineButton(line_), nullptr, -1), false);
        }
    }

    if (call)
        DeleteCallFromHash(call);
    if (QD::UtIsConnected()) {
        if (hook_line_status_ == HOOK_LINE_PARK)
            QD::UtLog(kUtParkResult, "ERR:%d", int(line_));
        if (failureCode == 8)
            QD::UtLog(kUtCallDeclined, "%d", int(line_));
    }
}

void QDSession::NotifyCallRedirected(SdfCallObject* call) {
    diag("NotifyCallRedirected: Session %c; State: %s", GetLineChar(), GetStateName());
    char* target = (call && call->uacTransaction) ? GetCallRedirectUrl(call->uacTransaction) : nullptr;
    diag("Redirecting call to %s", target ? target : "Null");
    // The SIP stack acknowledged the 3xx as it arrived.
    if (!target) {
        // A 3xx that leads nowhere (no Contact, or none the phone can call) fails
        // as any other final answer does; a call placed for a REFER tells the
        // transferor, if it is still there.
        uint16_t status = 0;
        SipError err;
        SipMessage* answer = call && call->uacTransaction ? call->uacTransaction->message : nullptr;
        if (!answer || !sdf_ivk_uaGetRespCodeFromSipMessage(answer, &status, &err))
            status = 0;
        NotifyCallFailed(sip_status_to_failure_code(status), call);
        return;
    }
    std::string next = target;
    ::free(target);
    int32_t redirects = redirect_count_ + 1;
    SetCallObjectKey(nullptr);
    DeleteCallFromHash(call);
    if (redirects > kMaxRedirects) {
        error("Too many redirections (%d): call not redirected. Session %c.", int(redirects - 1), GetLineChar());
        NotifyCallFailed(2, nullptr);
        return;
    }
    MakeCall(next.c_str(), nullptr, nullptr);
    redirect_count_ = redirects;
}
