#include "rtp/rtp_info.h"

#include "esl/esl_debug_group.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"

#include <mutex>

namespace QD {

namespace {

// "rtp_mon": enabled, maximum level 1, format 35.
class RtpMonitorDebugGroup : public ESL_Debug_Group {
public:
    RtpMonitorDebugGroup() : ESL_Debug_Group("rtp_mon", true, 1, 35) {}
};

// The installed line source; the mutex keeps it from going while GetCurrent
// uses it.
std::mutex g_source_mutex;
RtpLineStatistics* g_source = nullptr;

} // namespace

RtpLineStatistics* SetRtpLineStatistics(RtpLineStatistics* source) {
    std::lock_guard<std::mutex> guard(g_source_mutex);
    RtpLineStatistics* before = g_source;
    g_source = source;
    return before;
}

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

std::vector<RtpInfo> RTP_Monitor::GetCurrent() {
    std::vector<RtpInfo> records;
    std::lock_guard<std::mutex> guard(g_source_mutex);
    if (!g_source)
        return records;
    for (uint16_t line = 1; line <= 2; ++line) {
        try {
            g_source->AppendLineRecord(line, records);
        } catch (const ESL_Exception& e) {
            // The line's stream went between the session's check and the record.
            debug("no RTP record of line %u: %s", unsigned(line), e.message());
        }
    }
    return records;
}

} // namespace QD
