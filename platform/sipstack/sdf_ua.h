// User-agent core of the SIP toolkit: decoding a datagram into a call object,
// recognising retransmissions, handing received messages to the program's callbacks
// by call state and method, sending messages to their destination and running the
// retransmissions of the transactions through the program's timer functions.
//
// Transactions. A request the toolkit sends (other than ACK) is retransmitted over UDP
// until a response arrives: T1 (500 ms) doubling, INVITE up to the INVITE count of
// transmissions, other requests capped at T2 (4 s) up to their count
// (sdf_ivk_uaSetRetransCount). A final response to a received INVITE is retransmitted
// the same way until its ACK arrives. When the retransmissions run out, the program's
// transaction time-out function gets an event context whose data is a copy of the
// call's application data (made with the program's clone callback).
//
// A CANCEL of an INVITE that has had no answer yet is not sent (RFC 3261 9.1): it is
// kept on the call and goes out with the first provisional answer, or is dropped at a
// final answer, or with the call when the INVITE times out.
//
// Retransmissions received are recognised at decoding (result 0): a repeated request
// gets the last response sent for it again, a repeated 2xx to an INVITE gets the ACK
// again, other repeats are dropped.
//
// Call states and callbacks (sdf_ivk_uaHandleCall for a message of no known call,
// sdf_ivk_uaUpdateCallDetails for one of a stored call):
//   new INVITE -> newCallReceived;  INVITE in an established call -> reInviteReceived
//   CANCEL of a pending INVITE -> cancelReceived (the program answers it)
//   ACK of a 2xx -> callAcknowledged / reInviteAcknowledged
//   ACK of a final >= 300 to a first INVITE -> failedCallAcknowledged
//   1xx to our INVITE -> inProgress; 2xx -> callAccepted / reInviteAccepted
//   3xx -> callRedirected; >= 400 -> callFailed / reInviteFailed; 487 after our CANCEL
//   -> cancelCompleted
//   BYE -> callTerminateRequest; final response to our BYE -> callTerminated
//   final response to another request of ours -> transactionCompleted
//   NOTIFY, OPTIONS received -> transactionReceived; REFER, MESSAGE, others ->
//   unknownMethodReceived
// The toolkit acknowledges final responses >= 300 to its INVITEs itself, except 401
// and 407, which the program answers with an ACK and a new request with credentials.
//
// No request stays unanswered. One of the last two callbacks that answers false and
// has sent no final answer gets one formed here (RFC 3261 8.2): 501 for a method SIP
// does not know, 405 with the profile's Allow for one the profile does not announce
// there, 400 for a NOTIFY without its Event, 500 for any other. An INVITE in a dialog
// that cannot take one now is refused: 481 once the dialog is over (our BYE or
// theirs), 491 while our INVITE or the ACK of our 2xx is under way, 500 with
// Retry-After while theirs awaits its final answer (RFC 3261 14.2); the answer is
// formed in a transaction of its own beside the server transaction.
//
// A dialog is over for the program once its BYE has gone or come: the answer to our
// re-INVITE that was still open then (RFC 5407) only ends that re-INVITE here, no
// callback hears of it (a 2xx gets its ACK on a branch of its own, a failure its ACK
// on the re-INVITE's branch, a provisional answer nothing).
#pragma once

#include "sdf_call.h"
#include "sdf_init_data.h"
#include "sdf_timer.h"
#include "sip_message.h"

// The program's porting functions for sending and for transaction time-outs.
typedef bool (*SdfSendToNetworkFn)(const char* text, uint32_t length, SipTranspAddr* addr,
                                   uint8_t transportType, SipError* err);
typedef void (*SdfTransactionTimeoutFn)(SdfEventContext* ctx);

struct SdfPortingFunctions {
    SdfSendToNetworkFn      sendToNetwork;
    SdfTransactionTimeoutFn transactionTimeout; // owns the context it gets (frees it)
};

// Installs the program's functions (copied; null: none). Without a send function
// every send fails with SDF_ERR_INVALID_STATE.
void sdf_ivk_uaSetPortingFunctions(const SdfPortingFunctions* functions);

// Sends text through the installed send function (the program's sip_sendToNetwork);
// SDF_ERR_INVALID_STATE when none is installed.
bool sdf_fn_uaSendToNetwork(const char* text, uint32_t length, SipTranspAddr* addr,
                            uint8_t transportType, SipError* err);

// The program's implementations, by the names the toolkit expects.
bool sip_sendToNetwork(const char* text, uint32_t length, SipTranspAddr* addr,
                       uint8_t transportType, SipError* err);
void sip_transactionTimeout(SdfEventContext* ctx);

// First interval (T1) and cap (T2) of retransmissions in ms; defaults 500 and 4000.
void sdf_fn_uaSetRetransIntervals(uint32_t t1, uint32_t t2);

