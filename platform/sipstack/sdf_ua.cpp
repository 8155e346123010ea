// User-agent core: decoding into call objects, retransmission recognition, dispatch
// of received messages to the program's callbacks, sending and retransmission timers.
#include "sdf_ua.h"

#include "sdf_callbacks.h"
#include "sdf_form.h"
#include "sdf_internal.h"
#include "sdf_toolkit.h"
#include "sip_internal.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

using sdf_detail::fail;
using sdf_detail::ok;
using sdf_detail::replace_text;

namespace {

// ---------------------------------------------------------------------------------
// Porting functions and intervals
// ---------------------------------------------------------------------------------
std::mutex g_port_lock;
SdfPortingFunctions g_port = {nullptr, nullptr};
std::atomic<uint32_t> g_t1{500};
std::atomic<uint32_t> g_t2{4000};

SdfPortingFunctions porting()
{
    std::lock_guard<std::mutex> g(g_port_lock);
    return g_port;
}

bool send_text(const char* text, size_t len, const SipTranspAddr& dest, SipError* err)
{
    SdfSendToNetworkFn send = porting().sendToNetwork;
    if (!send)
        return fail(err, SDF_ERR_INVALID_STATE);
    SipTranspAddr a = dest;
    return send(text, static_cast<uint32_t>(len), &a, SDF_TRANSPORT_UDP, err);
}

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------------------------
// Facts of a message read from its osip record
// ---------------------------------------------------------------------------------
struct Facts {
    bool request = false;
    std::string method;   // request method, or the CSeq method of a response
    int status = 0;
    std::string callId;
    uint32_t cseq = 0;
    std::string cseqMethod;
    std::string fromTag;
    std::string toTag;
    std::string branch;
    bool hasVia = false;
    bool valid = false; // Call-ID, CSeq, From and To present
};

std::string s(const char* t)
{
    return t ? std::string(t) : std::string();
}

std::string from_tag(osip_from_t* f)
{
    osip_generic_param_t* p = nullptr;
    if (f && osip_from_param_get_byname(f, const_cast<char*>("tag"), &p) == 0 && p)
        return s(p->gvalue);
    return std::string();
}

Facts facts(SipMessage* msg)
{
    Facts f;
    if (!msg || !msg->m)
        return f;
    osip_message_t* m = msg->m;
    f.request = msg->type == SipMessageRequest;
    f.status = m->status_code;
    if (m->call_id) {
        f.callId = s(m->call_id->number);
        if (m->call_id->host)
            f.callId += "@" + s(m->call_id->host);
    }
    if (m->cseq) {
        f.cseq = m->cseq->number ? static_cast<uint32_t>(strtoul(m->cseq->number, nullptr, 10)) : 0;
        f.cseqMethod = s(m->cseq->method);
    }
    f.method = f.request ? s(m->sip_method) : f.cseqMethod;
    f.fromTag = from_tag(m->from);
    f.toTag = from_tag(m->to);
    osip_via_t* via = nullptr;
    if (osip_message_get_via(m, 0, &via) >= 0 && via) {
        f.hasVia = true;
        osip_generic_param_t* p = nullptr;
        if (osip_via_param_get_byname(via, const_cast<char*>("branch"), &p) == 0 && p)
            f.branch = s(p->gvalue);
    }
    f.valid = !f.callId.empty() && m->cseq && m->from && m->to && !f.method.empty();
    return f;
}

// Fills a party of a key from a From or To record.
void fill_party(SdfNameInfo* info, osip_from_t* f)
{
    if (!info || !f)
        return;
    std::string disp = s(f->displayname);
    if (disp.size() >= 2 && disp.front() == '"' && disp.back() == '"')
        disp = disp.substr(1, disp.size() - 2);
    std::string addr;
    uint16_t port = 0;
    std::string scheme = "sip";
    if (f->url) {
        scheme = s(f->url->scheme);
        if (f->url->username)
            addr = s(f->url->username) + "@";
        addr += s(f->url->host);
        if (!f->url->host && f->url->string)
            addr = s(f->url->string);
        if (f->url->port)
            port = static_cast<uint16_t>(atoi(f->url->port));
    }
    sdf_ivk_uaSetNameInfo(info, disp.empty() ? nullptr : disp.c_str(), addr.c_str(), port,
                          scheme.c_str(), nullptr);
    std::string tag = from_tag(f);
    replace_text(&info->tag, tag.empty() ? nullptr : tag.c_str(), nullptr);
}

// Key and CSeq numbers of a call made from a received message.
void key_from_message(SdfCallObject* call, SipMessage* msg, const Facts& f)
{
    SdfCallObjectKey* k = call->commonInfo ? call->commonInfo->key : nullptr;
    if (!k)
        return;
    fill_party(k->from, msg->m->from);
    fill_party(k->to, msg->m->to);
    replace_text(&k->callId, f.callId.empty() ? nullptr : f.callId.c_str(), nullptr);
    k->caller = !f.request;
    if (f.request)
        call->commonInfo->remoteCseq = f.cseq;
    else
        call->commonInfo->localCseq = f.cseq;
}

// ---------------------------------------------------------------------------------
// Recorded answers for recognising retransmissions
// ---------------------------------------------------------------------------------
const int64_t kRecordLifetimeMs = 32000;
const size_t kMaxRecords = 4096;

struct Record {
    int64_t time = 0;
    bool hasText = false;
    std::string text;
    SipTranspAddr dest{};
    uint32_t resent = 0; // times the text was sent again for a copy of what it answers
};

// Copies of a final answer a far end sends for want of the ACK come at most about
// ten times (T1 doubling to T2 within 64 times T1): more get no ACK again.
const uint32_t kMaxResent = 10;

std::mutex g_rec_lock;
std::map<std::string, Record> g_requests;  // requests received -> last response sent
std::map<std::string, Record> g_responses; // responses received
std::map<std::string, Record> g_acks;      // ACK sent for an INVITE -> its text

void purge(std::map<std::string, Record>& m, int64_t now)
{
    for (auto it = m.begin(); it != m.end();)
        it = now - it->second.time > kRecordLifetimeMs ? m.erase(it) : std::next(it);
    while (m.size() > kMaxRecords)
        m.erase(m.begin());
}

std::string request_record_key(const Facts& f)
{
    return f.callId + "|" + std::to_string(f.cseq) + "|" + f.cseqMethod + "|" + f.branch + "|" +
           f.fromTag;
}

std::string response_record_key(const Facts& f)
{
    return f.callId + "|" + std::to_string(f.cseq) + "|" + f.cseqMethod + "|" + f.branch + "|" +
           std::to_string(f.status) + "|" + f.toTag;
}

std::string ack_record_key(const Facts& f)
{
    return f.callId + "|" + std::to_string(f.cseq) + "|" + f.toTag;
}

// Keeps in the record what was sent, now, and where it went. The caller holds g_rec_lock.
void note_sent(Record& r, const char* text, size_t len, const SipTranspAddr& dest)
{
    r.time = now_ms();
    r.hasText = true;
    r.text.assign(text, len);
    r.dest = dest;
}

// Notes the ACK sent for a final answer to an INVITE of ours, which a copy of that
// answer draws again.
void record_ack(const Facts& f, const char* text, size_t len, const SipTranspAddr& dest)
{
    std::lock_guard<std::mutex> g(g_rec_lock);
    note_sent(g_acks[ack_record_key(f)], text, len, dest);
}

// INVITEs of ours whose call the program let go before their final answer: their
// transactions outlive the call (RFC 3261 17.1.1.3). Each is kept as it was sent, with
// where it went, by its transaction (its Call-ID, CSeq number, branch and From tag,
// which its answers repeat), as long as recorded answers are; at most
// kMaxKeptInvites, the oldest going first.
struct KeptInvite {
    int64_t time = 0;
    std::string text;
    SipTranspAddr dest{};
};
const size_t kMaxKeptInvites = 64;
std::map<std::string, KeptInvite> g_kept_invites; // g_rec_lock

std::string invite_record_key(const Facts& f)
{
    return f.callId + "|" + std::to_string(f.cseq) + "|" + f.branch + "|" + f.fromTag;
}

// The caller holds g_rec_lock.
void purge_kept_invites(int64_t now)
{
    for (auto it = g_kept_invites.begin(); it != g_kept_invites.end();)
        it = now - it->second.time > kRecordLifetimeMs ? g_kept_invites.erase(it) : std::next(it);
    while (g_kept_invites.size() > kMaxKeptInvites)
        g_kept_invites.erase(std::min_element(
            g_kept_invites.begin(), g_kept_invites.end(),
            [](const auto& a, const auto& b) { return a.second.time < b.second.time; }));
}

// ---------------------------------------------------------------------------------
// Retransmission timers
// ---------------------------------------------------------------------------------
struct RetransCtx {
    SdfCallObject* call; // one reference
    SipTranspAddr dest;
    uint32_t maxRetrans;
    bool capT2;
    SdfTimerKey* key = nullptr; // one reference: the transaction's timer key
    // The transaction ended while its timer was running its time-out (so out of
    // the timer table): that run neither resends nor times out (g_ctx_lock).
    bool ended = false;
};

std::mutex g_ctx_lock;
std::set<RetransCtx*> g_live;

void free_ctx(RetransCtx* c)
{
    if (!c)
        return;
    sdf_ivk_uaFreeCallObject(c->call);
    sdf_ivk_uaFreeTimerKey(c->key);
    delete c;
}

// Takes c out of the live set; false when it was not there any more.
bool take_ctx(RetransCtx* c)
{
    std::lock_guard<std::mutex> g(g_ctx_lock);
    return g_live.erase(c) == 1;
}

bool make_key(SdfTimerKey** key, const Facts& f, const char* method, bool response)
{
    if (!sdf_ivk_uaInitTimerKey(key, nullptr))
        return false;
    sdf_ivk_uaSetTimerKey(*key, f.callId.c_str(), method, f.cseq,
                          f.fromTag.empty() ? nullptr : f.fromTag.c_str(),
                          response && !f.toTag.empty() ? f.toTag.c_str() : nullptr,
                          response || f.branch.empty() ? nullptr : f.branch.c_str(), response,
                          nullptr);
    return true;
}

void transaction_timed_out(SdfCallObject* call)
{
    SdfTransactionTimeoutFn fn = porting().transactionTimeout;
    if (!fn)
        return;
    SdfEventContext* ctx = nullptr;
    if (!sdf_ivk_uaInitEventContext(&ctx, nullptr))
        return;
    SdfAppData* copy = nullptr;
    if (call && call->appData && call->appData->data && sdf_ivk_uaInitAppData(&copy, nullptr)) {
        SipError e;
        if (sdf_fn_uaCallbacks().cloneAppData(copy, call->appData, &e)) {
            ctx->data = copy->data;
            copy->data = nullptr;
        }
        sdf_ivk_uaFreeAppData(copy);
    }
    fn(ctx);
}

void retrans_fire(SdfTimerKey* key, SdfRetransBuffer* buf)
{
    auto* c = static_cast<RetransCtx*>(buf ? buf->context : nullptr);
    if (!c)
        return;
    bool ended = false;
    {
        std::lock_guard<std::mutex> g(g_ctx_lock);
        if (!g_live.count(c))
            return;
        // Its answer came while this run was on its way.
        ended = c->ended;
        if (ended)
            g_live.erase(c);
    }
    if (ended) {
        free_ctx(c);
        return;
    }
    if (buf->retransCount < c->maxRetrans) {
        SipTranspAddr dest = c->dest;
        uint32_t next = buf->interval * 2;
        if (c->capT2 && next > g_t2)
            next = g_t2;
        send_text(buf->data, buf->length, dest, nullptr);
        buf->retransCount++;
        buf->interval = next;
        // From here the timer may be stopped (and c freed) by another thread.
        if (sdf_fn_uaStartTimer(next, 0, retrans_fire, buf, key, nullptr))
            return;
    }
    {
        std::lock_guard<std::mutex> g(g_ctx_lock);
        if (g_live.erase(c) != 1)
            return;
        ended = c->ended;
    }
    // An answer that came during the last resend ends the transaction as well.
    if (!ended)
        transaction_timed_out(c->call);
    free_ctx(c);
}

// Starts retransmitting text for the transaction named by key.
void start_retrans(SdfCallObject* call, const char* text, size_t len, const SipTranspAddr& dest,
                   SdfTimerKey* key, uint32_t maxRetrans, bool capT2)
{
    SdfRetransBuffer* buf = nullptr;
    if (!sdf_ivk_uaInitRetransBuffer(&buf, text, static_cast<uint32_t>(len), nullptr))
        return;
    auto* c = new RetransCtx{call, dest, maxRetrans, capT2};
    sdf_ivk_uaAddRefCallObject(call, nullptr);
    sdf_ivk_uaAddRefTimerKey(key);
    c->key = key;
    buf->context = c;
    buf->interval = g_t1;
    {
        std::lock_guard<std::mutex> g(g_ctx_lock);
        g_live.insert(c);
    }
    if (!sdf_fn_uaStartTimer(g_t1, 0, retrans_fire, buf, key, nullptr)) {
        if (take_ctx(c))
            free_ctx(c);
    }
    sdf_ivk_uaFreeRetransBuffer(buf);
}

void stop_retrans(SdfTimerKey* key)
{
    SdfTimerKey* outKey = nullptr;
    SdfRetransBuffer* outBuf = nullptr;
    if (!sdf_fn_uaStopTimer(key, &outKey, &outBuf, nullptr)) {
        // Not in the timer table: its time-out may be running right now and would
        // resend and start the timer again. It learns that the transaction ended.
        std::lock_guard<std::mutex> g(g_ctx_lock);
        for (RetransCtx* live : g_live)
            if (live->key && sdf_fn_uaCompareTimerKeys(live->key, key))
                live->ended = true;
        return;
    }
    auto* c = static_cast<RetransCtx*>(outBuf ? outBuf->context : nullptr);
    if (c && take_ctx(c))
        free_ctx(c);
    sdf_ivk_uaFreeTimerKey(outKey);
    sdf_ivk_uaFreeRetransBuffer(outBuf);
}

// ---------------------------------------------------------------------------------
// Destinations
// ---------------------------------------------------------------------------------
bool resolve(const std::string& host, uint16_t port, SipTranspAddr* out, SipError* err)
{
    in_addr a{};
    // Only a real address or name is looked up: the C library would take a number
    // ("2002") for an address (0.0.7.210).
    if (!sdf_fn_uaIsHostName(host.c_str()))
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
            return fail(err, SDF_ERR_INVALID_PARAM);
        a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    memset(out, 0, sizeof(*out));
    inet_ntop(AF_INET, &a, out->dIpv4, sizeof(out->dIpv4));
    out->dPort = port ? port : 5060;
    return ok(err);
}

uint16_t port_of(const char* p)
{
    if (!p || !*p)
        return 0;
    long v = strtol(p, nullptr, 10);
    return v > 0 && v < 65536 ? static_cast<uint16_t>(v) : 0;
}

// ---------------------------------------------------------------------------------
// Transactions of a call
// ---------------------------------------------------------------------------------
void set_txn_request(SdfTransaction* t, SipMessage* msg, const char* method)
{
    sip_addRefSipMessage(msg);
    if (t->request)
        sip_freeSipMessage(t->request);
    t->request = msg;
    sip_addRefSipMessage(msg);
    if (t->message)
        sip_freeSipMessage(t->message);
    t->message = msg;
    replace_text(&t->method, method, nullptr);
    t->state = SDF_TXN_SENT;
    t->sent = false; // until the request goes out (after_request_sent)
}

void set_txn_message(SdfTransaction* t, SipMessage* msg)
{
    sip_addRefSipMessage(msg);
    if (t->message)
        sip_freeSipMessage(t->message);
    t->message = msg;
}

uint32_t txn_cseq(const SdfTransaction* t)
{
    if (!t || !t->request)
        return 0;
    return facts(t->request).cseq;
}

// The server transaction of call for a request method (and CSeq, when not 0).
SdfTransaction* server_txn(SdfCallObject* call, const std::string& method, uint32_t cseq)
{
    auto matches = [&](SdfTransaction* t) {
        return t && t->method && method == t->method && (!cseq || txn_cseq(t) == cseq);
    };
    if (matches(call->uasTransaction))
        return call->uasTransaction;
    for (uint32_t i = call->overlapTransactions.size; i-- > 0;) {
        auto* t = static_cast<SdfTransaction*>(call->overlapTransactions.items[i]);
        if (matches(t))
            return t;
    }
    return nullptr;
}

// Exchanges the client transaction's request with one kept aside (header lists and
// bodies stay where they are).
void swap_txn(SdfTransaction* aside, SdfTransaction* uac)
{
    std::swap(aside->request, uac->request);
    std::swap(aside->message, uac->message);
    std::swap(aside->method, uac->method);
    std::swap(aside->state, uac->state);
    std::swap(aside->response, uac->response);
    std::swap(aside->sent, uac->sent);
    std::swap(aside->dest, uac->dest);
    aside->client = true;
    uac->client = false;
}

// Makes room among the overlapping transactions for one more of the server side: a few
// are kept, the oldest goes first (those of our own requests stay).
void keep_few_server_txns(SdfCallObject* call)
{
    SdfList* l = &call->overlapTransactions;
    for (;;) {
        uint32_t servers = 0;
        uint32_t oldest = l->size;
        for (uint32_t i = 0; i < l->size; ++i) {
            auto* t = static_cast<SdfTransaction*>(l->items[i]);
            if (t && !t->client && servers++ == 0)
                oldest = i;
        }
        if (servers < 4 || oldest == l->size)
            return;
        sdf_listDeleteAt(l, oldest, nullptr);
    }
}

// Keeps the server transaction's pending request in an overlapping transaction while
// a new request takes the server transaction.
void park_server_txn(SdfCallObject* call)
{
    SdfTransaction* u = call->uasTransaction;
    if (!u->request || u->state == SDF_TXN_IDLE)
        return;
    SdfTransaction* t = nullptr;
    if (!sdf_ivk_uaInitTransaction(&t, nullptr))
        return;
    std::swap(t->request, u->request);
    std::swap(t->message, u->message);
    std::swap(t->method, u->method);
    t->state = u->state;
    // At most a few parked transactions are kept.
    while (call->overlapTransactions.size >= 4)
        sdf_listDeleteAt(&call->overlapTransactions, 0, nullptr);
    if (!sdf_listAppend(&call->overlapTransactions, t, nullptr))
        sdf_ivk_uaFreeTransaction(t);
    sdf_ivk_uaResetTransaction(u);
}

// Forms a response to request inside transaction t (its current message), with one
// extra header line when name is given.
bool form_answer(SdfTransaction* t, SipMessage* request, uint16_t code, SdfCallObject* call,
                 const char* name = nullptr, const std::string& value = std::string())
{
    SipMessage* r = nullptr;
    if (!sip_initSipMessage(&r, SipMessageResponse, nullptr))
        return false;
    osip_message_t* q = request->m;
    osip_message_t* m = r->m;
    osip_message_set_status_code(m, code);
    osip_message_set_reason_phrase(m, osip_strdup(sip_getReasonPhrase(code)));
    for (int i = 0; i < osip_list_size(&q->vias); ++i) {
        osip_via_t* v = nullptr;
        osip_via_clone(static_cast<osip_via_t*>(osip_list_get(&q->vias, i)), &v);
        if (v)
            osip_list_add(&m->vias, v, -1);
    }
    if (q->from)
        osip_from_clone(q->from, &m->from);
    if (q->to)
        osip_to_clone(q->to, &m->to);
    if (q->call_id)
        osip_call_id_clone(q->call_id, &m->call_id);
    if (q->cseq)
        osip_cseq_clone(q->cseq, &m->cseq);
    if (m->to && code > 100 && from_tag(m->to).empty()) {
        const char* tag = nullptr;
        if (call && call->commonInfo && call->commonInfo->key && call->commonInfo->key->to)
            tag = call->commonInfo->key->to->tag;
        std::string fresh;
        if (!tag) {
            fresh = std::to_string(static_cast<unsigned>(random()));
            tag = fresh.c_str();
        }
        osip_to_set_tag(m->to, osip_strdup(tag));
    }
    if (name)
        osip_message_set_header(m, name, value.c_str());
    osip_message_set_content_length(m, "0");
    osip_message_force_update(m);
    set_txn_message(t, r);
    sip_freeSipMessage(r);
    t->state = SDF_TXN_COMPLETED;
    return true;
}

SdfCallCallbackFn pick(SdfCallCallbackFn SdfCallbacks::*slot)
{
    return sdf_fn_uaCallbacks().*slot;
}

bool run(SdfCallCallbackFn SdfCallbacks::*slot, SdfCallObject** call, SdfEventContext* ctx,
         SipError* err)
{
    SipError e = SDF_ERR_NONE;
    bool r = pick(slot)(call, ctx, &e);
    sdf_fn_uaSetError(err, r ? SDF_ERR_NONE : e);
    return r;
}

bool is_dialog_state(SdfCallState st)
{
    return st == Sdf_en_callEstablished || st == SDF_CALL_ACCEPTED_SENT ||
           st == SDF_CALL_ACCEPTED_RECEIVED || st == SDF_CALL_REINVITE_SENT ||
           st == SDF_CALL_REINVITE_RECEIVED;
}

bool is_transaction_method(const std::string& m)
{
    return m == "NOTIFY" || m == "OPTIONS";
}

// Methods of SIP (RFC 3261, 3262, 3311, 3428, 3515, 3903, 6086, 6665).
bool known_method(const std::string& m)
{
    static const char* const kMethods[] = {"INVITE", "ACK",    "BYE",    "CANCEL",  "OPTIONS",
                                           "REGISTER", "PRACK", "SUBSCRIBE", "NOTIFY", "PUBLISH",
                                           "INFO",   "REFER",  "MESSAGE", "UPDATE"};
    for (const char* k : kMethods)
        if (m == k)
            return true;
    return false;
}

// Whether the profile announces the method in its Allow headers (one method each, or
// a list of them).
bool announced(const SdfInitData* id, const std::string& m)
{
    if (!id)
        return false;
    for (uint32_t i = 0; i < id->headers.size; ++i) {
        auto* d = static_cast<const SdfDefaultHeader*>(id->headers.items[i]);
        if (!d || !d->name || !d->value || osip_strcasecmp(d->name, "Allow") != 0)
            continue;
        const std::string v = d->value;
        for (size_t at = 0; at <= v.size();) {
            size_t end = v.find(',', at);
            if (end == std::string::npos)
                end = v.size();
            size_t a = v.find_first_not_of(" \t", at);
            size_t b = v.find_last_not_of(" \t", end - 1);
            if (a != std::string::npos && a < end && b != std::string::npos && b >= a &&
                v.compare(a, b - a + 1, m) == 0)
                return true;
            at = end + 1;
        }
    }
    return false;
}

// Whether the server transaction of the request (its method and CSeq) has sent a
// final answer.
bool answered(SdfCallObject* call, const Facts& f)
{
    SdfTransaction* t = server_txn(call, f.method, f.cseq);
    return t && t->state == SDF_TXN_COMPLETED && t->message &&
           t->message->type == SipMessageResponse;
}

// The final answer to a request that the program took and left without one (RFC 3261
// 8.2): 501 for a method SIP does not know, 405 for one the phone does not announce in
// its Allow (the answer carries that Allow), 400 for a NOTIFY without the Event header
// it must have (RFC 6665), 500 for any other.
uint16_t unserved_status(SdfCallObject* call, SipMessage* msg, const Facts& f)
{
    if (!known_method(f.method))
        return 501;
    if (!announced(call->initData, f.method))
        return 405;
    uint32_t events = 0;
    if (f.method == "NOTIFY" &&
        (!sip_getHeaderCount(msg, SipHdrTypeEvent, &events, nullptr) || events == 0))
        return 400;
    return 500;
}

// Runs the program's callback for a request received. When it gives false and has sent
// no final answer, one is formed in the call's server transaction (true in *formed):
// no request stays unanswered.
bool run_request(SdfCallCallbackFn SdfCallbacks::*slot, SdfCallObject** call,
                 SdfEventContext* ctx, SipMessage* msg, const Facts& f, bool* formed,
                 SipError* err)
{
    *formed = false;
    if (run(slot, call, ctx, err))
        return true;
    SdfCallObject* c = *call;
    if (!c || answered(c, f) || !c->uasTransaction->request)
        return false;
    SipError e = SDF_ERR_NONE;
    if (!sdf_ivk_uaRejectRequest(c, c->initData, unserved_status(c, msg, f), &e))
        return false;
    *formed = true;
    return false;
}

// Ends an ACK being made: the INVITE's Call-ID and CSeq number (when there), no body.
void finish_ack(osip_message_t* m, osip_call_id_t* callId, osip_cseq_t* cseq)
{
    if (callId)
        osip_call_id_clone(callId, &m->call_id);
    if (cseq)
        osip_cseq_clone(cseq, &m->cseq);
    if (m->cseq) {
        osip_free(m->cseq->method);
        m->cseq->method = osip_strdup("ACK");
    }
    osip_message_set_max_forwards(m, "70");
    osip_message_set_content_length(m, "0");
    osip_message_force_update(m);
}

// The ACK of a final response to an INVITE of ours (q), made from that INVITE and the
// response's To. For a failure (>= 300) it is part of the INVITE's transaction: its
// branch and Request-URI (RFC 3261 17.1.1.3). For a 2xx to a re-INVITE it is a request
// of the dialog on a branch of its own, to the target the 2xx names, if any (RFC 3261
// 13.2.2.4). Null when it cannot be made.
SipMessage* make_ack(osip_message_t* q, SipMessage* response)
{
    const bool accepted = response->m->status_code < 300;
    SipMessage* a = nullptr;
    if (!sip_initSipMessage(&a, SipMessageRequest, nullptr))
        return nullptr;
    osip_message_t* m = a->m;
    osip_message_set_method(m, osip_strdup("ACK"));
    osip_contact_t* target = nullptr;
    if (accepted && osip_message_get_contact(response->m, 0, &target) >= 0 && target && target->url)
        osip_uri_clone(target->url, &m->req_uri);
    else if (q->req_uri)
        osip_uri_clone(q->req_uri, &m->req_uri);
    osip_via_t* v = nullptr;
    if (osip_message_get_via(q, 0, &v) >= 0 && v) {
        osip_via_t* c = nullptr;
        osip_via_clone(v, &c);
        osip_generic_param_t* branch = nullptr;
        if (c && accepted && osip_via_param_get_byname(c, const_cast<char*>("branch"), &branch) == 0 && branch) {
            osip_free(branch->gvalue);
            branch->gvalue = osip_strdup(("z9hG4bK" + sdf_detail::random_hex_text(20)).c_str());
        }
        if (c)
            osip_list_add(&m->vias, c, -1);
    }
    for (int i = 0; i < osip_list_size(&q->routes); ++i) {
        osip_route_t* r = nullptr;
        osip_route_clone(static_cast<osip_route_t*>(osip_list_get(&q->routes, i)), &r);
        if (r)
            osip_list_add(&m->routes, r, -1);
    }
    if (q->from)
        osip_from_clone(q->from, &m->from);
    if (response->m->to)
        osip_to_clone(response->m->to, &m->to);
    finish_ack(m, q->call_id, q->cseq);
    return a;
}

// Sends the ACK of a final response to an INVITE of ours, made from that INVITE.
void ack_final(SdfCallObject* call, SdfTransaction* t, SipMessage* response)
{
    if (!t->request)
        return;
    SipMessage* a = make_ack(t->request->m, response);
    if (!a)
        return;
    sdf_ivk_uaSendCallToPeer(call, a, SDF_SEND_OPTIONS, 0, nullptr, nullptr);
    sip_freeSipMessage(a);
}

// The ACK of a final failure response made from the response alone, for an INVITE of
// ours that is no longer known: the INVITE's From, Call-ID and CSeq number as the
// response repeats them, its top Via as we sent it (without the received address
// and the rport value the next hop added to it), the To URI as Request-URI and the
// response's To. Null when it cannot be made.
SipMessage* make_ack_from_answer(SipMessage* response)
{
    osip_message_t* p = response->m;
    osip_via_t* v = nullptr;
    if (osip_message_get_via(p, 0, &v) < 0 || !v || !p->to || !p->to->url || !p->from || !p->call_id ||
        !p->cseq)
        return nullptr;
    SipMessage* a = nullptr;
    if (!sip_initSipMessage(&a, SipMessageRequest, nullptr))
        return nullptr;
    osip_message_t* m = a->m;
    osip_message_set_method(m, osip_strdup("ACK"));
    osip_uri_clone(p->to->url, &m->req_uri);
    osip_via_t* c = nullptr;
    osip_via_clone(v, &c);
    if (c) {
        for (int i = 0; i < osip_list_size(&c->via_params);) {
            auto* param = static_cast<osip_generic_param_t*>(osip_list_get(&c->via_params, i));
            if (param && param->gname && osip_strcasecmp(param->gname, "received") == 0) {
                osip_list_remove(&c->via_params, i);
                osip_generic_param_free(param);
                continue;
            }
            if (param && param->gname && osip_strcasecmp(param->gname, "rport") == 0 && param->gvalue) {
                osip_free(param->gvalue);
                param->gvalue = nullptr;
            }
            ++i;
        }
        osip_list_add(&m->vias, c, -1);
    }
    osip_from_clone(p->from, &m->from);
    osip_to_clone(p->to, &m->to);
    finish_ack(m, p->call_id, p->cseq);
    return a;
}

// Sends an ACK that no call holds to dest, and notes it for the copies of what it
// acknowledges.
bool send_ack(SipMessage* a, const SipTranspAddr& dest, SipError* err)
{
    char* text = nullptr;
    size_t len = 0;
    if (!sip_encodeMessageToString(a, &text, &len, err))
        return false;
    const bool sent = send_text(text, len, dest, err);
    if (sent)
        record_ack(facts(a), text, len, dest);
    free(text);
    return sent;
}

// Whether msg is a final failure response (300 to 699) to an INVITE.
bool invite_failure(SipMessage* msg)
{
    return msg && msg->m && msg->type == SipMessageResponse && msg->m->status_code >= 300 &&
           msg->m->status_code < 700 && msg->m->cseq && msg->m->cseq->method &&
           osip_strcasecmp(msg->m->cseq->method, "INVITE") == 0;
}

// Whether the call's dialog is over for the program: its BYE has gone (RFC 5407), or
// the far end's has come.
bool dialog_ending(SdfCallState st)
{
    return st == SDF_CALL_BYE_SENT || st == SDF_CALL_BYE_RECEIVED || st == SDF_CALL_TERMINATED;
}

} // namespace

