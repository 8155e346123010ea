// The SIP toolkit's callbacks for non-INVITE transactions and for the program's
// application data: results of the phone's REGISTER, SUBSCRIBE, NOTIFY and REFER,
// received NOTIFY and OPTIONS, REFER and MESSAGE, and the copy and release of the
// call key a call object carries. They run on call control's dispatch thread,
// inside the decoder's hand-over of a message to the toolkit.
#include "sip/sip_txn_callbacks.h"

#include "core/qd_sip_event.h"
#include "core/ut_log.h"
#include "sip/call_object_table.h"
#include "sip/sdp_media.h"
#include "sip/sip_call_callbacks.h"
#include "sip/sip_app_hooks.h"
#include "sip/sip_decoder.h"
#include "sip/sip_headers.h"
#include "sip/sip_held.h"
#include "sip/sip_log.h"
#include "sip/sip_network_host.h"
#include "sip/sip_session_ops.h"
#include "sipstack/sdf_toolkit.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Status codes of a registration result (those of call control's registration).
enum : int {
    kRegistrationOk = 0,
    kRegistrationError = 2,
    kIncorrectInterval = 4,
    kRegistrationRejected = 5,
};

// Completion kinds of a NOTIFY the phone sent.
enum : int {
    kNotifyAccepted = 0,
    kNotifyRefused = 1,
    kNotifyForbidden = 3,
    kNotifyGone = 4,
};

constexpr int kSubscriptionInactive = 2;
// Unit-test channel of transaction results.
constexpr unsigned kUtResponseChannel = 17;

SipSessionOperations* ops() { return GetSipSessionOperations(); }

