// What the parts of an RTP stream (receiver, sender, RTCP, session) share: the
// "rtp" debug group and the remote endpoint record.
#pragma once

#include <cstdint>

class ESL_Debug_Group;

// Address (IPv4, host order) and RTP port of the far end.
struct RTP_Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
};

// "rtp": enabled, maximum level 1, format 35.
ESL_Debug_Group* RtpStreamDebugGroup();
