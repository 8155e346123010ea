// Toolkit SDP helpers of the profiles: media lines, the default SDP of a call and the
// mandatory lines of an SDP.
#include "support/sdf_handle_test.h"

#include "sipstack/sdf_media.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void free_attr_element(void* a)
{
    sip_freeSdpAttr(static_cast<SdpAttr*>(a));
}

std::string encode(SdpMessage* sdp)
{
    char* text = nullptr;
    size_t len = 0;
    EXPECT_TRUE(sdp_encodeMessage(sdp, &text, &len, nullptr));
    std::string s = text ? std::string(text, len) : "";
    free(text);
    return s;
}

class SdfMediaTest : public qdtest::SdfHandleTest {
protected:
    void SetUp() override
    {
        SdfHandleTest::SetUp();
        sdf_listInit(&attrs, free_attr_element, nullptr);
        for (auto nv : {std::make_pair("rtpmap", "0 PCMU/8000"), std::make_pair("ptime", "20")}) {
            SdpAttr* a = nullptr;
            ASSERT_TRUE(sip_initSdpAttr(&a, nullptr));
            sdp_setNameInAttr(a, nv.first, nullptr);
            sdp_setValueInAttr(a, nv.second, nullptr);
            sdf_listAppend(&attrs, a, nullptr);
        }
    }
    void TearDown() override
    {
        sdf_listDeleteAll(&attrs, nullptr);
        SdfHandleTest::TearDown();
    }

    // The default body of a profile as the profile manager builds it.
    SipMsgBody* default_body(const char* proto)
    {
        SdpMessage* sdp = nullptr;
        EXPECT_TRUE(sip_initSdpMessage(&sdp, nullptr));
        sdp_setVersion(sdp, "0", nullptr);
        SdpOrigin* o = nullptr;
        sip_initSdpOrigin(&o, nullptr);
        sdp_setUserInOrigin(o, "QD7-1001-1.0-se", nullptr);
        sdp_setSessionIdInOrigin(o, "0", nullptr);
        sdp_setVersionInOrigin(o, "0", nullptr);
        sdp_setNetTypeInOrigin(o, "IN", nullptr);
        sdp_setAddrTypeInOrigin(o, "IP4", nullptr);
        sdp_setAddrInOrigin(o, "10.0.0.5", nullptr);
        sdp_setOrigin(sdp, o, nullptr);
        sip_freeSdpOrigin(o);
        sdp_setSessionName(sdp, "korvan media", nullptr);
        sdp_addTime(sdp, "0", "0", nullptr);
        SdpConnection* c = nullptr;
        sip_initSdpConnection(&c, nullptr);
        sdp_setNetTypeInConnection(c, "IN", nullptr);
        sdp_setAddrTypeInConnection(c, "IP4", nullptr);
        sdp_setAddrInConnection(c, "10.0.0.5", nullptr);
        sdp_setConnection(sdp, c, nullptr);
        sip_freeSdpConnection(c);
        SdpMedia* m = nullptr;
        EXPECT_TRUE(sdf_ivk_uaFormSdpMedia("audio", 1962, 1, proto, "0 8 101", &attrs, "", "",
                                           nullptr, &m, nullptr));
        sdp_insertMediaAtIndex(sdp, m, 0, nullptr);
        sip_freeSdpMedia(m);
        SipMsgBody* body = nullptr;
        EXPECT_TRUE(sip_initSipMsgBody(&body, SipSdpBody, nullptr));
        sip_setSdpInMsgBody(body, sdp, nullptr);
        sip_freeSdpMessage(sdp);
        return body;
    }

    SdfList attrs;
};

