// SDP session descriptions: parsing, printing and the accessors of origin,
// connections, media lines and attributes.
#include "sipstack/sip_message.h"
#include "sipstack/sip_sdp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class SipSdpTest : public ::testing::Test {
protected:
    void SetUp() override { live_ = sdf_fn_uaLiveHandles(SDF_HANDLE_KINDS); }
    void TearDown() override
    {
        EXPECT_EQ(sdf_fn_uaLiveHandles(SDF_HANDLE_KINDS), live_) << "a handle was not released";
    }

    static SdpMessage* parse(const std::string& text)
    {
        std::string t;
        for (char c : text)
            t += c == '\n' ? std::string("\r\n") : std::string(1, c);
        SdpMessage* sdp = nullptr;
        SipError err = 0;
        EXPECT_TRUE(sdp_decodeMessage(t.data(), t.size(), &sdp, &err)) << err;
        return sdp;
    }

    static std::string print(SdpMessage* sdp)
    {
        char* text = nullptr;
        size_t len = 0;
        SipError err = 0;
        EXPECT_TRUE(sdp_encodeMessage(sdp, &text, &len, &err)) << err;
        std::string s = text ? text : "";
        std::free(text);
        return s;
    }

    // Names (and values) of a media line's attributes, in order.
    static std::vector<std::string> attrs(SdpMedia* m)
    {
        std::vector<std::string> out;
        uint32_t n = 0;
        SipError err = 0;
        EXPECT_TRUE(sdp_getAttrCountFromMedia(m, &n, &err));
        for (uint32_t i = 0; i < n; ++i) {
            SdpAttr* a = nullptr;
            EXPECT_TRUE(sdp_getAttrAtIndexFromMedia(m, &a, i, &err));
            const char* name = nullptr;
            const char* value = nullptr;
            sdp_getNameFromAttr(a, &name, &err);
            std::string s = name;
            if (sdp_getValueFromAttr(a, &value, &err))
                s += std::string(":") + value;
            out.push_back(s);
            sip_freeSdpAttr(a);
        }
        return out;
    }

    int64_t live_ = 0;
};

const char* kOffer = "v=0\n"
                     "o=- 8000 8001 IN IP4 10.0.0.1\n"
                     "s=-\n"
                     "c=IN IP4 10.0.0.1\n"
                     "t=0 0\n"
                     "m=audio 0 RTP/AVP 0\n"
                     "m=audio 4000 RTP/SAVP 18 0 101\n"
                     "c=IN IP4 192.168.001.020\n"
                     "a=keymgmt-prot:MIKEY\n"
                     "a=rtpmap:0 PCMU/8000\n"
                     "a=keymgmt-data:OLDKEY==\n"
                     "a=sendrecv\n";

TEST_F(SipSdpTest, ReadsOriginConnectionsMediaAndAttributes)
{
    SdpMessage* sdp = parse(kOffer);
    ASSERT_NE(sdp, nullptr);
    SipError err = 0;
    char* origin = nullptr;
    ASSERT_TRUE(sdp_getOriginAsString(sdp, &origin, &err));
    EXPECT_STREQ(origin, "o=- 8000 8001 IN IP4 10.0.0.1");
    std::free(origin);

    uint32_t n = 0;
    ASSERT_TRUE(sdp_getMediaCount(sdp, &n, &err));
    ASSERT_EQ(n, 2u);
    SdpMedia* m = nullptr;
    ASSERT_TRUE(sdp_getMediaAtIndex(sdp, &m, 1, &err));
    uint16_t port = 0;
    EXPECT_TRUE(sdp_getPortFromMedia(m, &port, &err));
    EXPECT_EQ(port, 4000);
    const char* s = nullptr;
    EXPECT_TRUE(sdp_getProtoFromMedia(m, &s, &err));
    EXPECT_STREQ(s, "RTP/SAVP");
    EXPECT_TRUE(sdp_getFormatFromMedia(m, &s, &err));
    EXPECT_STREQ(s, "18 0 101");
    EXPECT_TRUE(sdp_getConnectionCountFromMedia(m, &n, &err));
    EXPECT_EQ(n, 1u);
    SdpConnection* c = nullptr;
    ASSERT_TRUE(sdp_getConnectionAtIndexFromMedia(m, &c, 0, &err));
    EXPECT_TRUE(sdp_getAddrFromConnection(c, &s, &err));
    EXPECT_STREQ(s, "192.168.001.020");
    sip_freeSdpConnection(c);
    EXPECT_FALSE(sdp_getConnectionAtIndexFromMedia(m, &c, 1, &err));
    EXPECT_EQ(err, SDF_ERR_NO_SUCH_ELEMENT);
    EXPECT_EQ(attrs(m), (std::vector<std::string>{"keymgmt-prot:MIKEY", "rtpmap:0 PCMU/8000",
                                                   "keymgmt-data:OLDKEY==", "sendrecv"}));
    sip_freeSdpMedia(m);

    ASSERT_TRUE(sdp_getConnection(sdp, &c, &err));
    EXPECT_TRUE(sdp_getAddrFromConnection(c, &s, &err));
    EXPECT_STREQ(s, "10.0.0.1");
    sip_freeSdpConnection(c);
    sip_freeSdpMessage(sdp);

    SdpMessage* bare = parse("v=0\no=- 1 1 IN IP4 h\ns=-\nt=0 0\nm=audio 4000 RTP/AVP 0\n");
    ASSERT_NE(bare, nullptr);
    EXPECT_FALSE(sdp_getConnection(bare, &c, &err));
    EXPECT_EQ(err, SDF_ERR_NO_SUCH_ELEMENT);
    sip_freeSdpMessage(bare);
}

