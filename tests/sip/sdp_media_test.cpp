// test-labels: unit
// SDP helpers on the toolkit's SDP objects: reading a remote SDP into the media
// record, choosing the payload and trimming the local SDP, the local writers,
// hold and off hold, the origin line and its version, and the key-management
// attributes written and read.
#include "config/config_guards.h"
#include "sip/sdp_media.h"
#include "sip/sdp_mikey.h"
#include "sip_message_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using siptest::SipMessageTest;

// Session head; the SDP helpers of the fixture put "t=0 0" in after the session's
// connection line.
const char* const kHead = "v=0\n"
                          "o=remote 10 4 IN IP4 10.0.0.2\n"
                          "s=call\n";

class SdpMediaTest : public SipMessageTest {
protected:
    void TearDown() override {
        for (SipMsgBody* b : bodies_)
            sip_freeSipMsgBody(b);
        bodies_.clear();
        for (SdpMessage* s : sdps_)
            sip_freeSdpMessage(s);
        sdps_.clear();
        SipMessageTest::TearDown();
    }

    // An SDP from text whose lines end in "\n"; owned by the fixture.
    SdpMessage* sdp(const std::string& given) {
        std::string text = with_time(given);
        SdpMessage* s = nullptr;
        EXPECT_TRUE(sdp_decodeMessage(text.data(), text.size(), &s, nullptr)) << text;
        if (s)
            sdps_.push_back(s);
        return s;
    }

    // The text with "t=0 0" before its first media line when it has no "t=" line.
    static std::string with_time(std::string text) {
        if (text.find("\nt=") == std::string::npos) {
            size_t m = text.find("m=");
            text.insert(m == std::string::npos ? text.size() : m, "t=0 0\n");
        }
        return text;
    }

    // An SDP body holding a copy of the SDP text; owned by the fixture.
    SipMsgBody* body(const std::string& text) {
        SipMsgBody* b = nullptr;
        EXPECT_TRUE(sip_initSipMsgBody(&b, SipSdpBody, nullptr));
        bodies_.push_back(b);
        EXPECT_TRUE(sip_setSdpInMsgBody(b, sdp(text), nullptr));
        return b;
    }

    static std::string encode(SdpMessage* s) {
        char* text = nullptr;
        size_t len = 0;
        if (!sdp_encodeMessage(s, &text, &len, nullptr) || !text)
            return "(unencodable)";
        std::string out(text, len);
        std::free(text);
        std::string plain;
        for (char c : out)
            if (c != '\r')
                plain += c;
        return plain;
    }

    static std::string encode_body(SipMsgBody* b) {
        SdpMessage* s = nullptr;
        if (!sip_getSdpFromMsgBody(b, &s, nullptr))
            return "(no sdp)";
        std::string out = encode(s);
        sip_freeSdpMessage(s);
        return out;
    }

    // The media-level lines of the SDP text, from the first "m=" on.
    static std::string media_part(const std::string& text) {
        size_t m = text.find("m=");
        return m == std::string::npos ? "" : text.substr(m);
    }

    // The session-level lines of the SDP text, up to the first "m=".
    static std::string session_part(const std::string& text) { return text.substr(0, text.find("m=")); }

    static void set_audio(int codec, bool localPreferred) {
        audio_info_WA audio;
        audio->codec = codec;
        audio->local_preferred = localPreferred;
    }

private:
    std::vector<SipMsgBody*> bodies_;
    std::vector<SdpMessage*> sdps_;
};

// ---------------------------------------------------------------- reading

