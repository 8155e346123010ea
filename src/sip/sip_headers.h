// Small operations on SIP headers and URIs shared by the request sender, the call
// sessions, the message decoder and the toolkit's callbacks: the Via of outgoing
// requests (rport, the NAT-mapped sent-by), the host of a received Via, the
// Referred-By of a REFER, the target of a received REFER, the redirect target of a
// 3xx response, escaping of URI user parts, persistent headers, the Parking-ID
// header, and the outbound proxy of a call object.
//
// None of them throws. Failures are logged on the "SIP" channel and reported by the
// result; every toolkit object they obtain is released exactly once. Texts they
// hand out as "new" are released by the caller with free().
#pragma once

#include "core/qd_string.h"
#include "platform/sipstack/sdf_call.h"
#include "platform/sipstack/sdf_init_data.h"
#include "platform/sipstack/sip_message.h"

#include <cstdint>
#include <vector>

// One extra header of an outgoing request: the whole header line and the toolkit's
// header-type code under which it goes into the message. A value type: lists of
// them are owned by the caller and only read by the senders.
struct SipExtraHeader {
    SipExtraHeader(const QD::String& text, int32_t type) : headerText(text), headerType(type) {}
    SipExtraHeader(const char* text, int32_t type) : headerText(text), headerType(type) {}

    QD::String headerText; // the whole header line without line end ("Replaces: ...")
    int32_t headerType;    // e.g. SipHdrTypeReplaces, SipHdrTypeUnknown (an extension header)
};

// What a received REFER asks for. Owns its extra headers.
class ReferToTarget {
public:
    ReferToTarget() = default;
    ~ReferToTarget();
    ReferToTarget(const ReferToTarget&) = delete;
    ReferToTarget& operator=(const ReferToTarget&) = delete;

    // Takes ownership.
    void AddExtraHeader(SipExtraHeader* header) { extra_headers.push_back(header); }

    std::vector<SipExtraHeader*> extra_headers; // Replaces first, then Referred-By
    QD::String target;                          // "user@host:port" of the Refer-To URI
    QD::String display_name;                    // empty when the Refer-To has none
};

// Default SIP port, taken when a Via or a profile gives none.
constexpr uint16_t kDefaultSipPort = 5060;

// Prepares the top Via of the request in the call's client transaction: adds
// "rport" when the settings ask for it, and writes the STUN-mapped sent-by when
// SIP goes through the NAT mapping (the call's own transport address follows it).
// True when there is no request in the client transaction.
bool CheckVIAHdr(SdfCallObject* call);
// Inserts "rport" as the first parameter of the top Via of the current message of
// the call's client transaction; true as well when it is there already.
bool AddRportToVia(SdfCallObject* call);
// Sets the sent-by of the message's top Via; false for an empty text.
bool SetViaAddressInMessage(SipMessage* msg, const QD::String& sentBy);
// The host part of the sent-by of the message's top Via.
bool GetViaHostFromMessage(SipMessage* msg, QD::String& host);
// Tells the top Via of a received request where the request came from, so that
// every answer to it goes there (RFC 3261 18.2.1, RFC 3581): "received" with the
// source address when the sent-by names another host or the Via asks for
// "rport", and "rport" with the source port when it asks for it. Whatever the
// sender wrote in these two parameters goes. False when there is no Via.
bool SetReceivedInVia(SipMessage* request, const char* source, uint16_t sourcePort);

// The whole "Referred-By: ..." line for a REFER of the call, from its From party
// (new text), or null.
char* ConstructReferredBy(SdfCallObject* call);
// The target of the REFER in the call's server transaction, with the Replaces and
// Referred-By headers the INVITE to it must carry (the caller owns it); null when
// the Refer-To cannot be used (the REFER is then refused).
ReferToTarget* BuildReferToTarget(SdfCallObject* call);
// "user:password@host:port" of the first Contact of the 3xx response that is the
// current message of the transaction (new text), or null.
char* GetCallRedirectUrl(SdfTransaction* txn);

// The text with every character a URI may not carry written as "%XX" (new text);
// null for a null text or one with a byte above 127.
char* EscapeUriString(const char* text);
// Whether a character must be escaped in a URI.
bool NeedsUriEscaping(char c);
// The text with every "%XX" escape (hex digits of either case) decoded; incomplete
// escapes stay as they are.
QD::String UnescapeUriString(const char* text);
// The text as the value of a header carried in a URI ("sip:...?Name=value"): every
// character but the unreserved ones and "[]/?:+$" written as "%XX" (upper-case hex),
// so that "@", ";", "=", "&" and "%" of a Call-ID or tag survive the trip.
QD::String EscapeUriHeaderValue(const char* text);

// Copies the header of that type from the current message of the transaction into
// the call's persistent headers under the correlation "korvan_cust_corr", so that a
// repeated request carries it again. Contact and two header types the program does
// not repeat are skipped (true).
bool CopyHeaderToPersistentList(SdfCallObject* call, SdfTransaction* txn, SipHeaderType type);
// Body of the first extension header of the transaction's current message when that
// header is "Parking-ID" (owned by the message), else null.
const char* GetParkingIdFromTransaction(SdfTransaction* txn);
// True when every character is a decimal digit (also for the empty text).
bool IsAllDigits(const char* text);

// Gives the call object its own copy of the profile with the outbound proxy the
// call must use: for a received request the proxy it came through (primary or
// backup), else the call's present proxy, else the profile's. A proxy given by name
// is resolved first (this blocks the caller for the look-up). False, with the call
// left as it was, on any failure.
bool SetInitDataInCallObject(SdfCallObject* call, SdfInitData* profile, SipError* err);
// Points the outbound proxy of profiles 0, 1 and 2 at the current (primary true) or
// the backup proxy and records which one is in use; false, changing nothing, when
// that proxy has no address. Existing call objects keep the proxy they have.
bool SwitchProxy(bool primary);
