// The session manager's senders of the requests and responses the SIP layer asks
// for: ACK, BYE, REFER, rejections and responses to the request being answered.
// Each drives the toolkit in a fixed order (form, adjust, prepare the Via, send,
// end or clear the transaction) and logs the reason of a failure.
#include "control/session_manager.h"

#include "sip/sdp_media.h"
#include "sip/sip_headers.h"
#include "sip/sip_held.h"
#include "sip/sip_profiles.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// While a request of a call with a route set is formed, the outbound proxy of the
// call's profile is taken out so that the request follows the route set; it is put
// back when the guard ends (or earlier with Restore). The profile lock is held
// meanwhile, so that two threads do not take the entry out of one profile at once.
class RouteSetProxyGuard {
public:
    RouteSetProxyGuard(QDProfileManager* profiles, SdfCallObject* call, bool clearRequestUri)
        : profiles_(profiles) {
        if (profiles_)
            profiles_->GetLock().acquire();
        AddrSpecHeld route;
        if (!sdf_fn_uaRetrieveAddrSpecFromTopmostRoute(call, route.out(), nullptr))
            return; // no route set: the profile stays as it is
        route.reset();
        if (sdf_ivk_uaGetInitDataFromCallObject(call, profile_.out(), nullptr)) {
            saved_ = profile_->outboundProxy;
            profile_->outboundProxy = nullptr;
        }
        if (clearRequestUri && call->commonInfo && call->commonInfo->requestUri) {
            sdf_fn_uaFree(call->commonInfo->requestUri);
            call->commonInfo->requestUri = nullptr;
        }
    }
    ~RouteSetProxyGuard() {
        Restore();
        if (profiles_)
            profiles_->GetLock().release();
    }
    RouteSetProxyGuard(const RouteSetProxyGuard&) = delete;
    RouteSetProxyGuard& operator=(const RouteSetProxyGuard&) = delete;

    void Restore() {
        if (profile_ && saved_ && !profile_->outboundProxy)
            profile_->outboundProxy = saved_;
        else if (saved_)
            sdf_ivk_uaFreeTransportInfo(saved_);
        saved_ = nullptr;
    }

private:
    QDProfileManager* profiles_;
    InitDataHeld profile_;
    SdfTransportInfo* saved_ = nullptr;
};

bool SendMessage(SdfCallObject* call, SipMessage* msg, SipError* err) {
    return sdf_ivk_uaSendCallToPeer(call, msg, SDF_SEND_OPTIONS, 0, nullptr, err);
}

SipMessage* ServerMessage(SdfCallObject* call) {
    return call && call->uasTransaction ? call->uasTransaction->message : nullptr;
}

} // namespace

bool QDSessionManager::SendAck(SdfCallObject* call, SipError* err) {
    if (!call) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        error("Forming ACK request failed.");
        return false;
    }
    {
        RouteSetProxyGuard route(GetProfileManager(), call, true);
        if (!sdf_ivk_uaFormRequest("ACK", call, err)) {
            error("Forming ACK request failed.");
            return false;
        }
    }
    CheckVIAHdr(call);
    if (!SendMessage(call, call->uacTransaction->message, err)) {
        error("Sending ACK to network failed.");
        return false;
    }
    return true;
}

bool QDSessionManager::SendBye(SdfCallObject* call) {
    SipError err = SDF_ERR_NONE;
    const char* method = "BYE";
    if (!call || !sdf_ivk_uaStartTransaction(call, method, &err)) {
        error("Start %s transaction failed.", method);
        return false;
    }
    {
        RouteSetProxyGuard route(GetProfileManager(), call, false);
        if (!sdf_ivk_uaTerminateCall(call, &err)) {
            error("Forming %s request failed.", method);
            sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr);
            return false;
        }
    }
    CheckVIAHdr(call);
    if (!SendMessage(call, call->uacTransaction->message, &err)) {
        error("Sending to Network failed for %s request.", method);
        sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr);
        return false;
    }
    if (!sdf_ivk_uaEndTransaction(call, &err)) {
        error("End Transaction failed for %s request.", method);
        sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr);
        return false;
    }
    return true;
}

