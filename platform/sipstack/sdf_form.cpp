// Forming requests and responses on a call, message bodies, addresses and the dialog
// data the forming uses (remote target, route set).
#include "sdf_form.h"

#include "sdf_internal.h"
#include "sdf_ua.h"
#include "sip_internal.h"

#include "core/host_address.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using sdf_detail::fail;
using sdf_detail::ok;
using sdf_detail::replace_text;

namespace sdf_detail {

std::string random_hex_text(size_t n)
{
    thread_local std::mt19937_64 gen{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string s(n, '0');
    for (size_t i = 0; i < n; ++i)
        s[i] = digits[gen() & 15];
    return s;
}

} // namespace sdf_detail

namespace {

using sdf_detail::random_hex_text;

std::string str(const char* t)
{
    return t ? std::string(t) : std::string();
}

bool iequals(const std::string& a, const char* b)
{
    return b && strcasecmp(a.c_str(), b) == 0;
}

// Text of an osip part printed by its to_str function ("" when it cannot be printed).
template <class T> std::string print(T* obj, int (*fn)(const T*, char**))
{
    char* t = nullptr;
    if (!obj || fn(obj, &t) != 0 || !t)
        return std::string();
    std::string r(t);
    osip_free(t);
    return r;
}

std::string uri_text(osip_uri_t* u)
{
    char* t = nullptr;
    if (!u || osip_uri_to_str(u, &t) != 0 || !t)
        return std::string();
    std::string r(t);
    osip_free(t);
    return r;
}

// "scheme:address[:port]" of a party.
std::string party_uri(const SdfNameInfo* n)
{
    if (!n || !n->address)
        return std::string();
    std::string r = (n->scheme && *n->scheme ? n->scheme : "sip") + std::string(":") + n->address;
    if (n->port)
        r += ":" + std::to_string(n->port);
    return r;
}

// Name-address of a party, with its tag when asked.
std::string name_addr(const SdfNameInfo* n, bool withTag)
{
    std::string r;
    if (n && n->displayName && *n->displayName)
        r = sdf_fn_uaFormDisplayName(n->displayName) + " ";
    r += "<" + party_uri(n) + ">";
    if (withTag && n && n->tag && *n->tag)
        r += ";tag=" + std::string(n->tag);
    return r;
}

bool is_new_call(const SdfCallObject* call)
{
    return !call->commonInfo->key->callId;
}

// The call's own party and the far party in its key.
struct Parties {
    SdfNameInfo* local;
    SdfNameInfo* remote;
};

Parties parties(SdfCallObject* call)
{
    SdfCallObjectKey* k = call->commonInfo->key;
    if (k->caller || is_new_call(call))
        return {k->from, k->to};
    return {k->to, k->from};
}

bool dialog_state(SdfCallState st)
{
    switch (st) {
    case Sdf_en_callEstablished:
    case SDF_CALL_ACCEPTED_SENT:
    case SDF_CALL_ACCEPTED_RECEIVED:
    case SDF_CALL_REINVITE_SENT:
    case SDF_CALL_REINVITE_RECEIVED:
    case SDF_CALL_BYE_SENT:
    case SDF_CALL_BYE_RECEIVED:
    case SDF_CALL_REACK_RELEASED:
        return true;
    default:
        return false;
    }
}

bool in_dialog(SdfCallObject* call)
{
    Parties p = parties(call);
    return !is_new_call(call) && p.remote && p.remote->tag && *p.remote->tag &&
           dialog_state(call->callInfo.state);
}

// Host and port of the Via sent-by: the profile's own transport, else the host of its
// Contact.
std::string sent_by(SdfCallObject* call)
{
    SdfInitData* id = call->initData;
    std::string host;
    uint16_t port = 0;
    if (id && id->transport && id->transport->address && *id->transport->address) {
        host = id->transport->address;
        port = id->transport->port;
    } else if (id && id->contacts.size) {
        auto* c = static_cast<SdfNameInfo*>(id->contacts.items[0]);
        std::string a = str(c->address);
        size_t at = a.find('@');
        host = at == std::string::npos ? a : a.substr(at + 1);
        port = c->port;
    }
    if (host.empty())
        host = "127.0.0.1";
    return port ? host + ":" + std::to_string(port) : host;
}

std::string new_branch()
{
    return "z9hG4bK" + random_hex_text(20);
}

bool wants_contact(const std::string& m)
{
    return m == "INVITE" || m == "SUBSCRIBE" || m == "NOTIFY" || m == "REFER" || m == "REGISTER" ||
           m == "OPTIONS" || m == "MESSAGE" || m == "UPDATE";
}

std::string contact_line(SdfInitData* id)
{
    if (!id || !id->contacts.size)
        return std::string();
    auto* c = static_cast<SdfNameInfo*>(id->contacts.items[0]);
    if (!c || !c->address)
        return std::string();
    return "Contact: " + name_addr(c, false) + "\r\n";
}

// Route lines of the call's route set.
std::string route_lines(SdfCallObject* call)
{
    std::string r;
    SdfList* l = &call->persistentHeaders;
    for (uint32_t i = 0; i < l->size; ++i) {
        auto* hl = static_cast<SdfHeaderList*>(l->items[i]);
        if (!hl || !sdf_detail::same_text(hl->correlation, SDF_CORR_ROUTE_SET))
            continue;
        for (uint32_t j = 0; j < hl->headers.size; ++j) {
            char* t = nullptr;
            if (sip_getHeaderAsString(static_cast<SipHeader*>(hl->headers.items[j]), &t, nullptr) &&
                t) {
                r += std::string(t) + "\r\n";
                free(t);
            }
        }
    }
    return r;
}

// Decodes a formed text into a message.
bool decode_formed(const std::string& text, SipMessage** msg, SipError* err)
{
    *msg = nullptr;
    SipError e = SDF_ERR_NONE;
    if (sip_decodeMessage(text.data(), text.size(), msg, nullptr, &e) != SIP_DECODE_OK) {
        // An answer copies the request's From: a tel: URL there is the peer's, and
        // the message was read whole.
        if (*msg && e == SDF_ERR_NOT_SIP_URL)
            return ok(err);
        if (*msg)
            sip_freeSipMessage(*msg);
        *msg = nullptr;
        return fail(err, e == SDF_ERR_NONE ? SDF_ERR_ENCODE : e);
    }
    return ok(err);
}

bool has_header_named(SipMessage* msg, const char* name)
{
    SipHeaderType type = sip_getHeaderTypeFromName(name);
    uint32_t n = 0;
    if (type != SipHdrTypeUnknown)
        return sip_getHeaderCount(msg, type, &n, nullptr) && n > 0;
    sip_getHeaderCount(msg, SipHdrTypeUnknown, &n, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        SipHeader* h = nullptr;
        if (!sip_getHeaderAtIndex(msg, SipHdrTypeUnknown, i, &h, nullptr))
            continue;
        const char* hn = nullptr;
        bool same = sip_getNameFromUnknownHdr(h, &hn, nullptr) && hn && strcasecmp(hn, name) == 0;
        sip_freeSipHeader(h);
        if (same)
            return true;
    }
    return false;
}

// The profile's default headers whose name the message does not carry yet. A name the
// profile lists several times (one "Allow" per method) goes out with all its entries.
void add_default_headers(SipMessage* msg, SdfInitData* id)
{
    if (!id)
        return;
    std::vector<bool> present(id->headers.size, false);
    for (uint32_t i = 0; i < id->headers.size; ++i) {
        auto* d = static_cast<SdfDefaultHeader*>(id->headers.items[i]);
        present[i] = d && d->name && has_header_named(msg, d->name);
    }
    for (uint32_t i = 0; i < id->headers.size; ++i) {
        auto* d = static_cast<SdfDefaultHeader*>(id->headers.items[i]);
        if (!d || !d->name || present[i])
            continue;
        std::string line = std::string(d->name) + ": " + str(d->value);
        SipHeaderType type = sip_getHeaderTypeFromName(d->name);
        uint32_t n = 0;
        sip_getHeaderCount(msg, type, &n, nullptr);
        sip_insertHeaderFromStringAtIndex(msg, type, line.c_str(), n, nullptr);
    }
}

// Headers a message carries at most once (RFC 3261 7.3.1 allows a list only where the
// header's grammar is a comma-separated list).
bool single_instance(SipHeaderType type)
{
    switch (type) {
    case SipHdrTypeCallId:
    case SipHdrTypeCseq:
    case SipHdrTypeDate:
    case SipHdrTypeExpiresDate:
    case SipHdrTypeExpiresAny:
    case SipHdrTypeExpiresSec:
    case SipHdrTypeFrom:
    case SipHdrTypeTo:
    case SipHdrTypeTimestamp:
    case SipHdrTypeContentLength:
    case SipHdrTypeContentType:
    case SipHdrTypeMaxForwards:
    case SipHdrTypeOrganization:
    case SipHdrTypePriority:
    case SipHdrTypeSubject:
    case SipHdrTypeUserAgent:
    case SipHdrTypeServer:
    case SipHdrTypeMinExpires:
    case SipHdrTypeRetryAfterSec:
    case SipHdrTypeRetryAfterAny:
    case SipHdrTypeRetryAfterDate:
    case SipHdrTypeContentDisposition:
    case SipHdrTypeMimeVersion:
    case SipHdrTypeReplyTo:
    case SipHdrTypeRSeq:
    case SipHdrTypeRAck:
    case SipHdrTypeSubscriptionState:
    case SipHdrTypeReferTo:
    case SipHdrTypeReferredBy:
    case SipHdrTypeReplaces:
    case SipHdrTypeEvent:
        return true;
    default:
        return false;
    }
}

// The types one header name is read as (Expires and Retry-After have several forms).
std::vector<SipHeaderType> same_name_types(SipHeaderType type)
{
    switch (type) {
    case SipHdrTypeExpiresDate:
    case SipHdrTypeExpiresAny:
    case SipHdrTypeExpiresSec:
        return {SipHdrTypeExpiresDate, SipHdrTypeExpiresAny, SipHdrTypeExpiresSec};
    case SipHdrTypeRetryAfterSec:
    case SipHdrTypeRetryAfterAny:
    case SipHdrTypeRetryAfterDate:
        return {SipHdrTypeRetryAfterSec, SipHdrTypeRetryAfterAny, SipHdrTypeRetryAfterDate};
    default:
        return {type};
    }
}

bool has_header_text(SipMessage* msg, SipHeaderType type, const std::string& text)
{
    uint32_t n = 0;
    sip_getHeaderCount(msg, type, &n, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        char* t = nullptr;
        if (!sip_getHeaderAsStringAtIndex(msg, type, i, &t, nullptr) || !t)
            continue;
        const bool same = strcasecmp(t, text.c_str()) == 0;
        free(t);
        if (same)
            return true;
    }
    return false;
}

// Adds a copy of a header to msg: a header that may appear once replaces the present
// one, and a header the message already carries with the same text is not added again
// (a request formed anew after a challenge gets its extra headers a second time).
bool put_header(SipMessage* msg, SipHeader* h, SipError* err)
{
    SipHeaderType type = SipHdrTypeUnknown;
    sip_getTypeFromHeader(h, &type, nullptr);
    char* text = nullptr;
    if (sip_getHeaderAsString(h, &text, nullptr) && text) {
        const bool dup = has_header_text(msg, type, text);
        free(text);
        if (dup)
            return ok(err);
    }
    SipHeader* copy = nullptr;
    if (!sip_cloneSipHeader(&copy, h, err))
        return false;
    if (single_instance(type))
        for (SipHeaderType t : same_name_types(type))
            if (t != SipHdrTypeCallId && t != SipHdrTypeCseq && t != SipHdrTypeFrom &&
                t != SipHdrTypeTo && t != SipHdrTypeContentType && t != SipHdrTypeContentLength &&
                t != SipHdrTypeMimeVersion)
                sip_deleteAllHeaderType(msg, t, nullptr);
    uint32_t n = 0;
    sip_getHeaderCount(msg, type, &n, nullptr);
    bool good = sip_insertHeaderAtIndex(msg, copy, n, nullptr) ||
                sip_setHeaderAtIndex(msg, copy, 0, err);
    sip_freeSipHeader(copy);
    return good ? ok(err) : false;
}

// The headers of txn's header lists go into msg; lists kept under a correlation go
// back to the call's persistent store, so that a repeated request carries them again.
bool apply_header_lists(SdfCallObject* call, SdfTransaction* t, SipMessage* msg, SipError* err)
{
    for (uint32_t i = 0; i < t->headerLists.size;) {
        auto* hl = static_cast<SdfHeaderList*>(t->headerLists.items[i]);
        for (uint32_t j = 0; hl && j < hl->headers.size; ++j)
            if (!put_header(msg, static_cast<SipHeader*>(hl->headers.items[j]), err))
                return false;
        if (call && hl && hl->correlation) {
            sdf_listRemoveAt(&t->headerLists, i, nullptr, nullptr);
            if (!sdf_listAppend(&call->persistentHeaders, hl, nullptr))
                sdf_ivk_uaFreeHeaderList(hl);
        } else {
            ++i;
        }
    }
    return ok(err);
}

void set_message(SdfTransaction* t, SipMessage* msg)
{
    if (t->message)
        sip_freeSipMessage(t->message);
    t->message = msg; // takes the caller's reference
}

// The own tag of a call the phone starts: the profile's generator's, else random.
std::string new_own_tag(SdfCallObject* call)
{
    SdfInitData* profile = call->initData;
    SdfCallObjectKey* k = call->commonInfo->key;
    if (k->caller && profile && profile->tagGenerator) {
        char* made = profile->tagGenerator(profile, k->callId);
        if (made) {
            std::string tag = made;
            sdf_fn_uaFree(made);
            if (!tag.empty())
                return tag;
        }
    }
    return random_hex_text(16);
}

// Makes sure the call has a Call-ID, its own party and tag before a new request.
bool prepare_key(SdfCallObject* call, SipError* err)
{
    SdfCallObjectKey* k = call->commonInfo->key;
    if (is_new_call(call)) {
        k->caller = true;
        char* id = nullptr;
        if (call->initData) {
            if (!sdf_fn_uaGenerateCallId(call->initData, &id, err))
                return false;
        } else {
            id = sdf_fn_uaStrdup(random_hex_text(32).c_str(), err);
            if (!id)
                return false;
        }
        bool good = replace_text(&k->callId, id, err);
        sdf_fn_uaFree(id);
        if (!good)
            return false;
    }
    Parties p = parties(call);
    if (p.local && !p.local->address && call->initData && call->initData->from &&
        !sdf_ivk_uaCloneNameInfo(p.local, call->initData->from, err))
        return false;
    if (p.local && !p.local->tag && !replace_text(&p.local->tag, new_own_tag(call).c_str(), err))
        return false;
    if (!p.remote || !p.remote->address)
        return fail(err, SDF_ERR_INVALID_STATE);
    return ok(err);
}

// The start of a request: request line and the headers every request carries.
struct RequestParts {
    std::string method;
    std::string ruri;
    std::string via;      // whole Via value
    std::string from;
    std::string to;
    uint32_t cseq = 0;
    std::string routes;   // Route lines
    std::string extra;    // further lines
};

std::string request_text(const RequestParts& r, const std::string& callId)
{
    return r.method + " " + r.ruri + " SIP/2.0\r\n"
           "Via: " + r.via + "\r\n"
           "Max-Forwards: 70\r\n"
           "From: " + r.from + "\r\n"
           "To: " + r.to + "\r\n"
           "Call-ID: " + callId + "\r\n"
           "CSeq: " + std::to_string(r.cseq) + " " + r.method + "\r\n" + r.routes + r.extra +
           "Content-Length: 0\r\n\r\n";
}

// The transaction a forming call works on: the client transaction, opened for method
// when it was not started.
SdfTransaction* client_for(SdfCallObject* call, const char* method)
{
    SdfTransaction* t = call->uacTransaction;
    if (t->state != SDF_TXN_STARTED) {
        // A request still waiting for its answer stays matched, kept aside.
        if (t->state == SDF_TXN_SENT && !sdf_detail::park_client_txn(call, nullptr))
            return nullptr;
        sdf_listDeleteAll(&t->headerLists, nullptr);
        sdf_listDeleteAll(&t->bodies, nullptr);
        t->state = SDF_TXN_STARTED;
    }
    replace_text(&t->method, method, nullptr);
    return t;
}

bool valid_call(SdfCallObject* call)
{
    return call && call->commonInfo && call->commonInfo->key && call->uacTransaction &&
           call->uasTransaction;
}

// Forms a new request of method on the call (in its dialog when it has one) into the
// client transaction. cseq 0 takes the next local number.
bool form_request(SdfCallObject* call, const std::string& method, bool dialog, SipError* err)
{
    SdfTransaction* t = client_for(call, method.c_str());
    if (!t)
        return fail(err, SDF_ERR_INVALID_STATE);
    if (!prepare_key(call, err))
        return false;
    SdfCommonInfo* ci = call->commonInfo;
    Parties p = parties(call);
    RequestParts r;
    r.method = method;
    if (dialog) {
        r.ruri = ci->remoteTarget ? ci->remoteTarget : party_uri(p.remote);
        r.routes = route_lines(call);
    } else {
        if (method == "INVITE")
            replace_text(&p.remote->tag, nullptr, nullptr);
        r.ruri = ci->requestUri ? ci->requestUri : party_uri(p.remote);
    }
    r.via = "SIP/2.0/UDP " + sent_by(call) + ";branch=" + new_branch();
    r.from = name_addr(p.local, true);
    r.to = name_addr(p.remote, dialog);
    r.cseq = ++ci->localCseq;
    if (wants_contact(method))
        r.extra += contact_line(call->initData);
    SipMessage* msg = nullptr;
    if (!decode_formed(request_text(r, ci->key->callId), &msg, err))
        return false;
    if (!apply_header_lists(call, t, msg, err)) {
        sip_freeSipMessage(msg);
        return false;
    }
    add_default_headers(msg, call->initData);
    set_message(t, msg);
    if (t->bodies.size)
        sdf_ivk_uaSetAllMsgBody(t, nullptr);
    return ok(err);
}

// The pending INVITE of the call: the client transaction, or one kept aside.
SdfTransaction* pending_invite(SdfCallObject* call)
{
    auto pending = [](SdfTransaction* t) {
        return t && t->method && strcmp(t->method, "INVITE") == 0 && t->state == SDF_TXN_SENT &&
               t->request && t->request->type == SipMessageRequest;
    };
    if (pending(call->uacTransaction))
        return call->uacTransaction;
    for (uint32_t i = 0; i < call->overlapTransactions.size; ++i) {
        auto* t = static_cast<SdfTransaction*>(call->overlapTransactions.items[i]);
        if (t->client && pending(t))
            return t;
    }
    return nullptr;
}

// A request built from an INVITE of ours: same Request-URI, top Via, Route, From,
// Call-ID and CSeq number (ACK of a final failure, CANCEL). to: the To of the
// response for an ACK, else the INVITE's.
bool form_from_invite(SdfTransaction* out, SipMessage* invite, const char* method, osip_to_t* to,
                      SipError* err)
{
    osip_message_t* q = invite->m;
    osip_via_t* v = nullptr;
    if (osip_message_get_via(q, 0, &v) < 0 || !v || !q->cseq || !q->call_id || !q->from)
        return fail(err, SDF_ERR_INVALID_STATE);
    RequestParts r;
    r.method = method;
    r.ruri = uri_text(q->req_uri);
    r.via = print<osip_via_t>(v, osip_via_to_str);
    r.from = print<osip_from_t>(q->from, osip_from_to_str);
    r.to = print<osip_to_t>(to ? to : q->to, osip_to_to_str);
    r.cseq = static_cast<uint32_t>(strtoul(q->cseq->number ? q->cseq->number : "0", nullptr, 10));
    for (int i = 0; i < osip_list_size(&q->routes); ++i)
        r.routes += "Route: " +
                    print<osip_route_t>(static_cast<osip_route_t*>(osip_list_get(&q->routes, i)),
                                        osip_route_to_str) +
                    "\r\n";
    std::string callId = print<osip_call_id_t>(q->call_id, osip_call_id_to_str);
    SipMessage* msg = nullptr;
    if (!decode_formed(request_text(r, callId), &msg, err))
        return false;
    set_message(out, msg);
    return ok(err);
}

// The call's session SDP (else the profile's default SDP) as a new SDP, or null.
SdpMessage* session_sdp_copy(SdfCallObject* call)
{
    SipMsgBody* body = nullptr;
    SdpMessage* sdp = nullptr;
    if (sdf_ivk_uaGetMsgBody(call, SDF_CORR_SESSION_SDP, 0, &body, nullptr)) {
        SdpMessage* view = nullptr;
        if (sip_getSdpFromMsgBody(body, &view, nullptr)) {
            sip_cloneSdpMessage(&sdp, view, nullptr);
            sip_freeSdpMessage(view);
        }
        sip_freeSipMsgBody(body);
    }
    if (!sdp && call->initData) {
        for (uint32_t i = 0; i < call->initData->bodies.size && !sdp; ++i) {
            auto* b = static_cast<SipMsgBody*>(call->initData->bodies.items[i]);
            SdpMessage* view = nullptr;
            if (b && b->dType == SipSdpBody && sip_getSdpFromMsgBody(b, &view, nullptr)) {
                sip_cloneSdpMessage(&sdp, view, nullptr);
                sip_freeSdpMessage(view);
            }
        }
    }
    return sdp;
}

void raise_origin_version(SdpMessage* sdp)
{
    SdpOrigin* o = nullptr;
    if (!sdp_getOrigin(sdp, &o, nullptr))
        return;
    const char* v = nullptr;
    if (sdp_getVersionFromOrigin(o, &v, nullptr) && v) {
        unsigned long long n = strtoull(v, nullptr, 10) + 1;
        sdp_setVersionInOrigin(o, std::to_string(n).c_str(), nullptr);
    }
    sip_freeSdpOrigin(o);
}

// The call's session SDP takes the origin version of an offer made from it, so
// that the next offer (a retrieve after a hold) goes on from there.
void keep_origin_version(SdfCallObject* call, SdpMessage* offer)
{
    SdpOrigin* o = nullptr;
    const char* version = nullptr;
    if (!sdp_getOrigin(offer, &o, nullptr))
        return;
    std::string text = sdp_getVersionFromOrigin(o, &version, nullptr) && version ? version : "";
    sip_freeSdpOrigin(o);
    SipMsgBody* body = nullptr;
    if (text.empty() || !sdf_ivk_uaGetMsgBody(call, SDF_CORR_SESSION_SDP, 0, &body, nullptr))
        return;
    SdpMessage* session = nullptr;
    if (sip_getSdpFromMsgBody(body, &session, nullptr)) {
        SdpOrigin* so = nullptr;
        if (sdp_getOrigin(session, &so, nullptr)) {
            sdp_setVersionInOrigin(so, text.c_str(), nullptr);
            sip_freeSdpOrigin(so);
        }
        sip_freeSdpMessage(session);
    }
    sip_freeSipMsgBody(body);
}

// Sets the direction attribute of every media line (sendrecv, sendonly, ...).
void set_direction(SdpMessage* sdp, const char* direction)
{
    uint32_t n = 0;
    sdp_getMediaCount(sdp, &n, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        SdpMedia* m = nullptr;
        if (!sdp_getMediaAtIndex(sdp, &m, i, nullptr))
            continue;
        uint32_t a = 0;
        sdp_getAttrCountFromMedia(m, &a, nullptr);
        for (uint32_t j = a; j-- > 0;) {
            SdpAttr* at = nullptr;
            if (!sdp_getAttrAtIndexFromMedia(m, &at, j, nullptr))
                continue;
            const char* name = nullptr;
            sdp_getNameFromAttr(at, &name, nullptr);
            bool dir = name && (strcmp(name, "sendrecv") == 0 || strcmp(name, "sendonly") == 0 ||
                                strcmp(name, "recvonly") == 0 || strcmp(name, "inactive") == 0);
            sip_freeSdpAttr(at);
            if (dir)
                sdp_deleteAttrAtIndexInMedia(m, j, nullptr);
        }
        SdpAttr* at = nullptr;
        if (sip_initSdpAttr(&at, nullptr)) {
            sdp_setNameInAttr(at, direction, nullptr);
            sdp_getAttrCountFromMedia(m, &a, nullptr);
            sdp_insertAttrAtIndexInMedia(m, at, a, nullptr);
            sip_freeSdpAttr(at);
        }
        sip_freeSdpMedia(m);
    }
}

// Re-INVITE with sdp (taken: released here) as its body; the SDP is also kept as the
// call's proposal.
bool reinvite_with(SdfCallObject* call, SdpMessage* sdp, SipError* err)
{
    if (!in_dialog(call) || call->callInfo.state != Sdf_en_callEstablished) {
        sip_freeSdpMessage(sdp);
        return fail(err, SDF_ERR_INVALID_STATE);
    }
    raise_origin_version(sdp);
    keep_origin_version(call, sdp);
    bool good = form_request(call, "INVITE", true, err);
    if (good) {
        SdfTransaction* t = call->uacTransaction;
        sdf_listDeleteAll(&t->bodies, nullptr);
        good = sdf_ivk_uaSetSdpInTransaction(t, sdp, err);
        if (good) {
            sdf_ivk_uaDeleteMsgBodyByCorrelation(call, SDF_CORR_NEW_SDP_PROPOSED, nullptr);
            sdf_ivk_uaCopyMsgBodyToPersistent(call, &t->bodies, SDF_CORR_NEW_SDP_PROPOSED, nullptr);
        }
    }
    sip_freeSdpMessage(sdp);
    return good;
}

// Tag of the call's own party, made once.
const char* own_tag(SdfCallObject* call)
{
    Parties p = parties(call);
    if (!p.local)
        return nullptr;
    if (!p.local->tag)
        replace_text(&p.local->tag, random_hex_text(16).c_str(), nullptr);
    return p.local->tag;
}

// Response code to request of the server transaction t.
bool form_response(SdfCallObject* call, SdfTransaction* t, uint16_t code, SdfInitData* profile,
                   bool contact, SipError* err)
{
    if (!t->request || t->request->type != SipMessageRequest)
        return fail(err, SDF_ERR_INVALID_STATE);
    osip_message_t* q = t->request->m;
    if (!q->from || !q->to || !q->call_id || !q->cseq || osip_list_size(&q->vias) == 0)
        return fail(err, SDF_ERR_INVALID_STATE);
    std::string method = str(q->sip_method);
    std::string text = "SIP/2.0 " + std::to_string(code) + " " + sip_getReasonPhrase(code) + "\r\n";
    for (int i = 0; i < osip_list_size(&q->vias); ++i)
        text += "Via: " +
                print<osip_via_t>(static_cast<osip_via_t*>(osip_list_get(&q->vias, i)),
                                  osip_via_to_str) +
                "\r\n";
    if (method == "INVITE" && code > 100 && code < 300)
        for (int i = 0; i < osip_list_size(&q->record_routes); ++i)
            text += "Record-Route: " +
                    print<osip_record_route_t>(
                        static_cast<osip_record_route_t*>(osip_list_get(&q->record_routes, i)),
                        osip_record_route_to_str) +
                    "\r\n";
    text += "From: " + print<osip_from_t>(q->from, osip_from_to_str) + "\r\n";
    std::string to = print<osip_to_t>(q->to, osip_to_to_str);
    osip_generic_param_t* tag = nullptr;
    if (code > 100 && !(osip_to_get_tag(q->to, &tag) == 0 && tag && tag->gvalue)) {
        const char* own = own_tag(call);
        if (own)
            to += ";tag=" + std::string(own);
    }
    text += "To: " + to + "\r\n";
    text += "Call-ID: " + print<osip_call_id_t>(q->call_id, osip_call_id_to_str) + "\r\n";
    text += "CSeq: " + print<osip_cseq_t>(q->cseq, osip_cseq_to_str) + "\r\n";
    if (contact && code > 100 && code < 400)
        text += contact_line(profile);
    text += "Content-Length: 0\r\n\r\n";
    SipMessage* msg = nullptr;
    if (!decode_formed(text, &msg, err))
        return false;
    add_default_headers(msg, profile);
    set_message(t, msg);
    return ok(err);
}

// Brings the server transaction of method (kept aside among the overlapping ones) back
// into the call's server transaction; the one there takes its place.
SdfTransaction* server_for(SdfCallObject* call, const char* method)
{
    SdfTransaction* u = call->uasTransaction;
    if (!method || (u->method && strcasecmp(u->method, method) == 0))
        return u;
    SdfList* l = &call->overlapTransactions;
    for (uint32_t i = l->size; i-- > 0;) {
        auto* t = static_cast<SdfTransaction*>(l->items[i]);
        if (t->client || !t->method || strcasecmp(t->method, method) != 0 || !t->request)
            continue;
        std::swap(t->request, u->request);
        std::swap(t->message, u->message);
        std::swap(t->method, u->method);
        std::swap(t->state, u->state);
        if (!t->request)
            sdf_listDeleteAt(l, i, nullptr);
        return u;
    }
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------
// Dialog data
// ---------------------------------------------------------------------------------
void sdf_detail::learn_dialog(SdfCallObject* call, SipMessage* msg, bool routes)
{
    if (!call || !call->commonInfo || !msg || !msg->m)
        return;
    osip_message_t* m = msg->m;
    osip_contact_t* c = nullptr;
    if (osip_message_get_contact(m, 0, &c) >= 0 && c && c->url) {
        std::string u = uri_text(c->url);
        if (!u.empty())
            replace_text(&call->commonInfo->remoteTarget, u.c_str(), nullptr);
    }
    if (!routes)
        return;
    sdf_ivk_uaDeleteHeaderListByCorrelation(call, SDF_CORR_ROUTE_SET, nullptr);
    int n = osip_list_size(&m->record_routes);
    if (n <= 0)
        return;
    SdfHeaderList* hl = nullptr;
    if (!sdf_ivk_uaInitHeaderList(&hl, SipHdrTypeRoute, SDF_CORR_ROUTE_SET, nullptr))
        return;
    const bool reverse = msg->type == SipMessageResponse;
    for (int i = 0; i < n; ++i) {
        auto* rr = static_cast<osip_record_route_t*>(
            osip_list_get(&m->record_routes, reverse ? n - 1 - i : i));
        std::string v = print<osip_record_route_t>(rr, osip_record_route_to_str);
        SipHeader* h = nullptr;
        if (!v.empty() && sip_parseSipHeader(&h, SipHdrTypeRoute, v.c_str(), nullptr))
            if (!sdf_listAppend(&hl->headers, h, nullptr))
                sip_freeSipHeader(h);
    }
    if (!sdf_listAppend(&call->persistentHeaders, hl, nullptr))
        sdf_ivk_uaFreeHeaderList(hl);
}

// ---------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------
bool sdf_ivk_uaMakeCall(SdfCallObject* call, SipError* err)
{
    if (!valid_call(call))
        return fail(err, SDF_ERR_INVALID_PARAM);
    const bool reinvite = call->callInfo.state == Sdf_en_callEstablished && in_dialog(call);
    if (!reinvite && dialog_state(call->callInfo.state))
        return fail(err, SDF_ERR_INVALID_STATE);
    return form_request(call, "INVITE", reinvite, err);
}

bool sdf_ivk_uaReinvite(SdfCallObject* call, SdfList mediaList, SipError* err)
{
    if (!valid_call(call))
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdpMessage* sdp = session_sdp_copy(call);
    if (!sdp)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    uint32_t n = 0;
    sdp_getMediaCount(sdp, &n, nullptr);
    while (n-- > 0)
        sdp_deleteMediaAtIndex(sdp, n, nullptr);
    for (uint32_t i = 0; i < mediaList.size; ++i) {
        auto* m = static_cast<SdpMedia*>(mediaList.items[i]);
        SdpMedia* copy = nullptr;
        if (!m || !sip_cloneSdpMedia(&copy, m, err)) {
            sip_freeSdpMessage(sdp);
            return m ? false : fail(err, SDF_ERR_INVALID_PARAM);
        }
        bool good = sdp_insertMediaAtIndex(sdp, copy, i, err);
        sip_freeSdpMedia(copy);
        if (!good) {
            sip_freeSdpMessage(sdp);
            return false;
        }
    }
    return reinvite_with(call, sdp, err);
}

bool sdf_ivk_uaMuteCall(SdfCallObject* call, SipError* err)
{
    if (!valid_call(call))
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdpMessage* sdp = session_sdp_copy(call);
    if (!sdp)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    set_direction(sdp, "sendonly");
    return reinvite_with(call, sdp, err);
}

bool sdf_ivk_uaTerminateCall(SdfCallObject* call, SipError* err)
{
    if (!valid_call(call))
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!in_dialog(call))
        return fail(err, SDF_ERR_INVALID_STATE);
    return form_request(call, "BYE", true, err);
}

bool sdf_ivk_uaCancelCall(SdfCallObject* call, SipError* err)
{
    if (!valid_call(call))
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfTransaction* inv = pending_invite(call);
    if (!inv)
        return fail(err, SDF_ERR_INVALID_STATE);
    if (inv == call->uacTransaction && !sdf_ivk_uaStartTransaction(call, "CANCEL", err))
        return false;
    inv = pending_invite(call);
    SdfTransaction* t = client_for(call, "CANCEL");
    if (!inv || !t)
        return fail(err, SDF_ERR_INVALID_STATE);
    return form_from_invite(t, inv->request, "CANCEL", nullptr, err);
}

bool sdf_ivk_uaMakeTransaction(const char* method, SdfCallObject* call, SipError* err)
{
    if (!valid_call(call) || !method || !*method)
        return fail(err, SDF_ERR_INVALID_PARAM);
    std::string m = method;
    if (m == "ACK" || m == "CANCEL" || m == "INVITE")
        return sdf_ivk_uaFormRequest(method, call, err);
    return form_request(call, m, in_dialog(call), err);
}

bool sdf_ivk_uaFormRequest(const char* method, SdfCallObject* call, SipError* err)
{
    if (!valid_call(call) || !method || !*method)
        return fail(err, SDF_ERR_INVALID_PARAM);
    std::string m = method;
    if (m == "INVITE")
        return sdf_ivk_uaMakeCall(call, err);
    if (m == "CANCEL")
        return sdf_ivk_uaCancelCall(call, err);
    if (m != "ACK")
        return form_request(call, m, in_dialog(call), err);

    SdfTransaction* t = call->uacTransaction;
    SipMessage* resp = t->message;
    if (!resp || resp->type != SipMessageResponse || !resp->m->cseq ||
        !iequals("INVITE", resp->m->cseq->method) || resp->m->status_code < 200)
        return fail(err, SDF_ERR_INVALID_STATE);
    if (resp->m->status_code >= 300) {
        if (!t->request)
            return fail(err, SDF_ERR_INVALID_STATE);
        sip_addRefSipMessage(resp);
        bool good = form_from_invite(t, t->request, "ACK", resp->m->to, err);
        sip_freeSipMessage(resp);
        return good;
    }
    // ACK of a 2xx: a transaction of its own inside the dialog.
    if (!prepare_key(call, err))
        return false;
    SdfCommonInfo* ci = call->commonInfo;
    Parties p = parties(call);
    RequestParts r;
    r.method = "ACK";
    r.ruri = ci->remoteTarget ? ci->remoteTarget : party_uri(p.remote);
    r.routes = route_lines(call);
    r.via = "SIP/2.0/UDP " + sent_by(call) + ";branch=" + new_branch();
    r.from = name_addr(p.local, true);
    r.to = print<osip_to_t>(resp->m->to, osip_to_to_str);
    r.cseq = static_cast<uint32_t>(
        strtoul(resp->m->cseq->number ? resp->m->cseq->number : "0", nullptr, 10));
    SipMessage* msg = nullptr;
    if (!decode_formed(request_text(r, ci->key->callId), &msg, err))
        return false;
    add_default_headers(msg, call->initData);
    set_message(t, msg);
    return ok(err);
}

bool sdf_ivk_uaMakeRegister(SdfCallObject* call, const char* expires, SdfList* headers,
                            SipError* err)
{
    if (!valid_call(call))
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfTransaction* t = client_for(call, "REGISTER");
    if (!t)
        return fail(err, SDF_ERR_INVALID_STATE);
    if (!prepare_key(call, err))
        return false;
    SdfCommonInfo* ci = call->commonInfo;
    Parties p = parties(call);
    RequestParts r;
    r.method = "REGISTER";
    SdfTransportInfo* reg = call->initData ? call->initData->registrar : nullptr;
    if (reg && reg->address && *reg->address) {
        r.ruri = "sip:" + std::string(reg->address);
        if (reg->port)
            r.ruri += ":" + std::to_string(reg->port);
    } else {
        std::string a = str(p.remote->address);
        size_t at = a.find('@');
        r.ruri = "sip:" + (at == std::string::npos ? a : a.substr(at + 1));
    }
    r.via = "SIP/2.0/UDP " + sent_by(call) + ";branch=" + new_branch();
    r.from = name_addr(p.local, true);
    r.to = name_addr(p.remote, false);
    r.cseq = ++ci->localCseq;
    r.extra = contact_line(call->initData);
    if (expires && *expires)
        r.extra += "Expires: " + std::string(expires) + "\r\n";
    SipMessage* msg = nullptr;
    if (!decode_formed(request_text(r, ci->key->callId), &msg, err))
        return false;
    for (uint32_t i = 0; headers && i < headers->size; ++i)
        if (!put_header(msg, static_cast<SipHeader*>(headers->items[i]), err)) {
            sip_freeSipMessage(msg);
            return false;
        }
    if (!apply_header_lists(call, t, msg, err)) {
        sip_freeSipMessage(msg);
        return false;
    }
    add_default_headers(msg, call->initData);
    set_message(t, msg);
    return ok(err);
}

// ---------------------------------------------------------------------------------
// Responses
// ---------------------------------------------------------------------------------
bool sdf_ivk_uaFormResponse(uint16_t code, const char* method, SdfCallObject* call,
                            SipError* err)
{
    if (!valid_call(call) || code < 100 || code > 699)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfTransaction* t = server_for(call, method);
    if (!t)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    return form_response(call, t, code, call->initData, true, err);
}

bool sdf_ivk_uaRejectRequest(SdfCallObject* call, SdfInitData* profile, uint16_t code,
                             SipError* err)
{
    if (!valid_call(call) || code < 200 || code > 699)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return form_response(call, call->uasTransaction, code, profile, false, err);
}

// ---------------------------------------------------------------------------------
// Bodies and headers
// ---------------------------------------------------------------------------------
bool sdf_ivk_uaSetAllMsgBody(SdfTransaction* txn, SipError* err)
{
    if (!txn || !txn->message)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SipMessage* msg = txn->message;
    if (!sip_deleteAllMsgBody(msg, err))
        return false;
    sip_deleteAllHeaderType(msg, SipHdrTypeContentType, nullptr);
    for (uint32_t i = 0; i < txn->bodies.size; ++i)
        if (!sip_insertMsgBodyAtIndex(msg, static_cast<SipMsgBody*>(txn->bodies.items[i]), i, err))
            return false;
    return ok(err);
}

bool sdf_ivk_uaCreateMessageBodyFromBuffer(SipMsgBody** body, const char* contentType,
                                           char* buffer, uint32_t length, SipError* err)
{
    if (!body || !contentType || (!buffer && length)) {
        free(buffer);
        return fail(err, SDF_ERR_INVALID_PARAM);
    }
    size_t n = length;
    while (n > 0 && buffer[n - 1] == '\0')
        --n;
    bool good = sip_initUnknownMsgBody(body, contentType, buffer, n, err);
    free(buffer);
    return good;
}

bool sdf_ivk_uaIsSdpBodyPresent(SipMessage* msg, SipError* err)
{
    if (!msg)
        return fail(err, SDF_ERR_INVALID_PARAM);
    uint32_t n = 0;
    sip_getMsgBodyCount(msg, &n, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        SipBodyType type = SipUnknownBody;
        if (sip_getMsgBodyTypeAtIndex(msg, &type, i, nullptr) && type == SipSdpBody)
            return ok(err);
    }
    return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
}

namespace {

bool sdp_body(SdpMessage* sdp, SipMsgBody** body, SipError* err)
{
    SdpMessage* copy = nullptr;
    if (!sip_cloneSdpMessage(&copy, sdp, err))
        return false;
    bool good = sip_initSipMsgBody(body, SipSdpBody, err) && sip_setSdpInMsgBody(*body, copy, err);
    sip_freeSdpMessage(copy);
    if (!good && *body) {
        sip_freeSipMsgBody(*body);
        *body = nullptr;
    }
    return good;
}

} // namespace

bool sdf_ivk_uaStoreSdpBodyAsSessionSdp(SdfCallObject* call, SdpMessage* sdp, SipError* err)
{
    if (!call || !sdp)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SipMsgBody* body = nullptr;
    if (!sdp_body(sdp, &body, err))
        return false;
    SdfList l;
    sdf_listInit(&l, sdf_detail::free_msg_body_element, nullptr);
    sdf_listAppend(&l, body, nullptr);
    sdf_ivk_uaDeleteMsgBodyByCorrelation(call, SDF_CORR_SESSION_SDP, nullptr);
    bool good = sdf_ivk_uaCopyMsgBodyToPersistent(call, &l, SDF_CORR_SESSION_SDP, err);
    sdf_listDeleteAll(&l, nullptr);
    return good;
}

bool sdf_ivk_uaSetSdpInTransaction(SdfTransaction* txn, SdpMessage* sdp, SipError* err)
{
    if (!txn || !sdp)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SipMsgBody* body = nullptr;
    if (!sdp_body(sdp, &body, err))
        return false;
    if (!sdf_listAppend(&txn->bodies, body, err)) {
        sip_freeSipMsgBody(body);
        return false;
    }
    return txn->message ? sdf_ivk_uaSetAllMsgBody(txn, err) : ok(err);
}

bool sdf_ivk_uaGetRespCodeFromSipMessage(SipMessage* msg, uint16_t* code, SipError* err)
{
    if (!msg || !code)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (msg->type != SipMessageResponse || !msg->m || msg->m->status_code <= 0)
        return fail(err, SDF_ERR_INVALID_STATE);
    *code = static_cast<uint16_t>(msg->m->status_code);
    return ok(err);
}

bool sdf_ivk_uaGetUnknownBodyFromSipMessage(SipMessage* msg, uint32_t index, char** text,
                                            uint32_t* length, SipError* err)
{
    if (!msg || !text)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SipMsgBody* body = nullptr;
    if (!sip_getMsgBodyAtIndex(msg, &body, index, err))
        return false;
    const char* buf = nullptr;
    size_t len = 0;
    bool good = sip_getBufferFromMsgBody(body, &buf, &len, err);
    if (good) {
        char* out = static_cast<char*>(malloc(len + 1));
        if (!out) {
            good = fail(err, SDF_ERR_NO_MEMORY);
        } else {
            if (len)
                memcpy(out, buf, len);
            out[len] = '\0';
            *text = out;
            if (length)
                *length = static_cast<uint32_t>(len);
        }
    }
    sip_freeSipMsgBody(body);
    return good ? ok(err) : false;
}

bool sdf_ivk_uaAddExtraHeaders(SdfCallObject* call, SdfTransaction* overlap, const char* method,
                               SipError* err)
{
    if (!valid_call(call) || !method)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfTransaction* t = overlap ? overlap : call->uacTransaction;
    SdfInitData* id = call->initData;
    if (!id || !id->headers.size)
        return ok(err);
    SdfHeaderList* hl = nullptr;
    if (!sdf_ivk_uaInitHeaderList(&hl, SipHdrTypeUnknown, nullptr, err))
        return false;
    for (uint32_t i = 0; i < id->headers.size; ++i) {
        auto* d = static_cast<SdfDefaultHeader*>(id->headers.items[i]);
        if (!d || !d->name)
            continue;
        std::string line = std::string(d->name) + ": " + str(d->value);
        SipHeader* h = nullptr;
        if (sip_parseSipHeader(&h, sip_getHeaderTypeFromName(d->name), line.c_str(), nullptr) &&
            !sdf_listAppend(&hl->headers, h, nullptr))
            sip_freeSipHeader(h);
    }
    if (!sdf_listAppend(&t->headerLists, hl, err)) {
        sdf_ivk_uaFreeHeaderList(hl);
        return false;
    }
    return ok(err);
}

// ---------------------------------------------------------------------------------
// Addresses
// ---------------------------------------------------------------------------------
namespace {

// What a quoted string cannot hold (RFC 3261 25.1): C0 controls and DEL. A line
// break would even end the header.
bool control_char(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// The text between a display name's quotes, or the whole text without them.
std::string quoted_content(const char* carried)
{
    const std::string d = carried ? carried : "";
    if (d.size() >= 2 && d.front() == '"' && d.back() == '"')
        return d.substr(1, d.size() - 2);
    return d;
}

} // namespace

std::string sdf_fn_uaQuotedDisplayName(const char* text)
{
    std::string out = "\"";
    for (const char* p = text ? text : ""; *p; ++p) {
        if (control_char(*p))
            continue;
        if (*p == '"' || *p == '\\')
            out.push_back('\\');
        out.push_back(*p);
    }
    return out + "\"";
}

std::string sdf_fn_uaFormDisplayName(const char* carried)
{
    const std::string d = quoted_content(carried);
    std::string out = "\"";
    for (size_t i = 0; i < d.size(); ++i) {
        if (control_char(d[i]))
            continue;
        if (d[i] == '\\' && i + 1 < d.size()) {
            // An escape: kept, unless of a control character, which goes with it.
            if (!control_char(d[i + 1]))
                out += d.substr(i, 2);
            ++i;
            continue;
        }
        if (d[i] == '"' || d[i] == '\\')
            out.push_back('\\');
        out.push_back(d[i]);
    }
    return out + "\"";
}

std::string sdf_fn_uaDisplayNameText(const char* carried)
{
    const std::string d = quoted_content(carried);
    std::string out;
    for (size_t i = 0; i < d.size(); ++i) {
        if (d[i] == '\\' && i + 1 < d.size())
            ++i;
        out.push_back(d[i]);
    }
    return out;
}

bool sdf_fn_uaIsHostName(const char* host)
{
    if (!host || !*host)
        return false;
    const std::string text(host);
    unsigned char bytes[16];
    if (text.front() == '[')
        return text.back() == ']' && inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), bytes) == 1;
    return QD::IsHostText(host);
}

bool sdf_fn_uaMakeAddrSpecFromConstituents(SipAddrSpec** spec, const char* address,
                                           uint16_t port, const char* scheme, SipError* err)
{
    if (!spec || !address || !*address)
        return fail(err, SDF_ERR_INVALID_PARAM);
    std::string t = (scheme && *scheme ? scheme : "sip") + std::string(":") + address;
    if (port)
        t += ":" + std::to_string(port);
    return sip_parseAddrSpec(spec, t.c_str(), err);
}

bool sdf_ivk_uaChangeRequestURI(SdfCallObject* call, SipAddrSpec* spec, SipError* err)
{
    if (!valid_call(call) || !spec)
        return fail(err, SDF_ERR_INVALID_PARAM);
    char* t = nullptr;
    if (!sip_getAddrSpecAsString(spec, &t, err))
        return false;
    bool good = replace_text(&call->commonInfo->requestUri, t, err);
    free(t);
    return good;
}

bool sdf_ivk_uaSetDestTransport(SdfCallObject* call, const char* host, uint16_t port,
                                const char* transport, SipError* err)
{
    if (!valid_call(call) || !host || !*host)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (transport && strcasecmp(transport, "UDP") != 0)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!replace_text(&call->commonInfo->destHost, host, err))
        return false;
    call->commonInfo->destPort = port;
    return ok(err);
}