bool same(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

SipMessage* client_message(SdfCallObject* call) {
    return call && call->uacTransaction ? call->uacTransaction->message : nullptr;
}

SipMessage* server_message(SdfCallObject* call) {
    return call && call->uasTransaction ? call->uasTransaction->message : nullptr;
}

const char* method_of(SipMessage* msg) {
    const char* method = nullptr;
    SipError err;
    if (!msg || !sdf_ivk_uaGetMethodFromSipMessage(msg, &method, &err) || !method)
        return nullptr;
    return method;
}

void delete_call(SdfCallObject* call) {
    if (SipSessionOperations* o = ops())
        o->DeleteCallFromHash(call);
}

void post(SipEvent* event) {
    SipNetworkHost* host = GetSipNetworkHost();
    if (!host) {
        SipLog().error("No call control to take %s.", event->SipEventTypeName().c_str());
        event->release();
        return;
    }
    host->PostEvent(event, false);
}

bool send_2xx(SdfCallObject* call, const char* method, unsigned short status) {
    SipSessionOperations* o = ops();
    SipError err = SDF_ERR_NONE;
    return o && o->Send2XXResponse(call, method, status, &err, false, nullptr);
}

bool send_response(SdfCallObject* call, const char* method, unsigned short status) {
    SipSessionOperations* o = ops();
    SipError err = SDF_ERR_NONE;
    return o && o->SendResponse(call, method, status, &err);
}

void ut_log_response(const char* method, uint16_t code) {
    if (QD::UtIsConnected())
        QD::UtLog(kUtResponseChannel, "%s_RESP:%d", method, code);
}

// The outbound proxy of the call's profile; empty when it has none.
QD::String call_proxy_address(SdfCallObject* call) {
    SipError err;
    InitDataHeld init;
    if (!sdf_ivk_uaGetInitDataFromCallObject(call, init.out(), &err))
        return QD::String();
    TransportHeld proxy;
    if (!sdf_ivk_uaGetOutboundProxyInfoFromInitData(init.get(), proxy.out(), &err) || !proxy ||
        !proxy->address)
        return QD::String();
    SipLog().diag("Get Proxy addr from call object %s", proxy->address);
    return QD::String(proxy->address);
}

// Whether the Server header of a REGISTER answer names a foreign PBX.
bool third_party_proxy(SipMessage* response) {
    SipLog log;
    HeaderHeld server;
    SipError err;
    if (!sip_getHeaderAtIndex(response, SipHdrTypeServer, 0, server.out(), &err)) {
        log.info("Unable to retrieve Server hdr: using third party proxy.");
        return true;
    }
    const char* product = nullptr;
    const bool read = sip_getProductAtIndexFromServerHdr(server.get(), 0, &product, &err) && product;
    if (!read)
        product = "unknown";
    // The PBX names itself with a product and its version separated by blanks
    // ("Korvan KV 9.1"), which the header's grammar splits into several products:
    // the first product is what is logged, the whole value is what is compared.
    char* line = nullptr;
    std::string value;
    if (read && sip_getHeaderAsString(server.get(), &line, &err) && line) {
        const char* colon = strchr(line, ':');
        value = colon ? colon + 1 : line;
        std::free(line);
    }
    if (!read || value.find(kOwnPbxProduct) == std::string::npos) {
        log.info("Using third party proxy: %s", product);
        return true;
    }
    log.info("Using %s", product);
    return false;
}

bool register_completed(SdfCallObject* call, SipSessionOperations* o, const char* method, uint16_t code) {
    const bool primary = o->IsPrimaryRegistrationCall(call);
    QD::String proxy;
    int status;
    const char* reason;
    if (code == 0) {
        status = kRegistrationError;
        reason = "Internal Phone Error";
    } else if (code == 200) {
        status = kRegistrationOk;
        reason = "Registration Successfull";
        proxy = call_proxy_address(call);
        o->AdjustExpiration(call, method, code);
        const bool thirdParty = third_party_proxy(client_message(call));
        if (primary)
            o->SetPrimaryThirdPartyProxy(thirdParty);
        else
            o->SetBackupThirdPartyProxy(thirdParty);
    } else if (code == 423) {
        status = kIncorrectInterval;
        reason = "Interval is too brief";
        o->AdjustExpiration(call, method, 423);
    } else {
        status = kRegistrationRejected;
        reason = "Registration Failed";
    }
    o->ReportRegistrationResult(status, reason, primary, proxy.empty() ? nullptr : proxy.c_str());
    if (status != kRegistrationOk) {
        if (primary)
            o->ClearPrimaryRegistrationCall();
        else
            o->ClearBackupRegistrationCall();
        o->DeleteCallFromHash(call);
    }
    return true;
}

// Whether the datagram being handled came from a proxy the phone registered with.
bool from_registered_proxy() {
    SipSessionOperations* o = ops();
    const char* sender = SipDecoderCurrentSender();
    if (!o || !*sender)
        return false;
    for (bool primary : {true, false}) {
        QD::String proxy = o->GetRegisteredProxyAddress(primary);
        if (!proxy.empty() && strcmp(proxy.c_str(), sender) == 0)
            return true;
    }
    return false;
}

bool message_summary(SdfCallObject* call, SipMessage* request) {
    SipLog log;
    QD::String via;
    if (!GetViaHostFromMessage(request, via)) {
        log.info("Ignore NOTIFY.");
        return true;
    }
    SipSessionOperations* o = ops();
    QD::String saved = o ? o->GetRegisteredProxyAddress(true) : QD::String();
    if (saved.empty() || strcmp(saved.c_str(), via.c_str()) != 0) {
        log.info("Ignore NOTIFY. Proxy addr from Via field %s, saved primary proxy addr %s", via.c_str(),
                 saved.empty() ? "(null)" : saved.c_str());
    } else {
        SipMsgBody* body = nullptr; // owned by the message
        if (!GetMessageBodyFromCurrentMessage(call->uasTransaction, SipMessageSummaryBody, &body) || !body) {
            log.error("Can not retrieve summary message body in MWI.");
            return false;
        }
        SipMessageSummary* summary = nullptr;
        SipError err;
        if (!sip_getMessageSummaryFromMsgBody(body, &summary, &err)) {
            log.error("Failed to retrieve message summary from body in MWI.");
            return false;
        }
        uint32_t status = 0;
        const bool read = sip_getStatusFromMessageSummary(summary, &status, &err);
        sip_freeMessageSummary(summary);
        if (!read) {
            log.error("Failed to retrieve status from message summary in MWI.");
            return false;
        }
        if (o)
            o->SetMessageWaiting(status == 1);
    }
    send_2xx(call, "NOTIFY", 200);
    return true;
}

bool notify_received(SdfCallObject* call, SipMessage* request) {
    SipLog log;
    HeaderHeld event;
    SipError err;
    if (!sip_getHeaderAtIndex(request, SipHdrTypeEvent, 0, event.out(), &err)) {
        log.info("Unsupported NOTIFY transaction received.");
        return false;
    }
    const char* type = nullptr;
    if (!sip_getEventTypeFromEventHdr(event.get(), &type, &err) || !type || !*type) {
        log.error("Failed to obtain event type from event header in MWI.");
        return false;
    }
    QD::String eventType(type);
    event.reset();

    // Events that act on the phone come only from the proxy it registered with,
    // judged by where the datagram came from (a Via is the sender's own text).
    const bool restricted = eventType == "message-summary" || eventType == "check-sync" ||
                            eventType == "korvan.event";
    if (restricted && !from_registered_proxy()) {
        log.warning("NOTIFY %s from %s refused: not the registered proxy.", eventType.c_str(),
                    SipDecoderCurrentSender());
        send_response(call, "NOTIFY", 403);
        return true;
    }

    if (eventType == "message-summary")
        return message_summary(call, request);
    if (eventType == "refer") {
        sdf_ivk_uaAddRefCallObject(call, &err);
        post(new SipEvent(QD_Sip_Notify_On_Refer, call, 0));
        return true;
    }
    if (eventType == "check-sync") {
        send_2xx(call, "NOTIFY", 200);
        log.info("Got check-sync. Starting application f/w upgrade...");
        SipAppHooks hooks = GetSipAppHooks();
        if (!hooks.invoke_shutdown || !hooks.invoke_shutdown())
            log.error("No shut-down invoker: the phone is not rebooted.");
        return true;
    }
    if (eventType == "korvan.event") {
        SipSessionOperations* o = ops();
        if (!o || !o->ProcessNotifyReq(call))
            send_response(call, "NOTIFY", 606);
        return true;
    }
    log.info("Unsupported NOTIFY transaction received.");
    send_response(call, "NOTIFY", 606);
    return true;
}

} // namespace