TEST_F(SdpMediaTest, RemoteMediaReadIntoTheRecord) {
    struct Case {
        const char* lines; // after the session head
        int index;
        int result;
        const char* address;
        int port;
        bool encrypted;
        int payload;
        int dtmf;
        int ptime;
        int direction;
        const char* mikey;
    } cases[] = {
        {"c=IN IP4 10.0.0.2\nm=audio 0 RTP/AVP 0\nm=audio 4000 RTP/AVP 8 101\n", -1, 0, "10.0.0.2", 4000, false, 8,
         101, 20, 3, ""},
        {"c=IN IP4 10.0.0.2\nm=audio 0 RTP/AVP 0\nm=audio 0 RTP/AVP 8\n", -1, 0, "10.0.0.2", 0, false, 8, -1, 20, 3,
         ""},
        {"c=IN IP4 10.0.0.2\nm=audio 0 RTP/AVP 0\nm=audio 4000 RTP/AVP 8\n", 0, 0, "10.0.0.2", 0, false, 0, -1, 20,
         3, ""},
        {"c=IN IP4 10.0.0.2\nm=audio 4000 RTP/AVP 18 0 101\n", -1, 0, "10.0.0.2", 4000, false, 18, 101, 20, 3, ""},
        {"c=IN IP4 10.0.0.2\nm=audio 4000 RTP/AVP 101 0\n", -1, 0, "10.0.0.2", 4000, false, 0, 101, 20, 3, ""},
        {"c=IN IP4 10.0.0.2\nm=audio 4000 RTP/AVP 3 97\n", -1, 0, "10.0.0.2", 4000, false, -1, 97, 20, 3, ""},
        {"c=IN IP4 192.168.001.020\nm=audio 4000 RTP/SAVP 0\n", -1, 0, "192.168.1.20", 4000, true, 0, -1, 20, 3, ""},
        {"c=IN IP4 10.0.0.2\nm=audio 4000 RTP/AVP 0\nc=IN IP4 10.0.0.3\n", -1, 0, "10.0.0.3", 4000, false, 0, -1, 20,
         3, ""},
        {"m=audio 4000 RTP/AVP 0\nc=IN IP4 10.0.0.3\na=ptime:0\na=sendonly\n", -1, 0, "10.0.0.3", 4000, false, 0, -1,
         20, 0, ""},
        {"c=IN IP4 10.0.0.2\nm=audio 4000 RTP/AVP 0\na=ptime:30\na=inactive\n", -1, 0, "10.0.0.2", 4000, false, 0,
         -1, 30, 2, ""},
        {"c=IN IP4 10.0.0.2\nm=audio 4000 RTP/SAVP 0\na=keymgmt-data:AAAA==\n", -1, 0, "10.0.0.2", 4000, true, 0, -1,
         20, 3, ""},
        {"c=IN IP4 10.0.0.2\nm=audio 4000 RTP/SAVP 0\na=keymgmt-prot:mikey\na=keymgmt-data:AAAA==\n", -1, 0,
         "10.0.0.2", 4000, true, 0, -1, 20, 3, ""},
        {"c=IN IP4 10.0.0.2\nm=audio 4000 RTP/SAVP 0\na=keymgmt-data:OLD=\na=keymgmt-prot:MIKEY\n"
         "a=keymgmt-data:NEW==\na=recvonly\n",
         -1, 0, "10.0.0.2", 4000, true, 0, -1, 20, 1, "NEW=="},
        {"m=audio 4000 RTP/AVP 0\n", -1, 1, "0.0.0.0", 0, false, -1, -1, 20, 3, ""},
        {"c=IN IP4 10.0.0.2\nm=audio 4000 RTP/AVP 0\n", 2, 1, "0.0.0.0", 0, false, -1, -1, 20, 3, ""},
    };
    for (const Case& c : cases) {
        SdpMediaInfo info;
        EXPECT_EQ(c.result, FillSdpMediaInfoFromMsgBody(&info, body(std::string(kHead) + c.lines), c.index))
            << c.lines;
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &info.address.sin_addr, dotted, sizeof dotted);
        EXPECT_STREQ(c.address, dotted) << c.lines;
        EXPECT_EQ(c.port, ntohs(info.address.sin_port)) << c.lines;
        EXPECT_EQ(c.encrypted, info.encrypted) << c.lines;
        EXPECT_EQ(c.payload, info.payload) << c.lines;
        EXPECT_EQ(c.dtmf, info.dtmf_payload) << c.lines;
        EXPECT_EQ(c.ptime, info.ptime) << c.lines;
        EXPECT_EQ(c.direction, info.direction) << c.lines;
        EXPECT_STREQ(c.mikey, info.mikey.c_str()) << c.lines;
        if (c.result == 0) {
            EXPECT_STREQ("o=remote 10 4 IN IP4 10.0.0.2", info.origin.c_str());
        }
    }
    EXPECT_TRUE(traced("[INFO] Retrieved remote media address from SDP: ip=192.168.1.20 port=4000 encrypted=yes "
                       "payload=0 dtmf_payload=-1"));
    EXPECT_TRUE(traced("[INFO] Retrieved mikey message from SDP: NEW=="));
    EXPECT_EQ(1, traced_count("Retrieved mikey message"));
    EXPECT_TRUE(traced("[ERR] GetMediaAddressFromTransaction: Unable to retrieve Address from SDP Connection."));
    EXPECT_TRUE(traced("[ERR] GetMediaAddressFromTransaction: Unable to get list size of media lines or requested "
                       "index is too big"));
}

