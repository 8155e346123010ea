// The call-object table as call control keeps it, for tests and fuzz targets that
// stand in for call control: a key record of the call's key and one reference on
// the call per entry.
#pragma once

#include "sip/call_object_table.h"

namespace qdtest {

// Adds the call (false when it cannot be added; nothing is then kept).
inline bool add_to_call_table(SdfCallObject* call) {
    SipError err;
    SdfCallObjectKey* key = nullptr;
    if (!sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, &err))
        return false;
    CallObjectHashKey* record = NewCallObjectHashKey(key, nullptr, &err);
    if (!record) {
        sdf_ivk_uaFreeCallObjectKey(key);
        return false;
    }
    CallObjectTableGuard guard;
    sdf_ivk_uaAddRefCallObject(call, &err);
    if (!sdf_ivk_uaHashAdd(GetCallObjectTable(), call, record, &err)) {
        CallObjectHashKeyFree(record);
        sdf_ivk_uaFreeCallObject(call);
        return false;
    }
    return true;
}

// Removes the call's entry (the table's reference is dropped); none is no error.
inline void remove_from_call_table(SdfCallObject* call) {
    SipError err;
    SdfCallObjectKey* key = nullptr;
    if (!sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, &err))
        return;
    CallObjectHashKey* record = NewCallObjectHashKey(key, nullptr, &err);
    if (!record) {
        sdf_ivk_uaFreeCallObjectKey(key);
        return;
    }
    CallObjectTableGuard guard;
    sdf_ivk_uaHashRemove(GetCallObjectTable(), record, &err);
    CallObjectHashKeyFree(record);
}

} // namespace qdtest
