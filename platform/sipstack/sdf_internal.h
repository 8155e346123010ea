// Toolkit-internal helpers shared by its sources.
#pragma once

#include "sdf_common.h"

// Releases of the message types, defined with the messages.
void sip_freeSipMessage(SipMessage* msg);
void sip_freeSipHeader(SipHeader* hdr);
void sip_freeSipMsgBody(SipMsgBody* body);
void sip_addRefSipMsgBody(SipMsgBody* body);

namespace sdf_detail {

// Replaces *slot by a copy of text (null clears it); false with 2002 without memory.
bool replace_text(char** slot, const char* text, SipError* err);

// Equal texts; two nulls are equal, null and "" are equal.
bool same_text(const char* a, const char* b);

} // namespace sdf_detail
