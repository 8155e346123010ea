#include "sip/sip_session_ops.h"

#include "sip/sip_log.h"

#include <atomic>

namespace {
std::atomic<SipSessionOperations*> session_operations{nullptr};
}

SipSessionOperations* SetSipSessionOperations(SipSessionOperations* operations) {
    return session_operations.exchange(operations);
}

SipSessionOperations* GetSipSessionOperations() { return session_operations.load(); }

// Defaults of the operations call control does not offer (yet).

bool SipSessionOperations::Send2XXResponse(SdfCallObject*, const char* method, uint16_t status, SipError* err,
                                           bool, const char*) {
    sdf_fn_uaSetError(err, SDF_ERR_INVALID_STATE);
    SipLog().error("Forming %u response to %s failed: no response sender.", static_cast<unsigned>(status),
                   method ? method : "");
    return false;
}

bool SipSessionOperations::SendResponse(SdfCallObject*, const char*, uint16_t status, SipError* err) {
    sdf_fn_uaSetError(err, SDF_ERR_INVALID_STATE);
    SipLog().error("Forming %d response failed.", static_cast<int>(status));
    return false;
}

bool SipSessionOperations::AddCallToHash(SdfCallObject*) {
    SipLog().error("Failed to add call to hash table: no call table.");
    return false;
}

void SipSessionOperations::ReportRegistrationResult(int32_t code, const char* reason, bool primary,
                                                    const char*) {
    SipLog().info("%s registration result %d: %s (not recorded)", primary ? "Primary" : "Backup",
                  static_cast<int>(code), reason ? reason : "");
}

bool SipSessionOperations::IsPrimaryRegistrationCall(SdfCallObject*) { return false; }

void SipSessionOperations::ClearPrimaryRegistrationCall() {}

void SipSessionOperations::ClearBackupRegistrationCall() {}

bool SipSessionOperations::ProcessPendingNotify(SdfCallObject*, int kind, bool) {
    SipLog().debug("No pending NOTIFY to complete (kind %d).", kind);
    return false;
}

void SipSessionOperations::ResetSubscription() { SipLog().debug("No subscription to reset."); }

bool SipSessionOperations::HasLineSessionForCall(SdfCallObject*) { return false; }

DelayedRequestProcessor* SipSessionOperations::GetDelayedRequestProcessor() { return nullptr; }

bool SipSessionOperations::AreCallsBlocked() const { return false; }

void SipSessionOperations::SetPrimaryThirdPartyProxy(bool) {}

void SipSessionOperations::SetBackupThirdPartyProxy(bool) {}

bool SipSessionOperations::AdjustExpiration(SdfCallObject*, const char* method, uint16_t status) {
    SipLog().debug("No expiry to adjust for %s (%u).", method ? method : "", static_cast<unsigned>(status));
    return false;
}

QD::String SipSessionOperations::GetRegisteredProxyAddress(bool) { return QD::String(); }

bool SipSessionOperations::SubscribeToPbxEvents() {
    SipLog().debug("No subscription to renew.");
    return false;
}

bool SipSessionOperations::SubscribeAfterRefusal() { return SubscribeToPbxEvents(); }

void SipSessionOperations::SetSubscriptionState(int) {}

bool SipSessionOperations::ProcessNotifyReq(SdfCallObject*) {
    SipLog().info("No PBX event package to take the NOTIFY.");
    return false;
}

void SipSessionOperations::SetMessageWaiting(bool waiting) {
    SipLog().info("Message waiting %s (not shown).", waiting ? "on" : "off");
}

int SipSessionOperations::GetLineSessionState(int) { return -1; }
