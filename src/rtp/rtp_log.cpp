#include "rtp/rtp_log.h"

#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"
#include "esl/esl_string.h"

#include <cstdarg>
#include <cstring>

namespace {

class QdRtpGroup : public ESL_Debug_Group {
public:
    QdRtpGroup() : ESL_Debug_Group("qd_rtp", true, 1, 35) {}
};

} // namespace

ESL_Debug_Group* RTPLog::group() { return ESL_Singleton<QdRtpGroup>::instance(); }

RTPLog::RTPLog() : QD::KLog(group()) {}

RTPLog* RTPLog::instance() { return ESL_Singleton<RTPLog>::instance(); }

#define RTP_LOG_WRITER(name, level)                          \
    void name(const char* format, ...) {                     \
        ESL_String text;                                     \
        va_list ap;                                          \
        va_start(ap, format);                                \
        text.vformat(format, ap);                            \
        va_end(ap);                                          \
        RTPLog::instance()->level("%s", text.c_str());       \
    }

RTP_LOG_WRITER(RTP_Error, error)
RTP_LOG_WRITER(RTP_Diag, diag)

#undef RTP_LOG_WRITER

RTP_Exception::RTP_Exception(const char* format, ...) {
    ESL_String text;
    va_list ap;
    va_start(ap, format);
    text.vformat(format, ap);
    va_end(ap);
    size_t n = std::min(std::strlen(text.c_str()), kTextLimit - 1);
    std::memcpy(text_, text.c_str(), n);
    text_[n] = '\0';
    message_.assign(text_, n);
}

void RTP_Exception::Log() const { RTP_Error("%s", text_); }
