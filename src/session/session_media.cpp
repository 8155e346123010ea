// Media description, RTP destination, call parties and line status of a line session.
//
// The far end's SDP arrives as an SdpMediaInfo; SetDestination turns it into the
// destination, payload types, SSRCs, sequence numbers and SRTP keys of the line's
// RTP session. The RTP mutex keeps the statistics readers (other threads)
// consistent with the destination and the stopped flag.
#include "session/session.h"

#include "config/config_guards.h"
#include "core/qd_telephony_event.h"
#include "core/ut_log.h"
#include "rtp/rtp_info.h"
#include "session/session_parties.h"
#include "session/session_random.h"
#include "session/session_services.h"
#include "sip/call_object_keys.h"
#include "sip/sdp_media.h"
#include "sip/sip_headers.h"
#include "sip/sip_network_host.h"
#include "sip/sip_profiles.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/time.h>

namespace {

// Unit-test channels.
constexpr unsigned kUtConnected = 5;
constexpr unsigned kUtDtmf = 26;

// Longest name, number part or display text kept (a 512-byte buffer with its end).
constexpr size_t kTextLimit = 511;

// The payload type a call's digits go under as RFC 2833 events: the far end's
// telephone-event; without one the "DTMF_PAYLOAD" setting, unless the far end's
// SDP gives that number to another format (its codec would play the events):
// then -1, no events at all.
int32_t DtmfPayloadFor(const SdpMediaInfo& remote, int32_t setting) {
    if (remote.dtmf_payload >= 0)
        return remote.dtmf_payload;
    return remote.MapsOtherFormat(setting) ? -1 : setting;
}

bool SameAddress(const SdpMediaInfo& a, const SdpMediaInfo& b) {
    return a.address.sin_port == b.address.sin_port && a.address.sin_addr.s_addr == b.address.sin_addr.s_addr;
}

// The user of the origin line: the text after "o=" up to the first blank.
QD::String OriginUser(const QD::String& origin) {
    const char* text = origin.c_str();
    const char* start = text ? std::strstr(text, "o=") : nullptr;
    if (!start)
        return QD::String();
    start += 2;
    const char* end = std::strchr(start, ' ');
    return end ? QD::String(start, size_t(end - start), 0) : QD::String(start);
}

// The first body of the transaction's own body list, or null.
SipMsgBody* FirstBody(SdfTransaction* txn) {
    if (!txn)
        return nullptr;
    void* element = nullptr;
    SipError err;
    if (!sdf_listGetAt(&txn->bodies, 0, &element, &err))
        return nullptr;
    return static_cast<SipMsgBody*>(element);
}

} // namespace

// ------------------------------------------------------------------ parties

size_t FindExternalCallMarker(const char* text) {
    if (!text)
        return kNoExternalCallMarker;
    std::string lower(text);
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    size_t found = lower.find("e:");
    if (found != std::string::npos)
        return found + 2;
    found = lower.find("ext call:");
    if (found != std::string::npos)
        return found + 9;
    return kNoExternalCallMarker;
}

void ExtractDisplayName(QD::String& out, const char* text) {
    out.reset();
    if (!text)
        return;
    char buffer[kTextLimit + 1];
    size_t n = 0;
    size_t marker = FindExternalCallMarker(text);
    size_t i = 0;
    // Without a marker a leading quote opens the name; with one the name starts
    // right after it.
    bool copying = true;
    if (marker != kNoExternalCallMarker)
        i = marker;
    else if (text[0] == '"')
        copying = false;
    for (; text[i] != 0 && i < kTextLimit; ++i) {
        // A backslash escapes the next character of a quoted name ("A \"B\""
        // is A "B"): the character is taken as it is.
        if (text[i] == '\\' && text[i + 1] != 0 && i + 1 < kTextLimit) {
            ++i;
            if (copying)
                buffer[n++] = text[i];
            continue;
        }
        if (text[i] == '"') {
            if (copying)
                break;
            copying = true;
            continue;
        }
        if (copying)
            buffer[n++] = text[i];
    }
    if (n > 0)
        out = QD::String(buffer, n, 0);
}