TEST_F(SipSdpTest, KeyManagementAttributesAreReplacedInFront)
{
    SdpMessage* sdp = parse(kOffer);
    ASSERT_NE(sdp, nullptr);
    SipError err = 0;
    SdpMedia* m = nullptr;
    ASSERT_TRUE(sdp_getMediaAtIndex(sdp, &m, 1, &err));
    // Backwards, so that deleting keeps the indices of the attributes not yet visited.
    uint32_t n = 0;
    ASSERT_TRUE(sdp_getAttrCountFromMedia(m, &n, &err));
    for (uint32_t i = n; i-- > 0;) {
        SdpAttr* a = nullptr;
        ASSERT_TRUE(sdp_getAttrAtIndexFromMedia(m, &a, i, &err));
        const char* name = nullptr;
        ASSERT_TRUE(sdp_getNameFromAttr(a, &name, &err));
        bool drop = std::strcmp(name, "keymgmt-prot") == 0 || std::strcmp(name, "keymgmt-data") == 0;
        if (drop) {
            ASSERT_TRUE(sdp_deleteAttrAtIndexInMedia(m, i, &err));
        }
        // The deleted attribute stays readable through the handle still held.
        EXPECT_TRUE(sdp_getNameFromAttr(a, &name, &err));
        sip_freeSdpAttr(a);
    }
    const char* pairs[][2] = {{"keymgmt-prot", "MIKEY"}, {"keymgmt-data", "NEWKEY=="}};
    for (auto& p : pairs) {
        SdpAttr* a = nullptr;
        ASSERT_TRUE(sip_initSdpAttr(&a, &err));
        ASSERT_TRUE(sdp_setNameInAttr(a, p[0], &err));
        ASSERT_TRUE(sdp_setValueInAttr(a, p[1], &err));
        ASSERT_TRUE(sdp_insertAttrAtIndexInMedia(m, a, 0, &err));
        sip_freeSdpAttr(a);
    }
    EXPECT_EQ(attrs(m), (std::vector<std::string>{"keymgmt-data:NEWKEY==", "keymgmt-prot:MIKEY",
                                                   "rtpmap:0 PCMU/8000", "sendrecv"}));
    sip_freeSdpMedia(m);
    std::string text = print(sdp);
    EXPECT_NE(text.find("a=keymgmt-data:NEWKEY==\r\na=keymgmt-prot:MIKEY\r\na=rtpmap:0 PCMU/8000\r\n"),
              std::string::npos)
        << text;
    sip_freeSdpMessage(sdp);
}

