#include "rtp/rtp_stream.h"

#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"

namespace {

class RtpStreamGroup : public ESL_Debug_Group {
public:
    RtpStreamGroup() : ESL_Debug_Group("rtp", true, 1, 35) {}
};

} // namespace

ESL_Debug_Group* RtpStreamDebugGroup() { return ESL_Singleton<RtpStreamGroup>::instance(); }