bool QDSessionManager::SendRefer(SdfCallObject* call, const char* referTo) {
    SipError err = SDF_ERR_NONE;
    bool formed = false;
    if (call) {
        RouteSetProxyGuard route(GetProfileManager(), call, false);
        formed = sdf_ivk_uaMakeTransaction("REFER", call, &err);
    }
    if (!formed) {
        if (call)
            sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr);
        error("Failed to make transaction for REFER.");
        return false;
    }
    SipMessage* msg = call->uacTransaction->message;
    if (!referTo || !sip_insertHeaderFromStringAtIndex(msg, SipHdrTypeReferTo, referTo, 0, &err)) {
        error("Failed to initiate transfer: error inserting refer-to header.");
        sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr);
        return false;
    }
    char* referredBy = ConstructReferredBy(call);
    const bool inserted =
        referredBy && sip_insertHeaderFromStringAtIndex(msg, SipHdrTypeReferredBy, referredBy, 0, &err);
    std::free(referredBy);
    if (!inserted) {
        error("Failed to initiate transfer: error inserting Referred-By header.");
        sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr);
        return false;
    }
    CheckVIAHdr(call);
    if (!SendMessage(call, msg, &err)) {
        error("Sending to Network failed for REFER request.");
        sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr);
        return false;
    }
    return true;
}

bool QDSessionManager::RejectRequest(SdfCallObject* call, unsigned short status, SipError* err) {
    QDProfileManager* profiles = GetProfileManager();
    bool formed = false;
    if (call && profiles) {
        ESL_Guard<ESL_Mutex> guard(profiles->GetLock());
        formed = sdf_ivk_uaRejectRequest(call, profiles->GetProfile(0), status, err);
    }
    if (!formed) {
        error("Failed to form a reject request.");
        return false;
    }
    CheckVIAHdr(call);
    if (!SendMessage(call, ServerMessage(call), err)) {
        error("Sending to Network failed.");
        return false;
    }
    return true;
}

bool QDSessionManager::Send2XXResponse(SdfCallObject* call, const char* method, uint16_t status, SipError* err,
                                       bool hold, const char* body) {
    if (!call || !sdf_ivk_uaFormResponse(status, method, call, err)) {
        error("Forming 200 response to %s failed.", method ? method : "");
        return false;
    }
    SdfTransaction* uas = call->uasTransaction;
    SipMessage* response = uas->message;
    // The method of the request actually answered.
    const char* answered = nullptr;
    std::string name = method ? method : "";
    if (sdf_ivk_uaGetMethodFromSipMessage(response, &answered, nullptr) && answered)
        name = answered;

    if (name == "INVITE" || name == "OPTIONS") {
        if (!sdf_ivk_uaSetAllMsgBody(uas, err)) {
            error("Failed sdf_ivk_uaSetAllMsgBody for INVITE.");
            return false;
        }
        if (hold && !SendOnHold(uas))
            return false;
    } else if (!sip_deleteAllHeaderType(response, SipHdrTypeContactAny, err)) {
        // Only the answer to a dialog-creating request says where the phone is.
        error("sip_deleteAllHeaderType (Contact) failed");
        return false;
    }

    if (body) {
        if (!sdf_listDeleteAll(&uas->bodies, err)) {
            error("Send2XXResponse: sdf_listDeleteAll failed");
            return false;
        }
        SipMsgBody* text = nullptr;
        char* copy = ::strdup(body);
        if (!copy || !sdf_ivk_uaCreateMessageBodyFromBuffer(&text, "text/plain", copy,
                                                            static_cast<uint32_t>(std::strlen(body) + 1), err)) {
            error("Send2XXResponse: sdf_ivk_uaCreateMessageBodyFromBuffer (%s)", body);
            return false;
        }
        if (!sdf_listAppend(&uas->bodies, text, err)) {
            sip_freeSipMsgBody(text);
            error("Send2XXResponse: sdf_listAppend failed");
            return false;
        }
        if (!sdf_ivk_uaSetAllMsgBody(uas, err)) {
            error("Send2XXResponse: sdf_ivk_uaSetAllMsgBody failed");
            return false;
        }
    }

    CheckVIAHdr(call);
    if (!SendMessage(call, response, err)) {
        error("sdf_ivk_uaSendCallToPeer failed in 2xx response.");
        return false;
    }
    return true;
}

bool QDSessionManager::SendResponse(SdfCallObject* call, const char* method, uint16_t status, SipError* err) {
    if (!call || !sdf_ivk_uaFormResponse(status, method, call, err)) {
        error("Forming %d response failed.", static_cast<int>(status));
        return false;
    }
    SipMessage* response = ServerMessage(call);
    if (!sip_deleteAllHeaderType(response, SipHdrTypeContactAny, err)) {
        error("sip_deleteAllHeaderType (Contact) failed");
        return false;
    }
    CheckVIAHdr(call);
    if (!SendMessage(call, response, err)) {
        error("sdf_ivk_uaSendCallToPeer failed in 1xx response.");
        return false;
    }
    return true;
}

void QDSessionManager::ReportRegistrationResult(int32_t code, const char* reason, bool primary,
                                                const char* proxyAddress) {
    OnRegistrationResult(static_cast<RegistrationStatusCode>(code), reason, primary, proxyAddress);
}
