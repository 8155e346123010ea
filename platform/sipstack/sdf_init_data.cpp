// Init data (profiles), transport information and the UDP socket set-up.
#include "sdf_init_data.h"

#include "sdf_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

using sdf_detail::fail;
using sdf_detail::free_msg_body_element;
using sdf_detail::ok;
using sdf_detail::replace_text;

namespace {


void free_name_info_element(void* p)
{
    sdf_ivk_uaFreeNameInfo(static_cast<SdfNameInfo*>(p));
}

void free_default_header_element(void* p)
{
    auto* h = static_cast<SdfDefaultHeader*>(p);
    sdf_fn_uaFree(h->name);
    sdf_fn_uaFree(h->value);
    sdf_fn_uaFree(h);
}

void free_option_element(void* p)
{
    free(p);
}

// Random hex text of n digits (n <= 32) from a per-thread generator.
void random_hex(char* out, size_t n)
{
    thread_local std::mt19937_64 gen{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i)
        out[i] = digits[gen() & 15];
    out[n] = '\0';
}

// A copy of a transport record (options copied too), with one reference.
bool clone_transport(SdfTransportInfo** dst, const SdfTransportInfo* src, SipError* err)
{
    *dst = nullptr;
    if (!src)
        return ok(err);
    SdfTransportInfo* t = nullptr;
    if (!sdf_ivk_uaInitTransportInfo(&t, err))
        return false;
    t->castType = src->castType;
    t->port = src->port;
    bool good = replace_text(&t->transportName, src->transportName, err) &&
                replace_text(&t->address, src->address, err);
    for (uint32_t i = 0; good && i < src->socketOptions.size; ++i) {
        auto* o = static_cast<SdfSocketOption*>(malloc(sizeof(SdfSocketOption)));
        if (!o) {
            sdf_fn_uaSetError(err, SDF_ERR_NO_MEMORY);
            good = false;
            break;
        }
        *o = *static_cast<SdfSocketOption*>(src->socketOptions.items[i]);
        good = sdf_listAppend(&t->socketOptions, o, err);
        if (!good)
            free(o);
    }
    if (!good) {
        sdf_ivk_uaFreeTransportInfo(t);
        return false;
    }
    *dst = t;
    return ok(err);
}

bool set_transport(SdfTransportInfo** slot, const char* address, uint16_t port, SipError* err)
{
    if (!*slot && !sdf_ivk_uaInitTransportInfo(slot, err))
        return false;
    return sdf_ivk_uaSetTransportAddress(*slot, address, port, err);
}

bool get_transport(SdfTransportInfo* t, SdfTransportInfo** info, SipError* err)
{
    if (!t)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    t->refCount.fetch_add(1, std::memory_order_relaxed);
    *info = t;
    return ok(err);
}

// Empties everything the init data holds except its reference count.
void clear_init_data(SdfInitData* id)
{
    sdf_fn_uaFree(id->tag);
    id->tag = nullptr;
    sdf_ivk_uaFreeNameInfo(id->from);
    id->from = nullptr;
    sdf_listDeleteAll(&id->contacts, nullptr);
    sdf_ivk_uaFreeTransportInfo(id->transport);
    sdf_ivk_uaFreeTransportInfo(id->outboundProxy);
    sdf_ivk_uaFreeTransportInfo(id->registrar);
    id->transport = id->outboundProxy = id->registrar = nullptr;
    id->callIdGenerator = nullptr;
    id->tagGenerator = nullptr;
    sdf_listDeleteAll(&id->headers, nullptr);
    sdf_listDeleteAll(&id->bodies, nullptr);
}

} // namespace

// ---------------------------------------------------------------------------------
// Transport information and socket
// ---------------------------------------------------------------------------------

bool sdf_ivk_uaInitTransportInfo(SdfTransportInfo** info, SipError* err)
{
    if (!info)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *info = nullptr;
    auto* t = new (std::nothrow) SdfTransportInfo{};
    if (!t)
        return fail(err, SDF_ERR_NO_MEMORY);
    sdf_fn_uaHandleCreated(SDF_HANDLE_TRANSPORT_INFO);
    t->refCount = 1;
    t->castType = SDF_CAST_UNICAST;
    sdf_listInit(&t->socketOptions, free_option_element, nullptr);
    if (!replace_text(&t->transportName, "UDP", err)) {
        sdf_ivk_uaFreeTransportInfo(t);
        return false;
    }
    *info = t;
    return ok(err);
}