// ---------------------------------------------------------------------------------
// Installation
// ---------------------------------------------------------------------------------
void sdf_ivk_uaSetPortingFunctions(const SdfPortingFunctions* functions)
{
    std::lock_guard<std::mutex> g(g_port_lock);
    g_port = functions ? *functions : SdfPortingFunctions{nullptr, nullptr};
}

bool sdf_fn_uaSendToNetwork(const char* text, uint32_t length, SipTranspAddr* addr,
                            uint8_t transportType, SipError* err)
{
    SdfSendToNetworkFn send = porting().sendToNetwork;
    if (!send)
        return fail(err, SDF_ERR_INVALID_STATE);
    return send(text, length, addr, transportType, err);
}

void sdf_fn_uaSetRetransIntervals(uint32_t t1, uint32_t t2)
{
    g_t1 = t1 ? t1 : 500;
    g_t2 = t2 >= g_t1 ? t2 : g_t1.load();
}

void sdf_fn_uaResetTransactions()
{
    std::set<RetransCtx*> live;
    {
        std::lock_guard<std::mutex> g(g_ctx_lock);
        live.swap(g_live);
    }
    // The runner may still hold buffers naming these; they find them gone.
    for (RetransCtx* c : live)
        free_ctx(c);
    std::lock_guard<std::mutex> g(g_rec_lock);
    g_requests.clear();
    g_responses.clear();
    g_acks.clear();
    g_kept_invites.clear();
}

