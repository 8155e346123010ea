#include "sip/sip_porting.h"

#include "config/config_guards.h"
#include "core/qd_power_mgr.h"
#include "core/qd_sip_event.h"
#include "sip/call_object_table.h"
#include "sip/delayed_requests.h"
#include "sip/sip_headers.h"
#include "sip/sip_held.h"
#include "sip/sip_log.h"
#include "sip/sip_network_host.h"
#include "sip/sip_session_ops.h"
#include "sip/sip_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

using ReqLineHeld = SipHeld<SipReqLine, sip_freeSipReqLine>;

// ---------------------------------------------------------------------------
// Sending

bool sip_sendToNetwork(const char* text, uint32_t length, SipTranspAddr* addr, uint8_t transportType,
                       SipError* err) {
    SipNetworkHost* host = GetSipNetworkHost();
    if (!host || !host->IsActive()) {
        // Call control has ended: whatever the toolkit still sends is dropped.
        sdf_fn_uaSetError(err, SDF_ERR_NONE);
        return true;
    }
    SipLog log;
    const char* dest = addr ? addr->dIpv4 : "";
    const int port = addr ? addr->dPort : 0;
    // The text is printed by its length: it is the toolkit's retransmission buffer,
    // which the timer thread may send again meanwhile.
    log.diag("Sending message to %s:%d\n %.*s\n", dest, port, static_cast<int>(text ? length : 0),
             text ? text : "");
    QD::PowerMgr::instance()->NotifyNetworkActivity();
    if (transportType != SDF_TRANSPORT_UDP) {
        log.error("TCP is not supported yet.");
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    QDSipNetworkManager* network = host->GetNetworkManager();
    const int fd = network ? network->GetSocket() : -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (!text || !addr || fd < 0 || ::inet_pton(AF_INET, dest, &to.sin_addr) != 1 ||
        ::sendto(fd, text, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        log.error("Could not send SIP message.");
        sdf_fn_uaSetError(err, SDF_ERR_SYSTEM);
        return false;
    }
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

// ---------------------------------------------------------------------------
// Parser hooks

int sip_acceptBadHeader(SipHeaderType, SipBadHeader* header) {
    if (!header || !header->pName)
        return 0;
    SipLog().warning("Received incorrect header: %s (%s)", header->pName, header->pValue ? header->pValue : "");
    if (std::strcmp(header->pName, "Date:") == 0 || std::strcmp(header->pName, "Warning:") == 0)
        return 1;
    if (std::strcmp(header->pName, "Contact:") == 0) {
        // A Contact that cannot be read stays as an empty one; the call goes on.
        if (header->pValue && *header->pValue) {
            char* blank = ::strdup(" ");
            if (!blank)
                return 0;
            std::free(header->pValue);
            header->pValue = blank;
        }
        return 1;
    }
    return 0;
}

int sip_mapHeaderName(const char*, const char**) { return 1; }

int sip_acceptUnknownHeader(const char*) { return 0; }

int sip_filterHeader(SipHeaderType, const char*) { return 1; }

int sip_decodeMessageBody(SipMessage*, const char*, uint32_t, char**, uint32_t*) { return 0; }

// ---------------------------------------------------------------------------
// Proxies of a call

namespace {

struct ProxySettings {
    QD::String current;
    uint16_t current_port = 0;
    QD::String backup;
    uint16_t backup_port = 0;
    bool register_primary = false;
    bool register_backup = false;
    bool using_backup = false;
};

ProxySettings ReadProxySettings() {
    ProxySettings p;
    sip_config_RA sip;
    p.current = sip->current_proxy_addr;
    p.current_port = sip->current_proxy_port;
    p.backup = sip->backup_proxy_addr;
    p.backup_port = sip->backup_proxy_port;
    p.register_primary = sip->register_w_proxy;
    p.register_backup = sip->register_w_backup_proxy;
    p.using_backup = sip->using_backup_proxy;
    return p;
}

// Rewrites the host of one URI from one proxy to the other; true when it changed.
bool RetargetUrl(SipAddrSpec* spec, const ProxySettings& p, bool toBackup) {
    UrlHeld url;
    const char* host = nullptr;
    if (!spec || !sip_getUrlFromAddrSpec(spec, url.out(), nullptr) || !sip_getHostFromUrl(url.get(), &host, nullptr) ||
        !host)
        return false;
    const QD::String& from = toBackup ? p.current : p.backup;
    const QD::String& to = toBackup ? p.backup : p.current;
    const uint16_t port = toBackup ? p.backup_port : p.current_port;
    if (from.length() == 0 || to.length() == 0 || std::strcmp(host, from.c_str()) != 0)
        return false;
    return sip_setHostInUrl(url.get(), to.c_str(), nullptr) && sip_setPortInUrl(url.get(), port, nullptr);
}

} // namespace

int GetCallProxyIndex(SdfCallObject* call) {
    InitDataHeld profile;
    TransportHeld proxy;
    if (!call || !sdf_ivk_uaGetInitDataFromCallObject(call, profile.out(), nullptr) ||
        !sdf_ivk_uaGetOutboundProxyInfoFromInitData(profile.get(), proxy.out(), nullptr) || !proxy->address)
        return 2;
    const ProxySettings p = ReadProxySettings();
    const bool current = std::strcmp(proxy->address, p.current.c_str()) == 0;
    const bool backup = std::strcmp(proxy->address, p.backup.c_str()) == 0;
    // Both proxies on one host: the port tells them apart, else a call resent to
    // the backup would count as the current proxy's again and be resent forever.
    if (current && backup && p.current_port != p.backup_port)
        return proxy->port == p.backup_port ? 1 : 0;
    if (current)
        return 0;
    if (backup)
        return 1;
    return 2;
}

bool RetargetRequestToProxy(SipMessage* request, bool toBackup) {
    if (!request)
        return true;
    const ProxySettings p = ReadProxySettings();
    HeaderHeld to;
    AddrSpecHeld spec;
    if (sip_getHeaderAtIndex(request, SipHdrTypeTo, 0, to.out(), nullptr) &&
        sip_getAddrSpecFromHeader(to.get(), spec.out(), nullptr) && RetargetUrl(spec.get(), p, toBackup))
        sip_setAddrSpecInHeader(to.get(), spec.get(), nullptr);
    ReqLineHeld line;
    AddrSpecHeld uri;
    if (sip_getReqLineFromSipReqMsg(request, line.out(), nullptr) &&
        sip_getAddrSpecFromReqLine(line.get(), uri.out(), nullptr) && RetargetUrl(uri.get(), p, toBackup))
        sip_setAddrSpecInReqLine(line.get(), uri.get(), nullptr);
    return true;
}

bool SetCallOutboundProxy(SdfCallObject* call, int proxy) {
    const ProxySettings p = ReadProxySettings();
    InitDataHeld profile;
    if (call && sdf_ivk_uaGetInitDataFromCallObject(call, profile.out(), nullptr)) {
        if (proxy == 1)
            sdf_ivk_uaSetDefaultOutboundProxy(profile.get(), p.backup.c_str(), p.backup_port, nullptr);
        else
            sdf_ivk_uaSetDefaultOutboundProxy(profile.get(), p.current.c_str(), p.current_port, nullptr);
    }
    return true;
}

bool ResendCallRequest(SdfCallObject* call, SipMessage* message) {
    call->callInfo.state = Sdf_en_idle;
    SipError err = SDF_ERR_NONE;
    if (!sdf_ivk_uaSendCallToPeer(call, message, SDF_SEND_OPTIONS, 0, nullptr, &err)) {
        SipLog().error("sdf_ivk_uaSendCallToPeer failed");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Transaction time-out

namespace {

// The call of the key in the table, with a reference of the caller; null when the
// table does not hold it.
SdfCallObject* FetchCall(CallObjectHashKey* key) {
    if (!key || !key->callObjectKey)
        return nullptr;
    CallObjectTableGuard guard;
    SdfHashTable* table = GetCallObjectTable();
    if (!table->impl)
        return nullptr;
    auto* call = static_cast<SdfCallObject*>(sdf_ivk_uaHashFetch(table, key));
    if (!call)
        return nullptr;
    sdf_ivk_uaAddRefCallObject(call, nullptr);
    sdf_ivk_uaHashRelease(table, key);
    return call;
}

void CloseOwnSocket(SdfTransaction* txn) {
    if (txn && txn->ownSocket && txn->socket >= 0) {
        sdf_fn_uaCloseSocket(txn->socket, nullptr);
        txn->socket = -1;
        txn->ownSocket = false;
    }
}

// True when the To of the call's key carries no tag: the first INVITE of a call.
bool IsInitialRequest(SdfCallObject* call) {
    const char* tag = nullptr;
    return !call->commonInfo || !call->commonInfo->key ||
           !sdf_ivk_uaGetTagFromCallObjectKey(call->commonInfo->key, SDF_KEY_TO, &tag, nullptr) || !tag || !*tag;
}

// A request through a proxy that did not answer: sent again to the other one where
// that makes sense. True when it was sent again.
bool HandleRequestTimeout(SdfCallObject* call, SipMessage* request, const char* method) {
    SipLog log;
    SipSessionOperations* ops = GetSipSessionOperations();
    const ProxySettings p = ReadProxySettings();
    bool resent = false;
    switch (GetCallProxyIndex(call)) {
    case 0: {
        if (!p.using_backup && !SwitchProxy(false)) {
            log.warning("Request %s timeout.", method);
        } else {
            log.warning("Resending %s to backup proxy", method);
            if (std::strcmp(method, "INVITE") == 0 && IsInitialRequest(call))
                RetargetRequestToProxy(request, true);
            SetCallOutboundProxy(call, 1);
            resent = ResendCallRequest(call, request);
        }
        if (p.current.length() != 0 && p.register_primary && ops)
            ops->ReportRegistrationResult(1, "Request timeout", true, nullptr);
        break;
    }
    case 1:
        if (p.using_backup)
            SwitchProxy(true);
        log.warning("Request %s timeout.", method);
        if (p.backup.length() != 0 && p.register_backup && ops)
            ops->ReportRegistrationResult(1, "Request timeout", false, nullptr);
        break;
    default:
        break;
    }
    return resent;
}

void HandleTimeout(SdfCallObject* call) {
    SipLog log;
    bool client = true;
    SipMessage* msg = call->uacTransaction ? call->uacTransaction->message : nullptr;
    if (!msg) {
        client = false;
        msg = call->uasTransaction ? call->uasTransaction->message : nullptr;
    }
    if (!msg)
        return;
    SipMessageType type = SipMessageRequest;
    if (!sip_getMessageType(msg, &type, nullptr)) {
        log.error("Unable to extract Message type.");
        return;
    }
    const char* name = nullptr;
    if (!sdf_ivk_uaGetMethodFromSipMessage(msg, &name, nullptr) || !name) {
        log.error("Unable to get Method Name from Message.");
        return;
    }
    // The method text lives in the message, which a resend may replace.
    const std::string method(name);
    SipSessionOperations* ops = GetSipSessionOperations();
    if (IsOtherDialog(call)) {
        // The BYE that ends another branch's dialog: no answer ends it as well; it
        // tells nothing of the proxy or of the call that branch's answer came for.
        log.info("%s %s of another branch's dialog timed out: the dialog is dropped.",
                 type == SipMessageRequest ? "Request" : "Response", method.c_str());
        CloseOwnSocket(call->uacTransaction);
        if (ops)
            ops->DeleteCallFromHash(call);
        return;
    }
    if (type == SipMessageRequest && method == "CANCEL") {
        // A call given up by its user (the CANCEL, or its INVITE that timed out
        // first): it just ends. It says nothing of the proxy, nor of the registration.
        CloseOwnSocket(call->uacTransaction);
        log.warning("Request CANCEL timeout: the cancelled call ends.");
    } else if (type == SipMessageRequest && method != "ACK") {
        CloseOwnSocket(call->uacTransaction);
        if (method != "REGISTER" && method != "SUBSCRIBE" && HandleRequestTimeout(call, msg, method.c_str()))
            return;
    } else {
        log.warning("Response %s timeout.", method.c_str());
    }

    if (!ops)
        return;
    const bool has_session = ops->HasLineSessionForCall(call);
    bool notify_completed = false;
    if (method == "REGISTER" && client) {
        const bool primary = ops->IsPrimaryRegistrationCall(call);
        if (primary)
            ops->ClearPrimaryRegistrationCall();
        else
            ops->ClearBackupRegistrationCall();
        ops->ReportRegistrationResult(1, "Unable to locate SIP registrar", primary, nullptr);
    } else if (method == "NOTIFY" && client) {
        // The timed-out transaction goes before the NOTIFY is completed: completing it
        // starts the next queued NOTIFY on this same call.
        sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr);
        notify_completed = ops->ProcessPendingNotify(call, 2, false);
    } else if (method == "SUBSCRIBE") {
        ops->ResetSubscription();
    }

    if (has_session) {
        SipNetworkHost* host = GetSipNetworkHost();
        if (host)
            host->PostEvent(new SipEvent(QD_Sip_Timeout, call), false);
        return;
    }
    if (DelayedRequestProcessor* delayed = ops->GetDelayedRequestProcessor()) {
        if (SipDelayedReq* request = delayed->IsCallInDelayedList(call)) {
            // A call ended between our 2xx to its INVITE and the ACK: the 2xx's
            // retransmissions are over with no ACK, and the BYE goes out now
            // (RFC 3261 13.3.1.4). A call ended while our NOTIFY in it waited for
            // its answer (the report of a referred call's success): the NOTIFY's
            // transaction is over, and so is the BYE's wait. The call stays for
            // the BYE's answer.
            const bool release = request->GetKind() == SipDelayedReq::CALL_RELEASE;
            const bool no_ack = release && !client && type == SipMessageResponse && method == "INVITE";
            const bool no_notify_answer = release && client && type == SipMessageRequest && method == "NOTIFY";
            delete request;
            if (no_ack || no_notify_answer) {
                log.info(no_ack ? "No ACK came for the 2xx of a call that was ended: its BYE goes out now."
                                : "No answer came for the NOTIFY of a call that was ended: its BYE goes out now.");
                if (ops->SendBye(call))
                    return;
            }
        } else {
            log.warning("DeleteDelayedRequest: request not found.");
        }
    }
    if (!notify_completed)
        ops->DeleteCallFromHash(call);
}

} // namespace

SipTransactionTimeoutEvent::SipTransactionTimeoutEvent(SdfCallObject* call)
    : QDEvent(QD_Sip_Event), call_(call) {
    if (call_)
        sdf_ivk_uaAddRefCallObject(call_, nullptr);
}

SipTransactionTimeoutEvent::~SipTransactionTimeoutEvent() {
    sdf_ivk_uaFreeCallObject(call_);
}

void SipTransactionTimeoutEvent::Handle() {
    if (call_)
        HandleTimeout(call_);
}

QD::String SipTransactionTimeoutEvent::dump() const {
    QD::String text = EventCategoryName();
    text += "(transaction time-out)";
    return text;
}

void sip_transactionTimeout(SdfEventContext* ctx) {
    // The call is taken out of the table with a reference of its own and the table's
    // lock is given back at once: switching the proxy and resending take the profile
    // lock, which the decoder takes before the table's. The handling itself runs on
    // SIP_dispatch, which owns the call's transactions; without call control (a
    // toolkit on its own) it runs here.
    SdfCallObject* call = ctx ? FetchCall(static_cast<CallObjectHashKey*>(ctx->data)) : nullptr;
    if (call) {
        if (SipNetworkHost* host = GetSipNetworkHost())
            host->PostEvent(new SipTransactionTimeoutEvent(call), false);
        else
            HandleTimeout(call);
        sdf_ivk_uaFreeCallObject(call);
    }
    sdf_ivk_uaFreeEventContext(ctx);
}

// ---------------------------------------------------------------------------
// Installation

void InstallSipPortingFunctions() {
    static const SdfPortingFunctions functions = {sip_sendToNetwork, sip_transactionTimeout};
    sdf_ivk_uaSetPortingFunctions(&functions);
    static const SipParserHooks hooks = {sip_acceptBadHeader, sip_mapHeaderName, sip_acceptUnknownHeader,
                                         sip_filterHeader, sip_decodeMessageBody};
    sip_installParserHooks(&hooks);
}

void RemoveSipPortingFunctions() {
    sdf_ivk_uaSetPortingFunctions(nullptr);
    sip_installParserHooks(nullptr);
}
