// The session manager's senders of call control: the INVITE of an outgoing call,
// the requests inside a dialog (BYE, CANCEL, hold and media re-INVITEs, NOTIFY)
// and the forming of re-INVITEs and default SDP they rely on.
//
// A request inside a dialog goes: start the transaction, take the outbound proxy
// out while the dialog has a route set, form the request by its kind, add the text
// body and the extra headers, put the proxy back, prepare the Via, send, end the
// transaction. A failure after the start clears the transaction so that the call
// can start another one.
#include "control/session_manager.h"

#include "control/request_steps.h"
#include "esl/esl_exception.h"
#include "session/session.h"
#include "sip/sdp_media.h"
#include "sip/sdp_mikey.h"
#include "sip/sip_held.h"
#include "sip/sip_profiles.h"

#include <cstdlib>
#include <cstring>

namespace {

// MakeSdpMediaList modes: one RTP/SAVP line with MIKEY, one RTP/AVP line.
constexpr int kEncryptedMediaList = 1;
constexpr int kPlainMediaList = 0;

void ClearClientTransaction(SdfCallObject* call) { sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr); }

// Body 0 of the client transaction's own body list (owned by the list), or null.
SipMsgBody* FirstRequestBody(SdfCallObject* call) {
    void* element = nullptr;
    if (!call || !call->uacTransaction || !sdf_listGetAt(&call->uacTransaction->bodies, 0, &element, nullptr))
        return nullptr;
    return static_cast<SipMsgBody*>(element);
}

// What a re-INVITE of kind 2 (its port), 3, 4, 5 or 7 takes from the session,
// gathered before the profile is touched.
struct MediaOffer {
    MediaOffer() { sdf_listInit(&mediaLines, sip_freeSdpMediaElement, nullptr); }
    ~MediaOffer() { sdf_listDeleteAll(&mediaLines, nullptr); }
    MediaOffer(const MediaOffer&) = delete;
    MediaOffer& operator=(const MediaOffer&) = delete;

    uint16_t port = 0;
    QD::String address;
    QD::String protocol;
    QD::String mikey;
    bool encrypted = false;
    SdfList mediaLines;
};

void GatherMediaOffer(SipRequestKind kind, QDSession* session, MediaOffer& offer) {
    switch (kind) {
    case SIP_REQ_HOLD:
        // The hold offer is the call's session SDP, kept before the call's own
        // port was written into the answer: the port the call uses replaces it.
        offer.port = session->GetLocalRtpPort();
        return;
    case SIP_REQ_REINVITE:
        offer.encrypted = session->IsEncrypted();
        offer.port = session->GetLocalRtpPort();
        offer.protocol = session->GetMediaProtocol();
        if (offer.encrypted)
            offer.mikey = session->CreateMikeyRequest();
        break;
    case SIP_REQ_REINVITE_ENCRYPT:
        offer.port = session->GetLocalRtpPort(true);
        offer.mikey = session->CreateMikeyRequest();
        QDProfileManager::MakeSdpMediaList(&offer.mediaLines, kEncryptedMediaList, offer.port, offer.mikey.c_str());
        break;
    case SIP_REQ_REINVITE_CLEAR:
        offer.port = session->GetLocalRtpPort(false);
        QDProfileManager::MakeSdpMediaList(&offer.mediaLines, kPlainMediaList, offer.port, "");
        break;
    case SIP_REQ_REINVITE_SESSION:
        offer.encrypted = session->IsEncrypted();
        offer.port = session->GetLocalRtpPort();
        if (offer.encrypted)
            offer.mikey = session->CreateMikeyRequest();
        QDProfileManager::MakeSdpMediaList(&offer.mediaLines,
                                           offer.encrypted ? kEncryptedMediaList : kPlainMediaList, offer.port,
                                           offer.mikey.c_str());
        break;
    default:
        return;
    }
    offer.address = session->GetLocalRtpAddress();
}

bool IsMediaReinvite(SipRequestKind kind) {
    return kind == SIP_REQ_REINVITE || kind == SIP_REQ_REINVITE_ENCRYPT || kind == SIP_REQ_REINVITE_CLEAR ||
           kind == SIP_REQ_REINVITE_SESSION;
}

} // namespace