void sdf_ivk_uaFreeTransportInfo(SdfTransportInfo* info)
{
    if (!info || info->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    sdf_fn_uaFree(info->transportName);
    sdf_fn_uaFree(info->address);
    sdf_listDeleteAll(&info->socketOptions, nullptr);
    delete info;
    sdf_fn_uaHandleReleased(SDF_HANDLE_TRANSPORT_INFO);
}

bool sdf_ivk_uaSetTransportAddress(SdfTransportInfo* info, const char* address, uint16_t port,
                                   SipError* err)
{
    if (!info)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!replace_text(&info->address, address, err))
        return false;
    info->port = port;
    return ok(err);
}

bool sdf_ivk_uaInitSocket(const SdfTransportInfo* info, int* fd, SipError* err)
{
    if (!info || !fd)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (info->transportName && strcasecmp(info->transportName, "UDP") != 0)
        return fail(err, SDF_ERR_INVALID_PARAM);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(info->port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (info->address && *info->address && inet_pton(AF_INET, info->address, &addr.sin_addr) != 1)
        return fail(err, SDF_ERR_INVALID_PARAM);

    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return fail(err, SDF_ERR_SYSTEM);
    bool good = true;
    for (uint32_t i = 0; good && i < info->socketOptions.size; ++i) {
        const auto* o = static_cast<const SdfSocketOption*>(info->socketOptions.items[i]);
        if (o)
            good = setsockopt(s, o->level, o->name, &o->value, sizeof o->value) == 0;
    }
    const int one = 1;
    good = good && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
           bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (!good) {
        const int saved = errno;
        close(s);
        errno = saved;
        return fail(err, SDF_ERR_SYSTEM);
    }
    *fd = s;
    return ok(err);
}

// ---------------------------------------------------------------------------------
// Init data
// ---------------------------------------------------------------------------------

bool sdf_ivk_uaInitInitData(SdfInitData** initData, SipError* err)
{
    if (!initData)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *initData = nullptr;
    auto* id = new (std::nothrow) SdfInitData{};
    if (!id)
        return fail(err, SDF_ERR_NO_MEMORY);
    sdf_fn_uaHandleCreated(SDF_HANDLE_INIT_DATA);
    id->refCount = 1;
    sdf_listInit(&id->contacts, free_name_info_element, nullptr);
    sdf_listInit(&id->headers, free_default_header_element, nullptr);
    sdf_listInit(&id->bodies, free_msg_body_element, nullptr);
    char tag[17];
    random_hex(tag, 16);
    if (!replace_text(&id->tag, tag, err) || !sdf_ivk_uaInitNameInfo(&id->from, err) ||
        !sdf_ivk_uaInitTransportInfo(&id->transport, err)) {
        sdf_ivk_uaFreeInitData(id);
        return false;
    }
    *initData = id;
    return ok(err);
}

void sdf_ivk_uaFreeInitData(SdfInitData* initData)
{
    if (!initData || initData->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    clear_init_data(initData);
    delete initData;
    sdf_fn_uaHandleReleased(SDF_HANDLE_INIT_DATA);
}

bool sdf_ivk_uaCloneInitData(SdfInitData* dst, const SdfInitData* src, SipError* err)
{
    if (!dst || !src)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (dst == src)
        return ok(err);
    // Built aside first, so that a failure leaves dst as it was.
    SdfInitData tmp{};
    sdf_listInit(&tmp.contacts, free_name_info_element, nullptr);
    sdf_listInit(&tmp.headers, free_default_header_element, nullptr);
    sdf_listInit(&tmp.bodies, free_msg_body_element, nullptr);
    bool good = replace_text(&tmp.tag, src->tag, err);
    if (good && src->from) {
        good = sdf_ivk_uaInitNameInfo(&tmp.from, err) &&
               sdf_ivk_uaCloneNameInfo(tmp.from, src->from, err);
    }
    for (uint32_t i = 0; good && i < src->contacts.size; ++i) {
        SdfNameInfo* c = nullptr;
        good = sdf_ivk_uaInitNameInfo(&c, err) &&
               sdf_ivk_uaCloneNameInfo(c, static_cast<SdfNameInfo*>(src->contacts.items[i]), err) &&
               sdf_listAppend(&tmp.contacts, c, err);
        if (!good)
            sdf_ivk_uaFreeNameInfo(c);
    }
    good = good && clone_transport(&tmp.transport, src->transport, err) &&
           clone_transport(&tmp.outboundProxy, src->outboundProxy, err) &&
           clone_transport(&tmp.registrar, src->registrar, err);
    tmp.callIdGenerator = src->callIdGenerator;
    tmp.tagGenerator = src->tagGenerator;
    for (uint32_t i = 0; good && i < src->headers.size; ++i) {
        const auto* h = static_cast<const SdfDefaultHeader*>(src->headers.items[i]);
        auto* c = static_cast<SdfDefaultHeader*>(sdf_fn_uaAlloc(sizeof(SdfDefaultHeader), err));
        good = c && replace_text(&c->name, h->name, err) &&
               replace_text(&c->value, h->value, err) && sdf_listAppend(&tmp.headers, c, err);
        if (!good && c)
            free_default_header_element(c);
    }
    for (uint32_t i = 0; good && i < src->bodies.size; ++i) {
        auto* b = static_cast<SipMsgBody*>(src->bodies.items[i]);
        good = sdf_listAppend(&tmp.bodies, b, err);
        if (good)
            sip_addRefSipMsgBody(b);
    }
    if (!good) {
        clear_init_data(&tmp);
        return false;
    }
    clear_init_data(dst);
    dst->tag = tmp.tag;
    dst->from = tmp.from;
    dst->contacts = tmp.contacts;
    dst->transport = tmp.transport;
    dst->outboundProxy = tmp.outboundProxy;
    dst->registrar = tmp.registrar;
    dst->callIdGenerator = tmp.callIdGenerator;
    dst->tagGenerator = tmp.tagGenerator;
    dst->headers = tmp.headers;
    dst->bodies = tmp.bodies;
    return ok(err);
}

bool sdf_ivk_uaSetDefaultFrom(SdfInitData* initData, const char* displayName,
                              const char* address, uint16_t port, const char* scheme,
                              SipError* err)
{
    if (!initData || !address)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!initData->from && !sdf_ivk_uaInitNameInfo(&initData->from, err))
        return false;
    return sdf_ivk_uaSetNameInfo(initData->from, displayName, address, port, scheme, err);
}

bool sdf_ivk_uaAddDefaultContact(SdfInitData* initData, const char* displayName,
                                 const char* address, uint16_t port, const char* scheme,
                                 SipError* err)
{
    if (!initData || !address)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfNameInfo* c = nullptr;
    if (!sdf_ivk_uaInitNameInfo(&c, err))
        return false;
    if (!sdf_ivk_uaSetNameInfo(c, displayName, address, port, scheme, err) ||
        !sdf_listAppend(&initData->contacts, c, err)) {
        sdf_ivk_uaFreeNameInfo(c);
        return false;
    }
    return ok(err);
}

bool sdf_ivk_uaSetDefaultTransport(SdfInitData* initData, const char* address, uint16_t port,
                                   SipError* err)
{
    if (!initData || !address)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return set_transport(&initData->transport, address, port, err);
}

bool sdf_ivk_uaSetDefaultOutboundProxy(SdfInitData* initData, const char* address,
                                       uint16_t port, SipError* err)
{
    if (!initData || !address)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return set_transport(&initData->outboundProxy, address, port, err);
}

bool sdf_ivk_uaSetDefaultRegistrar(SdfInitData* initData, const char* address, uint16_t port,
                                   SipError* err)
{
    if (!initData || !address)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return set_transport(&initData->registrar, address, port, err);
}

bool sdf_ivk_uaSetDefaultCallIdGenerator(SdfInitData* initData, SdfCallIdGeneratorFn generator,
                                         SipError* err)
{
    if (!initData)
        return fail(err, SDF_ERR_INVALID_PARAM);
    initData->callIdGenerator = generator;
    return ok(err);
}

bool sdf_ivk_uaSetDefaultTagGenerator(SdfInitData* initData, SdfTagGeneratorFn generator,
                                      SipError* err)
{
    if (!initData)
        return fail(err, SDF_ERR_INVALID_PARAM);
    initData->tagGenerator = generator;
    return ok(err);
}

bool sdf_ivk_uaAddDefaultHeader(SdfInitData* initData, const char* name, const char* value,
                                bool append, SipError* err)
{
    if (!initData || !name || !*name || !value)
        return fail(err, SDF_ERR_INVALID_PARAM);
    auto* h = static_cast<SdfDefaultHeader*>(sdf_fn_uaAlloc(sizeof(SdfDefaultHeader), err));
    if (!h)
        return false;
    if (!replace_text(&h->name, name, err) || !replace_text(&h->value, value, err)) {
        free_default_header_element(h);
        return false;
    }
    if (!append) {
        SdfList* l = &initData->headers;
        for (uint32_t i = l->size; i-- > 0;)
            if (strcasecmp(static_cast<SdfDefaultHeader*>(l->items[i])->name, name) == 0)
                sdf_listDeleteAt(l, i, nullptr);
    }
    if (!sdf_listAppend(&initData->headers, h, err)) {
        free_default_header_element(h);
        return false;
    }
    return ok(err);
}

bool sdf_ivk_uaAddDefaultMsgBody(SdfInitData* initData, SipMsgBody* body, SipError* err)
{
    if (!initData || !body)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return sdf_listAppend(&initData->bodies, body, err);
}

bool sdf_ivk_uaGetTransportInfoFromInitData(SdfInitData* initData, SdfTransportInfo** info,
                                            SipError* err)
{
    if (!initData || !info)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return get_transport(initData->transport, info, err);
}

bool sdf_ivk_uaGetOutboundProxyInfoFromInitData(SdfInitData* initData, SdfTransportInfo** info,
                                                SipError* err)
{
    if (!initData || !info)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return get_transport(initData->outboundProxy, info, err);
}

bool sdf_ivk_uaGetRegistrarInfoFromInitData(SdfInitData* initData, SdfTransportInfo** info,
                                            SipError* err)
{
    if (!initData || !info)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return get_transport(initData->registrar, info, err);
}

bool sdf_ivk_uaGetFromInfoFromInitData(SdfInitData* initData, SdfNameInfo** info, SipError* err)
{
    if (!initData || !info)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!initData->from || !initData->from->address)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    SdfNameInfo* copy = nullptr;
    if (!sdf_ivk_uaInitNameInfo(&copy, err))
        return false;
    if (!sdf_ivk_uaCloneNameInfo(copy, initData->from, err)) {
        sdf_ivk_uaFreeNameInfo(copy);
        return false;
    }
    *info = copy;
    return ok(err);
}

