// The "SIP" debug group, shared by every class of the SIP signalling layer and
// the session manager.
#pragma once

#include "esl/esl_debug_group.h"

// "SIP": enabled, maximum level 1, format 35; created on first use.
class SipDebugGroup : public ESL_Debug_Group {
public:
    SipDebugGroup();
    static ESL_Debug_Group* instance();
};