// The far end's connection address by the phone's one host rule: four decimal
// numbers (leading zeros decimal too; 0.0.0.0 is hold), and a text of digits
// and dots that is no address is refused, logged, rather than read by the C
// library's older rules as another host ("1234" as 0.0.4.210, "10.1" as
// 10.0.0.1). Like a name, a refused text gives no address; the rest of the
// media line is read as ever.
TEST_F(SdpMediaTest, ConnectionAddressesByTheOneHostRule) {
    struct Case {
        const char* address;
        const char* read;
        bool refused;
    } cases[] = {
        {"0.0.0.0", "0.0.0.0", false},
        {"010.000.000.008", "10.0.0.8", false},
        {"1234", "255.255.255.255", true},
        {"10.1", "255.255.255.255", true},
        {"10.0.1", "255.255.255.255", true},
        {"0x0a.0.0.1", "255.255.255.255", true},
        {"10.0.0.256", "255.255.255.255", true},
        {"0001.2.3.4", "255.255.255.255", true},
        {"media.example", "255.255.255.255", false},
    };
    for (const Case& c : cases) {
        SdpMediaInfo info;
        const std::string lines = std::string("c=IN IP4 ") + c.address + "\nm=audio 4000 RTP/AVP 8\n";
        EXPECT_EQ(0, FillSdpMediaInfoFromMsgBody(&info, body(std::string(kHead) + lines), -1)) << c.address;
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &info.address.sin_addr, dotted, sizeof dotted);
        EXPECT_STREQ(c.read, dotted) << c.address;
        EXPECT_EQ(4000, ntohs(info.address.sin_port)) << c.address;
        EXPECT_EQ(8, info.payload) << c.address;
        EXPECT_EQ(c.refused, traced(std::string("[WARN] GetMediaAddressFromTransaction: connection address '") +
                                    c.address + "' refused: an address is four decimal numbers from 0 to 255"))
            << c.address;
    }
}