// ---------------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------------
uint32_t sdf_ivk_uaDecodeMessage(SdfCallObject* call, const char* buf, uint32_t* /*options*/,
                                 uint32_t length, const char** next, SdfEventContext* /*ctx*/,
                                 SipError* err)
{
    if (!call || !buf) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return SDF_DECODE_FAILED;
    }
    SipMessage* msg = nullptr;
    SipError derr = SDF_ERR_NONE;
    uint32_t r = sip_decodeMessage(buf, length, &msg, next, &derr);
    if (!msg) {
        sdf_fn_uaSetError(err, derr == SDF_ERR_NONE ? SDF_ERR_PARSE : derr);
        return SDF_DECODE_FAILED;
    }
    Facts f = facts(msg);
    SdfTransaction* t = f.request ? call->uasTransaction : call->uacTransaction;
    set_txn_request(t, msg, f.method.empty() ? nullptr : f.method.c_str());
    if (!f.request) {
        // The client transaction holds the response; its request is not known here.
        sip_freeSipMessage(t->request);
        t->request = nullptr;
    }
    key_from_message(call, msg, f);
    sip_freeSipMessage(msg);
    if (r != SIP_DECODE_OK) {
        sdf_fn_uaSetError(err, derr);
        return SDF_DECODE_FAILED;
    }
    if (!f.valid) {
        sdf_fn_uaSetError(err, SDF_ERR_PARSE);
        return SDF_DECODE_FAILED;
    }

    // Retransmissions.
    const int64_t now = now_ms();
    std::lock_guard<std::mutex> g(g_rec_lock);
    if (f.request) {
        purge(g_requests, now);
        auto it = g_requests.find(request_record_key(f));
        if (it == g_requests.end()) {
            Record rec;
            rec.time = now;
            g_requests.emplace(request_record_key(f), rec);
            return ok(err), SDF_DECODE_OK;
        }
        if (it->second.hasText)
            send_text(it->second.text.data(), it->second.text.size(), it->second.dest, nullptr);
        sdf_fn_uaSetError(err, SDF_ERR_NONE);
        return SDF_DECODE_RETRANSMISSION;
    }
    purge(g_responses, now);
    purge(g_acks, now);
    std::string key = response_record_key(f);
    auto it = g_responses.find(key);
    if (it == g_responses.end()) {
        Record rec;
        rec.time = now;
        g_responses.emplace(key, rec);
        return ok(err), SDF_DECODE_OK;
    }
    // Each copy of a final answer to an INVITE gets its ACK again: the one the
    // program sent for a 2xx (or a challenge), the one sent here for a failure.
    if (f.cseqMethod == "INVITE" && f.status >= 200) {
        auto a = g_acks.find(ack_record_key(f));
        if (a != g_acks.end() && a->second.resent < kMaxResent) {
            ++a->second.resent;
            send_text(a->second.text.data(), a->second.text.size(), a->second.dest, nullptr);
        }
    }
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return SDF_DECODE_RETRANSMISSION;
}

