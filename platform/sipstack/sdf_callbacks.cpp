// Table of the program's callbacks with the toolkit's defaults for empty slots.
#include "sdf_callbacks.h"

#include <array>
#include <mutex>

namespace {

bool no_call_callback(SdfCallObject**, SdfEventContext*, SipError* err)
{
    sdf_fn_uaSetError(err, SDF_ERR_INVALID_STATE);
    return false;
}

bool default_free_app_data(SdfAppData*, SipError* err)
{
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool default_clone_app_data(SdfAppData* dst, SdfAppData*, SipError* err)
{
    if (dst)
        dst->data = nullptr;
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool default_free_event_context(SdfEventContext*, SipError* err)
{
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

// The call callback slots of a table, in declaration order.
std::array<SdfCallCallbackFn*, 23> call_slots(SdfCallbacks& t)
{
    return {&t.newCallReceived,      &t.cancelReceived,       &t.cancelCompleted,
            &t.callAcknowledged,     &t.failedCallAcknowledged, &t.callAccepted,
            &t.callTerminateRequest, &t.callTerminated,       &t.callRedirected,
            &t.inProgress,           &t.reInviteReceived,     &t.reInviteAcknowledged,
            &t.reInviteAccepted,     &t.reInviteFailed,       &t.callFailed,
            &t.transactionCompleted, &t.transactionReceived,  &t.unknownMethodReceived,
            &t.authenticateUser,     &t.challengeUser,        &t.rprReceived,
            &t.overlapTransactionCompleted, &t.transactionCancel};
}

SdfCallbacks defaults()
{
    SdfCallbacks t;
    for (auto* s : call_slots(t))
        *s = no_call_callback;
    t.freeAppData = default_free_app_data;
    t.cloneAppData = default_clone_app_data;
    t.freeEventContext = default_free_event_context;
    return t;
}

// Installed once at start, read from every thread afterwards (readers take a copy).
std::mutex g_lock;
SdfCallbacks g_table = defaults();

} // namespace

void sdf_ivk_uaSetCallbacks(const SdfCallbacks* callbacks)
{
    SdfCallbacks t = defaults();
    if (callbacks) {
        SdfCallbacks in = *callbacks;
        const auto from = call_slots(in);
        const auto to = call_slots(t);
        for (size_t i = 0; i < from.size(); ++i)
            if (*from[i])
                *to[i] = *from[i];
        if (in.freeAppData)
            t.freeAppData = in.freeAppData;
        if (in.cloneAppData)
            t.cloneAppData = in.cloneAppData;
        if (in.freeEventContext)
            t.freeEventContext = in.freeEventContext;
    }
    std::lock_guard<std::mutex> g(g_lock);
    g_table = t;
}

SdfCallbacks sdf_fn_uaCallbacks()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_table;
}
