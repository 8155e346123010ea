// Toolkit-internal helpers shared by its sources.
#pragma once

#include "sdf_common.h"
#include "sip_message.h"

#include <string>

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

namespace sdf_detail {

// Random lower-case hex text of n digits (per-thread generator).
std::string random_hex_text(size_t n);

// Learns the dialog of call from a message received for it: the remote target from
// its Contact and, with routes set, the route set from its Record-Route headers (in
// order for a request, reversed for a response), kept under "uat-routeset".
void learn_dialog(SdfCallObject* call, SipMessage* msg, bool routes);

// Keeps the client transaction's pending request aside among the overlapping
// transactions (its responses are still matched there); the client transaction is
// then free for another request.
bool park_client_txn(SdfCallObject* call, SipError* err);

} // namespace sdf_detail