bool sdf_ivk_uaUpdateRetransmissions(SipMessage* msg, SdfEventContext* /*ctx*/, SipError* err)
{
    if (!msg)
        return fail(err, SDF_ERR_INVALID_PARAM);
    Facts f = facts(msg);
    if (!f.valid)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfTimerKey* key = nullptr;
    if (!f.request) {
        // INVITE: any response ends the retransmission of the request; others: a final.
        if (f.cseqMethod == "INVITE" || f.status >= 200) {
            if (make_key(&key, f, f.cseqMethod.c_str(), false)) {
                stop_retrans(key);
                sdf_ivk_uaFreeTimerKey(key);
            }
        }
    } else if (f.method == "ACK") {
        if (make_key(&key, f, "INVITE", true)) {
            stop_retrans(key);
            sdf_ivk_uaFreeTimerKey(key);
        }
    }
    return ok(err);
}

// ---------------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------------
bool sdf_ivk_uaHandleCall(SdfCallObject** callp, SdfEventContext* ctx, SipError* err)
{
    if (!callp || !*callp)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfCallObject* call = *callp;
    SipMessage* msg = call->uasTransaction->message ? call->uasTransaction->message
                                                    : call->uacTransaction->message;
    if (!msg)
        return fail(err, SDF_ERR_INVALID_PARAM);
    Facts f = facts(msg);
    if (!f.valid)
        return fail(err, SDF_ERR_INVALID_PARAM);
    sdf_ivk_uaUpdateRetransmissions(msg, ctx, nullptr);
    if (!f.request)
        return fail(err, SDF_ERR_INVALID_STATE); // a response of no known request
    const std::string& m = f.method;
    if (m == "INVITE") {
        call->callInfo.state = SDF_CALL_INVITE_RECEIVED;
        sdf_detail::learn_dialog(call, msg, true);
        return run(&SdfCallbacks::newCallReceived, callp, ctx, err);
    }
    if (m == "ACK")
        return ok(err); // nothing to acknowledge
    if (m == "CANCEL") {
        form_answer(call->uasTransaction, msg, 481, call);
        return fail(err, SDF_ERR_ANSWER_FORMED);
    }
    if (m == "BYE")
        return fail(err, SDF_ERR_REQUEST_REFUSED);
    bool formed = false;
    if (run_request(is_transaction_method(m) ? &SdfCallbacks::transactionReceived
                                             : &SdfCallbacks::unknownMethodReceived,
                    callp, ctx, msg, f, &formed, err))
        return true;
    return formed ? fail(err, SDF_ERR_ANSWER_FORMED) : false;
}

