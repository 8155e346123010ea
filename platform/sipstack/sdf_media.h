// SDP helpers of the toolkit's profiles: media lines for offers, the profile's default
// SDP for a call, and completing an SDP with the mandatory lines of a profile.
#pragma once

#include "sdf_init_data.h"
#include "sip_message.h"
#include "sip_sdp.h"

// A new media line "m=<type> <port> <proto> <formats>" followed by the attributes of
// attrs (a list of SdpAttr*, may be null), in order. numPorts must be 1 (0 counts as
// 1); the three further texts (media title, bandwidth, encryption key) are not
// offered and must be null or empty. The caller releases the line with
// sip_freeSdpMedia.
bool sdf_ivk_uaFormSdpMedia(const char* type, uint16_t port, uint32_t numPorts,
                            const char* proto, const char* formats, SdfList* attrs,
                            const char* title, const char* bandwidth, const char* key,
                            SdpMedia** media, SipError* err);

// Appends a copy of each SDP body of the call's profile (its default SDP) to bodies,
// a list of SipMsgBody*. SDF_ERR_NO_SUCH_ELEMENT when the call has no profile or the
// profile has no SDP body.
bool sdf_ivk_uaFillDefaultSdpInMsgBodyList(SdfCallObject* call, SdfList* bodies, SipError* err);

// Adds to sdp what it lacks of the mandatory lines, taken from the profile's default
// SDP: "v=", "o=", "s=", a "t=0 0" line, and the session "c=" line when the session
// or a media line has no connection. Lines present are left as they are.
bool sdf_fn_uaCheckAndAddMandatoryLines(SdpMessage* sdp, SdfInitData* profile, SipError* err);