bool sdf_fn_uaRetrieveAddrSpecFromTopmostRoute(SdfCallObject* call, SipAddrSpec** spec,
                                               SipError* err)
{
    if (!call || !spec)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfList* l = &call->persistentHeaders;
    for (uint32_t i = 0; i < l->size; ++i) {
        auto* hl = static_cast<SdfHeaderList*>(l->items[i]);
        if (!hl || !sdf_detail::same_text(hl->correlation, SDF_CORR_ROUTE_SET) || !hl->headers.size)
            continue;
        SipAddrSpec* view = nullptr;
        if (!sip_getAddrSpecFromHeader(static_cast<SipHeader*>(hl->headers.items[0]), &view, err))
            return false;
        bool good = sip_cloneSipAddrSpec(spec, view, err);
        sip_freeSipAddrSpec(view);
        return good;
    }
    return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
}

bool sdf_fn_uaUpdateCallConstants(SdfCallObject* call, SipMessage* response, SipError* err)
{
    if (!valid_call(call) || !response || response->type != SipMessageResponse ||
        !response->m->cseq || !response->m->from || !response->m->to)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfCallObjectKey* k = call->commonInfo->key;
    k->caller = true;
    osip_generic_param_t* tag = nullptr;
    if (osip_to_get_tag(response->m->to, &tag) == 0 && tag && tag->gvalue)
        replace_text(&k->to->tag, tag->gvalue, nullptr);
    uint32_t n = static_cast<uint32_t>(
        strtoul(response->m->cseq->number ? response->m->cseq->number : "0", nullptr, 10));
    call->commonInfo->localCseq = n;
    sdf_detail::learn_dialog(call, response, true);
    SdfTransaction* t = call->uacTransaction;
    if (t->message != response) {
        sip_addRefSipMessage(response);
        set_message(t, response);
    }
    return ok(err);
}