const char* const kOwnPbxProduct = "Korvan KV";

bool sdf_cbk_uaTransactionCompleted(SdfCallObject** callp, SdfEventContext*, SipError* err) {
    SipLog log;
    log.debug("SDF callback: sdf_cbk_uaTransactionCompleted (Non Invite Transaction completed called)");
    SdfCallObject* call = callp ? *callp : nullptr;
    SipMessage* response = client_message(call);
    const char* method = method_of(response);
    if (!method) {
        if (call)
            delete_call(call);
        return false;
    }
    uint16_t code = 0;
    SipError cerr;
    if (!sdf_ivk_uaGetRespCodeFromSipMessage(response, &code, &cerr)) {
        log.error("Failed to get response code from transaction.");
        code = 0;
    }
    ut_log_response(method, code);

    SipSessionOperations* o = ops();
    if (!o) {
        log.error("No call control for the answer to %s.", method);
        return false;
    }
    if ((code == 401 || code == 407) && !same(method, "NOTIFY")) {
        bool refused = false;
        const bool answered = HandleTransactionAuthentication(callp, method, err, &refused);
        // Credentials refused again: the request has failed like any other refusal
        // (a registration is reported failed, a subscription reset).
        if (!refused)
            return answered;
    }

    if (same(method, "REGISTER"))
        return register_completed(call, o, method, code);

    if (same(method, "REFER")) {
        if (code == 0)
            return false;
        post(new SipEvent(QD_Sip_Refer_Accepted, call, code == 202 ? 0 : sip_status_to_failure_code(code)));
        return true;
    }

    if (same(method, "SUBSCRIBE")) {
        if (code == 200) {
            o->AdjustExpiration(call, method, code);
            log.debug("Subscription successfull.");
            return true;
        }
        if (code == 423)
            o->AdjustExpiration(call, method, code);
        log.warning("Subscription failed.");
        o->DeleteCallFromHash(call);
        o->ResetSubscription();
        if (code == 423 || code == 481)
            o->SubscribeAfterRefusal();
        return true;
    }

    if (same(method, "NOTIFY")) {
        if (code == 0)
            return false;
        int kind = kNotifyRefused;
        bool authentication = false;
        if (code == 200) {
            kind = kNotifyAccepted;
        } else if (code == 401 || code == 407) {
            kind = kNotifyAccepted;
            authentication = true;
        } else if (code == 403) {
            kind = kNotifyForbidden;
        } else if (code == 481) {
            o->SetSubscriptionState(kSubscriptionInactive);
            o->SubscribeAfterRefusal();
            kind = kNotifyGone;
        }
        // Not one of the PBX's: the report of a referred call in the dialog of
        // the call that referred it, whose BYE waits for this answer.
        if (!o->ProcessPendingNotify(call, kind, authentication))
            post(new SipEvent(QD_Sip_Notify_On_Refer_Ok, call, static_cast<int>(code)));
        return true;
    }

    o->DeleteCallFromHash(call);
    return true;
}

bool sdf_cbk_uaTransactionReceived(SdfCallObject** callp, SdfEventContext*, SipError* err) {
    SipLog log;
    log.debug("SDF callback: sdf_cbk_uaTransactionReceived");
    SdfCallObject* call = callp ? *callp : nullptr;
    SipMessage* request = server_message(call);
    const char* method = method_of(request);
    if (!method)
        return false;
    if (same(method, "OPTIONS")) {
        if (!HandleIncomingInvite(callp, err, false, true))
            return false;
        return send_2xx(*callp, "OPTIONS", 200);
    }
    if (!same(method, "NOTIFY")) {
        log.error("Unsupported transaction received: %s", method);
        return false;
    }
    return notify_received(call, request);
}

