// Call model of the SIP toolkit: keys, common information, application data, event
// contexts, header lists, transactions and call objects.
#include "sdf_call.h"

#include "sdf_callbacks.h"
#include "sdf_init_data.h"
#include "sdf_internal.h"
#include "sip_message.h"

#include "core/qd_sip_event.h"

#include <cstdlib>
#include <cstring>
#include <new>

using sdf_detail::fail;
using sdf_detail::free_msg_body_element;
using sdf_detail::ok;
using sdf_detail::replace_text;
using sdf_detail::same_text;

namespace sdf_detail {

bool replace_text(char** slot, const char* text, SipError* err)
{
    char* copy = nullptr;
    if (text && !(copy = sdf_fn_uaStrdup(text, err)))
        return false;
    sdf_fn_uaFree(*slot);
    *slot = copy;
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool same_text(const char* a, const char* b)
{
    return strcmp(a ? a : "", b ? b : "") == 0;
}

} // namespace sdf_detail

namespace {


// Allocates T with new (its atomics need construction) and counts the handle.
template <typename T>
T* make(SdfHandleKind kind, SipError* err)
{
    T* p = new (std::nothrow) T{};
    if (!p) {
        sdf_fn_uaSetError(err, SDF_ERR_NO_MEMORY);
        return nullptr;
    }
    sdf_fn_uaHandleCreated(kind);
    return p;
}

template <typename T>
void destroy(T* p, SdfHandleKind kind)
{
    delete p;
    sdf_fn_uaHandleReleased(kind);
}

// Drops one reference of an atomic count; true when it was the last.
bool drop_ref(std::atomic<int32_t>& count)
{
    return count.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

void free_header_element(void* hdr)
{
    sip_freeSipHeader(static_cast<SipHeader*>(hdr));
}

void free_transaction_element(void* txn)
{
    sdf_ivk_uaFreeTransaction(static_cast<SdfTransaction*>(txn));
}

void free_body_list_element(void* p)
{
    auto* bl = static_cast<SdfMsgBodyList*>(p);
    sdf_listDeleteAll(&bl->bodies, nullptr);
    sdf_fn_uaFree(bl->correlation);
    destroy(bl, SDF_HANDLE_HEADER_LIST);
}

} // namespace

// ---------------------------------------------------------------------------------
// Name information
// ---------------------------------------------------------------------------------

bool sdf_ivk_uaInitNameInfo(SdfNameInfo** info, SipError* err)
{
    if (!info)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *info = make<SdfNameInfo>(SDF_HANDLE_OTHER, err);
    return *info ? ok(err) : false;
}

bool sdf_ivk_uaCloneNameInfo(SdfNameInfo* dst, const SdfNameInfo* src, SipError* err)
{
    if (!dst || !src)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (dst == src)
        return ok(err);
    SdfNameInfo tmp{};
    if (!replace_text(&tmp.displayName, src->displayName, err) ||
        !replace_text(&tmp.address, src->address, err) ||
        !replace_text(&tmp.scheme, src->scheme, err) || !replace_text(&tmp.tag, src->tag, err)) {
        sdf_fn_uaFree(tmp.displayName);
        sdf_fn_uaFree(tmp.address);
        sdf_fn_uaFree(tmp.scheme);
        sdf_fn_uaFree(tmp.tag);
        return false;
    }
    sdf_fn_uaFree(dst->displayName);
    sdf_fn_uaFree(dst->address);
    sdf_fn_uaFree(dst->scheme);
    sdf_fn_uaFree(dst->tag);
    *dst = tmp;
    dst->port = src->port;
    return ok(err);
}

void sdf_ivk_uaFreeNameInfo(SdfNameInfo* info)
{
    if (!info)
        return;
    sdf_fn_uaFree(info->displayName);
    sdf_fn_uaFree(info->address);
    sdf_fn_uaFree(info->scheme);
    sdf_fn_uaFree(info->tag);
    destroy(info, SDF_HANDLE_OTHER);
}

bool sdf_ivk_uaSetNameInfo(SdfNameInfo* info, const char* displayName, const char* address,
                           uint16_t port, const char* scheme, SipError* err)
{
    if (!info)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfNameInfo tmp{};
    if (!replace_text(&tmp.displayName, displayName, err) ||
        !replace_text(&tmp.address, address, err) || !replace_text(&tmp.scheme, scheme, err)) {
        sdf_fn_uaFree(tmp.displayName);
        sdf_fn_uaFree(tmp.address);
        sdf_fn_uaFree(tmp.scheme);
        return false;
    }
    sdf_fn_uaFree(info->displayName);
    sdf_fn_uaFree(info->address);
    sdf_fn_uaFree(info->scheme);
    info->displayName = tmp.displayName;
    info->address = tmp.address;
    info->scheme = tmp.scheme;
    info->port = port;
    return ok(err);
}

// ---------------------------------------------------------------------------------
// Call-object keys
// ---------------------------------------------------------------------------------

bool sdf_ivk_uaInitCallObjectKey(SdfCallObjectKey** key, SipError* err)
{
    if (!key)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *key = nullptr;
    SdfCallObjectKey* k = make<SdfCallObjectKey>(SDF_HANDLE_CALL_KEY, err);
    if (!k)
        return false;
    k->refCount = 1;
    if (!sdf_ivk_uaInitNameInfo(&k->from, err) || !sdf_ivk_uaInitNameInfo(&k->to, err)) {
        sdf_ivk_uaFreeCallObjectKey(k);
        return false;
    }
    *key = k;
    return ok(err);
}

void sdf_ivk_uaFreeCallObjectKey(SdfCallObjectKey* key)
{
    if (!key || !drop_ref(key->refCount))
        return;
    sdf_ivk_uaFreeNameInfo(key->from);
    sdf_ivk_uaFreeNameInfo(key->to);
    sdf_fn_uaFree(key->callId);
    destroy(key, SDF_HANDLE_CALL_KEY);
}

void sdf_ivk_uaAddRefCallObjectKey(SdfCallObjectKey* key)
{
    if (key)
        key->refCount.fetch_add(1, std::memory_order_relaxed);
}

bool sdf_ivk_uaCloneCallObjectKey(SdfCallObjectKey* dst, const SdfCallObjectKey* src,
                                  SipError* err)
{
    if (!dst || !src || !dst->from || !dst->to)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (dst == src)
        return ok(err);
    if (src->from && !sdf_ivk_uaCloneNameInfo(dst->from, src->from, err))
        return false;
    if (src->to && !sdf_ivk_uaCloneNameInfo(dst->to, src->to, err))
        return false;
    if (!replace_text(&dst->callId, src->callId, err))
        return false;
    dst->caller = src->caller;
    return ok(err);
}

bool sdf_ivk_uaSetCallIdInCallObjectKey(SdfCallObjectKey* key, const char* callId, SipError* err)
{
    if (!key)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return replace_text(&key->callId, callId, err);
}

bool sdf_ivk_uaGetCallIdFromCallObjectKey(const SdfCallObjectKey* key, const char** callId,
                                          SipError* err)
{
    if (!key || !callId)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!key->callId)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *callId = key->callId;
    return ok(err);
}

bool sdf_ivk_uaGetTagFromCallObjectKey(const SdfCallObjectKey* key, SdfKeyParty party,
                                       const char** tag, SipError* err)
{
    if (!key || !tag)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const SdfNameInfo* p = party == SDF_KEY_FROM ? key->from : key->to;
    if (!p || !p->tag)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *tag = p->tag;
    return ok(err);
}

bool sdf_ivk_uaSetTagInCallObjectKey(SdfCallObjectKey* key, SdfKeyParty party, const char* tag,
                                     SipError* err)
{
    if (!key)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfNameInfo* p = party == SDF_KEY_FROM ? key->from : key->to;
    if (!p)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return replace_text(&p->tag, tag, err);
}

// ---------------------------------------------------------------------------------
// Common information
// ---------------------------------------------------------------------------------

bool sdf_ivk_uaInitCommonInfo(SdfCommonInfo** info, SipError* err)
{
    if (!info)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *info = nullptr;
    SdfCommonInfo* ci = make<SdfCommonInfo>(SDF_HANDLE_COMMON_INFO, err);
    if (!ci)
        return false;
    ci->refCount = 1;
    if (!sdf_ivk_uaInitCallObjectKey(&ci->key, err)) {
        sdf_ivk_uaFreeCommonInfo(ci);
        return false;
    }
    *info = ci;
    return ok(err);
}

void sdf_ivk_uaFreeCommonInfo(SdfCommonInfo* info)
{
    if (!info || !drop_ref(info->refCount))
        return;
    sdf_ivk_uaFreeCallObjectKey(info->key);
    sdf_fn_uaFree(info->requestUri);
    sdf_fn_uaFree(info->remoteTarget);
    sdf_fn_uaFree(info->destHost);
    destroy(info, SDF_HANDLE_COMMON_INFO);
}

// ---------------------------------------------------------------------------------
// Application data and event contexts
// ---------------------------------------------------------------------------------

bool sdf_ivk_uaInitAppData(SdfAppData** appData, SipError* err)
{
    if (!appData)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *appData = make<SdfAppData>(SDF_HANDLE_OTHER, err);
    if (!*appData)
        return false;
    (*appData)->refCount = 1;
    return ok(err);
}

void sdf_ivk_uaFreeAppData(SdfAppData* appData)
{
    if (!appData || !drop_ref(appData->refCount))
        return;
    SipError e = 0;
    if (appData->data)
        sdf_fn_uaCallbacks().freeAppData(appData, &e);
    destroy(appData, SDF_HANDLE_OTHER);
}

bool sdf_ivk_uaInitEventContext(SdfEventContext** ctx, SipError* err)
{
    if (!ctx)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *ctx = make<SdfEventContext>(SDF_HANDLE_EVENT_CONTEXT, err);
    if (!*ctx)
        return false;
    (*ctx)->refCount = 1;
    return ok(err);
}

void sdf_ivk_uaAddRefEventContext(SdfEventContext* ctx)
{
    if (ctx)
        ctx->refCount.fetch_add(1, std::memory_order_relaxed);
}

void sdf_ivk_uaFreeEventContext(SdfEventContext* ctx)
{
    if (!ctx || !drop_ref(ctx->refCount))
        return;
    SipError e = 0;
    if (ctx->data)
        sdf_fn_uaCallbacks().freeEventContext(ctx, &e);
    destroy(ctx, SDF_HANDLE_EVENT_CONTEXT);
}

// ---------------------------------------------------------------------------------
// Header lists
// ---------------------------------------------------------------------------------

bool sdf_ivk_uaInitHeaderList(SdfHeaderList** list, uint32_t type, const char* correlation,
                              SipError* err)
{
    if (!list)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *list = nullptr;
    SdfHeaderList* hl = make<SdfHeaderList>(SDF_HANDLE_HEADER_LIST, err);
    if (!hl)
        return false;
    hl->type = type;
    sdf_listInit(&hl->headers, free_header_element, nullptr);
    if (!replace_text(&hl->correlation, correlation, err)) {
        sdf_ivk_uaFreeHeaderList(hl);
        return false;
    }
    *list = hl;
    return ok(err);
}

void sdf_ivk_uaFreeHeaderList(SdfHeaderList* list)
{
    if (!list)
        return;
    sdf_listDeleteAll(&list->headers, nullptr);
    sdf_fn_uaFree(list->correlation);
    destroy(list, SDF_HANDLE_HEADER_LIST);
}

void sdf_ivk_uaFreeHeaderListElement(void* list)
{
    sdf_ivk_uaFreeHeaderList(static_cast<SdfHeaderList*>(list));
}

// ---------------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------------

bool sdf_ivk_uaInitTransaction(SdfTransaction** txn, SipError* err)
{
    if (!txn)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfTransaction* t = make<SdfTransaction>(SDF_HANDLE_TRANSACTION, err);
    *txn = t;
    if (!t)
        return false;
    t->state = SDF_TXN_IDLE;
    t->socket = -1;
    sdf_listInit(&t->headerLists, sdf_ivk_uaFreeHeaderListElement, nullptr);
    sdf_listInit(&t->bodies, free_msg_body_element, nullptr);
    return ok(err);
}

void sdf_ivk_uaResetTransaction(SdfTransaction* txn)
{
    if (!txn)
        return;
    sdf_listDeleteAll(&txn->headerLists, nullptr);
    sdf_listDeleteAll(&txn->bodies, nullptr);
    if (txn->message)
        sip_freeSipMessage(txn->message);
    txn->message = nullptr;
    if (txn->request)
        sip_freeSipMessage(txn->request);
    txn->request = nullptr;
    if (txn->response)
        sip_freeSipMessage(txn->response);
    txn->response = nullptr;
    sdf_fn_uaFree(txn->method);
    txn->method = nullptr;
    if (txn->ownSocket && txn->socket >= 0)
        sdf_fn_uaCloseSocket(txn->socket, nullptr);
    txn->socket = -1;
    txn->ownSocket = false;
    txn->client = false;
    txn->sent = false;
    txn->state = SDF_TXN_IDLE;
}

void sdf_ivk_uaFreeTransaction(SdfTransaction* txn)
{
    if (!txn)
        return;
    sdf_ivk_uaResetTransaction(txn);
    destroy(txn, SDF_HANDLE_TRANSACTION);
}

// ---------------------------------------------------------------------------------
// Call objects
// ---------------------------------------------------------------------------------

namespace {

// The program's SIP events name call objects; each holds one reference on its
// call for as long as it lives.
void hold_for_event(SdfCallObject* call) { sdf_ivk_uaAddRefCallObject(call, nullptr); }
void give_back_for_event(SdfCallObject* call) { sdf_ivk_uaFreeCallObject(call); }
const SipCallReferenceOps event_references{&hold_for_event, &give_back_for_event};

} // namespace

bool sdf_ivk_uaInitCall(SdfCallObject** call, SipError* err)
{
    if (!call)
        return fail(err, SDF_ERR_INVALID_PARAM);
    // Before the first call object exists, so that every event naming one holds it.
    static const bool events_hold_calls = (SetSipCallReferenceOps(&event_references), true);
    (void)events_hold_calls;
    *call = nullptr;
    SdfCallObject* c = make<SdfCallObject>(SDF_HANDLE_CALL_OBJECT, err);
    if (!c)
        return false;
    c->callInfo.state = Sdf_en_idle;
    c->refCount = 1;
    sdf_listInit(&c->overlapTransactions, free_transaction_element, nullptr);
    sdf_listInit(&c->persistentHeaders, sdf_ivk_uaFreeHeaderListElement, nullptr);
    sdf_listInit(&c->persistentBodies, free_body_list_element, nullptr);
    if (!sdf_fn_uaInitMutex(&c->lock, err) || !sdf_ivk_uaInitCommonInfo(&c->commonInfo, err) ||
        !sdf_ivk_uaInitTransaction(&c->uacTransaction, err) ||
        !sdf_ivk_uaInitTransaction(&c->uasTransaction, err) ||
        !sdf_ivk_uaInitAppData(&c->appData, err)) {
        sdf_ivk_uaFreeCallObject(c);
        return false;
    }
    *call = c;
    return ok(err);
}

void sdf_ivk_uaFreeCallObject(SdfCallObject* call)
{
    if (!call)
        return;
    bool last;
    if (call->lock.initialised) {
        sdf_fn_uaLockMutex(&call->lock, nullptr);
        last = --call->refCount <= 0;
        sdf_fn_uaUnlockMutex(&call->lock, nullptr);
    } else {
        last = --call->refCount <= 0;
    }
    if (!last)
        return;
    sdf_ivk_uaFreeAppData(call->appData);
    sdf_ivk_uaFreeTransaction(call->uacTransaction);
    sdf_ivk_uaFreeTransaction(call->uasTransaction);
    if (call->lastRequest)
        sip_freeSipMessage(call->lastRequest);
    if (call->heldCancel)
        sip_freeSipMessage(call->heldCancel);
    sdf_listDeleteAll(&call->overlapTransactions, nullptr);
    sdf_listDeleteAll(&call->persistentHeaders, nullptr);
    sdf_listDeleteAll(&call->persistentBodies, nullptr);
    sdf_ivk_uaFreeInitData(call->initData);
    sdf_ivk_uaFreeCommonInfo(call->commonInfo);
    if (call->lock.initialised)
        sdf_fn_uaDestroyMutex(&call->lock, nullptr);
    destroy(call, SDF_HANDLE_CALL_OBJECT);
}

bool sdf_ivk_uaLockCallObject(SdfCallObject* call, SipError* err)
{
    if (!call)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return sdf_fn_uaLockMutex(&call->lock, err);
}

bool sdf_ivk_uaUnlockCallObject(SdfCallObject* call, SipError* err)
{
    if (!call)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return sdf_fn_uaUnlockMutex(&call->lock, err);
}

bool sdf_ivk_uaAddRefCallObject(SdfCallObject* call, SipError* err)
{
    if (!sdf_ivk_uaLockCallObject(call, err))
        return false;
    ++call->refCount;
    sdf_fn_uaUnlockMutex(&call->lock, nullptr);
    return ok(err);
}

int32_t sdf_ivk_uaGetRefCount(SdfCallObject* call)
{
    if (!call || !sdf_fn_uaLockMutex(&call->lock, nullptr))
        return 0;
    const int32_t n = call->refCount;
    sdf_fn_uaUnlockMutex(&call->lock, nullptr);
    return n;
}

bool sdf_ivk_uaGetCallObjectKeyFromCallObject(SdfCallObject* call, SdfCallObjectKey** key,
                                              SipError* err)
{
    if (!call || !key || !call->commonInfo || !call->commonInfo->key)
        return fail(err, SDF_ERR_INVALID_PARAM);
    sdf_ivk_uaAddRefCallObjectKey(call->commonInfo->key);
    *key = call->commonInfo->key;
    return ok(err);
}

bool sdf_ivk_uaGetCommonInfoFromCallObject(SdfCallObject* call, SdfCommonInfo** info,
                                           SipError* err)
{
    if (!call || !info || !call->commonInfo)
        return fail(err, SDF_ERR_INVALID_PARAM);
    call->commonInfo->refCount.fetch_add(1, std::memory_order_relaxed);
    *info = call->commonInfo;
    return ok(err);
}

bool sdf_ivk_uaGetAppDataFromCallObject(SdfCallObject* call, SdfAppData** appData,
                                        SipError* err)
{
    if (!call || !appData || !call->appData)
        return fail(err, SDF_ERR_INVALID_PARAM);
    call->appData->refCount.fetch_add(1, std::memory_order_relaxed);
    *appData = call->appData;
    return ok(err);
}

namespace {

const char* local_tag(const SdfCallObjectKey* k)
{
    const SdfNameInfo* p = k->caller ? k->from : k->to;
    return p ? p->tag : nullptr;
}

const char* remote_tag(const SdfCallObjectKey* k)
{
    const SdfNameInfo* p = k->caller ? k->to : k->from;
    return p ? p->tag : nullptr;
}

bool both_differ(const char* a, const char* b)
{
    return a && b && strcmp(a, b) != 0;
}

} // namespace

bool sdf_ivk_uaCompareCallObjectKeys(SdfCallObject* newCall, SdfCallObject* storedCall,
                                     SipMessage* /*message*/, uint32_t* result, SipError* err)
{
    if (!newCall || !storedCall || !result || !newCall->commonInfo || !storedCall->commonInfo ||
        !newCall->commonInfo->key || !storedCall->commonInfo->key)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const SdfCommonInfo* n = newCall->commonInfo;
    const SdfCommonInfo* s = storedCall->commonInfo;
    const SdfCallObjectKey* kn = n->key;
    const SdfCallObjectKey* ks = s->key;

    if (!kn->callId || !ks->callId || !*kn->callId || strcmp(kn->callId, ks->callId) != 0) {
        *result = SDF_KEYS_DIFFERENT_CALLS;
        return ok(err);
    }
    const char* ln = local_tag(kn);
    const char* ls = local_tag(ks);
    const char* rn = remote_tag(kn);
    const char* rs = remote_tag(ks);
    if (both_differ(ln, ls) || both_differ(rn, rs)) {
        *result = SDF_KEYS_DIFFERENT_LEGS;
        return ok(err);
    }
    // Overlap dialling: the far end sends a new INVITE of the same call, still without
    // our tag, with a higher CSeq (and a longer request URI).
    if (!kn->caller && !ks->caller && !ln && rn && rs && s->remoteCseq &&
        n->remoteCseq > s->remoteCseq && storedCall->callInfo.state != Sdf_en_callEstablished) {
        *result = SDF_KEYS_OVERLAP;
        return ok(err);
    }
    *result = SDF_KEYS_SAME_LEG;
    return ok(err);
}

namespace {

bool copy_party(SdfCallObject* call, bool from, SdfNameInfo** info, SipError* err)
{
    if (!call || !info || !call->commonInfo || !call->commonInfo->key)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const SdfNameInfo* src = from ? call->commonInfo->key->from : call->commonInfo->key->to;
    if (!src)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    SdfNameInfo* copy = nullptr;
    if (!sdf_ivk_uaInitNameInfo(&copy, err))
        return false;
    if (!sdf_ivk_uaCloneNameInfo(copy, src, err)) {
        sdf_ivk_uaFreeNameInfo(copy);
        return false;
    }
    *info = copy;
    return ok(err);
}

} // namespace

bool sdf_ivk_uaGetFromInfoFromCallObject(SdfCallObject* call, SdfNameInfo** info, SipError* err)
{
    return copy_party(call, true, info, err);
}

bool sdf_ivk_uaGetToInfoFromCallObject(SdfCallObject* call, SdfNameInfo** info, SipError* err)
{
    return copy_party(call, false, info, err);
}

bool sdf_ivk_uaSetTo(SdfCallObject* call, const char* displayName, const char* address,
                     uint16_t port, const char* scheme, SipError* err)
{
    if (!call || !address || !call->commonInfo || !call->commonInfo->key ||
        !call->commonInfo->key->to)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfNameInfo* to = call->commonInfo->key->to;
    if (!sdf_ivk_uaSetNameInfo(to, displayName, address, port, scheme, err))
        return false;
    return replace_text(&to->tag, nullptr, err);
}

// ---------------------------------------------------------------------------------
// Persistent lists by correlation
// ---------------------------------------------------------------------------------

bool sdf_ivk_uaDeleteHeaderListByCorrelation(SdfCallObject* call, const char* correlation,
                                             SipError* err)
{
    if (!call || !correlation)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfList* l = &call->persistentHeaders;
    for (uint32_t i = l->size; i-- > 0;) {
        auto* hl = static_cast<SdfHeaderList*>(l->items[i]);
        if (hl && same_text(hl->correlation, correlation))
            sdf_listDeleteAt(l, i, nullptr);
    }
    return ok(err);
}

bool sdf_ivk_uaMoveHeaderListByCorrelation(SdfCallObject* call, const char* correlation,
                                           SdfTransaction* txn, SipError* err)
{
    if (!call || !correlation || !txn)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfList* l = &call->persistentHeaders;
    for (uint32_t i = 0; i < l->size;) {
        auto* hl = static_cast<SdfHeaderList*>(l->items[i]);
        if (hl && same_text(hl->correlation, correlation)) {
            if (!sdf_listAppend(&txn->headerLists, hl, err))
                return false;
            sdf_listRemoveAt(l, i, nullptr, nullptr);
        } else {
            ++i;
        }
    }
    return ok(err);
}

namespace {

SdfMsgBodyList* find_bodies(SdfCallObject* call, const char* correlation, uint32_t* index)
{
    SdfList* l = &call->persistentBodies;
    for (uint32_t i = 0; i < l->size; ++i) {
        auto* bl = static_cast<SdfMsgBodyList*>(l->items[i]);
        if (bl && same_text(bl->correlation, correlation)) {
            if (index)
                *index = i;
            return bl;
        }
    }
    return nullptr;
}

// Appends every body of from to to, each with a new reference.
bool append_bodies(const SdfList* from, SdfList* to, SipError* err)
{
    for (uint32_t i = 0; i < from->size; ++i) {
        auto* body = static_cast<SipMsgBody*>(from->items[i]);
        if (!body)
            continue;
        if (!sdf_listAppend(to, body, err))
            return false;
        sip_addRefSipMsgBody(body);
    }
    return true;
}

} // namespace

bool sdf_ivk_uaCopyMsgBodyToPersistent(SdfCallObject* call, const SdfList* bodies,
                                       const char* correlation, SipError* err)
{
    if (!call || !bodies || !correlation)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfMsgBodyList* bl = find_bodies(call, correlation, nullptr);
    if (!bl) {
        bl = make<SdfMsgBodyList>(SDF_HANDLE_HEADER_LIST, err);
        if (!bl)
            return false;
        sdf_listInit(&bl->bodies, free_msg_body_element, nullptr);
        if (!replace_text(&bl->correlation, correlation, err) ||
            !sdf_listAppend(&call->persistentBodies, bl, err)) {
            free_body_list_element(bl);
            return false;
        }
    } else {
        // A new copy under a correlation replaces the bodies kept there.
        sdf_listDeleteAll(&bl->bodies, nullptr);
    }
    if (!append_bodies(bodies, &bl->bodies, err))
        return false;
    return ok(err);
}

bool sdf_ivk_uaCopyMsgBodyFromPersistent(SdfCallObject* call, const char* correlation,
                                         SdfList* bodies, SipError* err)
{
    if (!call || !bodies || !correlation)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfMsgBodyList* bl = find_bodies(call, correlation, nullptr);
    if (bl && !append_bodies(&bl->bodies, bodies, err))
        return false;
    return ok(err);
}

bool sdf_ivk_uaMoveMsgBodyFromPersistent(SdfCallObject* call, const char* correlation,
                                         SdfList* bodies, SipError* err)
{
    if (!sdf_ivk_uaCopyMsgBodyFromPersistent(call, correlation, bodies, err))
        return false;
    return sdf_ivk_uaDeleteMsgBodyByCorrelation(call, correlation, err);
}

bool sdf_ivk_uaDeleteMsgBodyByCorrelation(SdfCallObject* call, const char* correlation,
                                          SipError* err)
{
    if (!call || !correlation)
        return fail(err, SDF_ERR_INVALID_PARAM);
    uint32_t index = 0;
    while (find_bodies(call, correlation, &index))
        sdf_listDeleteAt(&call->persistentBodies, index, nullptr);
    return ok(err);
}

bool sdf_ivk_uaGetMsgBody(SdfCallObject* call, const char* correlation, uint32_t index,
                          SipMsgBody** body, SipError* err)
{
    if (!call || !correlation || !body)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfMsgBodyList* bl = find_bodies(call, correlation, nullptr);
    void* e = nullptr;
    if (!bl || !sdf_listGetAt(&bl->bodies, index, &e, nullptr) || !e)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    sip_addRefSipMsgBody(static_cast<SipMsgBody*>(e));
    *body = static_cast<SipMsgBody*>(e);
    return ok(err);
}

bool sdf_ivk_uaGetMethodFromSipMessage(SipMessage* message, const char** method, SipError* err)
{
    if (!message || !method)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const char* m = nullptr;
    if (!sip_getMethod(message, &m, err))
        return false;
    if (!m || !*m)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *method = m;
    return ok(err);
}