// The DTMF payload is the format whose rtpmap names telephone-event/8000; peers
// listing another dynamic codec first (opus, speex) must not have their digits
// sent as that codec.
TEST_F(SdpMediaTest, DtmfPayloadIsTheTelephoneEventOfTheRtpmaps) {
    const struct {
        const char* name;
        const char* media; // the media line and its attributes
        int payload;
        int dtmf;
    } cases[] = {
        {"opus first, as a second user agent offers",
         "m=audio 7078 RTP/AVP 96 97 98 0 8 18 99 100 101\na=rtpmap:96 opus/48000/2\na=rtpmap:97 speex/16000\n"
         "a=rtpmap:98 speex/8000\na=rtpmap:99 telephone-event/48000\na=rtpmap:100 telephone-event/16000\n"
         "a=rtpmap:101 telephone-event/8000\n",
         0, 101},
        {"opus, PCMU, telephone-event", "m=audio 6000 RTP/AVP 96 0 101\na=rtpmap:96 opus/48000/2\n"
         "a=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\na=fmtp:101 0-15\n", 0, 101},
        {"the name in capitals", "m=audio 6000 RTP/AVP 0 97 96\na=rtpmap:97 iLBC/8000\n"
         "a=rtpmap:96 TELEPHONE-EVENT/8000\n", 0, 96},
        {"no telephone-event among the maps", "m=audio 6000 RTP/AVP 96 0\na=rtpmap:96 opus/48000/2\n", 0, -1},
        {"only other clock rates", "m=audio 6000 RTP/AVP 0 100\na=rtpmap:100 telephone-event/48000\n", 0, -1},
        {"a map of a format not offered", "m=audio 6000 RTP/AVP 0 96\na=rtpmap:96 speex/8000\n"
         "a=rtpmap:101 telephone-event/8000\n", 0, -1},
        {"maps of static formats only", "m=audio 6000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n", 0, -1},
        {"two telephone-events: the first of the format list", "m=audio 6000 RTP/AVP 0 101 100\n"
         "a=rtpmap:100 telephone-event/8000\na=rtpmap:101 telephone-event/8000\n", 0, 101},
        {"no maps at all: the first dynamic format", "m=audio 6000 RTP/AVP 96 0 101\n", 0, 96},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SdpMediaInfo info;
        ASSERT_EQ(0, FillSdpMediaInfoFromMsgBody(&info, body(std::string(kHead) + "c=IN IP4 10.0.0.2\n" + c.media),
                                                 -1));
        EXPECT_EQ(c.payload, info.payload);
        EXPECT_EQ(c.dtmf, info.dtmf_payload);
    }
    EXPECT_TRUE(traced("Retrieved remote media address from SDP: ip=10.0.0.2 port=7078 encrypted=no payload=0 "
                       "dtmf_payload=101"));
}

