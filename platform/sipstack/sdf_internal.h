// Toolkit-internal helpers shared by its sources.
#pragma once

#include "sdf_common.h"
#include "sip_message.h"

namespace sdf_detail {

// Replaces *slot by a copy of text (null clears it); false with 2002 without memory.
bool replace_text(char** slot, const char* text, SipError* err);

// Equal texts; two nulls are equal, null and "" are equal.
bool same_text(const char* a, const char* b);

// Result helpers: set the code and give false, or set no error and give true.
inline bool fail(SipError* err, SipError code)
{
    sdf_fn_uaSetError(err, code);
    return false;
}

inline bool ok(SipError* err)
{
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

// Element free function of lists of message bodies.
inline void free_msg_body_element(void* body)
{
    sip_freeSipMsgBody(static_cast<SipMsgBody*>(body));
}

} // namespace sdf_detail
