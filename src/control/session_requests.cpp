// The session manager's senders of the requests and responses the SIP layer asks
// for: ACK, BYE, REFER, rejections and responses to the request being answered.
// Each drives the toolkit in a fixed order (form, adjust, prepare the Via, send,
// end or clear the transaction) and logs the reason of a failure.
#include "control/session_manager.h"

#include "control/request_steps.h"
#include "core/ut_log.h"
#include "esl/esl_exception.h"
#include "session/session.h"

#include "sip/sdp_media.h"
#include "sip/sip_headers.h"
#include "sip/sip_held.h"
#include "sip/sip_profiles.h"

#include <cstdlib>
#include <cstring>
#include <string>

// RouteSetProxyGuard

RouteSetProxyGuard::RouteSetProxyGuard(QDProfileManager* profiles, SdfCallObject* call, bool dropRequestUri) {
    if (!call)
        return;
    AddrSpecHeld route;
    if (!sdf_fn_uaRetrieveAddrSpecFromTopmostRoute(call, route.out(), nullptr))
        return; // no route set: the profile stays as it is
    route.reset();
    if (profiles) {
        profiles_ = profiles;
        profiles_->GetLock().acquire();
    }
    locked_ = true;
    if (sdf_ivk_uaGetInitDataFromCallObject(call, &profile_, nullptr)) {
        saved_ = profile_->outboundProxy;
        profile_->outboundProxy = nullptr;
    }
    if (dropRequestUri && call->commonInfo && call->commonInfo->requestUri) {
        sdf_fn_uaFree(call->commonInfo->requestUri);
        call->commonInfo->requestUri = nullptr;
    }
}

RouteSetProxyGuard::~RouteSetProxyGuard() { Restore(); }

void RouteSetProxyGuard::Restore() {
    if (profile_) {
        if (saved_ && !profile_->outboundProxy)
            profile_->outboundProxy = saved_;
        else if (saved_)
            sdf_ivk_uaFreeTransportInfo(saved_);
        sdf_ivk_uaFreeInitData(profile_);
    }
    saved_ = nullptr;
    profile_ = nullptr;
    if (locked_ && profiles_)
        profiles_->GetLock().release();
    locked_ = false;
    profiles_ = nullptr;
}

// Extra headers and the text body

bool AddExtraHeadersToRequest(SdfCallObject* call, const std::list<SipExtraHeader>& headers,
                              const SipExtraHeader** failed) {
    SdfTransaction* uac = call ? call->uacTransaction : nullptr;
    for (const SipExtraHeader& header : headers) {
        const auto type = static_cast<SipHeaderType>(header.headerType);
        SipError err = SDF_ERR_NONE;
        const bool added =
            uac && uac->message &&
            (IsInsertedHeaderType(header.headerType)
                 ? sip_insertHeaderFromStringAtIndex(uac->message, type, header.headerText.c_str(), 0, &err)
                 : sip_setHeaderFromStringAtIndex(uac->message, type, header.headerText.c_str(), 0, &err));
        if (!added) {
            if (failed)
                *failed = &header;
            return false;
        }
        CopyHeaderToPersistentList(call, uac, type);
    }
    return true;
}

void AddTextBodyToRequest(SdfCallObject* call, const char* text) {
    SdfTransaction* uac = call ? call->uacTransaction : nullptr;
    if (!uac || !text)
        throw ESL_Exception("Unable to add a message body: no request is being formed.");
    SipError err = SDF_ERR_NONE;
    if (!sdf_ivk_uaDeleteMsgBodyByCorrelation(call, SDF_CORR_CUSTOM, &err))
        throw ESL_Exception("Unable to delete the persistent message body: %s", sdf_fn_uaErrorText(err));
    SipMsgBody* body = nullptr;
    // The body goes out as the text itself, without a terminating zero byte.
    if (!sdf_ivk_uaCreateMessageBodyFromBuffer(&body, "text/plain", ::strdup(text),
                                               static_cast<uint32_t>(std::strlen(text)), &err))
        throw ESL_Exception("Unable to create a message body from (%s): %s", text, sdf_fn_uaErrorText(err));
    if (!sdf_listAppend(&uac->bodies, body, &err)) {
        sip_freeSipMsgBody(body);
        throw ESL_Exception("Unable to append the message body: %s", sdf_fn_uaErrorText(err));
    }
    if (!sdf_ivk_uaSetAllMsgBody(uac, &err))
        throw ESL_Exception("Unable to set the message body: %s", sdf_fn_uaErrorText(err));
    if (!sdf_ivk_uaCopyMsgBodyToPersistent(call, &uac->bodies, SDF_CORR_CUSTOM, &err))
        throw ESL_Exception("Unable to keep the message body for a repeated request: %s", sdf_fn_uaErrorText(err));
}

