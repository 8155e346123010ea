// Profiles (init data) for tests of the SIP toolkit's forming: own address and port,
// a From, a Contact, a default header and a default SDP offering PCMU, PCMA and
// telephone-event.
#pragma once

#include "sipstack/sdf_toolkit.h"

#include <gtest/gtest.h>

#include <string>

namespace qdtest {

inline std::string test_sdp_text(const std::string& ip, uint16_t rtpPort)
{
    return "v=0\r\no=qd7 1 1 IN IP4 " + ip + "\r\ns=call\r\nc=IN IP4 " + ip +
           "\r\nt=0 0\r\nm=audio " + std::to_string(rtpPort) +
           " RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
           "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n";
}

// An SDP body of text, with one reference for the caller.
inline SipMsgBody* test_sdp_body(const std::string& text)
{
    SdpMessage* sdp = nullptr;
    SipMsgBody* body = nullptr;
    EXPECT_TRUE(sdp_decodeMessage(text.data(), text.size(), &sdp, nullptr));
    EXPECT_TRUE(sip_initSipMsgBody(&body, SipSdpBody, nullptr));
    EXPECT_TRUE(sip_setSdpInMsgBody(body, sdp, nullptr));
    sip_freeSdpMessage(sdp);
    return body;
}

// A profile of user at ip:port; released with sdf_ivk_uaFreeInitData.
inline SdfInitData* test_profile(const std::string& user, const std::string& ip, uint16_t port)
{
    SdfInitData* id = nullptr;
    EXPECT_TRUE(sdf_ivk_uaInitInitData(&id, nullptr));
    const std::string addr = user + "@" + ip;
    EXPECT_TRUE(sdf_ivk_uaSetDefaultFrom(id, "Desk", addr.c_str(), 0, "sip", nullptr));
    EXPECT_TRUE(sdf_ivk_uaAddDefaultContact(id, nullptr, addr.c_str(), port, "sip", nullptr));
    EXPECT_TRUE(sdf_ivk_uaSetDefaultTransport(id, ip.c_str(), port, nullptr));
    EXPECT_TRUE(sdf_ivk_uaAddDefaultHeader(id, "User-Agent", "qd7-test", true, nullptr));
    EXPECT_TRUE(sdf_ivk_uaAddDefaultMsgBody(id, test_sdp_body(test_sdp_text(ip, 4000)), nullptr));
    return id;
}

} // namespace qdtest