// Decodes one datagram into call (a fresh call object): a request goes to its server
// transaction, a response to its client transaction; the call's key and CSeq numbers
// are taken from the message. Results (SDF_DECODE_...): 0 a retransmission, handled
// here; 1 not decodable (the reason in err; the message is stored when one was made);
// 2 decoded. options may be null.
uint32_t sdf_ivk_uaDecodeMessage(SdfCallObject* call, const char* buf, uint32_t* options,
                                 uint32_t length, const char** next, SdfEventContext* ctx,
                                 SipError* err);

// Retransmission bookkeeping of a received message: a response stops the
// retransmission of its request, an ACK that of the final response it acknowledges.
bool sdf_ivk_uaUpdateRetransmissions(SipMessage* msg, SdfEventContext* ctx, SipError* err);

// Handles a message that opens a call or a transaction (see the head of this file).
// A CANCEL of no known call gets a 481 formed in the server transaction (false with
// 2044: the program sends it), and so does a request the callback left unanswered
// (its answer as the head of this file says); a BYE without a To tag is refused with
// 2066.
bool sdf_ivk_uaHandleCall(SdfCallObject** call, SdfEventContext* ctx, SipError* err);

// Handles a message of a stored call, held by the temporary call object received.
// Results (SDF_UPDATE_...): 0 handled, 2 a retransmission, 3 failed (2045: the toolkit
// formed an answer the program sends, see sdf_ivk_uaGetTransactionForRequest: a
// request out of order, one the callback left unanswered, an INVITE the dialog cannot
// take now), 4 not allowed in the call's state (a BYE or ACK of none).
uint32_t sdf_ivk_uaUpdateCallDetails(SdfCallObject** stored, SdfCallObject* received,
                                     SdfEventContext* ctx, SipError* err);

// The transaction of call that request belongs to (the server transaction or an
// overlapping one), with a reference on the call for the caller; given back with
// sdf_ivk_uaReleaseTransaction.
bool sdf_ivk_uaGetTransactionForRequest(SdfCallObject* call, SipMessage* request,
                                        SdfTransaction** txn, SipError* err);
void sdf_ivk_uaReleaseTransaction(SdfCallObject* call, SdfTransaction* txn);

// Checks a received message against a profile. Results (SDF_URI_...): 0 valid; 2 the
// topmost Via names the profile's own address (a loop); 3 no Via; 1 invalid, with the
// status to refuse it with (416 for a Request-URI that is not sip:).
uint32_t sdf_ivk_uaValidateUri(SdfCallObject* call, SdfInitData* profile, uint16_t* status,
                               SipError* err);

// Encodes msg and sends it to its destination: a request to its topmost Route, else
// the outbound proxy of the call's profile, else its Request-URI; a response to the
// received/rport address of its topmost Via, else its sent-by. Updates the call's
// state and transactions and starts the retransmissions. options: SDF_SEND_OPTIONS.
bool sdf_ivk_uaSendCallToPeer(SdfCallObject* call, SipMessage* msg, uint32_t options,
                              uint32_t reserved1, void* reserved2, SipError* err);

// Where sdf_ivk_uaSendCallToPeer would send msg.
bool sdf_fn_uaGetDestination(SdfCallObject* call, SipMessage* msg, SipTranspAddr* addr,
                             SipError* err);

// Ends every running retransmission of the toolkit and forgets recorded answers and
// kept INVITEs (toolkit close and tests).
void sdf_fn_uaResetTransactions();

// The transaction of an INVITE of ours outlives its call (RFC 3261 17.1.1.3). When the
// program lets go of a call whose INVITE still awaits its final answer (its first
// INVITE, or a re-INVITE that the call's BYE overtook), it hands the call here: the
// toolkit keeps that INVITE as it was sent and where it went, for 32 s (64 times T1; at
// most a few dozen of them, the oldest going first); nothing for a call without such
// an INVITE. A final failure response that comes for it then is acknowledged with
// sdf_ivk_uaAckFailureOfKeptInvite, one to an INVITE no longer kept with
// sdf_ivk_uaAckFailureFromAnswer; either way a copy of the response that comes later
// gets the ACK again at decoding, as for every final answer to an INVITE of ours.
void sdf_ivk_uaKeepPendingInvite(SdfCallObject* call);

// Acknowledges a final failure response (300 to 699) to a kept INVITE (its Call-ID,
// CSeq number, branch and From tag): the ACK has the INVITE's Request-URI, top Via,
// Route headers, From, Call-ID and CSeq number and the response's To, and goes where
// the INVITE went. 2012 when no INVITE of the response is kept.
bool sdf_ivk_uaAckFailureOfKeptInvite(SipMessage* response, SipError* err);

// Acknowledges a final failure response (300 to 699) to an INVITE of ours that is no
// longer known, with an ACK made from the response alone: its From, Call-ID, CSeq
// number and To, its top Via as the INVITE had it (without the received address and
// the rport value the next hop added), and its To URI as Request-URI; sent to dest
// (where the response came from).
bool sdf_ivk_uaAckFailureFromAnswer(SipMessage* response, const SipTranspAddr* dest, SipError* err);