namespace {

// Our CANCEL joins the call: in the client transaction it was formed in, or kept
// aside among the overlapping ones when that transaction holds another message.
void note_cancel(SdfCallObject* call, SipMessage* msg)
{
    SdfTransaction* t = call->uacTransaction;
    if (t->message != msg) {
        SdfTransaction* o = nullptr;
        if (sdf_ivk_uaInitTransaction(&o, nullptr)) {
            set_txn_request(o, msg, "CANCEL");
            o->client = true;
            if (!sdf_listAppend(&call->overlapTransactions, o, nullptr))
                sdf_ivk_uaFreeTransaction(o);
        }
    } else {
        set_txn_request(t, msg, "CANCEL");
    }
    const SdfCallState st = call->callInfo.state;
    if (st == SDF_CALL_INVITE_SENT || st == SDF_CALL_RINGING_RECEIVED)
        call->callInfo.state = SDF_CALL_CANCEL_SENT;
}

// Retransmits a request we sent until its answer (or its time-out).
void retransmit_request(SdfCallObject* call, const Facts& f, const char* text, size_t len,
                        const SipTranspAddr& dest)
{
    const bool invite = f.method == "INVITE";
    uint32_t inv = 5, non = 9;
    sdf_fn_uaGetRetransCount(&inv, &non);
    SdfTimerKey* key = nullptr;
    if (make_key(&key, f, f.method.c_str(), false)) {
        start_retrans(call, text, len, dest, key, invite ? inv : non, !invite);
        sdf_ivk_uaFreeTimerKey(key);
    }
}

// The CANCEL held back until the INVITE has a provisional answer (RFC 3261 9.1)
// goes out now, retransmitted as any request.
void send_held_cancel(SdfCallObject* call)
{
    SipMessage* msg = call->heldCancel;
    if (!msg)
        return;
    call->heldCancel = nullptr;
    const Facts f = facts(msg);
    SipTranspAddr dest{};
    char* text = nullptr;
    size_t len = 0;
    if (f.valid && sdf_fn_uaGetDestination(call, msg, &dest, nullptr) &&
        sip_encodeMessageToString(msg, &text, &len, nullptr)) {
        if (send_text(text, len, dest, nullptr))
            retransmit_request(call, f, text, len, dest);
        free(text);
    }
    sip_freeSipMessage(msg);
}

// A final answer ends the INVITE: a CANCEL still held back has nothing left to cancel.
void drop_held_cancel(SdfCallObject* call)
{
    if (!call->heldCancel)
        return;
    sip_freeSipMessage(call->heldCancel);
    call->heldCancel = nullptr;
}

uint32_t update_request(SdfCallObject** storedp, SipMessage* msg, const Facts& f,
                        SdfEventContext* ctx, SipError* err)
{
    SdfCallObject* call = *storedp;
    SdfCommonInfo* ci = call->commonInfo;
    SdfCallState st = call->callInfo.state;
    const std::string& m = f.method;

    if (m == "ACK") {
        SdfTransaction* t = server_txn(call, "INVITE", f.cseq);
        if (!t) {
            sdf_fn_uaSetError(err, SDF_ERR_INVALID_STATE);
            return SDF_UPDATE_INVALID_STATE;
        }
        SipMessage* answer = t->message;
        const bool refused = answer && answer->type == SipMessageResponse &&
                             answer->m->status_code >= 300;
        set_txn_message(call->uasTransaction, msg);
        if (refused && st != SDF_CALL_FAILED) {
            t->state = SDF_TXN_COMPLETED; // ACK of a refused re-INVITE (491 ...)
            return ok(err), SDF_UPDATE_HANDLED;
        }
        SdfCallCallbackFn SdfCallbacks::*slot = nullptr;
        if (st == SDF_CALL_ACCEPTED_SENT)
            slot = &SdfCallbacks::callAcknowledged;
        else if (st == SDF_CALL_REINVITE_RECEIVED)
            slot = &SdfCallbacks::reInviteAcknowledged;
        else if (st == SDF_CALL_FAILED)
            slot = &SdfCallbacks::failedCallAcknowledged;
        else if (st == Sdf_en_callEstablished) {
            return ok(err), SDF_UPDATE_HANDLED; // ACK of a refused re-INVITE
        } else {
            sdf_fn_uaSetError(err, SDF_ERR_INVALID_STATE);
            return SDF_UPDATE_INVALID_STATE;
        }
        if (slot != &SdfCallbacks::failedCallAcknowledged)
            call->callInfo.state = Sdf_en_callEstablished;
        t->state = SDF_TXN_COMPLETED;
        run(slot, storedp, ctx, err);
        return SDF_UPDATE_HANDLED;
    }

    if (m == "CANCEL") {
        SdfTransaction* inv = server_txn(call, "INVITE", f.cseq);
        if (!inv || (st != SDF_CALL_INVITE_RECEIVED && st != SDF_CALL_RINGING_SENT)) {
            // Nothing to cancel (answered already): 200 to the CANCEL only (RFC 3261 9.2).
            park_server_txn(call);
            set_txn_request(call->uasTransaction, msg, "CANCEL");
            form_answer(call->uasTransaction, msg, inv ? 200 : 481, call);
            sdf_fn_uaSetError(err, SDF_ERR_ANSWER_FORMED_ALT);
            return SDF_UPDATE_FAILED;
        }
        park_server_txn(call);
        set_txn_request(call->uasTransaction, msg, "CANCEL");
        call->callInfo.state = SDF_CALL_CANCEL_RECEIVED;
        run(&SdfCallbacks::cancelReceived, storedp, ctx, err);
        return SDF_UPDATE_HANDLED;
    }

    // Requests of the dialog: CSeq order.
    if (ci->remoteCseq && f.cseq < ci->remoteCseq) {
        park_server_txn(call);
        set_txn_request(call->uasTransaction, msg, m.c_str());
        form_answer(call->uasTransaction, msg, 500, call);
        sdf_fn_uaSetError(err, SDF_ERR_ANSWER_FORMED_ALT);
        return SDF_UPDATE_FAILED;
    }
    if (ci->remoteCseq && f.cseq == ci->remoteCseq && call->uasTransaction->method &&
        m == call->uasTransaction->method) {
        sdf_fn_uaSetError(err, SDF_ERR_NONE);
        return SDF_UPDATE_RETRANSMISSION;
    }

    if (m == "INVITE") {
        if (st == SDF_CALL_REINVITE_SENT || st == SDF_CALL_REINVITE_RECEIVED) {
            // Glare: one offer at a time (RFC 3261 14.2).
            ci->remoteCseq = f.cseq;
            park_server_txn(call);
            set_txn_request(call->uasTransaction, msg, "INVITE");
            form_answer(call->uasTransaction, msg, 491, call);
            sdf_fn_uaSetError(err, SDF_ERR_ANSWER_FORMED_ALT);
            return SDF_UPDATE_FAILED;
        }
        if (st != Sdf_en_callEstablished) {
            // No offer can be taken now: the dialog is not confirmed yet, or it is
            // over (our BYE crossed it, RFC 5407, or theirs came).
            uint16_t code = 481;
            const char* header = nullptr;
            std::string value;
            switch (st) {
            case SDF_CALL_INVITE_SENT:
            case SDF_CALL_RINGING_RECEIVED:
            case SDF_CALL_CANCEL_SENT:
            case SDF_CALL_ACCEPTED_SENT:
            case SDF_CALL_ACCEPTED_RECEIVED:
                code = 491; // our INVITE, or its ACK, is still under way (RFC 3261 14.2)
                break;
            case SDF_CALL_INVITE_RECEIVED:
            case SDF_CALL_RINGING_SENT:
                // Theirs has no final answer yet (RFC 3261 14.2).
                code = 500;
                header = "Retry-After";
                value = std::to_string(random() % 11);
                break;
            default:
                break;
            }
            // The answer is formed in a transaction of its own beside the server
            // transaction, whose request may still wait for its answer.
            ci->remoteCseq = f.cseq;
            SdfTransaction* t = nullptr;
            if (!sdf_ivk_uaInitTransaction(&t, nullptr)) {
                sdf_fn_uaSetError(err, SDF_ERR_NO_MEMORY);
                return SDF_UPDATE_FAILED;
            }
            set_txn_request(t, msg, "INVITE");
            form_answer(t, msg, code, call, header, value);
            keep_few_server_txns(call);
            if (!sdf_listAppend(&call->overlapTransactions, t, nullptr)) {
                sdf_ivk_uaFreeTransaction(t);
                sdf_fn_uaSetError(err, SDF_ERR_NO_MEMORY);
                return SDF_UPDATE_FAILED;
            }
            sdf_fn_uaSetError(err, SDF_ERR_ANSWER_FORMED_ALT);
            return SDF_UPDATE_FAILED;
        }
        ci->remoteCseq = f.cseq;
        park_server_txn(call);
        set_txn_request(call->uasTransaction, msg, "INVITE");
        sdf_detail::learn_dialog(call, msg, false);
        call->callInfo.state = SDF_CALL_REINVITE_RECEIVED;
        run(&SdfCallbacks::reInviteReceived, storedp, ctx, err);
        return SDF_UPDATE_HANDLED;
    }

    if (m == "BYE") {
        if (!is_dialog_state(st) && st != SDF_CALL_RINGING_SENT && st != SDF_CALL_INVITE_RECEIVED &&
            st != SDF_CALL_BYE_SENT) {
            sdf_fn_uaSetError(err, SDF_ERR_INVALID_STATE);
            return SDF_UPDATE_INVALID_STATE;
        }
        ci->remoteCseq = f.cseq;
        park_server_txn(call);
        set_txn_request(call->uasTransaction, msg, "BYE");
        call->callInfo.state = SDF_CALL_BYE_RECEIVED;
        run(&SdfCallbacks::callTerminateRequest, storedp, ctx, err);
        return SDF_UPDATE_HANDLED;
    }

    // A NOTIFY may come before the 200 of its SUBSCRIBE: it sets up the dialog then
    // (the notifier's tag, its Contact as the target, its Record-Route as the route
    // set), or requests of ours inside the subscription would go to the SUBSCRIBE's
    // Request-URI. The 200 that follows finds the tag known and changes nothing.
    SdfCallObjectKey* key = ci->key;
    if (m == "NOTIFY" && key && key->caller && key->to && !key->to->tag && !f.fromTag.empty()) {
        replace_text(&key->to->tag, f.fromTag.c_str(), nullptr);
        sdf_detail::learn_dialog(call, msg, true);
    }

    ci->remoteCseq = f.cseq;
    park_server_txn(call);
    set_txn_request(call->uasTransaction, msg, m.c_str());
    bool formed = false;
    run_request(is_transaction_method(m) ? &SdfCallbacks::transactionReceived
                                         : &SdfCallbacks::unknownMethodReceived,
                storedp, ctx, msg, f, &formed, err);
    if (formed) {
        sdf_fn_uaSetError(err, SDF_ERR_ANSWER_FORMED_ALT);
        return SDF_UPDATE_FAILED;
    }
    return SDF_UPDATE_HANDLED;
}

// The client transaction of call that a response answers (the regular one or an
// overlapping one, such as our CANCEL).
SdfTransaction* client_txn(SdfCallObject* call, const Facts& f)
{
    auto matches = [&](SdfTransaction* t) {
        return t && t->method && f.cseqMethod == t->method && txn_cseq(t) == f.cseq &&
               t->request && t->request->type == SipMessageRequest;
    };
    if (matches(call->uacTransaction))
        return call->uacTransaction;
    for (uint32_t i = 0; i < call->overlapTransactions.size; ++i) {
        auto* t = static_cast<SdfTransaction*>(call->overlapTransactions.items[i]);
        if (matches(t))
            return t;
    }
    return nullptr;
}

uint32_t update_response(SdfCallObject** storedp, SipMessage* msg, const Facts& f,
                         SdfEventContext* ctx, SipError* err)
{
    SdfCallObject* call = *storedp;
    SdfTransaction* t = client_txn(call, f);
    if (!t) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_STATE);
        return SDF_UPDATE_INVALID_STATE;
    }
    SdfCallObjectKey* k = call->commonInfo->key;
    const bool final = f.status >= 200;
    if (t->state == SDF_TXN_COMPLETED && final) {
        sdf_fn_uaSetError(err, SDF_ERR_NONE);
        return SDF_UPDATE_RETRANSMISSION;
    }
    if (f.cseqMethod == "INVITE" && dialog_ending(call->callInfo.state) && t->request &&
        !facts(t->request).toTag.empty()) {
        // Our re-INVITE was still open when the dialog ended: its answer only ends
        // its transaction, nothing of it reaches the program, and the call is not
        // taken up again. A final answer is acknowledged, a 2xx as well.
        if (final) {
            t->state = SDF_TXN_COMPLETED;
            ack_final(call, t, msg);
        }
        return ok(err), SDF_UPDATE_HANDLED;
    }
    // The callbacks read the response from the client transaction: a transaction kept
    // aside that gets a response they are told of comes back into it.
    if (t != call->uacTransaction && f.cseqMethod != "CANCEL" &&
        (final || f.cseqMethod == "INVITE")) {
        swap_txn(t, call->uacTransaction);
        t = call->uacTransaction;
    }
    set_txn_message(t, msg);
    sip_addRefSipMessage(msg);
    if (t->response)
        sip_freeSipMessage(t->response);
    t->response = msg;
    if (final)
        t->state = SDF_TXN_COMPLETED;
    const std::string& m = f.cseqMethod;
    SdfCallState st = call->callInfo.state;

    if (m == "CANCEL")
        return ok(err), SDF_UPDATE_HANDLED; // the INVITE's 487 completes it

    if (m != "INVITE") {
        if (!final)
            return ok(err), SDF_UPDATE_HANDLED;
        if (m == "SUBSCRIBE" && f.status < 300 && k && k->to && !f.toTag.empty() && !k->to->tag) {
            replace_text(&k->to->tag, f.toTag.c_str(), nullptr);
            sdf_detail::learn_dialog(call, msg, true);
        }
        if (m == "BYE") {
            call->callInfo.state = SDF_CALL_TERMINATED;
            run(&SdfCallbacks::callTerminated, storedp, ctx, err);
        } else {
            run(&SdfCallbacks::transactionCompleted, storedp, ctx, err);
        }
        return SDF_UPDATE_HANDLED;
    }

    const bool reinvite = st == SDF_CALL_REINVITE_SENT;
    if (!final) {
        if (!reinvite && f.status > 100 && !f.toTag.empty() && k && k->to) {
            replace_text(&k->to->tag, f.toTag.c_str(), nullptr);
            sdf_detail::learn_dialog(call, msg, true);
        }
        if (reinvite)
            return ok(err), SDF_UPDATE_HANDLED;
        if (st == SDF_CALL_INVITE_SENT)
            call->callInfo.state = SDF_CALL_RINGING_RECEIVED;
        send_held_cancel(call);
        run(&SdfCallbacks::inProgress, storedp, ctx, err);
        return SDF_UPDATE_HANDLED;
    }
    if (!reinvite)
        drop_held_cancel(call);
    if (f.status < 300) {
        if (!reinvite && k && k->to && !f.toTag.empty())
            replace_text(&k->to->tag, f.toTag.c_str(), nullptr);
        sdf_detail::learn_dialog(call, msg, !reinvite);
        call->callInfo.state = reinvite ? Sdf_en_callEstablished : SDF_CALL_ACCEPTED_RECEIVED;
        run(reinvite ? &SdfCallbacks::reInviteAccepted : &SdfCallbacks::callAccepted, storedp,
            ctx, err);
        return SDF_UPDATE_HANDLED;
    }
    if (f.status != 401 && f.status != 407)
        ack_final(call, t, msg);
    if (reinvite) {
        call->callInfo.state = Sdf_en_callEstablished;
        run(&SdfCallbacks::reInviteFailed, storedp, ctx, err);
        return SDF_UPDATE_HANDLED;
    }
    call->callInfo.state = SDF_CALL_FAILED;
    if (st == SDF_CALL_CANCEL_SENT && f.status == 487)
        run(&SdfCallbacks::cancelCompleted, storedp, ctx, err);
    else if (f.status < 400)
        run(&SdfCallbacks::callRedirected, storedp, ctx, err);
    else
        run(&SdfCallbacks::callFailed, storedp, ctx, err);
    return SDF_UPDATE_HANDLED;
}

} // namespace