namespace {

// Unit-test channel of the responses sent.
constexpr unsigned kSipResponseChannel = 44;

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

bool QDSessionManager::SendBye(SdfCallObject* call) { return SendRequest(call, SIP_REQ_BYE, nullptr, nullptr, nullptr); }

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
    } else if (name != "MESSAGE" && !sip_deleteAllHeaderType(response, SipHdrTypeContactAny, err)) {
        // Answers to requests inside a dialog do not say where the phone is; a
        // MESSAGE's answer keeps it.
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
                                                            static_cast<uint32_t>(std::strlen(body)), err)) {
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
    return DoSendResponse(call, method, status, err);
}

bool QDSessionManager::SendResponseLogged(SdfCallObject* call, const char* method, uint16_t status, SipError* err) {
    if (QD::UtIsConnected())
        QD::UtLog(kSipResponseChannel, "SIP:Response:%d", static_cast<int>(status));
    return DoSendResponse(call, method, status, err);
}

bool QDSessionManager::DoSendResponse(SdfCallObject* call, const char* method, uint16_t status, SipError* err) {
    if (!call || !sdf_ivk_uaFormResponse(status, method, call, err)) {
        error("Forming %d response failed.", static_cast<int>(status));
        return false;
    }
    SipMessage* response = ServerMessage(call);
    const char* answered = nullptr;
    const bool message = sdf_ivk_uaGetMethodFromSipMessage(response, &answered, nullptr) && answered &&
                         std::strcmp(answered, "MESSAGE") == 0;
    if (!message && !sip_deleteAllHeaderType(response, SipHdrTypeContactAny, err)) {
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

bool QDSessionManager::Send200ToInvite(SdfCallObject* call, bool hold) {
    SipError err = SDF_ERR_NONE;
    return Send2XXResponse(call, "INVITE", 200, &err, hold, nullptr);
}

bool QDSessionManager::Send302Response(SdfCallObject* call, const char* method, const char* destination,
                                       SipError* err) {
    if (!call || !sdf_ivk_uaFormResponse(302, method, call, err)) {
        error("sdf_ivk_uaFormResponse failed in Send302Response.");
        return false;
    }
    SipMessage* response = ServerMessage(call);
    QD::String contact("Contact: <");
    contact += BuildSipUrlFromDestination(destination ? destination : "");
    contact += ">";
    debug("Send302Response: Contact = %s", contact.c_str());
    // The redirect names exactly one target: the profile's own Contact goes.
    if (!sip_deleteAllHeaderType(response, SipHdrTypeContactAny, err) ||
        !sip_setHeaderFromStringAtIndex(response, SipHdrTypeContactAny, contact.c_str(), 0, err)) {
        error("sip_setHeaderFromStringAtIndex failed in Send302Response");
        return false;
    }
    CheckVIAHdr(call);
    if (!SendMessage(call, response, err)) {
        error("sdf_ivk_uaSendCallToPeer failed in Send302Response.");
        return false;
    }
    return true;
}

void QDSessionManager::ReportRegistrationResult(int32_t code, const char* reason, bool primary,
                                                const char* proxyAddress) {
    // After an unregistration (at shut-down or before a reboot) the answer ends the
    // binding and starts nothing: no proxy switch, no re-registration.
    if (shut_down_.load() || unregistered_.load()) {
        info("Unregistration from %s proxy answered: %s", primary ? "primary" : "backup", reason ? reason : "");
        registration_results_.fetch_add(1);
        return;
    }
    registration_results_.fetch_add(1);
    OnRegistrationResult(static_cast<RegistrationStatusCode>(code), reason, primary, proxyAddress);
}
