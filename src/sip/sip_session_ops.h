// What the SIP layer asks of the session manager.
//
// The session manager belongs to session control, a layer above the SIP layer, so
// the SIP layer reaches its request sending and call-table operations through this
// interface, which the session manager installs when it is created (and removes
// when it goes). Tests install their own.
//
// Operations with a body have a neutral default (a log line and false or nothing),
// so that the session manager keeps building while it does not offer them yet.
#pragma once

#include "core/qd_string.h"
#include "platform/sipstack/sdf_common.h"

#include <cstdint>

class DelayedRequestProcessor;

class SipSessionOperations {
public:
    // Forms the ACK of the call's INVITE transaction and sends it.
    virtual bool SendAck(SdfCallObject* call, SipError* err) = 0;
    // Sends BYE on the call.
    virtual bool SendBye(SdfCallObject* call) = 0;
    // Sends a REFER on the call with a Refer-To header made from the text.
    virtual bool SendRefer(SdfCallObject* call, const char* referTo) = 0;
    // Answers the request of the call's server transaction with that status.
    virtual bool RejectRequest(SdfCallObject* call, unsigned short status, SipError* err) = 0;
    // Removes the call object from the call table (its queued SIP events are
    // invalidated first).
    virtual bool DeleteCallFromHash(SdfCallObject* call) = 0;

    // A 2xx (200, 202, 606 in the SIP layer's use) to the request of the call's
    // server transaction: INVITE and OPTIONS carry the call's SDP (the hold address
    // when hold is set), a body text goes as "text/plain".
    virtual bool Send2XXResponse(SdfCallObject* call, const char* method, uint16_t status,
                                 SipError* err, bool hold, const char* body);
    // Any other response to the request of the call's server transaction.
    virtual bool SendResponse(SdfCallObject* call, const char* method, uint16_t status,
                              SipError* err);
    // Adds the call object to the call table (with a reference of the table).
    virtual bool AddCallToHash(SdfCallObject* call);

    // Registration: the result of the primary or backup registration (code as the
    // session manager's RegistrationStatusCode: 1 time-out), whether the call is the
    // primary proxy's registration call, and forgetting a registration's call.
    virtual void ReportRegistrationResult(int32_t code, const char* reason, bool primary,
                                          const char* proxyAddress);
    virtual bool IsPrimaryRegistrationCall(SdfCallObject* call);
    virtual void ClearPrimaryRegistrationCall();
    virtual void ClearBackupRegistrationCall();

    // The PBX subscription: completes the pending NOTIFY of the call with a kind (0
    // accepted, 1 refused, 2 timed out, 3 forbidden, 4 subscription gone) and tells
    // whether it was one; forgets the subscription.
    virtual bool ProcessPendingNotify(SdfCallObject* call, int kind, bool authentication);
    virtual void ResetSubscription();

    // True while call control blocks new calls (a received INVITE is then ignored).
    virtual bool AreCallsBlocked() const;
    // Whether the proxy of the primary or backup registration is not the phone's own
    // kind of PBX.
    virtual void SetPrimaryThirdPartyProxy(bool thirdParty);
    virtual void SetBackupThirdPartyProxy(bool thirdParty);
    // Adjusts the expiry of a REGISTER or SUBSCRIBE from the response's Expires and
    // Min-Expires; false when nothing was adjusted (another method or status).
    virtual bool AdjustExpiration(SdfCallObject* call, const char* method, uint16_t status);
    // The proxy address the last primary or backup registration saved; empty when
    // none.
    virtual QD::String GetRegisteredProxyAddress(bool primary);
    // The PBX event package: subscribes again; subscribes again after the PBX
    // refused the subscription (423 or 481 to its SUBSCRIBE, 481 to a NOTIFY in
    // it; by default at once); stores the subscription state (0 active, 1 pending,
    // 2 inactive); handles a received "korvan.event" NOTIFY (false when it could
    // not).
    virtual bool SubscribeToPbxEvents();
    virtual bool SubscribeAfterRefusal();
    virtual void SetSubscriptionState(int state);
    virtual bool ProcessNotifyReq(SdfCallObject* call);
    // The message-waiting state a message-summary NOTIFY tells.
    virtual void SetMessageWaiting(bool waiting);
    // Whether the session of a line (1 or 2) holds a call: -1 when the line has no
    // session, 0 when its session is free, 1 when it holds a call.
    virtual int GetLineSessionState(int line);

    // Whether one of the line sessions holds a call with this call's key.
    virtual bool HasLineSessionForCall(SdfCallObject* call);
    // The delayed-request processor while call control runs; null otherwise.
    virtual DelayedRequestProcessor* GetDelayedRequestProcessor();

protected:
    ~SipSessionOperations() = default;
};

// Installs the operations (null removes them) and returns those installed before.
// They must stay alive while installed. Safe from any thread.
SipSessionOperations* SetSipSessionOperations(SipSessionOperations* operations);

// The installed operations, or null (then nothing can be sent: callers log and
// go on).
SipSessionOperations* GetSipSessionOperations();
