#include "sip/call_object_table.h"

#include "sipstack/sip_message.h"

#include <cstring>
#include <mutex>

namespace {

std::recursive_mutex& table_mutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

SdfHashTable g_call_table{};

// Common information made only to carry a borrowed call-object key into the
// stack's key comparison.
SdfCommonInfo* lend_key(SdfCallObjectKey* key)
{
    SdfCommonInfo* info = nullptr;
    SipError err;
    if (!sdf_ivk_uaInitCommonInfo(&info, &err))
        return nullptr;
    sdf_ivk_uaFreeCallObjectKey(info->key);
    info->key = key;
    return info;
}

void take_key_back(SdfCommonInfo* info)
{
    if (!info)
        return;
    info->key = nullptr; // the borrowed key goes back untouched
    sdf_ivk_uaFreeCommonInfo(info);
}

} // namespace

CallObjectHashKey* NewCallObjectHashKey(SdfCallObjectKey* callObjectKey, SipMessage* message,
                                        SipError* err)
{
    if (!callObjectKey) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return nullptr;
    }
    auto* record = static_cast<CallObjectHashKey*>(sdf_fn_uaAlloc(sizeof(CallObjectHashKey), err));
    if (!record)
        return nullptr;
    record->callObjectKey = callObjectKey;
    record->message = message;
    return record;
}

uint32_t CallObjectHash(void* key)
{
    auto* record = static_cast<CallObjectHashKey*>(key);
    if (!record || !record->callObjectKey)
        return 0;
    return sdf_ivk_uaElfHash(record->callObjectKey->callId);
}

uint8_t CallObjectHashKeyCompare(void* a, void* b)
{
    auto* ka = static_cast<CallObjectHashKey*>(a);
    auto* kb = static_cast<CallObjectHashKey*>(b);
    // A record without a call-object key denotes no call; without this it would
    // match any entry under the REGISTER rule below.
    if (!ka || !kb || !ka->callObjectKey || !kb->callObjectKey)
        return 1;

    uint32_t result = SDF_KEYS_DIFFERENT_LEGS;
    SdfCallObject call_a{};
    SdfCallObject call_b{};
    call_a.commonInfo = lend_key(ka->callObjectKey);
    call_b.commonInfo = lend_key(kb->callObjectKey);
    if (call_a.commonInfo && call_b.commonInfo) {
        SipError err;
        // Its own outcome is not examined: when the stack cannot compare, the
        // result keeps its starting value.
        sdf_ivk_uaCompareCallObjectKeys(&call_b, &call_a, kb->message, &result, &err);
    }
    take_key_back(call_a.commonInfo);
    take_key_back(call_b.commonInfo);

    const char* method = "";
    if (kb->message) {
        SipError err;
        const char* m = nullptr;
        if (sdf_ivk_uaGetMethodFromSipMessage(kb->message, &m, &err) && m)
            method = m;
    }
    // A REGISTER is matched to its registration call whatever the tags say: the
    // registrar's answers may carry a new To tag each time.
    if (result == SDF_KEYS_SAME_LEG || (result == SDF_KEYS_DIFFERENT_LEGS && strcmp(method, "REGISTER") == 0))
        return 0;
    return 1;
}

void CallObjectHashElementFree(void* element)
{
    sdf_ivk_uaFreeCallObject(static_cast<SdfCallObject*>(element));
}

void CallObjectHashKeyFree(void* key)
{
    auto* record = static_cast<CallObjectHashKey*>(key);
    if (!record)
        return;
    sdf_ivk_uaFreeCallObjectKey(record->callObjectKey);
    if (record->message)
        sip_freeSipMessage(record->message);
    sdf_fn_uaFree(record);
}

bool FreeCallObjectAppData(SdfAppData* appData, SipError* err)
{
    if (appData) {
        CallObjectHashKeyFree(appData->data);
        appData->data = nullptr;
    }
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool MarkOtherDialog(SdfCallObject* call)
{
    auto* record = call && call->appData ? static_cast<CallObjectHashKey*>(call->appData->data) : nullptr;
    if (!record)
        return false;
    record->otherDialog = true;
    return true;
}

bool IsOtherDialog(SdfCallObject* call)
{
    auto* record = call && call->appData ? static_cast<CallObjectHashKey*>(call->appData->data) : nullptr;
    return record && record->otherDialog;
}

bool IsCallObjectValid(SdfCallObject* call)
{
    return call != nullptr;
}

bool InitCallObjectTable(SipError* err)
{
    CallObjectTableGuard guard;
    if (g_call_table.impl) {
        sdf_fn_uaSetError(err, SDF_ERR_NONE);
        return true;
    }
    return sdf_ivk_uaHashInit(&g_call_table, CallObjectHash, CallObjectHashKeyCompare,
                              CallObjectHashElementFree, CallObjectHashKeyFree,
                              CALL_OBJECT_TABLE_BUCKETS, CALL_OBJECT_TABLE_MAX_CALLS, err);
}

void FreeCallObjectTable()
{
    CallObjectTableGuard guard;
    if (!g_call_table.impl)
        return;
    SipError err;
    sdf_ivk_uaHashFree(&g_call_table, &err);
    g_call_table.impl = nullptr;
}

void LockCallObjectTable()
{
    table_mutex().lock();
}

void UnlockCallObjectTable()
{
    table_mutex().unlock();
}

SdfHashTable* GetCallObjectTable()
{
    return &g_call_table;
}