TEST_F(SipSdpTest, WritersChangeTheSdpInPlace)
{
    SdpMessage* sdp = parse(kOffer);
    ASSERT_NE(sdp, nullptr);
    SipError err = 0;
    SdpMedia* zero = nullptr;
    ASSERT_TRUE(sdp_getMediaAtIndex(sdp, &zero, 0, &err));
    ASSERT_TRUE(sdp_deleteMediaAtIndex(sdp, 0, &err));
    uint16_t port = 1;
    EXPECT_TRUE(sdp_getPortFromMedia(zero, &port, &err));  // still readable
    EXPECT_EQ(port, 0);
    sip_freeSdpMedia(zero);

    SdpMedia* m = nullptr;
    ASSERT_TRUE(sdp_getMediaAtIndex(sdp, &m, 0, &err));
    EXPECT_TRUE(sdp_setPortInMedia(m, 5004, &err));
    EXPECT_TRUE(sdp_setProtoInMedia(m, "RTP/AVP", &err));
    EXPECT_TRUE(sdp_setFormatInMedia(m, " 18  101 ", &err));
    EXPECT_FALSE(sdp_setProtoInMedia(m, "RTP/AVP\r\nm=evil", &err));
    EXPECT_EQ(err, SDF_ERR_INVALID_PARAM);
    sip_freeSdpMedia(m);

    SdpOrigin* o = nullptr;
    ASSERT_TRUE(sdp_getOrigin(sdp, &o, &err));
    EXPECT_TRUE(sdp_setVersionInOrigin(o, "0", &err));
    EXPECT_TRUE(sdp_setAddrInOrigin(o, "10.0.0.77", &err));
    sip_freeSdpOrigin(o);
    SdpConnection* c = nullptr;
    ASSERT_TRUE(sdp_getConnection(sdp, &c, &err));
    EXPECT_TRUE(sdp_setAddrInConnection(c, "0.0.0.0", &err));
    sip_freeSdpConnection(c);

    std::string text = print(sdp);
    EXPECT_NE(text.find("o=- 8000 0 IN IP4 10.0.0.77\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("c=IN IP4 0.0.0.0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("m=audio 5004 RTP/AVP 18 101\r\nc=IN IP4 192.168.001.020\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("m=audio 0"), std::string::npos) << text;

    SdpMessage* copy = nullptr;
    ASSERT_TRUE(sip_cloneSdpMessage(&copy, sdp, &err));
    ASSERT_TRUE(sdp_deleteMediaAtIndex(sdp, 0, &err));
    EXPECT_EQ(print(copy), text);
    sip_freeSdpMessage(copy);
    sip_freeSdpMessage(sdp);
}

TEST_F(SipSdpTest, BuildsANewSdpThatParsesBack)
{
    SipError err = 0;
    SdpMessage* sdp = nullptr;
    ASSERT_TRUE(sip_initSdpMessage(&sdp, &err));
    EXPECT_TRUE(sdp_setVersion(sdp, "0", &err));
    SdpOrigin* o = nullptr;
    ASSERT_TRUE(sip_initSdpOrigin(&o, &err));
    const char* fields[] = {"qd7", "12", "1", "IN", "IP4", "10.0.0.1"};
    EXPECT_TRUE(sdp_setUserInOrigin(o, fields[0], &err));
    EXPECT_TRUE(sdp_setSessionIdInOrigin(o, fields[1], &err));
    EXPECT_TRUE(sdp_setVersionInOrigin(o, fields[2], &err));
    EXPECT_TRUE(sdp_setNetTypeInOrigin(o, fields[3], &err));
    EXPECT_TRUE(sdp_setAddrTypeInOrigin(o, fields[4], &err));
    EXPECT_TRUE(sdp_setAddrInOrigin(o, fields[5], &err));
    EXPECT_TRUE(sdp_setOrigin(sdp, o, &err));
    sip_freeSdpOrigin(o);
    EXPECT_TRUE(sdp_setSessionName(sdp, "call", &err));
    EXPECT_TRUE(sdp_addTime(sdp, "0", "0", &err));
    SdpConnection* c = nullptr;
    ASSERT_TRUE(sip_initSdpConnection(&c, &err));
    EXPECT_TRUE(sdp_setNetTypeInConnection(c, "IN", &err));
    EXPECT_TRUE(sdp_setAddrTypeInConnection(c, "IP4", &err));
    EXPECT_TRUE(sdp_setAddrInConnection(c, "10.0.0.1", &err));
    EXPECT_TRUE(sdp_setConnection(sdp, c, &err));
    EXPECT_TRUE(sdp_setAddrInConnection(c, "10.0.0.2", &err));  // moved in: changes the SDP
    sip_freeSdpConnection(c);
    SdpMedia* m = nullptr;
    ASSERT_TRUE(sip_initSdpMedia(&m, &err));
    EXPECT_TRUE(sdp_setMvalueInMedia(m, "audio", &err));
    EXPECT_TRUE(sdp_setPortInMedia(m, 4000, &err));
    EXPECT_TRUE(sdp_setProtoInMedia(m, "RTP/AVP", &err));
    EXPECT_TRUE(sdp_setFormatInMedia(m, "0 101", &err));
    SdpAttr* a = nullptr;
    ASSERT_TRUE(sip_initSdpAttr(&a, &err));
    EXPECT_TRUE(sdp_setNameInAttr(a, "rtpmap", &err));
    EXPECT_TRUE(sdp_setValueInAttr(a, "101 telephone-event/8000", &err));
    EXPECT_TRUE(sdp_insertAttrAtIndexInMedia(m, a, 0, &err));
    sip_freeSdpAttr(a);
    EXPECT_TRUE(sdp_insertMediaAtIndex(sdp, m, 0, &err));
    EXPECT_TRUE(sdp_insertMediaAtIndex(sdp, m, 1, &err));  // already inside: a copy goes in
    EXPECT_TRUE(sdp_setPortInMedia(m, 4010, &err));
    sip_freeSdpMedia(m);

    std::string text = print(sdp);
    EXPECT_EQ(text, "v=0\r\no=qd7 12 1 IN IP4 10.0.0.1\r\ns=call\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
                    "m=audio 4010 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"
                    "m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n");
    SdpMessage* back = nullptr;
    ASSERT_TRUE(sdp_decodeMessage(text.data(), text.size(), &back, &err));
    EXPECT_EQ(print(back), text);
    sip_freeSdpMessage(back);

    // An SDP body made from it prints the SDP as changed later.
    SipMsgBody* body = nullptr;
    ASSERT_TRUE(sip_initSipMsgBody(&body, SipSdpBody, &err));
    ASSERT_TRUE(sip_setSdpInMsgBody(body, sdp, &err));
    EXPECT_TRUE(sdp_setSessionName(sdp, "later", &err));
    const char* buf = nullptr;
    size_t len = 0;
    ASSERT_TRUE(sip_getBufferFromMsgBody(body, &buf, &len, &err));
    EXPECT_NE(std::string(buf, len).find("s=later\r\n"), std::string::npos);
    sip_freeSipMsgBody(body);
    sip_freeSdpMessage(sdp);
}

TEST_F(SipSdpTest, IncompleteSdpIsAParseError)
{
    const char* texts[] = {
        "",
        "v=0\r\n",
        "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 h\r\nm=audio 4000 RTP/AVP 0\r\n",  // no t=
        "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nt=0 0\r\nm=audio 4000\r\n",                 // no protocol
        "o=- 1 1 IN IP4 h\r\ns=-\r\nt=0 0\r\n",                                          // no v=
        "v=0\r\ns=-\r\nt=0 0\r\n",                                                       // no o=
    };
    std::string with_nul("v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n\0x", 61);
    std::vector<std::string> all(std::begin(texts), std::end(texts));
    all.push_back(with_nul);
    for (const std::string& t : all) {
        SCOPED_TRACE(t);
        SdpMessage* sdp = nullptr;
        SipError err = 0;
        EXPECT_FALSE(sdp_decodeMessage(t.data(), t.size(), &sdp, &err));
        EXPECT_EQ(err, SDF_ERR_PARSE);
        EXPECT_EQ(sdp, nullptr);
    }
}

TEST_F(SipSdpTest, MediaListsReleaseTheirElements)
{
    SdpMessage* sdp = parse(kOffer);
    ASSERT_NE(sdp, nullptr);
    SipError err = 0;
    SdfList list;
    ASSERT_TRUE(sdf_listInit(&list, sip_freeSdpMediaElement, &err));
    for (uint32_t i = 0; i < 2; ++i) {
        SdpMedia* m = nullptr;
        ASSERT_TRUE(sdp_getMediaAtIndex(sdp, &m, i, &err));
        ASSERT_TRUE(sdf_listAppend(&list, m, &err));
    }
    sip_freeSdpMessage(sdp);  // the list's media lines keep the SDP's storage
    void* first = nullptr;
    ASSERT_TRUE(sdf_listGetAt(&list, 1, &first, &err));
    const char* formats = nullptr;
    EXPECT_TRUE(sdp_getFormatFromMedia(static_cast<SdpMedia*>(first), &formats, &err));
    EXPECT_STREQ(formats, "18 0 101");
    EXPECT_TRUE(sdf_listDeleteAll(&list, &err));
}

} // namespace