TEST_F(SdfMediaTest, MediaLinesShareOneAttributeList)
{
    SdpMedia* a = nullptr;
    SdpMedia* b = nullptr;
    SipError err = 0;
    ASSERT_TRUE(sdf_ivk_uaFormSdpMedia("audio", 4000, 1, "RTP/SAVP", "0 8", &attrs, nullptr,
                                       nullptr, nullptr, &a, &err));
    ASSERT_TRUE(sdf_ivk_uaFormSdpMedia("audio", 1962, 0, "RTP/AVP", "0", &attrs, nullptr,
                                       nullptr, nullptr, &b, &err));
    const char* head = "v=0\r\no=a 1 1 IN IP4 192.0.2.1\r\ns=x\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
    SdpMessage* sdp = nullptr;
    ASSERT_TRUE(sdp_decodeMessage(head, strlen(head), &sdp, nullptr));
    sdp_insertMediaAtIndex(sdp, a, 0, nullptr);
    sdp_insertMediaAtIndex(sdp, b, 1, nullptr);
    const std::string text = encode(sdp);
    EXPECT_NE(std::string::npos, text.find("m=audio 4000 RTP/SAVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("m=audio 1962 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\n"))
        << text;
    EXPECT_EQ(2u, attrs.size); // the list is left as it was
    sip_freeSdpMedia(a);
    sip_freeSdpMedia(b);
    sip_freeSdpMessage(sdp);

    // What is not offered is refused.
    SdpMedia* m = nullptr;
    EXPECT_FALSE(sdf_ivk_uaFormSdpMedia("audio", 1, 2, "RTP/AVP", "0", nullptr, nullptr, nullptr,
                                        nullptr, &m, &err));
    EXPECT_EQ(SDF_ERR_INVALID_PARAM, err);
    EXPECT_FALSE(sdf_ivk_uaFormSdpMedia("audio", 1, 1, "RTP/AVP", "0", nullptr, "title", nullptr,
                                        nullptr, &m, &err));
    EXPECT_FALSE(sdf_ivk_uaFormSdpMedia(nullptr, 1, 1, "RTP/AVP", "0", nullptr, nullptr, nullptr,
                                        nullptr, &m, &err));
    EXPECT_EQ(nullptr, m);
}

TEST_F(SdfMediaTest, DefaultSdpOfTheCallsProfileIsACopy)
{
    SdfInitData* profile = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitInitData(&profile, nullptr));
    ASSERT_TRUE(sdf_ivk_uaAddDefaultMsgBody(profile, default_body("RTP/AVP"), nullptr));
    SdfCallObject* call = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
    SipError err = 0;
    EXPECT_FALSE(sdf_ivk_uaFillDefaultSdpInMsgBodyList(call, &call->uasTransaction->bodies, &err));
    EXPECT_EQ(SDF_ERR_NO_SUCH_ELEMENT, err); // no profile yet
    ASSERT_TRUE(sdf_ivk_uaSetInitDataInCallObject(call, profile, nullptr));
    ASSERT_TRUE(sdf_ivk_uaFillDefaultSdpInMsgBodyList(call, &call->uasTransaction->bodies, &err));
    ASSERT_EQ(1u, call->uasTransaction->bodies.size);

    auto* body = static_cast<SipMsgBody*>(call->uasTransaction->bodies.items[0]);
    EXPECT_EQ(SipSdpBody, body->dType);
    SdpMessage* sdp = nullptr;
    ASSERT_TRUE(sip_getSdpFromMsgBody(body, &sdp, nullptr));
    EXPECT_NE(std::string::npos, encode(sdp).find("m=audio 1962 RTP/AVP 0 8 101"));
    SdpOrigin* o = nullptr;
    ASSERT_TRUE(sdp_getOrigin(sdp, &o, nullptr));
    sdp_setVersionInOrigin(o, "7", nullptr); // changes the call's copy only
    sip_freeSdpOrigin(o);
    sip_freeSdpMessage(sdp);

    SdpMessage* original = nullptr;
    ASSERT_TRUE(sip_getSdpFromMsgBody(static_cast<SipMsgBody*>(profile->bodies.items[0]),
                                      &original, nullptr));
    EXPECT_NE(std::string::npos, encode(original).find("o=QD7-1001-1.0-se 0 0 IN IP4 10.0.0.5"));
    sip_freeSdpMessage(original);
    sdf_ivk_uaFreeCallObject(call);
    sdf_ivk_uaFreeInitData(profile);
}

TEST_F(SdfMediaTest, MandatoryLinesComeFromTheProfile)
{
    SdfInitData* profile = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitInitData(&profile, nullptr));
    ASSERT_TRUE(sdf_ivk_uaAddDefaultMsgBody(profile, default_body("RTP/AVP"), nullptr));

    // An SDP with only a media line gets v=, o=, s=, t= and the session c= line.
    SdpMessage* bare = nullptr;
    ASSERT_TRUE(sip_initSdpMessage(&bare, nullptr));
    SdpMedia* m = nullptr;
    ASSERT_TRUE(sdf_ivk_uaFormSdpMedia("audio", 5004, 1, "RTP/AVP", "0", nullptr, nullptr,
                                       nullptr, nullptr, &m, nullptr));
    sdp_insertMediaAtIndex(bare, m, 0, nullptr);
    sip_freeSdpMedia(m);
    SipError err = 0;
    ASSERT_TRUE(sdf_fn_uaCheckAndAddMandatoryLines(bare, profile, &err));
    const std::string text = encode(bare);
    for (const char* line : {"v=0\r\n", "o=QD7-1001-1.0-se 0 0 IN IP4 10.0.0.5\r\n",
                             "s=korvan media\r\n", "t=0 0\r\n", "c=IN IP4 10.0.0.5\r\n",
                             "m=audio 5004 RTP/AVP 0\r\n"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << " in\n" << text;

    // A complete SDP stays as it was.
    const char* full = "v=0\r\no=far 1 2 IN IP4 192.0.2.1\r\ns=x\r\nc=IN IP4 192.0.2.1\r\n"
                       "t=0 0\r\nm=audio 6000 RTP/AVP 8\r\n";
    SdpMessage* sdp = nullptr;
    ASSERT_TRUE(sdp_decodeMessage(full, strlen(full), &sdp, nullptr));
    const std::string before = encode(sdp);
    ASSERT_TRUE(sdf_fn_uaCheckAndAddMandatoryLines(sdp, profile, &err));
    EXPECT_EQ(before, encode(sdp));
    EXPECT_FALSE(sdf_fn_uaCheckAndAddMandatoryLines(sdp, nullptr, &err));
    EXPECT_EQ(SDF_ERR_INVALID_PARAM, err);
    sip_freeSdpMessage(sdp);
    sip_freeSdpMessage(bare);
    sdf_ivk_uaFreeInitData(profile);
}

} // namespace
