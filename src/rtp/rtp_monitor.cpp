#include "rtp/rtp_info.h"

#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"

namespace QD {

namespace {

// "rtp_mon": enabled, maximum level 1, format 35.
class RtpMonitorDebugGroup : public ESL_Debug_Group {
public:
    RtpMonitorDebugGroup() : ESL_Debug_Group("rtp_mon", true, 1, 35) {}
};

} // namespace

RTP_Monitor* RTP_Monitor::instance() { return ESL_Singleton<RTP_Monitor>::instance(); }

RTP_Monitor::RTP_Monitor() : KLog(ESL_Singleton<RtpMonitorDebugGroup>::instance()) {}

RTP_Monitor::~RTP_Monitor() = default;

void RTP_Monitor::AddRecord(const RtpInfo& record) {
    MonitorLock lock(this);
    if (history_.size() >= kHistoryLimit)
        history_.erase(history_.begin());
    history_.push_back(record);
    debug("RTP record of line %u added (%u kept)", unsigned(record.line_), unsigned(history_.size()));
}

std::vector<RtpInfo> RTP_Monitor::GetHistory() {
    MonitorLock lock(this);
    return history_;
}

void RTP_Monitor::ClearHistory() {
    MonitorLock lock(this);
    history_.clear();
}

} // namespace QD