bool QDSessionManager::MakeCall(SdfCallObject* call, uint16_t mediaPort, const char* mediaAddress,
                                const char* mediaProtocol, const char* mikey, std::list<SipExtraHeader>* headers) {
    // Every failure gives the new call object up: the caller's reference is released.
    auto abandon = [call] {
        ClearClientTransaction(call);
        sdf_ivk_uaFreeCallObject(call);
        return false;
    };
    SipError err = SDF_ERR_NONE;
    if (!call) {
        error("sdf_ivk_uaMakeCall failed.");
        return false;
    }
    if (!sdf_ivk_uaMakeCall(call, &err)) {
        error("sdf_ivk_uaMakeCall failed.");
        return abandon();
    }
    if (headers) {
        const SipExtraHeader* failed = nullptr;
        if (!AddExtraHeadersToRequest(call, *headers, &failed)) {
            if (IsInsertedHeaderType(failed->headerType))
                error("sip_insertHeaderFromStringAtIndex failed: %d, %s", __LINE__, __FILE__);
            else
                error("sip_setHeaderFromStringAtIndex failed: %d, %s", __LINE__, __FILE__);
            return abandon();
        }
    }
    if (!FillDefaultSdp(call, call->uacTransaction, &err)) {
        error("Filling Sdp Failed.");
        return abandon();
    }
    SipMsgBody* body = FirstRequestBody(call);
    if (!body) {
        error("QDSessionManager::MakeCall(): Unable to get message body from client transaction.");
        return abandon();
    }
    SetMediaPortInMsgBody(body, mediaPort, 0);
    if (mediaAddress)
        SetMediaAddressInMsgBody(body, mediaAddress);
    SetMediaProtoInMsgBody(body, mediaProtocol ? mediaProtocol : "RTP/AVP", 0);
    SetMikeyMsgInMsgBody(body, mikey ? mikey : "", 0);

    const bool added = AddCallToHash(call);
    if (!added || !CheckVIAHdr(call)) {
        // A call the table took is taken out again before it is released.
        if (added)
            DeleteCallFromHash(call);
        error("Adding CallObject to HashTable failed.");
        return abandon();
    }
    if (!sdf_ivk_uaSendCallToPeer(call, call->uacTransaction->message, SDF_SEND_OPTIONS, 0, nullptr, &err)) {
        error("Sending to Network failed.");
        ClearClientTransaction(call);
        DeleteCallFromHash(call);
        sdf_ivk_uaFreeCallObject(call);
        return false;
    }
    if (!sdf_ivk_uaEndTransaction(call, &err)) {
        error("End Transaction failed.");
        ClearClientTransaction(call);
        DeleteCallFromHash(call);
        sdf_ivk_uaFreeCallObject(call);
        return false;
    }
    return true;
}

bool QDSessionManager::SendRequest(SdfCallObject* call, SipRequestKind kind, QDSession* session,
                                   std::list<SipExtraHeader>* headers, const char* body) {
    const char* name = GetRequestName(kind);
    SipError err = SDF_ERR_NONE;
    if (!call || !sdf_ivk_uaStartTransaction(call, name, &err)) {
        error("Start %s transaction failed.", name);
        return false;
    }
    // The session's media values first: building the media lines may throw, and the
    // caller gets that error with the transaction cleared.
    MediaOffer offer;
    if ((IsMediaReinvite(kind) || kind == SIP_REQ_HOLD) && session) {
        try {
            GatherMediaOffer(kind, session, offer);
        } catch (...) {
            ClearClientTransaction(call);
            throw;
        }
    }

    RouteSetProxyGuard route(GetProfileManager(), call, false);
    bool formed = false;
    switch (kind) {
    case SIP_REQ_BYE:
        formed = sdf_ivk_uaTerminateCall(call, &err);
        break;
    case SIP_REQ_CANCEL:
        formed = sdf_ivk_uaCancelCall(call, &err);
        break;
    case SIP_REQ_HOLD:
        formed = PlaceOnHold(call);
        break;
    case SIP_REQ_REINVITE:
        formed = session && SendReInvite(call, nullptr);
        break;
    case SIP_REQ_REINVITE_ENCRYPT:
    case SIP_REQ_REINVITE_CLEAR:
    case SIP_REQ_REINVITE_SESSION:
        formed = session && SendReInvite(call, &offer.mediaLines);
        break;
    case SIP_REQ_NOTIFY:
        formed = sdf_ivk_uaMakeTransaction("NOTIFY", call, &err);
        break;
    default:
        error("Unsupported SIP Request");
        break;
    }
    if (!formed) {
        error("Forming %s request failed.", name);
        ClearClientTransaction(call);
        return false;
    }
    if (kind == SIP_REQ_HOLD && offer.port != 0) {
        if (SipMsgBody* sdp = FirstRequestBody(call))
            SetMediaPortInMsgBody(sdp, offer.port, 0);
    }
    if (IsMediaReinvite(kind)) {
        SipMsgBody* sdp = FirstRequestBody(call);
        if (!sdp) {
            error("QDSessionManager::SendRequest(): Unable to get message body from client transaction.");
            ClearClientTransaction(call);
            return false;
        }
        if (kind == SIP_REQ_REINVITE) {
            SetMediaPortInMsgBody(sdp, offer.port, 0);
            if (offer.address.length())
                SetMediaAddressInMsgBody(sdp, offer.address.c_str());
            SetMediaProtoInMsgBody(sdp, offer.protocol.c_str(), 0);
            if (offer.encrypted)
                SetMikeyMsgInMsgBody(sdp, offer.mikey.c_str(), 0);
        } else if (offer.address.length()) {
            SetMediaAddressInMsgBody(sdp, offer.address.c_str());
        }
    }

    // The call's persistent store keeps the headers and body of this request only.
    sdf_ivk_uaDeleteHeaderListByCorrelation(call, SDF_CORR_CUSTOM, nullptr);
    if (!body)
        sdf_ivk_uaDeleteMsgBodyByCorrelation(call, SDF_CORR_CUSTOM, nullptr);
    try {
        if (body)
            AddTextBodyToRequest(call, body);
        const SipExtraHeader* failed = nullptr;
        if (headers && !AddExtraHeadersToRequest(call, *headers, &failed))
            throw ESL_Exception(IsInsertedHeaderType(failed->headerType)
                                    ? "sip_insertHeaderFromStringAtIndex (%s) failed for %s"
                                    : "sip_setHeaderFromStringAtIndex (%s) failed for %s",
                                failed->headerText.c_str(), name);
    } catch (const ESL_Exception& failure) {
        error("%s", failure.message());
        ClearClientTransaction(call);
        return false;
    }
    route.Restore();

    CheckVIAHdr(call);
    if (!sdf_ivk_uaSendCallToPeer(call, call->uacTransaction->message, SDF_SEND_OPTIONS, 0, nullptr, &err)) {
        error("Sending to Network failed for %s request.", name);
        ClearClientTransaction(call);
        return false;
    }
    if (!sdf_ivk_uaEndTransaction(call, &err)) {
        error("End Transaction failed for %s request.", name);
        ClearClientTransaction(call);
        return false;
    }
    return true;
}

