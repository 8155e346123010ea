#include "sip/call_object_keys.h"

namespace {

// A call object made only to carry a borrowed key into the comparison.
SdfCallObject* carrier_for(SdfCallObjectKey* key) {
    SdfCallObject* call = nullptr;
    SipError err;
    if (!sdf_ivk_uaInitCall(&call, &err))
        return nullptr;
    if (!call->commonInfo) {
        sdf_ivk_uaFreeCallObject(call);
        return nullptr;
    }
    sdf_ivk_uaFreeCallObjectKey(call->commonInfo->key);
    call->commonInfo->key = key; // lent, not referenced
    return call;
}

void release_carrier(SdfCallObject* call) {
    if (!call)
        return;
    call->commonInfo->key = nullptr; // the borrowed key goes back untouched
    sdf_ivk_uaFreeCallObject(call);
}

} // namespace

bool CallObjectKeysEqual(SdfCallObjectKey* a, SdfCallObjectKey* b) {
    if (!a || !b)
        return false;
    uint32_t result = SDF_KEYS_DIFFERENT_LEGS;
    SdfCallObject* call_a = carrier_for(a);
    SdfCallObject* call_b = carrier_for(b);
    if (call_a && call_b) {
        SipError err;
        // Its own result is not examined: when it cannot compare, the result
        // keeps its starting value.
        sdf_ivk_uaCompareCallObjectKeys(call_b, call_a, nullptr, &result, &err);
    }
    release_carrier(call_a);
    release_carrier(call_b);
    return result == SDF_KEYS_SAME_LEG;
}
