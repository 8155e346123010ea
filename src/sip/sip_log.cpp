#include "sip/sip_log.h"

#include "sip/sip_debug_group.h"

SipLog::SipLog() : QD::KLog(SipDebugGroup::instance()) {}