bool QDSessionManager::SendCancel(SdfCallObject* call) {
    return SendRequest(call, SIP_REQ_CANCEL, nullptr, nullptr, nullptr);
}

bool QDSessionManager::SendReInvite(SdfCallObject* call, SipList* mediaList) {
    SipError err = SDF_ERR_NONE;
    if (mediaList) {
        if (!call || !sdf_ivk_uaReinvite(call, *mediaList, &err)) {
            error("SendReInvite: sdf_ivk_uaReinvite failed.");
            return false;
        }
        SendOffHold(call->uacTransaction);
        return true;
    }
    if (!call || !sdf_ivk_uaMakeCall(call, &err)) {
        error("SendReInvite: sdf_ivk_uaMakeCall failed.");
        return false;
    }
    if (!FillDefaultSdp(call, call->uacTransaction, &err))
        return false;
    char* version = nullptr;
    IncrementSdpOriginVersion(call, &version, true);
    if (!version)
        return true; // the default SDP's own origin version stands
    struct Release {
        char* text;
        ~Release() { std::free(text); }
    } release{version};

    SipMessage* msg = call->uacTransaction->message;
    uint32_t count = 0;
    if (!sip_getMsgBodyCount(msg, &count, &err))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        SipBodyType type = SipUnknownBody;
        if (!sip_getMsgBodyTypeAtIndex(msg, &type, i, &err)) {
            error("Cannot sip_getMsgBodyTypeAtIndex");
            break;
        }
        if (type != SipSdpBody)
            continue;
        SipHeld<SipMsgBody, sip_freeSipMsgBody> sdpBody;
        SdpHeld sdp;
        OriginHeld origin;
        if (!sip_getMsgBodyAtIndex(msg, sdpBody.out(), i, &err) ||
            !sip_getSdpFromMsgBody(sdpBody.get(), sdp.out(), &err) || !sdp_getOrigin(sdp.get(), origin.out(), &err))
            error("Cannot sip_getSdpFromMsgBody");
        else if (!sdp_setVersionInOrigin(origin.get(), version, &err))
            error("Cannot sdp_setVersionInOrigin");
        break;
    }
    return true;
}

bool QDSessionManager::PlaceOnHold(SdfCallObject* call) {
    SipError err = SDF_ERR_NONE;
    if (!call || !sdf_ivk_uaMuteCall(call, &err)) {
        error("sdf_ivk_uaMuteCall failed. Can not place call on hold.");
        return false;
    }
    return SendOnHold(call->uacTransaction);
}

bool QDSessionManager::FillDefaultSdp(SdfCallObject* call, SdfTransaction* transaction, SipError* err) {
    if (!call || !transaction || !sdf_ivk_uaFillDefaultSdpInMsgBodyList(call, &transaction->bodies, err)) {
        error("sdf_ivk_uaFillDefaultSdpBody failed.");
        return false;
    }
    if (!sdf_ivk_uaSetAllMsgBody(transaction, err)) {
        error("sdf_ivk_uaSetAllMsgBody failed.");
        return false;
    }
    return true;
}

const char* QDSessionManager::GetRequestName(SipRequestKind kind) {
    switch (kind) {
    case SIP_REQ_BYE:
        return "BYE";
    case SIP_REQ_CANCEL:
        return "CANCEL";
    case SIP_REQ_HOLD:
    case SIP_REQ_REINVITE:
        return "INVITE";
    case SIP_REQ_NOTIFY:
        return "NOTIFY";
    default:
        return "UNKNOWN";
    }
}
