// The program's side of the SIP toolkit for INVITE dialogs: the callbacks through
// which the toolkit reports a new call, its progress, acceptance, acknowledgement,
// failure, cancel and end. Each report becomes a SipEvent on call control's queue;
// a few are answered at once (200 to CANCEL and BYE, 606 when no offered media can
// be used, an INVITE or BYE sent again with credentials after 401 or 407).
//
// The callbacks run on "SIP_dispatch" inside the toolkit's handling of a decoded
// message. Their toolkit names (sdf_cbk_ua...) are declared in the toolkit's
// sdf_callbacks.h.
#pragma once

#include "sipstack/sdf_toolkit.h"

// Puts the INVITE-dialog callbacks of this layer into the table (the other slots
// are left as they are).
void FillSipCallCallbacks(SdfCallbacks* table);

// Answers the offer of a received INVITE or re-INVITE (the server transaction's
// request): gives the call its profile, matches the offered media and keeps the
// answer in the server transaction, or, for an INVITE without SDP, the default SDP
// of profile 1 or 0 by the encryption mode. Unless noEvent is set, posts
// QD_Sip_Invite (QD_Sip_ReInvt for a re-INVITE) with the remote media. No common
// media answers 606 at once and posts nothing. posted (may be null) tells whether
// the event went out.
bool HandleIncomingInvite(SdfCallObject** call, SipError* err, bool reInvite, bool noEvent,
                          bool* posted = nullptr);

// Sends the challenged request of method again with credentials from the SIP
// settings (DEVICE_ID, AUTH_PASSWORD). True when it was sent, or when nothing could
// be sent (no challenge, or a scheme other than Digest: a WARN line); false when it
// could not be sent or the credentials were already refused once for this challenge
// (a new challenge without stale=true after a request that carried them). refused
// (may be null) is set when the request has failed for good: its credentials were
// refused, or the challenge is one the phone cannot answer.
bool HandleTransactionAuthentication(SdfCallObject** call, const char* method, SipError* err,
                                     bool* refused = nullptr);