void ExtractUserPart(QD::String& out, const char* address) {
    out.reset();
    if (!address)
        return;
    const char* at = std::strchr(address, '@');
    if (!at)
        return;
    size_t n = size_t(at - address);
    out = QD::String(address, n < kTextLimit ? n : kTextLimit, 0);
}

void GetPartyName(QD::String& out, const SdfNameInfo* info, bool decode) {
    out.reset();
    if (!info)
        return;
    if (info->displayName && info->displayName[0])
        ExtractDisplayName(out, info->displayName);
    if (out.empty() || strcasecmp(out.c_str(), "Anonymous") == 0)
        ExtractUserPart(out, info->address);
    if (decode && !out.empty())
        out = UnescapeUriString(out.c_str());
}

void QDSession::SetLocalParty(const SdfNameInfo* info) {
    if (!info)
        return;
    QD::MonitorLock lock(this);
    GetPartyName(local_party_.name, info, true);
    // Behind an outbound proxy the user part alone is the phone's number.
    bool behindProxy = false;
    if (SipNetworkHost* host = GetSipNetworkHost())
        if (QDProfileManager* profiles = host->GetProfileManager())
            behindProxy = !profiles->GetOutboundProxyAddress(0).empty();
    QD::String number;
    if (behindProxy)
        ExtractUserPart(number, info->address);
    else
        number = info->address ? info->address : "";
    local_party_.SetNumber(number);
    debug("Local Party set. Name: %s, Number: %s", local_party_.name.c_str(), local_party_.GetNumber().c_str());
}

void QDSession::SetRemoteParty(const SdfNameInfo* info) {
    if (!info)
        return;
    number_entry entry;
    {
        QD::MonitorLock lock(this);
        entry = remote_party_;
    }
    entry.name.reset();
    QD::String number = UnescapeUriString(info->address ? info->address : "");
    if (info->port != 0) {
        QD::String port;
        port.format(":%ld", long(info->port));
        number += port;
    }
    entry.SetNumber(number);
    GetPartyName(entry.name, info, true);
    if (!QDSessionServices::get()->FindAddressBookName(entry) && entry.name.empty())
        entry.name = entry.GetNumber();
    {
        QD::MonitorLock lock(this);
        remote_party_ = entry;
    }
    debug("Remote Party set. Name: %s, Number: %s", entry.name.c_str(), entry.GetNumber().c_str());
}

number_entry QDSession::GetRemoteParty() { return QDbaseSession::GetRemoteParty(); }

// ------------------------------------------------------------------ RTP destination