uint32_t sdf_ivk_uaUpdateCallDetails(SdfCallObject** storedp, SdfCallObject* received,
                                     SdfEventContext* ctx, SipError* err)
{
    if (!storedp || !*storedp || !received || !(*storedp)->commonInfo) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return SDF_UPDATE_FAILED;
    }
    SipMessage* msg = received->uasTransaction->message ? received->uasTransaction->message
                                                        : received->uacTransaction->message;
    Facts f = facts(msg);
    if (!msg || !f.valid) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return SDF_UPDATE_FAILED;
    }
    sdf_ivk_uaUpdateRetransmissions(msg, ctx, nullptr);
    sip_addRefSipMessage(msg);
    uint32_t r = f.request ? update_request(storedp, msg, f, ctx, err)
                           : update_response(storedp, msg, f, ctx, err);
    sip_freeSipMessage(msg);
    return r;
}

bool sdf_ivk_uaGetTransactionForRequest(SdfCallObject* call, SipMessage* request,
                                        SdfTransaction** txn, SipError* err)
{
    if (!call || !request || !txn)
        return fail(err, SDF_ERR_INVALID_PARAM);
    Facts f = facts(request);
    SdfTransaction* t = server_txn(call, f.method, f.cseq);
    if (!t || !t->message)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    sdf_ivk_uaAddRefCallObject(call, nullptr);
    *txn = t;
    return ok(err);
}

