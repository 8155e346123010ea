#include "rtp/rtp_notify.h"

#include "core/qd_string.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "rtp/rtp_manager.h"

namespace QD {

namespace {

class KoRtpGroup : public ESL_Debug_Group {
public:
    KoRtpGroup() : ESL_Debug_Group("KoRTP", true, 1, 35) {}
};

} // namespace

ESL_Debug_Group* KoRtpDebugGroup() { return ESL_Singleton<KoRtpGroup>::instance(); }

KoRTPNotify::KoRTPNotify(RTPSessionListener* listener) : KLog(KoRtpDebugGroup()), listener_(listener) {}

KoRTPNotify::~KoRTPNotify() = default;

void KoRTPNotify::OnDtmf(int digit) {
    char c;
    try {
        if (digit < 0)
            throw ESL_Exception("unknown digit %d", digit);
        c = dtmf_digit_to_char(unsigned(digit));
    } catch (const ESL_Exception& e) {
        error("(%3d) OnDtmf exception: %s", digit, e.message());
        return;
    }
    diag("(%3d) OnDtmf('%c')", int(c), c);
    if (listener_)
        listener_->NotifyDtmf(c);
}

void KoRTPNotify::OnRtpStream(bool on) {
    if (listener_)
        listener_->NotifyRtpStream(on);
    diag("RtpStream: %s", on ? "on" : "off");
}

} // namespace QD