void QDSession::SetDestination(SdpMediaInfo& remote) {
    int32_t setting;
    {
        sip_config_RA sip;
        setting = int32_t(sip->GetDtmfPayload());
    }
    const int32_t dtmf = DtmfPayloadFor(remote, setting);
    if (dtmf < 0 && (!remote_media_ || DtmfPayloadFor(*remote_media_, setting) >= 0))
        info("SetDestination: the far end offers no telephone-event and gives payload type %d (DTMF_PAYLOAD) to "
             "another format: digits are not sent as RTP events for the session=%d.",
             int(setting), int(line_));
    // The same far end with the same keys: only payload types may change. A
    // stopped RTP session (after a hold) is started again below.
    if (remote_media_ && !rtp_stopped_ && SameAddress(*remote_media_, remote) &&
        remote_media_->encrypted == remote.encrypted && remote_media_->mikey == remote.mikey) {
        if (remote_media_->payload != remote.payload) {
            if (HasRtpPort())
                QD::RTPManager::instance()->SetPayload(rtp_channel_, remote.payload, remote.payload);
            info("SetDestination: Change payload type from %d to %d for the session=%d.", int(remote_media_->payload),
                 int(remote.payload), int(line_));
        }
        const int32_t before = DtmfPayloadFor(*remote_media_, setting);
        if (before != dtmf) {
            if (HasRtpPort())
                QD::RTPManager::instance()->SetDtmfPayload(rtp_channel_, dtmf);
            info("SetDestination: Change dtmf payload type from %d to %d for the session=%d.", int(before),
                 int(dtmf), int(line_));
        }
        info("SetDestination: completed.");
        return;
    }
    info("SetDestination: %s", remote.dump().c_str());
    ESL_Guard<ESL_Mutex> guard(rtp_mutex_);

    const uint8_t* tek = nullptr;
    const uint8_t* salt = nullptr;
    uint32_t peerSsrc = uint32_t(DrawSessionRand());
    uint32_t peerRoc = uint32_t(DrawSessionRand());
    bool newKeys = false;
    if (!remote.mikey.empty()) {
        bool sameKey = remote.mikey == remote_key_;
        if (!rtp_stopped_ && IsKeepAlive(nullptr, &remote) && sameKey) {
            info("SetDestination: no change in destination.");
            return;
        }
        // A stopped RTP session that starts again with the key message already
        // processed keeps the keys it has: the message cannot be processed twice.
        if (!sameKey || !mikey_.is_complete()) {
            remote_key_ = remote.mikey;
            mikey_.process_message(remote.mikey.c_str());
            newKeys = true;
        }
        if (mikey_.is_complete() && mikey_.get_tek() && mikey_.get_salt()) {
            tek = mikey_.get_tek();
            salt = mikey_.get_salt();
            peerSsrc = mikey_.get_peer_ssrc();
            peerRoc = mikey_.get_peer_roc();
        } else {
            warning("SetDestination: no keys - encryption turned off");
            remote.encrypted = false;
        }
    } else if (remote.encrypted) {
        // Encrypted media without a key message cannot be keyed either.
        warning("SetDestination: no keys - encryption turned off");
        remote.encrypted = false;
    }

    if (!rtp_stopped_ && HasRtpPort()) {
        try {
            QD::RTP_Monitor::instance()->AddRecord(GetRtpInfo());
        } catch (const ESL_Exception& e) {
            error("Session %c: no RTP statistics: %s", GetLineChar(), e.message());
        }
    }

    if (!remote.encrypted) {
        local_seq_ = 0;
        DrawSessionRandom(&local_ssrc_, sizeof local_ssrc_, this);
    } else if (local_params_drawn_) {
        // Drawn for the key exchange that keyed this stream (our request).
        keyed_seq_ = local_seq_;
        keyed_ssrc_ = local_ssrc_;
    } else if (newKeys) {
        local_params_drawn_ = 1;
        DrawSessionRandom(&local_seq_, sizeof local_seq_, this);
        DrawSessionRandom(&local_ssrc_, sizeof local_ssrc_, this);
        keyed_seq_ = local_seq_;
        keyed_ssrc_ = local_ssrc_;
    } else {
        // The same keys: the SSRC the exchange announced, whose stream the RTP
        // manager continues, so no packet index repeats under the key.
        local_seq_ = keyed_seq_;
        local_ssrc_ = keyed_ssrc_;
    }

    QD::String user = OriginUser(remote.origin);
    debug("userAtOrigin: %s", user.c_str());
    const char* u = user.c_str();
    bool verifyBySsrc =
        !user.empty() && std::strstr(u, "-se") && (std::strstr(u, "KV") || std::strstr(u, "TOV"));
    info(verifyBySsrc ? "other side supports verifyBySsrc schema" : "other side doesn't support verifyBySsrc schema");

    if (HasRtpPort())
        QD::RTPManager::instance()->SetDestination(rtp_channel_, remote.address, remote.payload, local_seq_, local_ssrc_,
                                                   uint16_t(peerRoc & 0xFFFF), peerSsrc, tek, salt,
                                                   dtmf, verifyBySsrc);
    local_params_drawn_ = 0;
    rtp_stopped_ = 0;
}

void QDSession::SetRemoteAddress(SdpMediaInfo* media) {
    if (!media)
        return;
    SdpMediaInfo* copy = new SdpMediaInfo(*media);
    SdpMediaInfo* old;
    {
        ESL_Guard<ESL_Mutex> guard(rtp_mutex_);
        old = remote_media_;
        remote_media_ = copy;
    }
    delete old;
    info("addrdup: set remote address to: %s", copy->dump().c_str());
}