bool sdf_cbk_uaUnknownMethodReceived(SdfCallObject** callp, SdfEventContext*, SipError*) {
    SipLog log;
    log.debug("SDF callback: sdf_cbk_uaUnknownMethodReceived");
    SdfCallObject* call = callp ? *callp : nullptr;
    const char* method = method_of(server_message(call));
    if (!method) {
        if (call)
            delete_call(call);
        return false;
    }
    if (same(method, "MESSAGE")) {
        log.diag("Instant message not supported in this model");
        send_response(call, "MESSAGE", 603);
        return true;
    }
    if (same(method, "REFER")) {
        ReferToTarget* target = BuildReferToTarget(call);
        if (!target) {
            send_2xx(call, "REFER", 606);
            return true;
        }
        send_2xx(call, "REFER", 202);
        auto* event = new SipEvent(QD_Sip_Refer, call);
        event->SetReferTarget(target);
        post(event);
        return true;
    }
    if (same(method, "REGISTER")) {
        // The phone is no registrar: nobody registers with it.
        log.diag("REGISTER refused: the phone takes no registrations.");
        send_response(call, "REGISTER", 403);
        return true;
    }
    // The toolkit answers it (405 with the Allow, or 501).
    log.diag("Unsupported method received.");
    return false;
}

namespace {

bool not_supported(const char* name, bool answer) {
    SipLog log;
    log.debug("SDF callback: %s", name);
    log.warning("%s is not supported", name);
    return answer;
}

} // namespace

bool sdf_cbk_uaAuthenticateUser(SdfCallObject**, SdfEventContext*, SipError*) {
    return not_supported("sdf_cbk_uaAuthenticateUser", true);
}

bool sdf_cbk_uaChallengeUser(SdfCallObject**, SdfEventContext*, SipError*) {
    return not_supported("sdf_cbk_uaChallengeUser", false);
}

bool sdf_cbk_uaRPRReceived(SdfCallObject**, SdfEventContext*, SipError*) {
    return not_supported("sdf_cbk_uaRPRReceived", true);
}

bool sdf_cbk_uaOverlapTransactionCompleted(SdfCallObject**, SdfEventContext*, SipError*) {
    return not_supported("sdf_cbk_uaOverlapTransactionCompleted", true);
}

bool sdf_cbk_uaTransactionCancel(SdfCallObject**, SdfEventContext*, SipError*) {
    return not_supported("sdf_cbk_uaTransactionCancel", true);
}

bool sdf_cbk_uaFreeAppData(SdfAppData* appData, SipError* err) {
    if (appData && appData->data)
        return FreeCallObjectAppData(appData, err);
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool sdf_cbk_uaCloneAppData(SdfAppData* dst, SdfAppData* src, SipError* err) {
    SipLog log;
    log.debug("SDF callback: sdf_cbk_uaCloneAppData");
    if (!dst || !src) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    auto* source = static_cast<CallObjectHashKey*>(src->data);
    SdfCallObjectKey* key = nullptr;
    if (!sdf_ivk_uaInitCallObjectKey(&key, err)) {
        log.error("Failed to initialize call object key for appdata.");
        return false;
    }
    if (source && source->callObjectKey && !sdf_ivk_uaCloneCallObjectKey(key, source->callObjectKey, err)) {
        sdf_ivk_uaFreeCallObjectKey(key);
        log.error("Failed to clone call object key in appdata.");
        return false;
    }
    CallObjectHashKey* record = NewCallObjectHashKey(key, nullptr, err);
    if (!record) {
        sdf_ivk_uaFreeCallObjectKey(key);
        log.error("Failed to initialize call object key for appdata.");
        return false;
    }
    CallObjectHashKeyFree(dst->data);
    dst->data = record;
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool sdf_cbk_uaFreeEventContext(SdfEventContext* ctx, SipError* err) {
    if (ctx && ctx->data) {
        // The context carries a copy of a call's key record (application data).
        CallObjectHashKeyFree(ctx->data);
        ctx->data = nullptr;
    }
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

void InstallProgramCallbacks() {
    SdfCallbacks table{};
    FillSipCallCallbacks(&table);
    InstallTransactionCallbacks(&table);
    sdf_ivk_uaSetCallbacks(&table);
}

void InstallTransactionCallbacks(SdfCallbacks* table) {
    if (!table)
        return;
    table->transactionCompleted = sdf_cbk_uaTransactionCompleted;
    table->transactionReceived = sdf_cbk_uaTransactionReceived;
    table->unknownMethodReceived = sdf_cbk_uaUnknownMethodReceived;
    table->authenticateUser = sdf_cbk_uaAuthenticateUser;
    table->challengeUser = sdf_cbk_uaChallengeUser;
    table->rprReceived = sdf_cbk_uaRPRReceived;
    table->overlapTransactionCompleted = sdf_cbk_uaOverlapTransactionCompleted;
    table->transactionCancel = sdf_cbk_uaTransactionCancel;
    table->freeAppData = sdf_cbk_uaFreeAppData;
    table->cloneAppData = sdf_cbk_uaCloneAppData;
    table->freeEventContext = sdf_cbk_uaFreeEventContext;
}