// ---------------------------------------------------------------------------------
// Challenged requests
// ---------------------------------------------------------------------------------
namespace {

std::string quoted_free(const char* v)
{
    std::string s = str(v);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    return s;
}

bool add_challenge(SdfList* list, osip_www_authenticate_t* a, bool proxy, SipError* err)
{
    SdfAuthParams* p = nullptr;
    if (!sdf_ivk_uaInitAuthParams(&p, err))
        return false;
    auto set = [](char** slot, const char* v) {
        if (v)
            replace_text(slot, quoted_free(v).c_str(), nullptr);
    };
    set(&p->scheme, a->auth_type);
    set(&p->realm, a->realm);
    set(&p->nonce, a->nonce);
    set(&p->opaque, a->opaque);
    set(&p->algorithm, a->algorithm);
    set(&p->qop, a->qop_options);
    p->stale = a->stale && strcasecmp(quoted_free(a->stale).c_str(), "true") == 0;
    p->proxy = proxy;
    if (!sdf_listAppend(list, p, err)) {
        sdf_ivk_uaFreeAuthParams(p);
        return false;
    }
    return true;
}

bool has_token(const std::string& list, const char* token)
{
    size_t i = 0;
    while (i <= list.size()) {
        size_t j = list.find(',', i);
        if (j == std::string::npos)
            j = list.size();
        std::string t = list.substr(i, j - i);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
            t.erase(0, 1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
            t.pop_back();
        if (strcasecmp(t.c_str(), token) == 0)
            return true;
        i = j + 1;
    }
    return false;
}

// The credentials header answering challenge c for method and uri.
bool credentials_line(const SdfAuthParams* c, const SdfUacAuthInfo* cred, const char* method,
                      const std::string& uri, std::string* out, SipError* err)
{
    if (!c->scheme || strcasecmp(c->scheme, "Digest") != 0)
        return fail(err, SDF_ERR_AUTH_REFUSED);
    const std::string alg = c->algorithm ? c->algorithm : "MD5";
    if (strcasecmp(alg.c_str(), "MD5") != 0 && strcasecmp(alg.c_str(), "MD5-sess") != 0)
        return fail(err, SDF_ERR_AUTH_REFUSED);
    std::string qop;
    if (c->qop && *c->qop) {
        if (!has_token(c->qop, "auth"))
            return fail(err, SDF_ERR_AUTH_REFUSED);
        qop = "auth";
    }
    if (!cred || !cred->userName || !c->nonce)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const std::string cnonce = sdf_detail::random_hex_text(16);
    const char* nc = "00000001";
    std::string resp = sdf_fn_uaDigestResponse(alg.c_str(), cred->userName, c->realm,
                                               cred->password ? cred->password : "", c->nonce,
                                               cnonce.c_str(), nc, qop.c_str(), method,
                                               uri.c_str());
    std::string l = "Digest username=\"" + str(cred->userName) + "\", realm=\"" + str(c->realm) +
                    "\", nonce=\"" + str(c->nonce) + "\", uri=\"" + uri + "\", response=\"" +
                    resp + "\", algorithm=" + alg;
    if (!qop.empty() || strcasecmp(alg.c_str(), "MD5-sess") == 0)
        l += ", cnonce=\"" + cnonce + "\"";
    if (c->opaque)
        l += ", opaque=\"" + str(c->opaque) + "\"";
    if (!qop.empty())
        l += ", qop=" + qop + ", nc=" + nc;
    *out = l;
    return ok(err);
}

// A copy of the last request of method the call sent, made ready to be sent again:
// a new CSeq number and branch, no credentials.
bool repeat_last(SdfCallObject* call, const char* method, SdfTransaction* t, SipError* err)
{
    SipMessage* last = call->lastRequest;
    const char* lm = nullptr;
    if (!last || !sip_getMethod(last, &lm, nullptr) || !lm || strcasecmp(lm, method) != 0)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    SipMessage* msg = nullptr;
    if (!sip_cloneSipMessage(&msg, last, err))
        return false;
    osip_message_t* m = msg->m;
    uint32_t n = ++call->commonInfo->localCseq;
    osip_free(m->cseq->number);
    m->cseq->number = osip_strdup(std::to_string(n).c_str());
    osip_via_t* v = nullptr;
    osip_generic_param_t* b = nullptr;
    if (osip_message_get_via(m, 0, &v) >= 0 && v &&
        osip_via_param_get_byname(v, const_cast<char*>("branch"), &b) == 0 && b) {
        osip_free(b->gvalue);
        b->gvalue = osip_strdup(new_branch().c_str());
    }
    if (strcmp(method, "INVITE") == 0 && !in_dialog(call) && m->to) {
        osip_uri_param_freelist(&m->to->gen_params);
    }
    osip_message_force_update(m);
    sip_deleteAllHeaderType(msg, SipHdrTypeAuthorization, nullptr);
    sip_deleteAllHeaderType(msg, SipHdrTypeProxyAuthorization, nullptr);
    if (!apply_header_lists(call, t, msg, err)) {
        sip_freeSipMessage(msg);
        return false;
    }
    set_message(t, msg);
    if (t->bodies.size)
        sdf_ivk_uaSetAllMsgBody(t, nullptr);
    return ok(err);
}

} // namespace

bool sdf_ivk_uaGetAuthParams(SdfCallObject* call, SdfTransaction* overlap, SdfList* challenges,
                             SipError* err)
{
    if (!valid_call(call) || !challenges)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfTransaction* t = overlap ? overlap : call->uacTransaction;
    SipMessage* r = t->message;
    if (!r || r->type != SipMessageResponse)
        r = t->response; // the ACK of the challenge was formed since
    if (!r || r->type != SipMessageResponse)
        return fail(err, SDF_ERR_INVALID_STATE);
    if (!challenges->freeElement)
        challenges->freeElement = sdf_ivk_uaFreeAuthParamsElement;
    osip_message_t* m = r->m;
    for (int i = 0; i < osip_list_size(&m->www_authenticates); ++i)
        if (!add_challenge(challenges,
                           static_cast<osip_www_authenticate_t*>(osip_list_get(&m->www_authenticates, i)),
                           false, err))
            return false;
    for (int i = 0; i < osip_list_size(&m->proxy_authenticates); ++i)
        if (!add_challenge(challenges,
                           static_cast<osip_www_authenticate_t*>(osip_list_get(&m->proxy_authenticates, i)),
                           true, err))
            return false;
    return ok(err);
}

bool sdf_ivk_uaFormRequestWithAuthorization(SdfCallObject* call, SdfTransaction* overlap,
                                            const char* method, uint32_t /*mode*/,
                                            SdfList* challenges, SdfList* credentials,
                                            SipError* err)
{
    if (!valid_call(call) || !method || !challenges || !credentials || !challenges->size ||
        !credentials->size)
        return fail(err, SDF_ERR_INVALID_PARAM);
    // Every challenge must be one we answer before anything is formed.
    for (uint32_t i = 0; i < challenges->size; ++i) {
        auto* c = static_cast<SdfAuthParams*>(challenges->items[i]);
        std::string probe;
        auto* cred = static_cast<SdfUacAuthInfo*>(
            credentials->items[i < credentials->size ? i : credentials->size - 1]);
        if (!c || !credentials_line(c, cred, method, "sip:x", &probe, err))
            return false;
    }
    SdfTransaction* t = overlap ? overlap : client_for(call, method);
    if (!t)
        return fail(err, SDF_ERR_INVALID_STATE);
    if (!repeat_last(call, method, t, nullptr)) {
        bool formed = strcmp(method, "INVITE") == 0 ? sdf_ivk_uaMakeCall(call, err)
                      : strcmp(method, "REGISTER") == 0
                          ? sdf_ivk_uaMakeRegister(call, nullptr, nullptr, err)
                          : form_request(call, method, in_dialog(call), err);
        if (!formed)
            return false;
    }
    SipMessage* msg = t->message;
    std::string uri = uri_text(msg->m->req_uri);
    for (uint32_t i = 0; i < challenges->size; ++i) {
        auto* c = static_cast<SdfAuthParams*>(challenges->items[i]);
        auto* cred = static_cast<SdfUacAuthInfo*>(
            credentials->items[i < credentials->size ? i : credentials->size - 1]);
        std::string line;
        if (!credentials_line(c, cred, method, uri, &line, err))
            return false;
        SipHeaderType type = c->proxy ? SipHdrTypeProxyAuthorization : SipHdrTypeAuthorization;
        uint32_t n = 0;
        sip_getHeaderCount(msg, type, &n, nullptr);
        if (!sip_insertHeaderFromStringAtIndex(msg, type, line.c_str(), n, err))
            return false;
    }
    return ok(err);
}
