// What the SIP layer asks of the session manager.
//
// The session manager belongs to session control, a layer above the SIP layer, so
// the SIP layer reaches its request sending and call-table operations through this
// interface, which the session manager installs when it is created (and removes
// when it goes). Tests install their own.
#pragma once

#include "platform/sipstack/sdf_common.h"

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
    virtual void DeleteCallFromHash(SdfCallObject* call) = 0;

protected:
    ~SipSessionOperations() = default;
};

// Installs the operations (null removes them) and returns those installed before.
// They must stay alive while installed. Safe from any thread.
SipSessionOperations* SetSipSessionOperations(SipSessionOperations* operations);

// The installed operations, or null (then nothing can be sent: callers log and
// go on).
SipSessionOperations* GetSipSessionOperations();
