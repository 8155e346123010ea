// The settings the RTP manager reads: the first local RTP port when it starts, the
// jitter-buffer parameters and symmetric-RTP policy of each new session, and the
// type-of-service byte of its sockets.
#pragma once

#include <cstdint>

namespace QD {

struct RtpSessionSettings {
    int32_t max_jitter;     // "MAX_JITTER" of AUDIO_INFO
    int32_t jb_mode;        // "JB_MODE" of AUDIO_INFO
    int32_t sym_rtp_policy; // "SYM_RTP_POLICY" of SIP_CONFIG
};

// "RTP_START_PORT" of SIP_CONFIG, or its default where the phone cannot run with
// it (config/usable_settings.h).
uint16_t ReadRtpStartPort();
RtpSessionSettings ReadRtpSessionSettings();
// "DSCP_SETTING" of NET_CONFIG shifted left by two bits (the DSCP field of the byte).
int ReadRtpTypeOfService();

} // namespace QD

namespace QD {
// "DTMF_PAYLOAD" of SIP_CONFIG.
int32_t ReadDtmfPayload();
} // namespace QD
