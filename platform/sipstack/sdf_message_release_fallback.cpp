// Releases of the message types for builds without the message part of the toolkit:
// the call model frees and shares messages, headers and bodies through these. The
// message sources define the real ones, which take precedence.
#include "sdf_internal.h"

__attribute__((weak)) void sip_freeSipMessage(SipMessage*) {}
__attribute__((weak)) void sip_freeSipHeader(SipHeader*) {}
__attribute__((weak)) void sip_freeSipMsgBody(SipMsgBody*) {}
__attribute__((weak)) void sip_addRefSipMsgBody(SipMsgBody*) {}