bool sdf_fn_uaGenerateCallId(SdfInitData* initData, char** callId, SipError* err)
{
    if (!initData || !callId)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (initData->callIdGenerator) {
        *callId = initData->callIdGenerator(initData);
        return *callId ? ok(err) : fail(err, SDF_ERR_NO_MEMORY);
    }
    // Built-in: 32 random hex digits, "@" and the own transport address when known.
    char id[33];
    random_hex(id, 32);
    const char* host = initData->transport ? initData->transport->address : nullptr;
    const size_t n = sizeof id + (host ? strlen(host) + 1 : 0);
    char* text = static_cast<char*>(sdf_fn_uaAlloc(n, err));
    if (!text)
        return false;
    snprintf(text, n, host && *host ? "%s@%s" : "%s", id, host);
    *callId = text;
    return ok(err);
}

bool sdf_ivk_uaSetInitDataInCallObject(SdfCallObject* call, SdfInitData* initData, SipError* err)
{
    if (!call || !initData)
        return fail(err, SDF_ERR_INVALID_PARAM);
    initData->refCount.fetch_add(1, std::memory_order_relaxed);
    SdfInitData* old = call->initData;
    call->initData = initData;
    sdf_ivk_uaFreeInitData(old);
    return ok(err);
}

bool sdf_ivk_uaGetInitDataFromCallObject(SdfCallObject* call, SdfInitData** initData,
                                         SipError* err)
{
    if (!call || !initData)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!call->initData)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    call->initData->refCount.fetch_add(1, std::memory_order_relaxed);
    *initData = call->initData;
    return ok(err);
}
