// Table of the program's callbacks with the toolkit's defaults for empty slots.
#include "sdf_callbacks.h"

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

SdfCallbacks defaults()
{
    SdfCallbacks t;
    SdfCallCallbackFn* slots[] = {
        &t.newCallReceived,      &t.cancelReceived,       &t.cancelCompleted,
        &t.callAcknowledged,     &t.failedCallAcknowledged, &t.callAccepted,
        &t.callTerminateRequest, &t.callTerminated,       &t.callRedirected,
        &t.inProgress,           &t.reInviteReceived,     &t.reInviteAcknowledged,
        &t.reInviteAccepted,     &t.reInviteFailed,       &t.callFailed,
        &t.transactionCompleted, &t.transactionReceived,  &t.unknownMethodReceived,
        &t.authenticateUser,     &t.challengeUser,        &t.rprReceived,
        &t.overlapTransactionCompleted, &t.transactionCancel,
    };
    for (auto* s : slots)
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
        const SdfCallCallbackFn* in[] = {
            &callbacks->newCallReceived,      &callbacks->cancelReceived,
            &callbacks->cancelCompleted,      &callbacks->callAcknowledged,
            &callbacks->failedCallAcknowledged, &callbacks->callAccepted,
            &callbacks->callTerminateRequest, &callbacks->callTerminated,
            &callbacks->callRedirected,       &callbacks->inProgress,
            &callbacks->reInviteReceived,     &callbacks->reInviteAcknowledged,
            &callbacks->reInviteAccepted,     &callbacks->reInviteFailed,
            &callbacks->callFailed,           &callbacks->transactionCompleted,
            &callbacks->transactionReceived,  &callbacks->unknownMethodReceived,
            &callbacks->authenticateUser,     &callbacks->challengeUser,
            &callbacks->rprReceived,          &callbacks->overlapTransactionCompleted,
            &callbacks->transactionCancel,
        };
        SdfCallCallbackFn* out[] = {
            &t.newCallReceived,      &t.cancelReceived,       &t.cancelCompleted,
            &t.callAcknowledged,     &t.failedCallAcknowledged, &t.callAccepted,
            &t.callTerminateRequest, &t.callTerminated,       &t.callRedirected,
            &t.inProgress,           &t.reInviteReceived,     &t.reInviteAcknowledged,
            &t.reInviteAccepted,     &t.reInviteFailed,       &t.callFailed,
            &t.transactionCompleted, &t.transactionReceived,  &t.unknownMethodReceived,
            &t.authenticateUser,     &t.challengeUser,        &t.rprReceived,
            &t.overlapTransactionCompleted, &t.transactionCancel,
        };
        static_assert(sizeof in == sizeof out, "callback slots");
        for (size_t i = 0; i < sizeof in / sizeof in[0]; ++i)
            if (*in[i])
                *out[i] = *in[i];
        if (callbacks->freeAppData)
            t.freeAppData = callbacks->freeAppData;
        if (callbacks->cloneAppData)
            t.cloneAppData = callbacks->cloneAppData;
        if (callbacks->freeEventContext)
            t.freeEventContext = callbacks->freeEventContext;
    }
    std::lock_guard<std::mutex> g(g_lock);
    g_table = t;
}

SdfCallbacks sdf_fn_uaCallbacks()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_table;
}