void sdf_ivk_uaReleaseTransaction(SdfCallObject* call, SdfTransaction* txn)
{
    if (call && txn)
        sdf_ivk_uaFreeCallObject(call);
}

uint32_t sdf_ivk_uaValidateUri(SdfCallObject* call, SdfInitData* profile, uint16_t* status,
                               SipError* err)
{
    if (!call || !status) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return SDF_URI_INVALID;
    }
    SipMessage* msg = call->uasTransaction->message ? call->uasTransaction->message
                                                    : call->uacTransaction->message;
    if (!msg) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return SDF_URI_INVALID;
    }
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    osip_via_t* via = nullptr;
    if (osip_message_get_via(msg->m, 0, &via) < 0 || !via) {
        *status = 400;
        return SDF_URI_FAILED;
    }
    if (msg->type == SipMessageResponse)
        return SDF_URI_VALID;
    if (profile && profile->transport && profile->transport->address && via->host &&
        strcmp(profile->transport->address, via->host) == 0) {
        uint16_t vp = port_of(via->port);
        uint16_t own = profile->transport->port ? profile->transport->port : 5060;
        if ((vp ? vp : 5060) == own) {
            *status = 482;
            return SDF_URI_DISCARDED;
        }
    }
    osip_uri_t* u = msg->m->req_uri;
    if (!u || !u->scheme ||
        (osip_strcasecmp(u->scheme, "sip") != 0 && osip_strcasecmp(u->scheme, "sips") != 0)) {
        *status = 416;
        return SDF_URI_INVALID;
    }
    return SDF_URI_VALID;
}

// ---------------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------------
bool sdf_fn_uaGetDestination(SdfCallObject* call, SipMessage* msg, SipTranspAddr* addr,
                             SipError* err)
{
    if (!msg || !addr)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_message_t* m = msg->m;
    if (msg->type == SipMessageResponse) {
        osip_via_t* via = nullptr;
        if (osip_message_get_via(m, 0, &via) < 0 || !via || !via->host)
            return fail(err, SDF_ERR_INVALID_PARAM);
        osip_generic_param_t* rec = nullptr;
        osip_generic_param_t* rport = nullptr;
        osip_via_param_get_byname(via, const_cast<char*>("received"), &rec);
        osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport);
        std::string host = rec && rec->gvalue ? rec->gvalue : via->host;
        uint16_t port = rport ? port_of(rport->gvalue) : 0;
        if (!port)
            port = port_of(via->port);
        return resolve(host, port, addr, err);
    }
    osip_route_t* route = nullptr;
    if (osip_message_get_route(m, 0, &route) >= 0 && route && route->url && route->url->host)
        return resolve(route->url->host, port_of(route->url->port), addr, err);
    if (call && call->initData && call->initData->outboundProxy &&
        call->initData->outboundProxy->address && *call->initData->outboundProxy->address)
        return resolve(call->initData->outboundProxy->address, call->initData->outboundProxy->port,
                       addr, err);
    if (call && call->commonInfo && call->commonInfo->destHost && from_tag(m->to).empty())
        return resolve(call->commonInfo->destHost, call->commonInfo->destPort, addr, err);
    if (!m->req_uri || !m->req_uri->host)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return resolve(m->req_uri->host, port_of(m->req_uri->port), addr, err);
}

namespace {

void record_sent_response(const Facts& f, const char* text, size_t len, const SipTranspAddr& dest)
{
    std::lock_guard<std::mutex> g(g_rec_lock);
    note_sent(g_requests[request_record_key(f)], text, len, dest);
}

void after_request_sent(SdfCallObject* call, SipMessage* msg, const Facts& f, const char* text,
                        size_t len, const SipTranspAddr& dest)
{
    const std::string& m = f.method;
    if (m == "ACK") {
        if (call->callInfo.state == SDF_CALL_ACCEPTED_RECEIVED ||
            call->callInfo.state == SDF_CALL_REACK_RELEASED)
            call->callInfo.state = call->callInfo.state == SDF_CALL_REACK_RELEASED
                                       ? SDF_CALL_REACK_RELEASED
                                       : Sdf_en_callEstablished;
        record_ack(f, text, len, dest);
        return;
    }
    SdfCallState st = call->callInfo.state;
    SdfTransaction* t = call->uacTransaction;
    if (m == "CANCEL") {
        note_cancel(call, msg);
    } else {
        set_txn_request(t, msg, m.c_str());
        t->sent = true;
        t->dest = dest;
        sip_addRefSipMessage(msg);
        if (call->lastRequest)
            sip_freeSipMessage(call->lastRequest);
        call->lastRequest = msg;
        if (call->commonInfo)
            call->commonInfo->localCseq = f.cseq;
        if (m == "INVITE") {
            if (st == Sdf_en_idle || st == SDF_CALL_FAILED || st == SDF_CALL_TERMINATED) {
                call->callInfo.state = SDF_CALL_INVITE_SENT;
                if (call->commonInfo && call->commonInfo->key)
                    call->commonInfo->key->caller = true;
            } else if (st == Sdf_en_callEstablished) {
                call->callInfo.state = SDF_CALL_REINVITE_SENT;
            }
        } else if (m == "BYE") {
            call->callInfo.state = SDF_CALL_BYE_SENT;
        }
    }
    retransmit_request(call, f, text, len, dest);
}

void after_response_sent(SdfCallObject* call, SipMessage* msg, const Facts& f, const char* text,
                         size_t len, const SipTranspAddr& dest)
{
    record_sent_response(f, text, len, dest);
    SdfTransaction* t = server_txn(call, f.cseqMethod, f.cseq);
    if (t) {
        set_txn_message(t, msg);
        t->state = f.status >= 200 ? SDF_TXN_COMPLETED : SDF_TXN_SENT;
    }
    SdfCallState st = call->callInfo.state;
    SdfCallObjectKey* k = call->commonInfo ? call->commonInfo->key : nullptr;
    // An answer to a request whose CSeq names another method (a refused one) is sent
    // once: it neither moves the call nor is repeated like an INVITE's answer.
    SipMessage* q = t ? t->request : call->uasTransaction ? call->uasTransaction->request : nullptr;
    if (q && q->type == SipMessageRequest && q->m && q->m->sip_method) {
        const Facts rf = facts(q);
        if (rf.cseq == f.cseq && rf.cseqMethod == f.cseqMethod && f.cseqMethod != rf.method)
            return;
    }
    if (f.cseqMethod == "INVITE") {
        if (k && k->to && !f.toTag.empty() && !k->to->tag && st != SDF_CALL_REINVITE_RECEIVED)
            replace_text(&k->to->tag, f.toTag.c_str(), nullptr);
        // The answer of the INVITE that opened the call (one in its dialog, such as a
        // second INVITE refused, leaves the call as it is).
        const bool initial = (st == SDF_CALL_INVITE_RECEIVED || st == SDF_CALL_RINGING_SENT ||
                              st == SDF_CALL_CANCEL_RECEIVED) &&
                             !(q && q->type == SipMessageRequest && !facts(q).toTag.empty());
        if (f.status < 200) {
            if (st == SDF_CALL_INVITE_RECEIVED)
                call->callInfo.state = SDF_CALL_RINGING_SENT;
            return;
        }
        if (f.status < 300) {
            if (initial)
                call->callInfo.state = SDF_CALL_ACCEPTED_SENT;
        } else if (initial) {
            call->callInfo.state = SDF_CALL_FAILED;
        } else if (st == SDF_CALL_REINVITE_RECEIVED) {
            call->callInfo.state = Sdf_en_callEstablished;
        }
        uint32_t inv = 5, non = 9;
        sdf_fn_uaGetRetransCount(&inv, &non);
        SdfTimerKey* key = nullptr;
        if (make_key(&key, f, "INVITE", true)) {
            start_retrans(call, text, len, dest, key, inv, true);
            sdf_ivk_uaFreeTimerKey(key);
        }
        return;
    }
    if (f.cseqMethod == "BYE" && f.status >= 200 && st == SDF_CALL_BYE_RECEIVED)
        call->callInfo.state = SDF_CALL_TERMINATED;
}

} // namespace

