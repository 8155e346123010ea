// Timer keys, retransmission buffers and the hook to the program's timer functions.
#include "sdf_timer.h"

#include "sdf_internal.h"

#include <cstring>
#include <new>

using sdf_detail::fail;
using sdf_detail::ok;
using sdf_detail::replace_text;
using sdf_detail::same_text;

namespace {

std::atomic<SdfStartTimerFn> g_start_timer{nullptr};
std::atomic<SdfStopTimerFn>  g_stop_timer{nullptr};

bool drop_ref(std::atomic<int32_t>& count)
{
    return count.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

} // namespace

bool sdf_ivk_uaInitTimerKey(SdfTimerKey** key, SipError* err)
{
    if (!key)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfTimerKey* k = new (std::nothrow) SdfTimerKey{};
    if (!k)
        return fail(err, SDF_ERR_NO_MEMORY);
    k->refCount = 1;
    sdf_fn_uaHandleCreated(SDF_HANDLE_OTHER);
    *key = k;
    return ok(err);
}

bool sdf_ivk_uaSetTimerKey(SdfTimerKey* key, const char* callId, const char* method, uint32_t cseq,
                           const char* fromTag, const char* toTag, const char* branch, bool response,
                           SipError* err)
{
    if (!key)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!replace_text(&key->callId, callId, err) || !replace_text(&key->method, method, err) ||
        !replace_text(&key->fromTag, fromTag, err) || !replace_text(&key->toTag, toTag, err) ||
        !replace_text(&key->branch, branch, err))
        return false;
    key->cseq = cseq;
    key->response = response;
    return ok(err);
}

void sdf_ivk_uaAddRefTimerKey(SdfTimerKey* key)
{
    if (key)
        key->refCount.fetch_add(1, std::memory_order_relaxed);
}

void sdf_ivk_uaFreeTimerKey(SdfTimerKey* key)
{
    if (!key || !drop_ref(key->refCount))
        return;
    sdf_fn_uaFree(key->callId);
    sdf_fn_uaFree(key->method);
    sdf_fn_uaFree(key->fromTag);
    sdf_fn_uaFree(key->toTag);
    sdf_fn_uaFree(key->branch);
    delete key;
    sdf_fn_uaHandleReleased(SDF_HANDLE_OTHER);
}

void sdf_ivk_uaFreeTimerKeyElement(void* key)
{
    sdf_ivk_uaFreeTimerKey(static_cast<SdfTimerKey*>(key));
}

bool sdf_fn_uaCompareTimerKeys(const SdfTimerKey* a, const SdfTimerKey* b)
{
    if (!a || !b)
        return false;
    if (a == b)
        return true;
    return a->cseq == b->cseq && a->response == b->response && same_text(a->callId, b->callId) &&
           same_text(a->method, b->method) && same_text(a->fromTag, b->fromTag) &&
           same_text(a->toTag, b->toTag) && same_text(a->branch, b->branch);
}

bool sdf_ivk_uaInitRetransBuffer(SdfRetransBuffer** buffer, const char* data, uint32_t length,
                                 SipError* err)
{
    if (!buffer || (!data && length))
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfRetransBuffer* b = new (std::nothrow) SdfRetransBuffer{};
    if (!b)
        return fail(err, SDF_ERR_NO_MEMORY);
    b->data = static_cast<char*>(sdf_fn_uaAlloc(length + 1, err));
    if (!b->data) {
        delete b;
        return false;
    }
    if (length)
        memcpy(b->data, data, length);
    b->length = length;
    b->refCount = 1;
    sdf_fn_uaHandleCreated(SDF_HANDLE_OTHER);
    *buffer = b;
    return ok(err);
}

void sdf_ivk_uaAddRefRetransBuffer(SdfRetransBuffer* buffer)
{
    if (buffer)
        buffer->refCount.fetch_add(1, std::memory_order_relaxed);
}

void sdf_ivk_uaFreeRetransBuffer(SdfRetransBuffer* buffer)
{
    if (!buffer || !drop_ref(buffer->refCount))
        return;
    sdf_fn_uaFree(buffer->data);
    delete buffer;
    sdf_fn_uaHandleReleased(SDF_HANDLE_OTHER);
}

void sdf_ivk_uaSetTimerFunctions(SdfStartTimerFn start, SdfStopTimerFn stop)
{
    g_start_timer = start;
    g_stop_timer = stop;
}

bool sdf_fn_uaStartTimer(uint32_t duration, int8_t restart, SdfTimeoutFn timeout,
                         SdfRetransBuffer* buffer, SdfTimerKey* key, SipError* err)
{
    SdfStartTimerFn start = g_start_timer;
    if (!start)
        return fail(err, SDF_ERR_INVALID_STATE);
    return start(duration, restart, timeout, buffer, key, err);
}

bool sdf_fn_uaStopTimer(SdfTimerKey* key, SdfTimerKey** outKey, SdfRetransBuffer** outBuffer,
                        SipError* err)
{
    SdfStopTimerFn stop = g_stop_timer;
    if (!stop)
        return fail(err, SDF_ERR_INVALID_STATE);
    return stop(key, outKey, outBuffer, err);
}
