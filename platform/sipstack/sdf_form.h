// Forming and sending on a call: starting, ending and clearing transactions, the
// requests and responses the program sends (INVITE, re-INVITE, hold, BYE, CANCEL, ACK,
// REGISTER and any other method), rejections, bodies and headers added to them,
// answering an SDP offer (media matching) and digest credentials for a challenged
// request.
//
// A request is sent as
//   sdf_ivk_uaStartTransaction(call, method)        the client transaction is opened
//   sdf_ivk_uaMakeCall / MakeTransaction / ...      the request is formed in it
//   sdf_ivk_uaSendCallToPeer(call, call->uacTransaction->message, SDF_SEND_OPTIONS, ...)
//   sdf_ivk_uaEndTransaction(call)
// and a failure after the start is undone with sdf_ivk_uaClearTransaction(call,
// SDF_TXN_CLIENT). A response is formed in the server transaction
// (call->uasTransaction->message) and sent the same way.
//
// Forming a request takes, from the call: the key (From and To with their tags,
// Call-ID), the next local CSeq number, the dialog's remote target and route set once
// a dialog exists, else the Request-URI set with sdf_ivk_uaChangeRequestURI (or the To
// address); from the call's profile (init data): the From when the key has none, the
// Contact, the own transport for the Via, and the profile's default headers; from the
// client transaction: the headers of its header lists and the bodies of its body list.
#pragma once

#include "sdf_call.h"
#include "sdf_init_data.h"
#include "sip_message.h"
#include "sip_sdp.h"

#include <string>

// ---------------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------------

// Opens the client transaction for a request of method. A request of the call still
// waiting for its final response is kept aside (its responses are still matched), so
// that non-INVITE requests and a CANCEL may overlap it; a second INVITE while one is
// pending, a start while another request is being formed, or a CANCEL with no INVITE
// pending give false with SDF_ERR_INVALID_STATE.
bool sdf_ivk_uaStartTransaction(SdfCallObject* call, const char* method, SipError* err);
// Ends the sending side of the client transaction (after its request was sent);
// SDF_ERR_INVALID_STATE when none was started.
bool sdf_ivk_uaEndTransaction(SdfCallObject* call, SipError* err);
// Abandons the client (SDF_TXN_CLIENT) or server (SDF_TXN_SERVER) transaction: its
// retransmissions stop and it returns to idle.
bool sdf_ivk_uaClearTransaction(SdfCallObject* call, uint32_t which, SipError* err);

// ---------------------------------------------------------------------------------
// Requests, formed as the current message of the client transaction
// ---------------------------------------------------------------------------------

// INVITE: a new call when the call has no dialog (a To without tag; Call-ID and From
// tag made when missing), a re-INVITE inside an established one.
bool sdf_ivk_uaMakeCall(SdfCallObject* call, SipError* err);
// Re-INVITE whose SDP is the call's session SDP (or the profile's default SDP) with
// its media lines replaced by copies of those of mediaList (SdpMedia*; the list stays
// the caller's) and its origin version raised.
bool sdf_ivk_uaReinvite(SdfCallObject* call, SdfList mediaList, SipError* err);
// Hold re-INVITE: the session SDP with every media line "a=sendonly", version raised.
bool sdf_ivk_uaMuteCall(SdfCallObject* call, SipError* err);
// BYE of the call's dialog; SDF_ERR_INVALID_STATE when there is no dialog.
bool sdf_ivk_uaTerminateCall(SdfCallObject* call, SipError* err);
// CANCEL of the call's pending INVITE (same Request-URI, Via branch, From, To and CSeq
// number); SDF_ERR_INVALID_STATE when no INVITE is pending.
bool sdf_ivk_uaCancelCall(SdfCallObject* call, SipError* err);
// Any other request (NOTIFY, REFER, SUBSCRIBE, OPTIONS, MESSAGE ...), inside the
// dialog when the call has one, else as a new request to the To party.
bool sdf_ivk_uaMakeTransaction(const char* method, SdfCallObject* call, SipError* err);
// A request of method on the call; "ACK" acknowledges the final response held by the
// client transaction (for 2xx a new transaction to the remote target, for >= 300 the
// INVITE's own branch and Request-URI).
bool sdf_ivk_uaFormRequest(const char* method, SdfCallObject* call, SipError* err);
// REGISTER to the profile's registrar (else the domain of the To address) with
// "Expires: <expires>" (decimal text; null leaves it out) and the headers of headers
// (SipHeader*, may be null; copies are added, the list stays the caller's). The
// Call-ID of the call is kept from one REGISTER to the next.
bool sdf_ivk_uaMakeRegister(SdfCallObject* call, const char* expires, SdfList* headers,
                            SipError* err);

