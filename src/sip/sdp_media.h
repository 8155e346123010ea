// The phone's handling of SDP bodies on top of the toolkit's SDP objects: writing
// the local media description (port, address, protocol), hold and off hold,
// choosing the voice and telephone-event payloads out of the matched media and
// trimming the local SDP to them, reading a remote SDP into an SdpMediaInfo, and the
// origin line and its version.
//
// The helpers keep no state and run on their caller's thread. They never throw and
// never stop the program: failures, including SDP that comes from outside in a
// shape the phone cannot use, are logged on the "SIP" channel and reported by the
// result. Every toolkit object they obtain is released once.
//
// Media indices count from 0; the index -1 (reading only) means the first media
// line whose port is not 0.
#pragma once

#include "core/qd_sip_event.h"
#include "core/qd_string.h"
#include "platform/sipstack/sdf_call.h"
#include "platform/sipstack/sip_message.h"
#include "platform/sipstack/sip_sdp.h"

#include <cstdint>

// Bit rate in bit/s of the RTP payload types 0 to 18 the phone can send (0 for
// the others).
extern const int32_t rtp_bit_rate[19];

// Payload classes.
// One of the voice payloads of the codec table (0, 8, 18).
bool IsSupportedAudioPayload(int payload);
// The voice payload of the CODEC setting; false (with a log line) for a CODEC
// outside the table.
bool IsConfiguredCodecPayload(int payload);
// An rtpmap value "<dynamic payload> telephone-event/...".
bool IsTelephoneEventRtpmap(const char* value);

// Writers of the local SDP. The body is normally the first body of a transaction's
// own body list (GetMessageBodyFromTransaction); callers pass media index 0.
void SetMediaPortInMsgBody(SipMsgBody* body, uint16_t port, int mediaIndex);
void SetMediaPortInSdp(SdpMessage* sdp, uint16_t port, int mediaIndex);
// Sets the address of the origin and of the session-level connection.
void SetMediaAddressInMsgBody(SipMsgBody* body, const char* address);
// "RTP/AVP" or "RTP/SAVP".
void SetMediaProtoInMsgBody(SipMsgBody* body, const char* proto, int mediaIndex);
void SetMediaProtoInSdp(SdpMessage* sdp, const char* proto, int mediaIndex);

// Rewrite the session-level connection address of the SDP in the transaction's
// current message: 0.0.0.0 for hold, the phone's own address for off hold.
bool SendOnHold(SdfTransaction* txn);
bool SendOffHold(SdfTransaction* txn);

// Chooses the voice payload out of the matched media lines (SdpMedia*), keeps only
// the first media line of sdp whose port is not 0, and cuts its attributes and
// format list down to the chosen payload and one telephone-event payload.
bool SelectPayloadAndTrimSdp(SdfList* matchedMedia, SdpMessage* sdp);
// Reads the media line of the SDP body into info: 0 on success, 1 on failure
// (fields written before the failure stay). The DTMF payload is the format whose
// rtpmap names telephone-event/8000 (-1 when the line maps none); a line without
// rtpmap attributes gives its first dynamic format.
int FillSdpMediaInfoFromMsgBody(SdpMediaInfo* info, SipMsgBody* body, int mediaIndex);
// The remote media of the answer to the phone's INVITE, the current message of the
// call's client transaction: gives the call profile 2, answers the SDP by media
// matching (the trimmed answer becomes the call's session SDP and the SDP its ACK
// carries) and reads the remote SDP into a new record (owned by the caller), whose
// fields stay neutral when the SDP cannot be read. Null without an SDP or a profile.
SdpMediaInfo* GetMediaAddressFromTransaction(SdfCallObject* call);
// Logs the media lines of a list (SdpMedia*).
void DumpSdpMediaList(SdfList* media);

// The first body of that type in the transaction's own body list (the bodies to be
// sent). The body stays owned by the list.
bool GetMessageBodyFromTransaction(SdfTransaction* txn, SipBodyType type, SipMsgBody** body);
// The first body of that type in the transaction's current message (owned by the
// message); *body is null when there is none.
bool GetMessageBodyFromCurrentMessage(SdfTransaction* txn, SipBodyType type, SipMsgBody** body);

// The origin line ("o=...") of the SDP in the current message of the client
// transaction (selector 1) or of the server transaction (other selectors); the
// empty text when the message has no SDP.
bool GetSdpOriginFromTransaction(int selector, SdfCallObject* call, QD::String& origin);
// Reads, and with increment raises by one, the origin version of the session SDP
// kept for the call. *version receives a new copy of the (new) version text, to be
// released with free(), or null.
bool IncrementSdpOriginVersion(SdfCallObject* call, char** version, bool increment);
