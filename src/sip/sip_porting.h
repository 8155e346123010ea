// The functions the SIP toolkit leaves to the program: putting an encoded message on
// the network (UDP only, on the phone's one SIP socket), deciding about headers its
// parser cannot read, and the time-out of a transaction whose retransmissions ran
// out. A request the current proxy did not answer is sent again to the backup proxy;
// the other time-outs become registration, subscription and call events.
//
// The toolkit's names for them (sip_sendToNetwork, sip_acceptBadHeader, ...,
// sip_transactionTimeout) are declared by the toolkit's headers; the session
// manager's start installs them with InstallSipPortingFunctions.
#pragma once

#include "core/qd_event.h"
#include "sipstack/sdf_toolkit.h"

#include <cstdint>

// Gives the toolkit the send and time-out functions and the parser hooks below.
void InstallSipPortingFunctions();
// Takes them back (the toolkit's defaults: nothing is sent).
void RemoveSipPortingFunctions();

// Through which proxy the call's requests go: 0 the current (primary) proxy, 1 the
// backup proxy (by the outbound proxy of the call's profile), 2 another or unknown.
int GetCallProxyIndex(SdfCallObject* call);
// Rewrites the host and port of the To URI and of the Request-URI of request from
// the current proxy to the backup proxy (toBackup) or back. Always true.
bool RetargetRequestToProxy(SipMessage* request, bool toBackup);
// Points the outbound proxy of the call's profile at the backup proxy (proxy 1) or
// at the current proxy. Always true.
bool SetCallOutboundProxy(SdfCallObject* call, int proxy);
// Sends the message of the call again as a new attempt of the call (its state back
// to idle first).
bool ResendCallRequest(SdfCallObject* call, SipMessage* message);

// A transaction whose retransmissions ran out, handed from the toolkit's timer thread
// to SIP_dispatch: the call's transactions, sockets and table entry are changed only
// there. The event holds a reference on the call until it is released.
class SipTransactionTimeoutEvent : public QDEvent {
public:
    explicit SipTransactionTimeoutEvent(SdfCallObject* call); // takes a reference of its own
    ~SipTransactionTimeoutEvent() override;
    SipTransactionTimeoutEvent(const SipTransactionTimeoutEvent&) = delete;

    // The time-out's handling; on SIP_dispatch.
    void Handle();
    QD::String dump() const override;

private:
    SdfCallObject* call_;
};