// ---------------------------------------------------------------------------------
// Responses, formed as the current message of the server transaction
// ---------------------------------------------------------------------------------

// Response code to the received request of method (null: the server transaction's
// request). A request of that method kept aside among the overlapping transactions
// (an INVITE while its CANCEL was answered) is brought back into the server
// transaction first. Carries the profile's Contact and default headers, the request's
// Record-Route for 101..299 to an INVITE, and a To tag (the call's own, made once).
bool sdf_ivk_uaFormResponse(uint16_t code, const char* method, SdfCallObject* call,
                            SipError* err);
// Final answer code (200..699; a refusal, or the 200 to a BYE the call's state does
// not take) of the server transaction's request, with the default headers of
// profile (may be null) and no Contact.
bool sdf_ivk_uaRejectRequest(SdfCallObject* call, SdfInitData* profile, uint16_t code,
                             SipError* err);

// ---------------------------------------------------------------------------------
// Bodies and headers
// ---------------------------------------------------------------------------------

// Makes the bodies of txn's body list the bodies of its current message (in order;
// Content-Type follows them). An INVITE's SDP is also kept as the call's proposal
// ("uat-newsdp-proposed") by the forming functions that know the call.
bool sdf_ivk_uaSetAllMsgBody(SdfTransaction* txn, SipError* err);
// A body of contentType holding buffer. The toolkit takes buffer (allocated with
// malloc or strdup) on success and on failure alike. length may count a terminating
// zero byte, which is not sent.
bool sdf_ivk_uaCreateMessageBodyFromBuffer(SipMsgBody** body, const char* contentType,
                                           char* buffer, uint32_t length, SipError* err);
// True when msg carries an SDP body.
bool sdf_ivk_uaIsSdpBodyPresent(SipMessage* msg, SipError* err);
// Keeps a copy of sdp as the call's session SDP ("uat-session-sdp"), replacing the one
// kept before.
bool sdf_ivk_uaStoreSdpBodyAsSessionSdp(SdfCallObject* call, SdpMessage* sdp, SipError* err);
// Appends an SDP body holding a copy of sdp to txn's body list and makes the list the
// bodies of its current message.
bool sdf_ivk_uaSetSdpInTransaction(SdfTransaction* txn, SdpMessage* sdp, SipError* err);
// Status code of a response.
bool sdf_ivk_uaGetRespCodeFromSipMessage(SipMessage* msg, uint16_t* code, SipError* err);
// Bytes of the index-th body of msg as a new zero-terminated text (release with
// free()) and its length.
bool sdf_ivk_uaGetUnknownBodyFromSipMessage(SipMessage* msg, uint32_t index, char** text,
                                            uint32_t* length, SipError* err);
// Adds the profile's default headers for method to the header lists of the client
// transaction (overlap: another transaction of the call; null for the client one), so
// that the request formed next carries them.
bool sdf_ivk_uaAddExtraHeaders(SdfCallObject* call, SdfTransaction* overlap, const char* method,
                               SipError* err);

// ---------------------------------------------------------------------------------
// Addresses
// ---------------------------------------------------------------------------------

// Whether the text is a host a request can be sent to: an IPv6 reference
// ("[...]"), or a host by the phone's one host rule (QD::IsHostText: an IPv4
// address of four decimal numbers without leading zeros, or a host name whose
// last label begins with a letter, RFC 3261 25.1). A dialled number ("2002") or another text
// that only the C library's lenient readers take for an address ("0x7d2", "10.1")
// is none.
bool sdf_fn_uaIsHostName(const char* host);
// Display names (RFC 3261 25.1), as a name information keeps them (sdf_call.h).
// A name as a person wrote it (a setting) as a quoted string: '"' and '\'
// escaped, control characters dropped ("Bob \"the\" Desk" for Bob "the" Desk).
std::string sdf_fn_uaQuotedDisplayName(const char* text);
// A display name as a header carries it, as a well-formed quoted string: its
// quotes kept or added, its escapes kept, a '"' or a last '\' that is not part of
// an escape escaped, control characters (and their escapes) dropped. Such a quoted
// string comes out as it went in.
std::string sdf_fn_uaFormDisplayName(const char* carried);
// The name a display name as a header carries it stands for: without its quotes,
// its escapes taken back ("A \"B\"" gives A "B").
std::string sdf_fn_uaDisplayNameText(const char* carried);
// "scheme:address[:port]" as an address specification (port 0: none).
bool sdf_fn_uaMakeAddrSpecFromConstituents(SipAddrSpec** spec, const char* address,
                                           uint16_t port, const char* scheme, SipError* err);