// The dynamic types the far end gives another format than telephone-event/8000:
// the phone's DTMF payload setting is not used for events where it is one of them.
TEST_F(SdpMediaTest, DynamicTypesOfOtherFormatsAreRecorded) {
    const struct {
        const char* media;
        std::vector<int32_t> other;
    } cases[] = {
        {"m=audio 6000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 speex/8000\n", {101}},
        {"m=audio 6000 RTP/AVP 96 0 101 127\na=rtpmap:96 opus/48000/2\na=rtpmap:101 telephone-event/8000\n"
         "a=rtpmap:127 telephone-event/16000\n",
         {96, 127}},
        {"m=audio 6000 RTP/AVP 0 101\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.media);
        SdpMediaInfo info;
        ASSERT_EQ(0, FillSdpMediaInfoFromMsgBody(&info, body(std::string(kHead) + "c=IN IP4 10.0.0.2\n" + c.media),
                                                 -1));
        for (int32_t type = 0; type <= 128; ++type)
            EXPECT_EQ(std::count(c.other.begin(), c.other.end(), type) == 1, info.MapsOtherFormat(type)) << type;
    }
}

TEST_F(SdpMediaTest, BodiesTheReaderCannotUseFailWithoutStopping) {
    SdpMediaInfo info;
    // Not an SDP body.
    SipMsgBody* text = nullptr;
    ASSERT_TRUE(sip_initUnknownMsgBody(&text, "text/plain", "hello", 5, nullptr));
    EXPECT_EQ(1, FillSdpMediaInfoFromMsgBody(&info, text, -1));
    sip_freeSipMsgBody(text);
    EXPECT_TRUE(traced("[ERR] GetMediaAddressFromTransaction: The message body is not an SDP body."));

    // A media line without a protocol.
    SdpMessage* s = sdp(std::string(kHead) + "c=IN IP4 10.0.0.2\n");
    SdpMedia* m = nullptr;
    ASSERT_TRUE(sip_initSdpMedia(&m, nullptr));
    sdp_setMvalueInMedia(m, "audio", nullptr);
    sdp_setPortInMedia(m, 4000, nullptr);
    sdp_setFormatInMedia(m, "0", nullptr);
    ASSERT_TRUE(sdp_insertMediaAtIndex(s, m, 0, nullptr));
    sip_freeSdpMedia(m);
    SipMsgBody* noProto = nullptr;
    ASSERT_TRUE(sip_initSipMsgBody(&noProto, SipSdpBody, nullptr));
    ASSERT_TRUE(sip_setSdpInMsgBody(noProto, s, nullptr));
    EXPECT_EQ(1, FillSdpMediaInfoFromMsgBody(&info, noProto, -1));
    sip_freeSipMsgBody(noProto);
    EXPECT_TRUE(traced("[ERR] GetMediaAddressFromTransaction: Failure getting media protocol."));

    // A codec setting outside the table is refused with a line, not an abort.
    {
        audio_info_RA audio;
        const_cast<audio_cfg&>(*audio).codec = 7;
    }
    EXPECT_FALSE(IsConfiguredCodecPayload(0));
    EXPECT_TRUE(traced("[ERR] Audio codec setting 7 has no payload type."));
    set_audio(0, false);
    EXPECT_TRUE(IsConfiguredCodecPayload(0));
}

// ---------------------------------------------------------------- payload choice

TEST_F(SdpMediaTest, PayloadChoiceFollowsCodecAndLocalPreference) {
    struct Case {
        int codec;
        bool localPreferred;
        const char* matched; // first formats of the matched lines, blank-separated lines by ','
        int chosen;
    } cases[] = {
        {2, false, "0,18", 18}, {0, false, "18,0", 18}, {0, true, "18,0", 0},  {1, false, "0,8", 8},
        {0, false, "101,8", 8}, {0, false, "3,97", -1}, {2, true, "0,8,18", 18}, {1, true, "0,18", 0},
    };
    for (const Case& c : cases) {
        set_audio(c.codec, c.localPreferred);
        SdfList matched;
        ASSERT_TRUE(sdf_listInit(&matched, sip_freeSdpMediaElement, nullptr));
        std::string lines = c.matched;
        for (size_t at = 0; at <= lines.size();) {
            size_t comma = lines.find(',', at);
            std::string first = lines.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            SdpMessage* one = sdp(std::string(kHead) + "c=IN IP4 10.0.0.2\nm=audio 4000 RTP/AVP " + first + "\n");
            SdpMedia* m = nullptr;
            ASSERT_TRUE(sdp_getMediaAtIndex(one, &m, 0, nullptr));
            sdf_listAppend(&matched, m, nullptr);
            if (comma == std::string::npos)
                break;
            at = comma + 1;
        }
        SdpMessage* local = sdp(std::string(kHead) +
                                "c=IN IP4 10.0.0.1\nm=audio 1962 RTP/AVP 0 8 18 101\n"
                                "a=rtpmap:0 PCMU/8000\na=rtpmap:8 PCMA/8000\na=rtpmap:18 G729/8000\n"
                                "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-15\n");
        EXPECT_TRUE(SelectPayloadAndTrimSdp(&matched, local));
        sdf_listDeleteAll(&matched, nullptr);
        std::string expected = "Selected payload = " + std::to_string(c.chosen);
        std::string trace = trace_text();
        size_t last = trace.rfind("Selected payload = ");
        ASSERT_NE(std::string::npos, last);
        EXPECT_EQ(expected, trace.substr(last, trace.find('\n', last) - last))
            << "codec " << c.codec << " local " << c.localPreferred << " lines " << c.matched;
        std::string formats = c.chosen >= 0 ? std::to_string(c.chosen) + " 101" : "101";
        EXPECT_NE(std::string::npos, encode(local).find("m=audio 1962 RTP/AVP " + formats + "\n")) << encode(local);
    }
    EXPECT_TRUE(traced("Choose local preffered payload!"));
    EXPECT_TRUE(traced("[DIAG] Media list size: 2"));
}

TEST_F(SdpMediaTest, TrimmingKeepsTheChosenAndTelephoneEventAttributes) {
    set_audio(2, false);
    SdfList matched;
    ASSERT_TRUE(sdf_listInit(&matched, sip_freeSdpMediaElement, nullptr));
    SdpMedia* m = nullptr;
    ASSERT_TRUE(sdp_getMediaAtIndex(sdp(std::string(kHead) + "c=IN IP4 10.0.0.2\nm=audio 4000 RTP/AVP 18 101\n"),
                                    &m, 0, nullptr));
    sdf_listAppend(&matched, m, nullptr);

    SdpMessage* local = sdp(std::string(kHead) +
                            "c=IN IP4 10.0.0.1\n"
                            "m=audio 0 RTP/SAVP 0 8 18 101\n"
                            "a=rtpmap:0 PCMU/8000\n"
                            "m=audio 1962 RTP/AVP 0 8 18 101\n"
                            "a=rtpmap:0 PCMU/8000\na=rtpmap:8 PCMA/8000\na=rtpmap:18 G729/8000\n"
                            "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-15\na=fmtp:18 annexb=no\n"
                            "a=ptime:20\na=sendrecv\na=x-other:1\n");
    ASSERT_TRUE(SelectPayloadAndTrimSdp(&matched, local));
    sdf_listDeleteAll(&matched, nullptr);
    EXPECT_EQ("m=audio 1962 RTP/AVP 18 101\n"
              "a=rtpmap:18 G729/8000\na=rtpmap:101 telephone-event/8000\na=fmtp:101 0-15\na=fmtp:18 annexb=no\n"
              "a=x-other:1\n",
              media_part(encode(local)));
    EXPECT_TRUE(traced("[INFO] Deleting media from sdp body."));
    EXPECT_TRUE(traced("Selected dtmf payload = 101"));
    EXPECT_TRUE(traced("Set format = 18 101"));

    // One media line stays even with port 0; ptime stays for G.711.
    set_audio(0, false);
    ASSERT_TRUE(sdf_listInit(&matched, sip_freeSdpMediaElement, nullptr));
    ASSERT_TRUE(sdp_getMediaAtIndex(sdp(std::string(kHead) + "c=IN IP4 10.0.0.2\nm=audio 4000 RTP/AVP 0\n"), &m, 0,
                                    nullptr));
    sdf_listAppend(&matched, m, nullptr);
    SdpMessage* single = sdp(std::string(kHead) + "c=IN IP4 10.0.0.1\nm=audio 0 RTP/AVP 0 8\n"
                                                  "a=rtpmap:0 PCMU/8000\na=rtpmap:8 PCMA/8000\na=ptime:20\n");
    ASSERT_TRUE(SelectPayloadAndTrimSdp(&matched, single));
    sdf_listDeleteAll(&matched, nullptr);
    EXPECT_EQ("m=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/8000\na=ptime:20\n", media_part(encode(single)));
}

// ---------------------------------------------------------------- writers

TEST_F(SdpMediaTest, LocalWritersAndHold) {
    const std::string local =
        with_time(std::string(kHead) + "c=IN IP4 10.0.0.1\nm=audio 1962 RTP/AVP 0\nc=IN IP4 10.0.0.1\na=sendrecv\n");
    SipMsgBody* b = body(local);
    SetMediaPortInMsgBody(b, 4010, 0);
    SetMediaProtoInMsgBody(b, "RTP/SAVP", 0);
    SetMediaAddressInMsgBody(b, "192.0.2.5");
    std::string text = encode_body(b);
    EXPECT_NE(std::string::npos, text.find("o=remote 10 4 IN IP4 192.0.2.5\n")) << text;
    EXPECT_NE(std::string::npos, session_part(text).find("c=IN IP4 192.0.2.5\n")) << text;
    EXPECT_EQ("m=audio 4010 RTP/SAVP 0\nc=IN IP4 10.0.0.1\na=sendrecv\n", media_part(text));

    SetMediaPortInMsgBody(b, 5000, 3);
    EXPECT_TRUE(traced("[ERR] Failure setting media port. Unable to retrieve media."));

    // Hold rewrites the session-level connection of the current message's SDP only.
    SdfCallObject* call = new_call();
    put(call->uacTransaction, decode(request("INVITE", "", "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1", local)));
    ASSERT_TRUE(SendOnHold(call->uacTransaction));
    SipMsgBody* sent = nullptr;
    ASSERT_TRUE(GetMessageBodyFromCurrentMessage(call->uacTransaction, SipSdpBody, &sent));
    text = encode_body(sent);
    EXPECT_NE(std::string::npos, session_part(text).find("c=IN IP4 0.0.0.0\n")) << text;
    EXPECT_EQ("m=audio 1962 RTP/AVP 0\nc=IN IP4 10.0.0.1\na=sendrecv\n", media_part(text));
    EXPECT_NE(std::string::npos, text.find("o=remote 10 4 IN IP4 10.0.0.2")) << "origin untouched";

    ASSERT_TRUE(SendOffHold(call->uacTransaction));
    EXPECT_EQ(std::string::npos, encode_body(sent).find("0.0.0.0"));

    EXPECT_FALSE(SendOnHold(new_call()->uacTransaction));
    EXPECT_TRUE(traced("[ERR] SendOnHold failed at sip_listGetAt."));
}

TEST_F(SdpMediaTest, BodiesOfTransactionsAndTheOrigin) {
    SdfCallObject* call = new_call();
    const std::string offer = with_time(std::string(kHead) + "c=IN IP4 10.0.0.2\nm=audio 4000 RTP/AVP 0\n");
    put(call->uasTransaction, decode(request("INVITE", "", "SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1", offer)));
    put(call->uacTransaction, decode(request("OPTIONS", "")));

    QD::String origin("stale");
    ASSERT_TRUE(GetSdpOriginFromTransaction(0, call, origin));
    EXPECT_STREQ("o=remote 10 4 IN IP4 10.0.0.2", origin.c_str());
    ASSERT_TRUE(GetSdpOriginFromTransaction(1, call, origin));
    EXPECT_STREQ("", origin.c_str());
    EXPECT_FALSE(GetSdpOriginFromTransaction(0, nullptr, origin));

    SipMsgBody* found = nullptr;
    EXPECT_FALSE(GetMessageBodyFromCurrentMessage(call->uacTransaction, SipSdpBody, &found));
    EXPECT_EQ(nullptr, found);

    // The transaction's own bodies: the first of the asked type.
    SipMsgBody* text = nullptr;
    ASSERT_TRUE(sip_initUnknownMsgBody(&text, "text/plain", "x", 1, nullptr));
    sdf_listAppend(&call->uacTransaction->bodies, text, nullptr);
    SipMsgBody* sdpBody = body(offer);
    sip_addRefSipMsgBody(sdpBody);
    sdf_listAppend(&call->uacTransaction->bodies, sdpBody, nullptr);
    ASSERT_TRUE(GetMessageBodyFromTransaction(call->uacTransaction, SipSdpBody, &found));
    EXPECT_EQ(sdpBody, found);
    EXPECT_FALSE(GetMessageBodyFromTransaction(call->uacTransaction, SipMessageSummaryBody, &found));
}

TEST_F(SdpMediaTest, OriginVersionOfTheSessionSdp) {
    struct Case {
        const char* version;
        bool increment;
        const char* expected;
    } cases[] = {
        {"4", true, "5"}, {"4294967295", true, "0"}, {"abc", true, "1"}, {"7", false, "7"},
    };
    for (const Case& c : cases) {
        SdfCallObject* call = new_call();
        SipMsgBody* session =
            body(std::string("v=0\no=me 1 ") + c.version + " IN IP4 10.0.0.1\ns=x\nt=0 0\nm=audio 1 RTP/AVP 0\n");
        SdfList list;
        sdf_listInit(&list, nullptr, nullptr);
        sdf_listAppend(&list, session, nullptr);
        ASSERT_TRUE(sdf_ivk_uaCopyMsgBodyToPersistent(call, &list, "uat-session-sdp", nullptr));
        sdf_listDeleteAll(&list, nullptr);

        char* version = nullptr;
        ASSERT_TRUE(IncrementSdpOriginVersion(call, &version, c.increment)) << c.version;
        EXPECT_EQ(c.expected, take(version));
        EXPECT_NE(std::string::npos, encode_body(session).find(std::string(" ") + c.expected + " IN IP4"))
            << "the call's session SDP itself changes";
    }
    // The negotiated SDP stands in when there is no session SDP; none at all fails.
    SdfCallObject* call = new_call();
    char* version = reinterpret_cast<char*>(1);
    EXPECT_FALSE(IncrementSdpOriginVersion(call, &version, true));
    EXPECT_EQ(nullptr, version);
    SdfList list;
    sdf_listInit(&list, nullptr, nullptr);
    sdf_listAppend(&list, body("v=0\no=me 1 9 IN IP4 10.0.0.1\ns=x\nt=0 0\nm=audio 1 RTP/AVP 0\n"), nullptr);
    ASSERT_TRUE(sdf_ivk_uaCopyMsgBodyToPersistent(call, &list, "uat-negotiatedsdp", nullptr));
    sdf_listDeleteAll(&list, nullptr);
    ASSERT_TRUE(IncrementSdpOriginVersion(call, &version, true));
    EXPECT_EQ("10", take(version));
}

// ---------------------------------------------------------------- key management

TEST_F(SdpMediaTest, MikeyAttributesReplaceThePairOfTheMediaLine) {
    struct Case {
        const char* attrs; // attribute lines of the media line before
        const char* mikey; // null: none
        const char* after;
    } cases[] = {
        {"a=keymgmt-prot:MIKEY\na=rtpmap:0 PCMU/8000\na=keymgmt-data:OLD\n", "AbC+/9==",
         "a=keymgmt-data:AbC+/9==\na=keymgmt-prot:MIKEY\na=rtpmap:0 PCMU/8000\n"},
        {"a=keymgmt-prot:MIKEY\na=rtpmap:0 PCMU/8000\na=keymgmt-data:OLD\n", "", "a=rtpmap:0 PCMU/8000\n"},
        {"a=rtpmap:0 PCMU/8000\na=keymgmt-prot:other\n", nullptr, "a=rtpmap:0 PCMU/8000\n"},
        {"", "QQ=", "a=keymgmt-data:QQ=\na=keymgmt-prot:MIKEY\n"},
    };
    for (const Case& c : cases) {
        SipMsgBody* b = body(std::string(kHead) + "c=IN IP4 10.0.0.1\nm=audio 1962 RTP/SAVP 0\n" + c.attrs);
        EXPECT_TRUE(SetMikeyMsgInMsgBody(b, c.mikey, 0)) << c.attrs;
        EXPECT_EQ(std::string("m=audio 1962 RTP/SAVP 0\n") + c.after, media_part(encode_body(b))) << c.attrs;

        // What was written reads back.
        if (c.mikey && *c.mikey) {
            SdpMediaInfo info;
            ASSERT_EQ(0, FillSdpMediaInfoFromMsgBody(&info, b, -1));
            EXPECT_STREQ(c.mikey, info.mikey.c_str());
        }
    }
    EXPECT_FALSE(SetMikeyMsgInMsgBody(body(std::string(kHead) + "m=audio 1 RTP/AVP 0\n"), "x", 1));
    EXPECT_TRUE(traced("[ERR] Failure setting media port. Unable to retrieve media."));
}

} // namespace
