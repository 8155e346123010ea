#include "sip/sip_debug_group.h"

#include "esl/esl_singleton.h"

SipDebugGroup::SipDebugGroup() : ESL_Debug_Group("SIP", true, 1, 35) {}

ESL_Debug_Group* SipDebugGroup::instance() { return ESL_Singleton<SipDebugGroup>::instance(); }