bool QDSession::GetRtpStatistics(std::vector<RtpInfo>& records) {
    ESL_Guard<ESL_Mutex> guard(rtp_mutex_);
    if (rtp_stopped_ || !HasRtpPort())
        return false;
    try {
        records.push_back(GetRtpInfo());
    } catch (const ESL_Exception& e) {
        error("Session %c: no RTP statistics: %s", GetLineChar(), e.message());
        return false;
    }
    return true;
}

int QDSession::GetPayloadType() {
    ESL_Guard<ESL_Mutex> guard(rtp_mutex_);
    if (rtp_stopped_ || !remote_media_)
        return -1;
    return remote_media_->payload;
}

// ------------------------------------------------------------------ transaction setters

bool QDSession::SetLocalMediaPortInSrvTran(SdfCallObject* call) {
    uint16_t port = GetLocalRtpPort();
    SipMsgBody* body = call ? FirstBody(call->uasTransaction) : nullptr;
    if (!body)
        error("Unable to get message body from transaction. Session %c.", GetLineChar());
    else
        SetMediaPortInMsgBody(body, port, 0);
    diag("SetLocalMediaPortInSrvTran: %d", int(port));
    return body != nullptr;
}

bool QDSession::SetLocalMediaAddrInSrvTran(SdfCallObject* call) {
    QD::String address = GetLocalRtpAddress();
    SipMsgBody* body = call ? FirstBody(call->uasTransaction) : nullptr;
    if (!body)
        error("Unable to get message body from transaction. Session %c.", GetLineChar());
    else
        SetMediaAddressInMsgBody(body, address.c_str());
    diag("SetLocalMediaAddrInSrvTran: %s", address.c_str());
    return body != nullptr;
}

bool QDSession::SetLocalMediaProtoInSrvTran(SdfCallObject* call) {
    QD::String protocol = GetMediaProtocol();
    SipMsgBody* body = call ? FirstBody(call->uasTransaction) : nullptr;
    if (!body)
        error("Unable to get message body from transaction. Session %c.", GetLineChar());
    else
        SetMediaProtoInMsgBody(body, protocol.c_str(), 0);
    diag("SetLocalMediaProtoInSrvTran: %s", protocol.c_str());
    return body != nullptr;
}

bool QDSession::SetLocalMediaPortInClientTran(SdfCallObject* call) {
    uint16_t port = GetLocalRtpPort();
    SipMsgBody* body = call ? FirstBody(call->uacTransaction) : nullptr;
    if (!body)
        error("Unable to get message body from transaction. Session %c.", GetLineChar());
    else
        SetMediaPortInMsgBody(body, port, 0);
    diag("SetLocalMediaPortInClientTran: %d", int(port));
    return body != nullptr;
}

bool QDSession::SetLocalMediaAddrInClientTran(SdfCallObject* call) {
    QD::String address = GetLocalRtpAddress();
    SipMsgBody* body = call ? FirstBody(call->uacTransaction) : nullptr;
    if (!body)
        error("Unable to get message body from transaction. Session %c.", GetLineChar());
    else
        SetMediaAddressInMsgBody(body, address.c_str());
    diag("SetLocalMediaAddrInClientTran: %s", address.c_str());
    return body != nullptr;
}

// ------------------------------------------------------------------ line status

