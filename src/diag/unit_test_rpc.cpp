#include "diag/unit_test_rpc.h"

#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"

namespace RQ_Srpc {

const D_Uqconnect_ D_Uqconnect;
const D_Ucmd_ D_Ucmd;
const D_Ucmdr_ D_Ucmdr;
const D_Ulctrl_ D_Ulctrl;
const D_Uqapp_ D_Uqapp;
const D_Uqconn_ D_Uqconn;
const D_Uqinst_ D_Uqinst;
const D_Scmd_ D_Scmd;

} // namespace RQ_Srpc

class UTMDebugGroup : public ESL_Debug_Group {
public:
    UTMDebugGroup() : ESL_Debug_Group("UTM", true, 2, ESL_Debug_Group::DEFAULT_FORMAT) {}
};

UTMLog::UTMLog() : QD::KLog(ESL_Singleton<UTMDebugGroup>::instance()) {}

UTMLog::~UTMLog() = default;
