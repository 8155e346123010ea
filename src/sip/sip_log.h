// The log channel of the SIP signalling layer: the "SIP" debug group, which the
// session manager logs on too. A SipLog is a cheap temporary made per line:
//   SipLog().error("Duplicate key received in Sip Timer.");
#pragma once

#include "core/qd_log.h"

class SipLog : public QD::KLog {
public:
    SipLog();
};
