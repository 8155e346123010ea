#include "rtp/rtp_settings.h"

#include "config/config_guards.h"
#include "config/usable_settings.h"

namespace QD {

uint16_t ReadRtpStartPort() { return UsableRtpStartPort(); }

RtpSessionSettings ReadRtpSessionSettings() {
    RtpSessionSettings s;
    {
        audio_info_RA audio;
        s.max_jitter = audio->max_jitter;
        s.jb_mode = audio->jb_mode;
    }
    sip_config_RA sip;
    s.sym_rtp_policy = sip->sym_rtp_policy;
    return s;
}

int ReadRtpTypeOfService() {
    net_config_RA net;
    return int((uint32_t(net->dscp_setting) << 2) & 0xFF);
}

} // namespace QD

namespace QD {

int32_t ReadDtmfPayload() {
    sip_config_RA sip;
    return int32_t(sip->GetDtmfPayload());
}

} // namespace QD