int QDSession::GetLineStatusCode() {
    int state = GetState();
    if (IsPageCall())
        return state == S_State_Call_End ? 4 : 14;
    QDSessionServices* services = QDSessionServices::get();
    switch (state) {
    case S_State_Uninitialized:
    case S_State_Idle:
    case S_State_Idle_Reserved:
        return 0;
    case S_State_Error:
        return 15;
    case S_State_Dialing:
        return 2;
    case S_State_Trying:
        return ringing_reported_ ? 10 : 1;
    case S_State_Ringing:
        return 9;
    case S_State_Early_Media:
        return 8;
    case S_State_On_Hold:
    case S_State_Trans_To_Off_Hold:
        return services->GetTransferredLine() == line_ ? 12 : 11;
    case S_State_Conference_Hold:
        return 11;
    case S_State_In_Call:
    case S_State_Trans_To_On_Hold:
    case S_State_Far_End_Hold:
    case S_State_Encrypt_Trans: {
        if (!services->IsLineInConference(line_))
            return 3;
        // A silently monitored call linked to this one shows as connected.
        QDSession* linked = services->FindLinkedSession();
        if (linked && linked->GetPeerSession() == this && !linked->GetConfLegFlag() &&
            services->GetInConfLinesCount() < 3)
            return 3;
        return 13;
    }
    case S_State_Call_End:
        switch (last_failure_code_) {
        case 0:
            return 4;
        case 1:
            return 5;
        case 2:
        case 3:
        case 13:
            return 6;
        case 8:
            return 7;
        default:
            return 15;
        }
    default:
        return 15;
    }
}

// ------------------------------------------------------------------ ACK and RTP callbacks

void QDSession::NotifyCallAcknowledged(SdfCallObject* call, SdpMediaInfo* media) {
    QD::MonitorLock callLock(&call_lock_);
    QDSessionServices* services = QDSessionServices::get();
    if (IsSameCallObject(call)) {
        // The ACK of a re-INVITE in the dialog of the call that referred ours: it
        // steers none of our call's media; its answer is kept for that call should
        // the referred call fail.
        if (media && PlacingReferredCall(nullptr))
            referring_.remote_media.reset(new SdpMediaInfo(*media));
        return;
    }
    bool connected = false;
    if (GetState() == S_State_Ringing) {
        SetState(S_State_In_Call);
        StartTalkTime();
        {
            QD::MonitorLock lock(this);
            gettimeofday(&connect_time_, nullptr);
        }
        if (!InConference())
            PostTelephonyEvent(QD_Tel_Connected_Ev_Type, 0);
        number_entry entry = GetRemoteParty();
        timeval logTime = {0, 0};
        services->LogReceivedCall(entry, &logTime);
        {
            QD::MonitorLock lock(this);
            call_log_kind_ = number_entry::RECEIVED;
            call_log_time_ = logTime;
        }
        connected = true;
    }
    if (media) {
        SetDestination(*media);
        SetRemoteAddress(media);
        NotifyEncrypted(media->encrypted, false);
        if (encryption_change_failed_) {
            encryption_change_failed_ = 0;
            int policy = GetEncryptionPolicy();
            if (policy == ENCRYPT_ALWAYS || policy == ENCRYPT_NEVER) {
                // NotifyCallFailed ends an active call in progress with its own
                // BYE; every other call gets its BYE here.
                if (GetState() == S_State_In_Call && !IsActive())
                    services->SendBye(call);
                NotifyCallFailed(12, nullptr);
                return;
            }
            RequestEncryptMode(false);
        }
    }
    int state = GetState();
    if ((state == S_State_In_Call || state == S_State_Conference_Hold) &&
        (IsActive() || state == S_State_Conference_Hold))
        StartMedia();
    if (connected && QD::UtIsConnected())
        QD::UtLog(kUtConnected, "%d:%s", int(line_), media ? media->dump().c_str() : "");
}

void QDSession::NotifyDtmf(char digit) {
    info("DTMF notification: %c", digit);
    if (QD::UtIsConnected())
        QD::UtLog(kUtDtmf, "DTMF:%c", digit);
}

void QDSession::NotifySilence() { info("Internal silence notification is not implemented."); }

namespace {

// Whether the call's key equals the key held (false without either).
bool CallHasKey(SdfCallObject* call, SdfCallObjectKey* held) {
    if (!call || !held)
        return false;
    SdfCallObjectKey* key = nullptr;
    SipError err;
    if (!sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, &err) || !key)
        return false;
    bool same = CallObjectKeysEqual(held, key);
    sdf_ivk_uaFreeCallObjectKey(key);
    return same;
}

} // namespace

bool QDSession::IsSameCallObject(SdfCallObject* call) { return CallHasKey(call, aux_call_key_); }

bool QDSession::IsOwnCallObject(SdfCallObject* call) { return CallHasKey(call, call_key_); }