bool sdf_ivk_uaSendCallToPeer(SdfCallObject* call, SipMessage* msg, uint32_t /*options*/,
                              uint32_t /*reserved1*/, void* /*reserved2*/, SipError* err)
{
    if (!call || !msg)
        return fail(err, SDF_ERR_INVALID_PARAM);
    Facts f = facts(msg);
    if (!f.valid)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SipTranspAddr dest{};
    if (!sdf_fn_uaGetDestination(call, msg, &dest, err))
        return false;
    if (f.request && f.method == "CANCEL" && call->callInfo.state == SDF_CALL_INVITE_SENT) {
        // The INVITE has had no answer yet: the CANCEL waits for a provisional one
        // (RFC 3261 9.1). A final answer, or the INVITE's own time-out, ends the
        // INVITE without it.
        sip_addRefSipMessage(msg);
        drop_held_cancel(call);
        call->heldCancel = msg;
        note_cancel(call, msg);
        return ok(err);
    }
    char* text = nullptr;
    size_t len = 0;
    if (!sip_encodeMessageToString(msg, &text, &len, err))
        return false;
    if (!send_text(text, len, dest, err)) {
        free(text);
        return false;
    }
    sip_addRefSipMessage(msg);
    if (f.request)
        after_request_sent(call, msg, f, text, len, dest);
    else
        after_response_sent(call, msg, f, text, len, dest);
    sip_freeSipMessage(msg);
    free(text);
    return ok(err);
}

// ---------------------------------------------------------------------------------
// Transactions opened, ended and abandoned by the program
// ---------------------------------------------------------------------------------
namespace {

} // namespace

bool sdf_detail::park_client_txn(SdfCallObject* call, SipError* err)
{
    SdfTransaction* u = call->uacTransaction;
    SdfTransaction* t = nullptr;
    if (!sdf_ivk_uaInitTransaction(&t, err))
        return false;
    swap_txn(t, u);
    SdfList* l = &call->overlapTransactions;
    // A few kept-aside transactions at most: the oldest goes first.
    while (l->size >= 6)
        sdf_listDeleteAt(l, 0, nullptr);
    if (!sdf_listAppend(l, t, err)) {
        swap_txn(t, u);
        sdf_ivk_uaFreeTransaction(t);
        return false;
    }
    return ok(err);
}

namespace {

bool pending(const SdfTransaction* t, const char* method)
{
    return t && t->state == SDF_TXN_SENT && t->method && t->request &&
           t->request->type == SipMessageRequest && (!method || strcmp(t->method, method) == 0);
}

bool invite_pending(SdfCallObject* call)
{
    if (pending(call->uacTransaction, "INVITE"))
        return true;
    for (uint32_t i = 0; i < call->overlapTransactions.size; ++i) {
        auto* t = static_cast<SdfTransaction*>(call->overlapTransactions.items[i]);
        if (t->client && pending(t, "INVITE"))
            return true;
    }
    return false;
}

void stop_message_retrans(SipMessage* msg, bool response)
{
    if (!msg)
        return;
    Facts f = facts(msg);
    if (!f.valid)
        return;
    SdfTimerKey* key = nullptr;
    if (make_key(&key, f, response ? "INVITE" : f.method.c_str(), response)) {
        stop_retrans(key);
        sdf_ivk_uaFreeTimerKey(key);
    }
}

} // namespace

bool sdf_ivk_uaStartTransaction(SdfCallObject* call, const char* method, SipError* err)
{
    if (!call || !call->uacTransaction || !method || !*method)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfTransaction* u = call->uacTransaction;
    const bool cancel = strcmp(method, "CANCEL") == 0;
    if (u->state == SDF_TXN_STARTED)
        return fail(err, SDF_ERR_INVALID_STATE);
    if (cancel && !invite_pending(call))
        return fail(err, SDF_ERR_INVALID_STATE);
    if (!cancel && strcmp(method, "INVITE") == 0 && invite_pending(call))
        return fail(err, SDF_ERR_INVALID_STATE);
    if (pending(u, nullptr) && !sdf_detail::park_client_txn(call, err))
        return false;
    sdf_listDeleteAll(&u->headerLists, nullptr);
    sdf_listDeleteAll(&u->bodies, nullptr);
    if (!replace_text(&u->method, method, err))
        return false;
    u->state = SDF_TXN_STARTED;
    return ok(err);
}

bool sdf_ivk_uaEndTransaction(SdfCallObject* call, SipError* err)
{
    if (!call || !call->uacTransaction)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfTransaction* u = call->uacTransaction;
    if (u->state == SDF_TXN_IDLE)
        return fail(err, SDF_ERR_INVALID_STATE);
    if (u->state == SDF_TXN_STARTED) // formed but never sent
        return fail(err, SDF_ERR_INVALID_STATE);
    return ok(err);
}

bool sdf_ivk_uaClearTransaction(SdfCallObject* call, uint32_t which, SipError* err)
{
    if (!call || !call->uacTransaction || !call->uasTransaction ||
        (which != SDF_TXN_CLIENT && which != SDF_TXN_SERVER))
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (which == SDF_TXN_CLIENT) {
        SdfTransaction* u = call->uacTransaction;
        if (u->state == SDF_TXN_SENT)
            stop_message_retrans(u->request, false);
        sdf_ivk_uaResetTransaction(u);
    } else {
        SdfTransaction* u = call->uasTransaction;
        if (u->message && u->message->type == SipMessageResponse)
            stop_message_retrans(u->message, true);
        sdf_ivk_uaResetTransaction(u);
    }
    return ok(err);
}

// ---------------------------------------------------------------------------------
// INVITE transactions that outlive their call
// ---------------------------------------------------------------------------------
void sdf_ivk_uaKeepPendingInvite(SdfCallObject* call)
{
    if (!call || !call->uacTransaction)
        return;
    SdfTransaction* t = nullptr;
    if (pending(call->uacTransaction, "INVITE"))
        t = call->uacTransaction;
    for (uint32_t i = 0; !t && i < call->overlapTransactions.size; ++i) {
        auto* o = static_cast<SdfTransaction*>(call->overlapTransactions.items[i]);
        if (o->client && pending(o, "INVITE"))
            t = o;
    }
    if (!t || !t->sent)
        return;
    const Facts f = facts(t->request);
    char* text = nullptr;
    size_t len = 0;
    if (!f.valid || f.branch.empty() || !sip_encodeMessageToString(t->request, &text, &len, nullptr))
        return;
    const int64_t now = now_ms();
    KeptInvite kept;
    kept.time = now;
    kept.text.assign(text, len);
    kept.dest = t->dest;
    free(text);
    std::lock_guard<std::mutex> g(g_rec_lock);
    g_kept_invites[invite_record_key(f)] = std::move(kept);
    purge_kept_invites(now);
}

bool sdf_ivk_uaAckFailureOfKeptInvite(SipMessage* response, SipError* err)
{
    if (!invite_failure(response))
        return fail(err, SDF_ERR_INVALID_PARAM);
    KeptInvite kept;
    {
        std::lock_guard<std::mutex> g(g_rec_lock);
        purge_kept_invites(now_ms());
        auto it = g_kept_invites.find(invite_record_key(facts(response)));
        if (it == g_kept_invites.end())
            return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
        kept = it->second;
    }
    SipMessage* invite = nullptr;
    if (sip_decodeMessage(kept.text.data(), kept.text.size(), &invite, nullptr, err) != SIP_DECODE_OK ||
        !invite) {
        sip_freeSipMessage(invite);
        return fail(err, SDF_ERR_INVALID_STATE);
    }
    SipMessage* ack = make_ack(invite->m, response);
    sip_freeSipMessage(invite);
    if (!ack)
        return fail(err, SDF_ERR_NO_MEMORY);
    const bool sent = send_ack(ack, kept.dest, err);
    sip_freeSipMessage(ack);
    return sent && ok(err);
}

bool sdf_ivk_uaAckFailureFromAnswer(SipMessage* response, const SipTranspAddr* dest, SipError* err)
{
    if (!invite_failure(response) || !dest)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SipMessage* ack = make_ack_from_answer(response);
    if (!ack)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const bool sent = send_ack(ack, *dest, err);
    sip_freeSipMessage(ack);
    return sent && ok(err);
}
