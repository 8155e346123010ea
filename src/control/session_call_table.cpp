// The session manager's table of call objects: every call or transaction the phone
// takes part in, keyed by the call object's key, so that the decoder finds the
// call of a received message. Leaving the table invalidates the queued SIP events
// of the call, which then go to the handler of invalidated transactions.
#include "control/session_manager.h"

#include "control/session_controller.h"
#include "core/qd_sip_event.h"
#include "sip/call_object_keys.h"
#include "sip/call_object_table.h"
#include "sip/ended_dialogs.h"

bool QDSessionManager::MakeCallTableKey(SdfCallObject* call, CallObjectHashKey** key, SipMessage* message)
{
    SipError err;
    *key = static_cast<CallObjectHashKey*>(sdf_fn_uaAlloc(sizeof(CallObjectHashKey), &err));
    if (!*key)
        return false;
    (*key)->message = message;
    (*key)->callObjectKey = nullptr;
    if (!sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &(*key)->callObjectKey, &err)) {
        (*key)->callObjectKey = nullptr;
        error("Failed to get call object key from call object.");
    }
    return true;
}

void QDSessionManager::LogCallTableLength()
{
    CallObjectTableGuard guard;
    SdfHashTable* table = GetCallObjectTable();
    debug("Hash Table length %d\n", table->impl ? static_cast<int>(sdf_ivk_uaHashCount(table)) : 0);
}

bool QDSessionManager::AddCallToHash(SdfCallObject* call)
{
    if (!call)
        return false;
    CallObjectTableGuard guard;
    SdfHashTable* table = GetCallObjectTable();
    if (!table->impl || sdf_ivk_uaHashCount(table) >= CALL_OBJECT_TABLE_MAX_CALLS) {
        error("Hash table is full. Can not add new call object.");
        return false;
    }
    SipError err;
    SdfAppData* app_data = nullptr;
    if (!sdf_ivk_uaGetAppDataFromCallObject(call, &app_data, &err) || !app_data) {
        error("Error accessing the appData from the call object.");
        return false;
    }
    // The application data carries the call's current key for the callbacks.
    SdfCallObjectKey* data_key = nullptr;
    CallObjectHashKey* data_record = nullptr;
    if (sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &data_key, &err)) {
        data_record = NewCallObjectHashKey(data_key, nullptr, &err);
        if (!data_record)
            sdf_ivk_uaFreeCallObjectKey(data_key);
    }
    if (!data_record) {
        sdf_ivk_uaFreeAppData(app_data);
        error("Failed to get call object key from call object.");
        return false;
    }
    CallObjectHashKeyFree(app_data->data);
    app_data->data = data_record;
    sdf_ivk_uaFreeAppData(app_data);

    // The table's reference.
    sdf_ivk_uaAddRefCallObject(call, &err);
    CallObjectHashKey* table_key = nullptr;
    if (!MakeCallTableKey(call, &table_key, nullptr) || !sdf_ivk_uaHashAdd(table, call, table_key, &err)) {
        // Nothing of the refused entry stays behind.
        CallObjectHashKeyFree(table_key);
        sdf_ivk_uaFreeCallObject(call);
        error("Failed to add call to hash table. All call objects are in use.");
        return false;
    }
    debug("Call added to hash table.");
    LogCallTableLength();
    return true;
}

void QDSessionManager::InvalidateQueuedEvents(SdfCallObjectKey* key)
{
    if (!key)
        return;
    QD::MonitorLock guard(&queue_lock_);
    for (QDEvent* event : queue_) {
        // Not every event of the SIP category is a SipEvent (a transaction time-out
        // holds its own reference).
        auto* sip_event = event->GetCategory() == QD_Sip_Event ? dynamic_cast<SipEvent*>(event) : nullptr;
        if (!sip_event)
            continue;
        SdfCallObject* call = sip_event->GetCallObject();
        // An event invalidated before already keeps its call alive.
        if (!call || sip_event->IsInvalidated())
            continue;
        SdfCallObjectKey* queued = nullptr;
        SipError err;
        if (!sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &queued, &err))
            continue;
        if (CallObjectKeysEqual(queued, key)) {
            sip_event->Invalidate();
            sdf_ivk_uaAddRefCallObject(call, &err);
            info("Call object invalidated. Reference count increased.");
        }
        sdf_ivk_uaFreeCallObjectKey(queued);
    }
}

bool QDSessionManager::DeleteCallFromHash(SdfCallObject* call)
{
    SipError err;
    SdfCommonInfo* common = nullptr;
    if (!call || !sdf_ivk_uaGetCommonInfoFromCallObject(call, &common, &err) || !common) {
        error("Failed to delete call from the hash table.");
        return false;
    }
    // The walk holds the queue's lock only, never the table's.
    InvalidateQueuedEvents(common->key);
    // An INVITE of the call that still awaits its final answer (the call was given
    // up between its CANCEL and the 487, its BYE overtook its re-INVITE): its
    // transaction outlives the call, so that the answer still gets its ACK.
    sdf_ivk_uaKeepPendingInvite(call);
    CallObjectHashKey lookup{common->key, nullptr};
    bool removed = false;
    {
        CallObjectTableGuard guard;
        SdfHashTable* table = GetCallObjectTable();
        // The table's element release gives its reference back, only for an entry
        // that was really there.
        removed = table->impl && sdf_ivk_uaHashRemove(table, &lookup, &err);
        if (removed)
            LogCallTableLength();
    }
    // A 2xx that comes again for one of our calls' dialogs once the call has gone
    // is only acknowledged again (the decoder): its dialog has been ended. (The
    // removal may have freed the call: its key is read from the common
    // information held here.)
    if (removed)
        RememberEndedCallKey(common->key);
    sdf_ivk_uaFreeCommonInfo(common);
    if (!removed)
        error("Failed to delete call from the hash table.");
    return removed;
}

bool QDSessionManager::HasLineSessionForCall(SdfCallObject* call)
{
    QDSessionController* controller = controller_;
    return controller && controller->HasSessionForCall(call);
}
