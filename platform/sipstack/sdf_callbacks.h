// Callbacks the program gives the SIP toolkit.
//
// The program defines the functions declared below and installs them at start with
// sdf_ivk_uaSetCallbacks; the toolkit calls them through that table, so it does not
// need the program at link time. Until a table is installed (and for an empty slot)
// the toolkit uses its defaults: the free callbacks release nothing of the program's,
// the clone callback copies nothing, and every call callback answers false.
#pragma once

#include "sdf_call.h"

// Signature of every call callback: the call (by address, so a callback may replace
// it), the event context of the message and the error code.
typedef bool (*SdfCallCallbackFn)(SdfCallObject** call, SdfEventContext* ctx, SipError* err);

struct SdfCallbacks {
    SdfCallCallbackFn newCallReceived;
    SdfCallCallbackFn cancelReceived;
    SdfCallCallbackFn cancelCompleted;
    SdfCallCallbackFn callAcknowledged;
    SdfCallCallbackFn failedCallAcknowledged;
    SdfCallCallbackFn callAccepted;
    SdfCallCallbackFn callTerminateRequest;
    SdfCallCallbackFn callTerminated;
    SdfCallCallbackFn callRedirected;
    SdfCallCallbackFn inProgress;
    SdfCallCallbackFn reInviteReceived;
    SdfCallCallbackFn reInviteAcknowledged;
    SdfCallCallbackFn reInviteAccepted;
    SdfCallCallbackFn reInviteFailed;
    SdfCallCallbackFn callFailed;
    SdfCallCallbackFn transactionCompleted;
    SdfCallCallbackFn transactionReceived;
    SdfCallCallbackFn unknownMethodReceived;
    SdfCallCallbackFn authenticateUser;
    SdfCallCallbackFn challengeUser;
    SdfCallCallbackFn rprReceived;
    SdfCallCallbackFn overlapTransactionCompleted;
    SdfCallCallbackFn transactionCancel;
    // Releases what appData->data points at (not the record itself).
    bool (*freeAppData)(SdfAppData* appData, SipError* err);
    // Makes dst->data a copy of src->data.
    bool (*cloneAppData)(SdfAppData* dst, SdfAppData* src, SipError* err);
    // Releases what ctx->data points at (not the record itself).
    bool (*freeEventContext)(SdfEventContext* ctx, SipError* err);
};

// Installs the program's table (copied); null restores the defaults.
void sdf_ivk_uaSetCallbacks(const SdfCallbacks* callbacks);
// A copy of the table in force (empty slots already replaced by the defaults).
SdfCallbacks sdf_fn_uaCallbacks();

// The program's callbacks, by the names the program gives them.
bool sdf_cbk_uaNewCallReceived(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaCancelReceived(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaCancelCompleted(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaCallAcknowledged(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaFailedCallAcknowledged(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaCallAccepted(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaCallTerminateRequest(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaCallTerminated(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaCallRedirected(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaInProgress(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaReInviteReceived(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaReInviteAcknowledged(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaReInviteAccepted(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaReInviteFailed(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaCallFailed(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaTransactionCompleted(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaTransactionReceived(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaUnknownMethodReceived(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaAuthenticateUser(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaChallengeUser(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaRPRReceived(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaOverlapTransactionCompleted(SdfCallObject** call, SdfEventContext* ctx,
                                           SipError* err);
bool sdf_cbk_uaTransactionCancel(SdfCallObject** call, SdfEventContext* ctx, SipError* err);
bool sdf_cbk_uaFreeAppData(SdfAppData* appData, SipError* err);
bool sdf_cbk_uaCloneAppData(SdfAppData* dst, SdfAppData* src, SipError* err);
bool sdf_cbk_uaFreeEventContext(SdfEventContext* ctx, SipError* err);

// A table of the program's callbacks by the names above; the program uses it as
//   static const SdfCallbacks table = SDF_PROGRAM_CALLBACKS; sdf_ivk_uaSetCallbacks(&table);
#define SDF_PROGRAM_CALLBACKS                                                                  \
    {sdf_cbk_uaNewCallReceived,       sdf_cbk_uaCancelReceived,                                \
     sdf_cbk_uaCancelCompleted,       sdf_cbk_uaCallAcknowledged,                              \
     sdf_cbk_uaFailedCallAcknowledged, sdf_cbk_uaCallAccepted,                                 \
     sdf_cbk_uaCallTerminateRequest,  sdf_cbk_uaCallTerminated,                                \
     sdf_cbk_uaCallRedirected,        sdf_cbk_uaInProgress,                                    \
     sdf_cbk_uaReInviteReceived,      sdf_cbk_uaReInviteAcknowledged,                          \
     sdf_cbk_uaReInviteAccepted,      sdf_cbk_uaReInviteFailed,                                \
     sdf_cbk_uaCallFailed,            sdf_cbk_uaTransactionCompleted,                          \
     sdf_cbk_uaTransactionReceived,   sdf_cbk_uaUnknownMethodReceived,                         \
     sdf_cbk_uaAuthenticateUser,      sdf_cbk_uaChallengeUser,                                 \
     sdf_cbk_uaRPRReceived,           sdf_cbk_uaOverlapTransactionCompleted,                   \
     sdf_cbk_uaTransactionCancel,     sdf_cbk_uaFreeAppData,                                   \
     sdf_cbk_uaCloneAppData,          sdf_cbk_uaFreeEventContext}