// The Request-URI of the call's next out-of-dialog request (a copy is kept).
bool sdf_ivk_uaChangeRequestURI(SdfCallObject* call, SipAddrSpec* spec, SipError* err);
// Where out-of-dialog requests of the call go when there is no Route and no outbound
// proxy; only "UDP" is offered.
bool sdf_ivk_uaSetDestTransport(SdfCallObject* call, const char* host, uint16_t port,
                                const char* transport, SipError* err);
// The URI of the topmost Route of the call's route set ("uat-routeset"), a new
// specification for the caller; SDF_ERR_NO_SUCH_ELEMENT when the route set is empty.
bool sdf_fn_uaRetrieveAddrSpecFromTopmostRoute(SdfCallObject* call, SipAddrSpec** spec,
                                               SipError* err);
// Takes key, CSeq numbers, remote target and route set of a call from a response
// received for it (a call the program no longer knows that must still be ACKed).
bool sdf_fn_uaUpdateCallConstants(SdfCallObject* call, SipMessage* response, SipError* err);

// ---------------------------------------------------------------------------------
// Media matching
// ---------------------------------------------------------------------------------

// Answers the SDP offer of msg with the call's profile: for every offered media line a
// line of the answer (RFC 3264), accepted with the formats both sides have (in the
// offer's order, with the offer's payload numbers) or refused with port 0; the accepted
// lines are also appended to matched (SdpMedia*, copies). *local receives the answer
// (the profile's default SDP with those lines), released by the caller. No accepted
// line: false with SDF_ERR_NO_COMMON_MEDIA (2039); no SDP in msg or no profile SDP:
// SDF_ERR_NO_SUCH_ELEMENT.
bool sdf_ivk_uaMatchMedia(SdfCallObject* call, SipMessage* msg, SdfList* matched,
                          SdpMessage** local, SipError* err);

// ---------------------------------------------------------------------------------
// Authentication
// ---------------------------------------------------------------------------------

// One challenge of a 401 (WWW-Authenticate) or 407 (Proxy-Authenticate) response.
// Texts without their quotes; null when absent.
struct SdfAuthParams {
    char* scheme;    // "Digest", "Basic"
    char* realm;
    char* nonce;
    char* opaque;
    char* algorithm; // "MD5" when absent
    char* qop;       // qop options as sent ("auth,auth-int")
    bool  stale;
    bool  proxy;     // from Proxy-Authenticate
};

bool sdf_ivk_uaInitAuthParams(SdfAuthParams** params, SipError* err);
void sdf_ivk_uaFreeAuthParams(SdfAuthParams* params);
void sdf_ivk_uaFreeAuthParamsElement(void* params);

// Credentials answering one challenge. The texts are allocated with sdf_fn_uaStrdup
// (or set with sdf_ivk_uaSetUacAuthInfo); the password is wiped when freed.
struct SdfUacAuthInfo {
    char* userName;
    char* password;
};

bool sdf_ivk_uaInitUacAuthInfo(SdfUacAuthInfo** info, SipError* err);
bool sdf_ivk_uaSetUacAuthInfo(SdfUacAuthInfo* info, const char* userName, const char* password,
                              SipError* err);
void sdf_ivk_uaFreeUacAuthInfo(SdfUacAuthInfo* info);
void sdf_ivk_uaFreeUacAuthInfoElement(void* info);

// Appends the challenges of the response held by the client transaction (overlap:
// another transaction; null for the client one) to challenges (SdfAuthParams*; a list
// without free function gets sdf_ivk_uaFreeAuthParamsElement). No challenge is success
// with nothing appended.
bool sdf_ivk_uaGetAuthParams(SdfCallObject* call, SdfTransaction* overlap, SdfList* challenges,
                             SipError* err);

// Forms the request of method again (the last one of that method the call sent, with
// a new CSeq number and branch, or a new one), answering each challenge with the
// credentials at the same index (or the last ones): an Authorization header for 401,
// Proxy-Authorization for 407. Digest with MD5 or MD5-sess, qop "auth" when offered.
// The Basic scheme is refused (SDF_ERR_AUTH_REFUSED): it would send the password in
// clear; so is a challenge that only offers qop "auth-int" or another algorithm.
// mode is 1.
bool sdf_ivk_uaFormRequestWithAuthorization(SdfCallObject* call, SdfTransaction* overlap,
                                            const char* method, uint32_t mode,
                                            SdfList* challenges, SdfList* credentials,
                                            SipError* err);

// Digest response of RFC 2617 (32 lower-case hex digits): MD5 over HA1 and HA2 with
// nonce, and with nc, cnonce and qop when qop is not empty.
std::string sdf_fn_uaDigestResponse(const char* algorithm, const char* user, const char* realm,
                                    const char* password, const char* nonce, const char* cnonce,
                                    const char* nc, const char* qop, const char* method,
                                    const char* uri);
