// Key-management data of encrypted calls in SDP: the MIKEY message (Base64 text,
// carried unchanged) as the media-level attributes "a=keymgmt-data:<text>" and
// "a=keymgmt-prot:MIKEY". The MIKEY messages themselves are made and checked by
// the call's security association in the RTP layer; here they are opaque texts.
// Reading them from a received SDP is part of FillSdpMediaInfoFromMsgBody
// (sip/sdp_media.h).
#pragma once

#include "platform/sipstack/sip_message.h"
#include "platform/sipstack/sip_sdp.h"

// Replaces the key-management attributes of a media line of the body's SDP.
bool SetMikeyMsgInMsgBody(SipMsgBody* body, const char* mikey, int mediaIndex);
// Removes every "keymgmt-prot" and "keymgmt-data" attribute of the media line and,
// for a non-empty text, puts "keymgmt-data" with the text and then
// "keymgmt-prot:MIKEY" in front of its other attributes. False on failure (the SDP
// stays as far as it was changed).
bool SetMikeyMsgInSdpMessage(SdpMessage* sdp, const char* mikey, int mediaIndex);
