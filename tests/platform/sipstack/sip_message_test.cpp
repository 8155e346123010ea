// Decoding, encoding and the accessors of SIP messages.
#include "sipstack/sip_message.h"
#include "sipstack/sip_sdp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Every handle a test takes must be given back: the live count returns to where it was.
class SipMessageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        live_ = sdf_fn_uaLiveHandles(SDF_HANDLE_KINDS);
        sip_installParserHooks(nullptr);
    }
    void TearDown() override
    {
        sip_installParserHooks(nullptr);
        EXPECT_EQ(sdf_fn_uaLiveHandles(SDF_HANDLE_KINDS), live_) << "a handle was not released";
    }

    // Decodes text (with "\n" line ends turned into CRLF unless raw).
    uint32_t decode(const std::string& text, SipMessage** msg, SipError* err, bool raw = false)
    {
        std::string t = raw ? text : crlf(text);
        return sip_decodeMessage(t.data(), t.size(), msg, nullptr, err);
    }

    static std::string crlf(const std::string& text)
    {
        std::string out;
        for (char c : text) {
            if (c == '\n')
                out += "\r\n";
            else
                out += c;
        }
        return out;
    }

    static std::string encode(SipMessage* msg)
    {
        char* text = nullptr;
        size_t len = 0;
        SipError err = 0;
        EXPECT_TRUE(sip_encodeMessageToString(msg, &text, &len, &err)) << err;
        std::string s = text ? std::string(text, len) : std::string();
        std::free(text);
        return s;
    }

    static std::string header_text(SipMessage* msg, SipHeaderType type, uint32_t idx = 0)
    {
        char* text = nullptr;
        SipError err = 0;
        if (!sip_getHeaderAsStringAtIndex(msg, type, idx, &text, &err))
            return "<none:" + std::to_string(err) + ">";
        std::string s = text;
        std::free(text);
        return s;
    }

    int64_t live_ = 0;
};

const char* kInvite =
    "INVITE sip:bob@10.0.0.2:5060 SIP/2.0\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-1\n"
    "Max-Forwards: 70\n"
    "From: \"Alice A\" <sip:alice@10.0.0.1>;tag=123\n"
    "To: <sip:bob@10.0.0.2>\n"
    "Call-ID: abc@10.0.0.1\n"
    "CSeq: 1 INVITE\n"
    "Contact: <sip:alice@10.0.0.1:5060>\n"
    "Content-Type: application/sdp\n"
    "Content-Length: 126\n"
    "\n"
    "v=0\n"
    "o=- 1 1 IN IP4 10.0.0.1\n"
    "s=-\n"
    "c=IN IP4 10.0.0.1\n"
    "t=0 0\n"
    "m=audio 4000 RTP/AVP 0 8 101\n"
    "a=rtpmap:101 telephone-event/8000\n";

// ---------------------------------------------------------------------------------
// Decoding results
// ---------------------------------------------------------------------------------

TEST_F(SipMessageTest, DecodeResultsAndErrorCodes)
{
    const std::string head = "From: <sip:a@h>;tag=1\nTo: <sip:b@h>\nCall-ID: c1\nCSeq: 1 OPTIONS\n";
    struct Case {
        const char* name;
        std::string text;
        uint32_t result;
        SipError err;
        bool stored;  // a message is handed back
    } cases[] = {
        {"plain OPTIONS", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\n" + head + "\n",
         SIP_DECODE_OK, SDF_ERR_NONE, true},
        {"no Via is decodable", "OPTIONS sip:b@h SIP/2.0\n" + head + "\n", SIP_DECODE_OK, SDF_ERR_NONE, true},
        {"tel: From", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\nFrom: <tel:+4930>;tag=1\nTo: <sip:b@h>\nCall-ID: c\nCSeq: 1 OPTIONS\n\n",
         SIP_DECODE_FAILED, SDF_ERR_NOT_SIP_URL, true},
        {"mailto Contact", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\n" + head + "Contact: <mailto:a@h>\n\n",
         SIP_DECODE_FAILED, SDF_ERR_NOT_SIP_URL, true},
        // A redirection may name targets of any scheme; other answers may not.
        {"302 to a tel: Contact", "SIP/2.0 302 Moved\nVia: SIP/2.0/UDP h\n" + head + "Contact: <tel:+4930>\n\n",
         SIP_DECODE_OK, SDF_ERR_NONE, true},
        {"380 to an http Contact", "SIP/2.0 380 Alternative Service\nVia: SIP/2.0/UDP h\n" + head +
         "Contact: <http://h/x>\n\n", SIP_DECODE_OK, SDF_ERR_NONE, true},
        {"200 with a tel: Contact", "SIP/2.0 200 OK\nVia: SIP/2.0/UDP h\n" + head + "Contact: <tel:+4930>\n\n",
         SIP_DECODE_FAILED, SDF_ERR_NOT_SIP_URL, true},
        {"302 from a tel: From", "SIP/2.0 302 Moved\nVia: SIP/2.0/UDP h\nFrom: <tel:+4930>;tag=1\nTo: <sip:b@h>\n"
         "Call-ID: c\nCSeq: 1 INVITE\nContact: <sip:c@h>\n\n", SIP_DECODE_FAILED, SDF_ERR_NOT_SIP_URL, true},
        // A header section cut short (no empty line), another SIP version and a CSeq of
        // another method are kept for the answer but do not decode.
        {"no empty line after the headers", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\n" + head,
         SIP_DECODE_FAILED, SDF_ERR_PARSE, true},
        {"cut inside a header line", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\n" + head + "Max-Forw",
         SIP_DECODE_FAILED, SDF_ERR_PARSE, true},
        {"request of SIP/7.0", "OPTIONS sip:b@h SIP/7.0\nVia: SIP/2.0/UDP h\n" + head + "\n",
         SIP_DECODE_FAILED, SDF_ERR_VERSION_NOT_SUPPORTED, true},
        {"CSeq of another method", "NOTIFY sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\n" + head + "\n",
         SIP_DECODE_FAILED, SDF_ERR_PARSE, true},
        {"response to another method is read by its CSeq",
         "SIP/2.0 200 OK\nVia: SIP/2.0/UDP h\n" + head + "\n", SIP_DECODE_OK, SDF_ERR_NONE, true},
        {"tel: To is allowed", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\nFrom: <sip:a@h>;tag=1\nTo: <tel:123>\nCall-ID: c\nCSeq: 1 OPTIONS\n\n",
         SIP_DECODE_OK, SDF_ERR_NONE, true},
        {"top Via SIP/3.0", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/3.0/UDP h;branch=z9hG4bK1\n" + head + "\n",
         SIP_DECODE_FAILED, SDF_ERR_VIA_NOT_ACCEPTABLE, true},
        {"top Via unknown transport", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/FOO h\n" + head + "\n",
         SIP_DECODE_FAILED, SDF_ERR_VIA_NOT_ACCEPTABLE, true},
        {"top Via garbage protocol", "OPTIONS sip:b@h SIP/2.0\nVia: XYZ h:5060;branch=z9hG4bK1\n" + head + "\n",
         SIP_DECODE_FAILED, SDF_ERR_VIA_NOT_ACCEPTABLE, true},
        // A parameter without a name would print as ";=x", which does not read back.
        {"top Via parameter without a name", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h; =abc\n" + head + "\n",
         SIP_DECODE_FAILED, SDF_ERR_VIA_NOT_ACCEPTABLE, true},
        {"second Via parameter without a name", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\nVia: SIP/2.0/UDP p; =abc\n" + head + "\n",
         SIP_DECODE_FAILED, SDF_ERR_PARSE, true},
        // Words before the sent-protocol or blanks in sent-by: printed, the Via would
        // no longer read as the one value it was taken as.
        {"top Via with words before its protocol", "OPTIONS sip:b@h SIP/2.0\nVia: Xy \"q: SIP/2.0/UDP 10.0.,1 y a: <s\n" + head + "\n",
         SIP_DECODE_FAILED, SDF_ERR_VIA_NOT_ACCEPTABLE, true},
        {"second Via with a blank in its host", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\nVia: SIP/2.0/UDP p q\n" + head + "\n",
         SIP_DECODE_FAILED, SDF_ERR_PARSE, true},
        {"second Via with a port that is no number", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\nVia: SIP/2.0/UDP p:5x\n" + head + "\n",
         SIP_DECODE_FAILED, SDF_ERR_PARSE, true},
        {"IPv6 sent-by", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP [2001:db8::1]:5060;branch=z9hG4bK1\n" + head + "\n",
         SIP_DECODE_OK, SDF_ERR_NONE, true},
        // A port is at most 65535: above it the Via is as unreadable as any other.
        {"top Via port 65535", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h:65535;branch=z9hG4bK1\n" + head + "\n",
         SIP_DECODE_OK, SDF_ERR_NONE, true},
        {"top Via port 65536", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h:65536;branch=z9hG4bK1\n" + head + "\n",
         SIP_DECODE_FAILED, SDF_ERR_VIA_NOT_ACCEPTABLE, true},
        {"top Via port 99999", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h:99999;branch=z9hG4bK1\n" + head + "\n",
         SIP_DECODE_FAILED, SDF_ERR_VIA_NOT_ACCEPTABLE, true},
        {"second Via port 70000", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\nVia: SIP/2.0/UDP p:70000\n" + head + "\n",
         SIP_DECODE_FAILED, SDF_ERR_PARSE, true},
        {"second Via broken", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\nVia: ;;;\n" + head + "\n",
         SIP_DECODE_FAILED, SDF_ERR_PARSE, true},
        {"unparsable request line", "OPTIONS  sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\n" + head + "\n",
         SIP_DECODE_FAILED, SDF_ERR_PARSE, false},
        {"request line without version", "OPTIONS sip:b@h\nVia: SIP/2.0/UDP h\n" + head + "\n",
         SIP_DECODE_FAILED, SDF_ERR_PARSE, false},
        {"bad status code", "SIP/2.0 99 Odd\nVia: SIP/2.0/UDP h\n" + head + "\n", SIP_DECODE_FAILED, SDF_ERR_PARSE, false},
        {"missing Call-ID", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\nFrom: <sip:a@h>;tag=1\nTo: <sip:b@h>\nCSeq: 1 OPTIONS\n\n",
         SIP_DECODE_FAILED, SDF_ERR_PARSE, true},
        {"two From", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\n" + head + "From: <sip:x@h>\n\n",
         SIP_DECODE_FAILED, SDF_ERR_PARSE, true},
        {"body shorter than Content-Length", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\n" + head + "Content-Length: 50\n\nabc",
         SIP_DECODE_FAILED, SDF_ERR_PARSE, true},
        {"negative Content-Length", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\n" + head + "Content-Length: -5\n\n",
         SIP_DECODE_FAILED, SDF_ERR_PARSE, true},
        {"header line without colon", "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\n" + head + "Garbage line\n\n",
         SIP_DECODE_FAILED, SDF_ERR_PARSE, true},
        // A CR is only ever part of a line end; inside a value it would print as one.
        {"CR inside a header value", "OPTIONS sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h\r\nSubject: a\rb\r\n" + head + "\r\n",
         SIP_DECODE_FAILED, SDF_ERR_PARSE, false},
        {"continuation before any header", "OPTIONS sip:b@h SIP/2.0\n folded\n" + head + "\n", SIP_DECODE_FAILED, SDF_ERR_PARSE, false},
        {"empty datagram", "", SIP_DECODE_FAILED, SDF_ERR_PARSE, false},
        {"only line ends", "\n\n\n", SIP_DECODE_FAILED, SDF_ERR_PARSE, false},
        {"response", "SIP/2.0 180 Ringing\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\n" + head + "\n", SIP_DECODE_OK, SDF_ERR_NONE, true},
        {"response without reason", "SIP/2.0 200\nVia: SIP/2.0/UDP h\n" + head + "\n", SIP_DECODE_OK, SDF_ERR_NONE, true},
        // A challenge is taken only in a form that prints and reads back: a word
        // before its scheme would print as a bare scheme.
        {"challenge", "SIP/2.0 407 Proxy Authentication Required\nVia: SIP/2.0/UDP h\n" + head +
             "Proxy-Authenticate: Digest realm=\"pbx\", nonce=\"\", qop=\"auth\"\n\n",
         SIP_DECODE_OK, SDF_ERR_NONE, true},
        {"word before the challenge's scheme", "SIP/2.0 407 Proxy Authentication Required\nVia: SIP/2.0/UDP h\n" + head +
             "Proxy-Authenticate:h Digest realm=\"pbx\", nonce=\"\",n qop=\"auth\"\n\n",
         SIP_DECODE_FAILED, SDF_ERR_PARSE, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SipMessage* msg = nullptr;
        SipError err = 0;
        EXPECT_EQ(decode(c.text, &msg, &err), c.result);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(msg != nullptr, c.stored);
        sip_freeSipMessage(msg);
    }
}

TEST_F(SipMessageTest, ViaNotAcceptableLeavesTheTopViaCorrectable)
{
    SipMessage* msg = nullptr;
    SipError err = 0;
    std::string text = "INVITE sip:b@h SIP/2.0\nVia: XYZ 10.0.0.7:5062;branch=z9hG4bK9\n"
                       "From: <sip:a@h>;tag=1\nTo: <sip:b@h>\nCall-ID: c1\nCSeq: 1 INVITE\n\n";
    ASSERT_EQ(decode(text, &msg, &err), SIP_DECODE_FAILED);
    ASSERT_EQ(err, SDF_ERR_VIA_NOT_ACCEPTABLE);
    ASSERT_NE(msg, nullptr);
    SipHeader* via = nullptr;
    ASSERT_TRUE(sip_getHeaderAtIndex(msg, SipHdrTypeVia, 0, &via, &err));
    EXPECT_TRUE(sip_setSentProtocolInViaHdr(via, "SIP/2.0/UDP", &err));
    const char* sentBy = nullptr;
    EXPECT_TRUE(sip_getSentByFromViaHdr(via, &sentBy, &err));
    EXPECT_STREQ(sentBy, "10.0.0.7:5062");
    sip_freeSipHeader(via);
    EXPECT_EQ(header_text(msg, SipHdrTypeVia), "Via: SIP/2.0/UDP 10.0.0.7:5062;branch=z9hG4bK9");
    sip_freeSipMessage(msg);
}

TEST_F(SipMessageTest, ContentLengthCutsTheBodyAndGivesTheNextMessage)
{
    std::string two = crlf(std::string(kInvite)) + "NEXT";
    SipMessage* msg = nullptr;
    SipError err = 0;
    const char* next = nullptr;
    ASSERT_EQ(sip_decodeMessage(two.data(), two.size(), &msg, &next, &err), SIP_DECODE_OK) << err;
    EXPECT_EQ(std::string(next, two.data() + two.size() - next), "NEXT");
    uint32_t count = 0;
    ASSERT_TRUE(sip_getMsgBodyCount(msg, &count, &err));
    ASSERT_EQ(count, 1u);
    SipMsgBody* body = nullptr;
    ASSERT_TRUE(sip_getMsgBodyAtIndex(msg, &body, 0, &err));
    const char* buf = nullptr;
    size_t len = 0;
    ASSERT_TRUE(sip_getBufferFromMsgBody(body, &buf, &len, &err));
    EXPECT_EQ(len, 126u);
    EXPECT_EQ(body->dType, SipSdpBody);
    sip_freeSipMsgBody(body);
    sip_freeSipMessage(msg);
}

// ---------------------------------------------------------------------------------
// Torture cases: folding, compact forms, escapes, unknown schemes, case
// ---------------------------------------------------------------------------------

TEST_F(SipMessageTest, TortureMessagesDecodeAndKeepTheirMeaning)
{
    // Folded lines, compact names, odd spacing, escaped URI, unknown header, a tel URI.
    std::string text =
        "INVITE sip:vivekg@chair-dnrc.example.com;unknownparam SIP/2.0\n"
        "TO :\n"
        " sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n\n"
        "from   : \"J Rosenberg \\\\\\\"\"       <sip:jdrosen@example.com>\n"
        "  ;\n"
        "  tag = 98asjd8\n"
        "MaX-fOrWaRdS: 0068\n"
        "Call-ID: wsinv.ndaksdj@192.0.2.1\n"
        "Content-Length   : 150\n"
        "cseq: 0009\n"
        "  INVITE\n"
        "Via  : SIP  /   2.0\n"
        " /UDP\n"
        "    192.0.2.2;branch=390skdjuw\n"
        "s :\n"
        "NewFangledHeader:   newfangled value\n"
        " continued newfangled value\n"
        "UnknownHeaderWithUnusualValue: ;;,,;;,;\n"
        "Content-Type: application/sdp\n"
        "Route:\n"
        " <sip:services.example.com;lr;unknownwith=value;unknown-no-value>\n"
        "v:  SIP  / 2.0  / TCP     spindle.example.com   ;\n"
        "  branch  =   z9hG4bK9ikj8  ,\n"
        " SIP  /    2.0   / UDP  192.168.255.111   ; branch=\n"
        " z9hG4bK30239\n"
        "m:\"Quoted string \\\"\\\"\" <sip:jdrosen@example.com> ; newparam =\n"
        "      newvalue ;\n"
        "  secondparam ; q = 0.33\n"
        "\n"
        "v=0\n"
        "o=mhandley 29739 7272939 IN IP4 192.0.2.3\n"
        "s=-\n"
        "c=IN IP4 192.0.2.4\n"
        "t=0 0\n"
        "m=audio 49217 RTP/AVP 0 12\n"
        "m=video 3227 RTP/AVP 31\n"
        "a=rtpmap:31 LPC\n";
    SipMessage* msg = nullptr;
    SipError err = 0;
    ASSERT_EQ(decode(text, &msg, &err), SIP_DECODE_OK) << err;
    uint32_t n = 0;
    ASSERT_TRUE(sip_getHeaderCount(msg, SipHdrTypeVia, &n, &err));
    EXPECT_EQ(n, 3u);
    SipHeader* h = nullptr;
    ASSERT_TRUE(sip_getHeaderAtIndex(msg, SipHdrTypeCseq, 0, &h, &err));
    uint32_t seq = 0;
    EXPECT_TRUE(sip_getSeqNumFromCseqHdr(h, &seq, &err));
    EXPECT_EQ(seq, 9u);
    sip_freeSipHeader(h);
    ASSERT_TRUE(sip_getHeaderAtIndex(msg, SipHdrTypeTo, 0, &h, &err));
    const char* tag = nullptr;
    EXPECT_TRUE(sip_getTagFromHeader(h, &tag, &err));
    EXPECT_STREQ(tag, "1918181833n");
    sip_freeSipHeader(h);
    ASSERT_TRUE(sip_getHeaderAtIndex(msg, SipHdrTypeUnknown, 0, &h, &err));
    const char* name = nullptr;
    const char* value = nullptr;
    EXPECT_TRUE(sip_getNameFromUnknownHdr(h, &name, &err));
    EXPECT_TRUE(sip_getBodyFromUnknownHdr(h, &value, &err));
    EXPECT_STREQ(name, "NewFangledHeader");
    EXPECT_STREQ(value, "newfangled value continued newfangled value");
    sip_freeSipHeader(h);
    // Compact "s" is Subject (empty), "m" is Contact.
    EXPECT_EQ(header_text(msg, SipHdrTypeSubject), "Subject: ");
    ASSERT_TRUE(sip_getHeaderCount(msg, SipHdrTypeContactNormal, &n, &err));
    EXPECT_EQ(n, 1u);
    sip_freeSipMessage(msg);
}

TEST_F(SipMessageTest, CompactNamesAreNormalised)
{
    std::string text = "NOTIFY sip:b@h SIP/2.0\nv: SIP/2.0/UDP h;branch=z9hG4bK1\nf: <sip:a@h>;tag=1\n"
                       "t: <sip:b@h>;tag=2\ni: c1\nCSeq: 2 NOTIFY\nm: <sip:a@h>\no: refer;id=5\n"
                       "r: <sip:x@h>\nb: <sip:y@h>\nk: replaces\nu: dialog\ns: hi\ne: gzip\n"
                       "c: text/plain\nl: 2\n\nhi";
    SipMessage* msg = nullptr;
    SipError err = 0;
    ASSERT_EQ(decode(text, &msg, &err), SIP_DECODE_OK) << err;
    struct {
        SipHeaderType type;
        const char* line;
    } expect[] = {
        {SipHdrTypeVia, "Via: SIP/2.0/UDP h;branch=z9hG4bK1"},
        {SipHdrTypeFrom, "From: <sip:a@h>;tag=1"},
        {SipHdrTypeTo, "To: <sip:b@h>;tag=2"},
        {SipHdrTypeCallId, "Call-ID: c1"},
        {SipHdrTypeContactAny, "Contact: <sip:a@h>"},
        {SipHdrTypeEvent, "Event: refer;id=5"},
        {SipHdrTypeReferTo, "Refer-To: <sip:x@h>"},
        {SipHdrTypeReferredBy, "Referred-By: <sip:y@h>"},
        {SipHdrTypeSupported, "Supported: replaces"},
        {SipHdrTypeAllowEvents, "Allow-Events: dialog"},
        {SipHdrTypeSubject, "Subject: hi"},
        {SipHdrTypeContentEncoding, "Content-Encoding: gzip"},
        {SipHdrTypeContentType, "Content-Type: text/plain"},
    };
    for (auto& e : expect)
        EXPECT_EQ(header_text(msg, e.type), e.line);
    std::string out = encode(msg);
    EXPECT_NE(out.find("\r\nEvent: refer;id=5\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nRefer-To: <sip:x@h>\r\n"), std::string::npos) << out;
    sip_freeSipMessage(msg);
}

// ---------------------------------------------------------------------------------
// Round trips
// ---------------------------------------------------------------------------------

TEST_F(SipMessageTest, EncodeOfADecodedMessageDecodesToTheSameText)
{
    const char* samples[] = {
        kInvite,
        "SIP/2.0 200 OK\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-1;received=10.0.0.9;rport=5061\n"
        "From: <sip:alice@10.0.0.1>;tag=123\nTo: <sip:bob@10.0.0.2>;tag=456\nCall-ID: abc@10.0.0.1\n"
        "CSeq: 1 INVITE\nContact: <sip:bob@10.0.0.2>\nRecord-Route: <sip:p1@10.0.0.5;lr>, <sip:p2@10.0.0.6;lr>\n"
        "Server: KVPBX/2.1 (linux)\nAllow: INVITE, ACK, BYE\nContent-Length: 0\n\n",
        "REGISTER sip:10.0.0.5 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.1:5060;rport;branch=z9hG4bK-r1\n"
        "From: <sip:201@10.0.0.5>;tag=r1\nTo: <sip:201@10.0.0.5>\nCall-ID: reg1@10.0.0.1\nCSeq: 7 REGISTER\n"
        "Contact: <sip:201@10.0.0.1:5060>;expires=3600\nExpires: 3600\n"
        "Authorization: Digest username=\"201\", realm=\"pbx\", nonce=\"abc\", uri=\"sip:10.0.0.5\", response=\"0123456789abcdef0123456789abcdef\", algorithm=MD5\n"
        "User-Agent: qd7/1.0\nContent-Length: 0\n\n",
        "SIP/2.0 401 Unauthorized\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-r1\n"
        "From: <sip:201@10.0.0.5>;tag=r1\nTo: <sip:201@10.0.0.5>;tag=s1\nCall-ID: reg1@10.0.0.1\nCSeq: 7 REGISTER\n"
        "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"abc\", qop=\"auth\", algorithm=MD5\nContent-Length: 0\n\n",
        "NOTIFY sip:201@10.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK-n\nFrom: <sip:201@10.0.0.5>;tag=n1\n"
        "To: <sip:201@10.0.0.1>\nCall-ID: mwi@10.0.0.5\nCSeq: 3 NOTIFY\nEvent: message-summary\n"
        "Subscription-State: active;expires=3600\nContent-Type: application/simple-message-summary\n"
        "Content-Length: 47\n\nMessages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n",
    };
    for (const char* s : samples) {
        SCOPED_TRACE(s);
        SipMessage* msg = nullptr;
        SipError err = 0;
        ASSERT_EQ(decode(s, &msg, &err), SIP_DECODE_OK) << err;
        std::string once = encode(msg);
        SipMessage* again = nullptr;
        ASSERT_EQ(sip_decodeMessage(once.data(), once.size(), &again, nullptr, &err), SIP_DECODE_OK) << once;
        EXPECT_EQ(encode(again), once);
        SipMessage* copy = nullptr;
        ASSERT_TRUE(sip_cloneSipMessage(&copy, msg, &err));
        EXPECT_EQ(encode(copy), once);
        sip_freeSipMessage(copy);
        sip_freeSipMessage(again);
        sip_freeSipMessage(msg);
    }
}

// ---------------------------------------------------------------------------------
// Parser hooks
// ---------------------------------------------------------------------------------

struct HookLog {
    std::vector<std::string> filtered;
    std::vector<std::string> unknown;
    std::vector<std::string> bad;
    int bodies = 0;
};
HookLog* g_log = nullptr;

int test_accept_bad(SipHeaderType, SipBadHeader* h)
{
    g_log->bad.push_back(std::string(h->pName) + h->pValue);
    if (std::strcmp(h->pName, "Contact:") == 0) {
        std::free(h->pValue);
        h->pValue = strdup(" ");
        return 1;
    }
    return std::strcmp(h->pName, "Date:") == 0 ? 1 : 0;
}
int test_map(const char* name, const char** out)
{
    *out = std::strcmp(name, "X-Old-Event") == 0 ? "Event" : nullptr;
    return 1;
}
int test_unknown(const char* name)
{
    g_log->unknown.push_back(name);
    return std::strcmp(name, "X-Drop") == 0 ? 1 : 0;
}
int test_filter(SipHeaderType, const char* line)
{
    g_log->filtered.push_back(line);
    return std::strncmp(line, "Subject", 7) == 0 ? 0 : 1;
}
int test_body(SipMessage*, const char* body, uint32_t len, char** nb, uint32_t* nlen)
{
    ++g_log->bodies;
    if (len == 5 && std::memcmp(body, "xxxxx", 5) == 0) {
        *nb = strdup("yy");
        *nlen = 2;
        return 1;
    }
    return 0;
}

TEST_F(SipMessageTest, ParserHooksDecideAboutEveryHeader)
{
    HookLog log;
    g_log = &log;
    SipParserHooks hooks{test_accept_bad, test_map, test_unknown, test_filter, test_body};
    sip_installParserHooks(&hooks);
    std::string base = "MESSAGE sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nFrom: <sip:a@h>;tag=1\n"
                       "To: <sip:b@h>\nCall-ID: c1\nCSeq: 1 MESSAGE\n";
    SipMessage* msg = nullptr;
    SipError err = 0;
    ASSERT_EQ(decode(base + "Contact: <sip:a@h;;;>>>\nSubject: dropped\nX-Drop: 1\nX-Keep: 2\n"
                            "X-Old-Event: refer\nContent-Type: text/plain\nContent-Length: 5\n\nxxxxx",
                     &msg, &err),
              SIP_DECODE_OK)
        << err;
    EXPECT_EQ(log.filtered.front(), "Via: SIP/2.0/UDP h;branch=z9hG4bK1");
    EXPECT_EQ(log.unknown, (std::vector<std::string>{"X-Drop", "X-Keep"}));
    EXPECT_EQ(header_text(msg, SipHdrTypeSubject), "<none:2012>");
    EXPECT_EQ(header_text(msg, SipHdrTypeEvent), "Event: refer");
    EXPECT_EQ(header_text(msg, SipHdrTypeUnknown), "X-Keep: 2");
    EXPECT_EQ(header_text(msg, SipHdrTypeUnknown, 1), "<none:2012>");
    uint32_t n = 9;
    EXPECT_TRUE(sip_getHeaderCount(msg, SipHdrTypeContactAny, &n, &err));
    if (!log.bad.empty()) {
        // osip may read that Contact leniently; when it does not, the hook keeps it as text.
        EXPECT_EQ(log.bad.front(), "Contact:<sip:a@h;;;>>>");
        EXPECT_EQ(header_text(msg, SipHdrTypeBadHeader), "Contact:  ");
        EXPECT_EQ(n, 0u);
    }
    EXPECT_EQ(log.bodies, 1);
    SipMsgBody* body = nullptr;
    ASSERT_TRUE(sip_getMsgBodyAtIndex(msg, &body, 0, &err));
    const char* buf = nullptr;
    size_t len = 0;
    ASSERT_TRUE(sip_getBufferFromMsgBody(body, &buf, &len, &err));
    EXPECT_EQ(std::string(buf, len), "yy");
    sip_freeSipMsgBody(body);
    sip_freeSipMessage(msg);

    // A bad Date is kept, a bad Via elsewhere than at the top rejects the message.
    log.bad.clear();
    ASSERT_EQ(decode(base + "Max-Forwards: abc\n\n", &msg, &err), SIP_DECODE_FAILED);
    EXPECT_EQ(err, SDF_ERR_PARSE);
    EXPECT_EQ(log.bad, (std::vector<std::string>{"Max-Forwards:abc"}));
    sip_freeSipMessage(msg);
    ASSERT_EQ(decode(base + "Via: SIP/2.0/UDP ;;\n\n", &msg, &err), SIP_DECODE_FAILED);
    EXPECT_EQ(err, SDF_ERR_PARSE);
    sip_freeSipMessage(msg);
    g_log = nullptr;
}

// ---------------------------------------------------------------------------------
// Headers
// ---------------------------------------------------------------------------------

TEST_F(SipMessageTest, RportGoesFirstInTheTopVia)
{
    SipMessage* msg = nullptr;
    SipError err = 0;
    ASSERT_EQ(decode(kInvite, &msg, &err), SIP_DECODE_OK);
    SipHeader* via = nullptr;
    ASSERT_TRUE(sip_getHeaderAtIndex(msg, SipHdrTypeVia, 0, &via, &err));
    SipParam* p = nullptr;
    ASSERT_TRUE(sip_initSipParam(&p, &err));
    ASSERT_TRUE(sip_setNameInSipParam(p, "rport", &err));
    ASSERT_TRUE(sip_insertViaParamAtIndexInViaHdr(via, p, 0, &err));
    sip_freeSipParam(p);
    EXPECT_TRUE(sip_setSentByInViaHdr(via, "203.0.113.7:10000", &err));
    sip_freeSipHeader(via);
    EXPECT_EQ(header_text(msg, SipHdrTypeVia), "Via: SIP/2.0/UDP 203.0.113.7:10000;rport;branch=z9hG4bK-1");
    std::string out = encode(msg);
    EXPECT_NE(out.find("Via: SIP/2.0/UDP 203.0.113.7:10000;rport;branch=z9hG4bK-1\r\n"), std::string::npos) << out;
    // The encoded text follows later changes too.
    ASSERT_TRUE(sip_getHeaderAtIndex(msg, SipHdrTypeVia, 0, &via, &err));
    EXPECT_TRUE(sip_setSentByInViaHdr(via, "10.0.0.1", &err));
    const char* sentBy = nullptr;
    EXPECT_TRUE(sip_getSentByFromViaHdr(via, &sentBy, &err));
    EXPECT_STREQ(sentBy, "10.0.0.1");
    EXPECT_FALSE(sip_setSentByInViaHdr(via, "", &err));
    EXPECT_EQ(err, SDF_ERR_INVALID_PARAM);
    sip_freeSipHeader(via);
    EXPECT_NE(encode(msg).find("Via: SIP/2.0/UDP 10.0.0.1;rport;branch=z9hG4bK-1\r\n"), std::string::npos);
    sip_freeSipMessage(msg);
}

TEST_F(SipMessageTest, HeadersFromTextInsertSetAndDelete)
{
    SipMessage* msg = nullptr;
    SipError err = 0;
    ASSERT_EQ(decode(kInvite, &msg, &err), SIP_DECODE_OK);
    EXPECT_TRUE(sip_insertHeaderFromStringAtIndex(msg, SipHdrTypeReferTo, "Refer-To: <sip:301@10.1.1.9>", 0, &err));
    EXPECT_TRUE(sip_insertHeaderFromStringAtIndex(msg, SipHdrTypeReferredBy,
                                                  "Referred-By: \"\" <sip:alice@10.0.0.1:5060>", 0, &err));
    EXPECT_TRUE(sip_insertHeaderFromStringAtIndex(msg, SipHdrTypeUnknown, "Korvan-Data: hold", 0, &err));
    EXPECT_TRUE(sip_insertHeaderFromStringAtIndex(msg, SipHdrTypeUnknown, "Korvan-Data: first", 0, &err));
    EXPECT_TRUE(sip_setHeaderFromStringAtIndex(msg, SipHdrTypeContactNormal, "Contact: <sip:900@10.0.0.5>", 0, &err));
    EXPECT_TRUE(sip_setHeaderFromStringAtIndex(msg, SipHdrTypeExpiresSec, "Expires: 60", 0, &err));
    EXPECT_TRUE(sip_setHeaderFromStringAtIndex(msg, SipHdrTypeExpiresSec, "Expires: 90", 0, &err));
    EXPECT_FALSE(sip_insertHeaderFromStringAtIndex(msg, SipHdrTypeVia, "Via: ;;;", 0, &err));
    EXPECT_EQ(err, SDF_ERR_PARSE);
    EXPECT_FALSE(sip_insertHeaderFromStringAtIndex(msg, SipHdrTypeUnknown, "no name here", 0, &err));
    EXPECT_FALSE(sip_insertHeaderFromStringAtIndex(msg, SipHdrTypeFrom, "From: <sip:x@y>", 0, &err));
    EXPECT_EQ(err, SDF_ERR_INVALID_STATE);

    EXPECT_EQ(header_text(msg, SipHdrTypeUnknown, 0), "Korvan-Data: first");
    EXPECT_EQ(header_text(msg, SipHdrTypeUnknown, 1), "Korvan-Data: hold");
    EXPECT_EQ(header_text(msg, SipHdrTypeContactAny), "Contact: <sip:900@10.0.0.5>");
    EXPECT_EQ(header_text(msg, SipHdrTypeExpiresAny), "Expires: 90");
    uint32_t n = 0;
    EXPECT_TRUE(sip_getHeaderCount(msg, SipHdrTypeExpiresSec, &n, &err));
    EXPECT_EQ(n, 1u);

    SipHeader* rb = nullptr;
    ASSERT_TRUE(sip_getHeaderAtIndex(msg, SipHdrTypeReferredBy, 0, &rb, &err));
    ASSERT_TRUE(sip_deleteAllHeaderType(msg, SipHdrTypeReferredBy, &err));  // rb keeps its text alive
    char* text = nullptr;
    ASSERT_TRUE(sip_getHeaderAsString(rb, &text, &err));
    EXPECT_STREQ(text, "Referred-By: \"\" <sip:alice@10.0.0.1:5060>");
    std::free(text);
    sip_freeSipHeader(rb);

    EXPECT_TRUE(sip_deleteAllHeaderType(msg, SipHdrTypeContactAny, &err));
    EXPECT_TRUE(sip_deleteAllHeaderType(msg, SipHdrTypeAuthorization, &err));  // none: still fine
    EXPECT_TRUE(sip_getHeaderCount(msg, SipHdrTypeContactAny, &n, &err));
    EXPECT_EQ(n, 0u);
    std::string out = encode(msg);
    EXPECT_EQ(out.find("Contact:"), std::string::npos);
    EXPECT_NE(out.find("Refer-To: <sip:301@10.1.1.9>\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Referred-By"), std::string::npos);
    sip_freeSipMessage(msg);
}

TEST_F(SipMessageTest, ClonedHeaderIsIndependentOfItsMessage)
{
    SipMessage* msg = nullptr;
    SipError err = 0;
    ASSERT_EQ(decode(kInvite, &msg, &err), SIP_DECODE_OK);
    SipHeader* from = nullptr;
    ASSERT_TRUE(sip_getHeaderAtIndex(msg, SipHdrTypeFrom, 0, &from, &err));
    SipHeader* copy = nullptr;
    ASSERT_TRUE(sip_cloneSipHeader(&copy, from, &err));
    sip_freeSipHeader(from);
    sip_freeSipMessage(msg);
    const char* name = nullptr;
    EXPECT_TRUE(sip_getDispNameFromHeader(copy, &name, &err));
    EXPECT_STREQ(name, "Alice A");
    SipMessage* other = nullptr;
    ASSERT_TRUE(sip_initSipMessage(&other, SipMessageRequest, &err));
    EXPECT_TRUE(sip_insertHeaderAtIndex(other, copy, 0, &err));
    EXPECT_TRUE(sip_setTagInHeader(copy, "999", &err));  // moved in: a view of other's From now
    sip_freeSipHeader(copy);
    EXPECT_EQ(header_text(other, SipHdrTypeFrom), "From: \"Alice A\" <sip:alice@10.0.0.1>;tag=999");
    sip_freeSipMessage(other);
}

// ---------------------------------------------------------------------------------
// URLs
// ---------------------------------------------------------------------------------

TEST_F(SipMessageTest, ReferToGivesDisplayNameUrlPartsAndRawHeaders)
{
    std::string base = "REFER sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\nFrom: <sip:a@h>;tag=1\nTo: <sip:b@h>;tag=2\n"
                       "Call-ID: c\nCSeq: 3 REFER\n";
    struct Case {
        const char* referTo;
        const char* display;   // null: absent
        const char* user;
        const char* host;
        int port;              // -1: absent
        const char* headers;   // null: absent
        SipAddrType type;
    } cases[] = {
        {"\"Desk 301\" <sip:301@10.1.1.9:5060?Replaces=abc%3Bto-tag%3D11%3Bfrom-tag%3D22>", "Desk 301", "301",
         "10.1.1.9", 5060, "Replaces=abc%3Bto-tag%3D11%3Bfrom-tag%3D22", SipAddrSipUri},
        {"<sip:301@10.1.1.9?replaces=x%3bto-tag%3D1>", nullptr, "301", "10.1.1.9", -1, "replaces=x%3bto-tag%3D1",
         SipAddrSipUri},
        {"<sip:10.0.0.9>", nullptr, nullptr, "10.0.0.9", -1, nullptr, SipAddrSipUri},
        {"<sips:a:pw@h.example.com:5071>", nullptr, "a", "h.example.com", 5071, nullptr, SipAddrSipSUri},
        {"<tel:+49301234>", nullptr, nullptr, nullptr, -1, nullptr, SipAddrReqUri},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.referTo);
        SipMessage* msg = nullptr;
        SipError err = 0;
        ASSERT_EQ(decode(base + "Refer-To: " + c.referTo + "\n\n", &msg, &err), SIP_DECODE_OK) << err;
        SipHeader* h = nullptr;
        ASSERT_TRUE(sip_getHeaderAtIndex(msg, SipHdrTypeReferTo, 0, &h, &err));
        const char* display = nullptr;
        EXPECT_EQ(sip_getDispNameFromHeader(h, &display, &err), c.display != nullptr);
        if (c.display)
            EXPECT_STREQ(display, c.display);
        else
            EXPECT_EQ(err, SDF_ERR_NO_SUCH_ELEMENT);
        SipAddrSpec* spec = nullptr;
        ASSERT_TRUE(sip_getAddrSpecFromHeader(h, &spec, &err));
        SipAddrType type;
        ASSERT_TRUE(sip_getAddrTypeFromAddrSpec(spec, &type, &err));
        EXPECT_EQ(type, c.type);
        SipUrl* url = nullptr;
        if (c.type == SipAddrReqUri) {
            EXPECT_FALSE(sip_getUrlFromAddrSpec(spec, &url, &err));
        } else {
            ASSERT_TRUE(sip_getUrlFromAddrSpec(spec, &url, &err));
            const char* s = nullptr;
            EXPECT_EQ(sip_getUserFromUrl(url, &s, &err), c.user != nullptr);
            if (c.user)
                EXPECT_STREQ(s, c.user);
            else
                EXPECT_EQ(err, SDF_ERR_NO_SUCH_ELEMENT);
            ASSERT_TRUE(sip_getHostFromUrl(url, &s, &err));
            EXPECT_STREQ(s, c.host);
            uint16_t port = 0;
            EXPECT_EQ(sip_getPortFromUrl(url, &port, &err), c.port >= 0);
            if (c.port >= 0)
                EXPECT_EQ(port, c.port);
            else
                EXPECT_EQ(err, SDF_ERR_NO_SUCH_ELEMENT);
            EXPECT_EQ(sip_getHeaderFromUrl(url, &s, &err), c.headers != nullptr);
            if (c.headers) {
                EXPECT_STREQ(s, c.headers);
            }
            sip_freeSipUrl(url);
        }
        sip_freeSipAddrSpec(spec);
        sip_freeSipHeader(h);
        sip_freeSipMessage(msg);
    }
}

TEST_F(SipMessageTest, UrlSettersWriteBackIntoToAndRequestLine)
{
    SipMessage* msg = nullptr;
    SipError err = 0;
    ASSERT_EQ(decode(kInvite, &msg, &err), SIP_DECODE_OK);
    SipReqLine* rl = nullptr;
    ASSERT_TRUE(sip_getReqLineFromSipReqMsg(msg, &rl, &err));
    SipAddrSpec* spec = nullptr;
    ASSERT_TRUE(sip_getAddrSpecFromReqLine(rl, &spec, &err));
    SipUrl* url = nullptr;
    ASSERT_TRUE(sip_getUrlFromAddrSpec(spec, &url, &err));
    EXPECT_TRUE(sip_setHostInUrl(url, "10.9.9.9", &err));
    EXPECT_TRUE(sip_setPortInUrl(url, 5080, &err));
    EXPECT_TRUE(sip_setAddrSpecInReqLine(rl, spec, &err));
    sip_freeSipUrl(url);
    sip_freeSipAddrSpec(spec);
    sip_freeSipReqLine(rl);

    SipHeader* to = nullptr;
    ASSERT_TRUE(sip_getHeaderAtIndex(msg, SipHdrTypeTo, 0, &to, &err));
    ASSERT_TRUE(sip_parseAddrSpec(&spec, "sip:bob@10.9.9.9:5080", &err));
    EXPECT_TRUE(sip_setAddrSpecInHeader(to, spec, &err));
    sip_freeSipAddrSpec(spec);
    sip_freeSipHeader(to);
    std::string out = encode(msg);
    EXPECT_EQ(out.rfind("INVITE sip:bob@10.9.9.9:5080 SIP/2.0\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("To: <sip:bob@10.9.9.9:5080>\r\n"), std::string::npos) << out;
    sip_freeSipMessage(msg);
}

// ---------------------------------------------------------------------------------
// Start lines, Event, Server, CSeq
// ---------------------------------------------------------------------------------

TEST_F(SipMessageTest, StatusLineEventServerAndNumbers)
{
    SipMessage* msg = nullptr;
    SipError err = 0;
    std::string text = "SIP/2.0 183 Session Progress\nVia: SIP/2.0/UDP h\nFrom: <sip:a@h>;tag=1\nTo: <sip:b@h>;tag=2\n"
                       "Call-ID: c\nCSeq: 4711 SUBSCRIBE\nEvent: korvan.event;id=3\n"
                       "Server: KVPBX/2.1 (build 7) extra\nExpires: 300\nMin-Expires: 60\nRetry-After: 120 (busy);duration=60\n\n";
    ASSERT_EQ(decode(text, &msg, &err), SIP_DECODE_OK) << err;
    SipStatusLine* sl = nullptr;
    ASSERT_TRUE(sip_getStatusLineFromSipRespMsg(msg, &sl, &err));
    uint16_t code = 0;
    EXPECT_TRUE(sip_getStatusCodeNumFromStatusLine(sl, &code, &err));
    EXPECT_EQ(code, 183);
    sip_freeSipStatusLine(sl);
    char* line = nullptr;
    ASSERT_TRUE(sip_getStatusLineAsString(msg, &line, &err));
    EXPECT_STREQ(line, "SIP/2.0 183 Session Progress");
    std::free(line);
    const char* method = nullptr;
    EXPECT_TRUE(sip_getMethod(msg, &method, &err));
    EXPECT_STREQ(method, "SUBSCRIBE");
    SipReqLine* rl = nullptr;
    EXPECT_FALSE(sip_getReqLineFromSipReqMsg(msg, &rl, &err));

    SipHeader* h = nullptr;
    ASSERT_TRUE(sip_getHeaderAtIndex(msg, SipHdrTypeEvent, 0, &h, &err));
    const char* s = nullptr;
    EXPECT_TRUE(sip_getEventTypeFromEventHdr(h, &s, &err));
    EXPECT_STREQ(s, "korvan.event");
    EXPECT_TRUE(sip_getParamFromHeader(h, "id", &s, &err));
    EXPECT_STREQ(s, "3");
    sip_freeSipHeader(h);
    ASSERT_TRUE(sip_getHeaderAtIndex(msg, SipHdrTypeServer, 0, &h, &err));
    uint32_t n = 0;
    EXPECT_TRUE(sip_getProductCountFromServerHdr(h, &n, &err));
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(sip_getProductAtIndexFromServerHdr(h, 0, &s, &err));
    EXPECT_STREQ(s, "KVPBX/2.1");
    EXPECT_TRUE(sip_getProductAtIndexFromServerHdr(h, 1, &s, &err));
    EXPECT_STREQ(s, "(build 7)");
    sip_freeSipHeader(h);
    struct {
        SipHeaderType type;
        uint32_t value;
    } numbers[] = {{SipHdrTypeExpiresSec, 300}, {SipHdrTypeMinExpires, 60}, {SipHdrTypeRetryAfterAny, 120}};
    for (auto& c : numbers) {
        ASSERT_TRUE(sip_getHeaderAtIndex(msg, c.type, 0, &h, &err)) << c.type;
        uint32_t v = 0;
        EXPECT_TRUE(sip_getSecondsFromHeader(h, &v, &err));
        EXPECT_EQ(v, c.value);
        sip_freeSipHeader(h);
    }
    ASSERT_TRUE(sip_getHeaderAtIndex(msg, SipHdrTypeCseq, 0, &h, &err));
    EXPECT_TRUE(sip_getSeqNumFromCseqHdr(h, &n, &err));
    EXPECT_EQ(n, 4711u);
    sip_freeSipHeader(h);
    sip_freeSipMessage(msg);
}

TEST_F(SipMessageTest, NewResponseWithTextBody)
{
    SipMessage* msg = nullptr;
    SipError err = 0;
    ASSERT_TRUE(sip_initSipMessage(&msg, SipMessageResponse, &err));
    ASSERT_TRUE(sip_setStatusLineInSipRespMsg(msg, 200, nullptr, &err));
    const char* lines[] = {"Via: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK-n", "From: <sip:201@10.0.0.5>;tag=n1",
                           "To: <sip:201@10.0.0.1>;tag=x", "Call-ID: k@10.0.0.5", "CSeq: 3 NOTIFY"};
    const SipHeaderType types[] = {SipHdrTypeVia, SipHdrTypeFrom, SipHdrTypeTo, SipHdrTypeCallId, SipHdrTypeCseq};
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(sip_insertHeaderFromStringAtIndex(msg, types[i], lines[i], 0, &err)) << lines[i];
    SipMsgBody* body = nullptr;
    ASSERT_TRUE(sip_initUnknownMsgBody(&body, "text/plain", "status=ok", 9, &err));
    ASSERT_TRUE(sip_insertMsgBodyAtIndex(msg, body, 0, &err));
    sip_freeSipMsgBody(body);
    std::string out = encode(msg);
    EXPECT_EQ(out.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("Content-Type: text/plain\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n\r\nstatus=ok"), std::string::npos) << out;
    SipMessage* back = nullptr;
    ASSERT_EQ(sip_decodeMessage(out.data(), out.size(), &back, nullptr, &err), SIP_DECODE_OK) << out;
    SipBodyType type = SipSdpBody;
    EXPECT_TRUE(sip_getMsgBodyTypeAtIndex(back, &type, 0, &err));
    EXPECT_EQ(type, SipUnknownBody);
    sip_freeSipMessage(back);
    sip_freeSipMessage(msg);
}

// ---------------------------------------------------------------------------------
// Bodies
// ---------------------------------------------------------------------------------

TEST_F(SipMessageTest, MessageSummaryStatus)
{
    std::string base = "NOTIFY sip:201@h SIP/2.0\nVia: SIP/2.0/UDP p\nFrom: <sip:201@p>;tag=1\nTo: <sip:201@h>\n"
                       "Call-ID: m\nCSeq: 2 NOTIFY\nEvent: message-summary\nContent-Type: application/simple-message-summary\n\n";
    struct {
        const char* body;
        bool ok;
        uint32_t status;
    } cases[] = {
        {"Messages-Waiting: yes\r\nMessage-Account: sip:201@p\r\nVoice-Message: 2/8 (0/2)\r\n", true, 1},
        {"Messages-Waiting: no\r\n", true, 0},
        {"messages-waiting:YES", true, 1},
        {"Voice-Message: 2/8\r\n", false, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.body);
        SipMessage* msg = nullptr;
        SipError err = 0;
        ASSERT_EQ(decode(base + c.body, &msg, &err, false), SIP_DECODE_OK) << err;
        SipBodyType type = SipSdpBody;
        ASSERT_TRUE(sip_getMsgBodyTypeAtIndex(msg, &type, 0, &err));
        EXPECT_EQ(type, SipMessageSummaryBody);
        SipList* list = nullptr;
        ASSERT_TRUE(sip_getMsgBodyList(msg, &list, &err));
        void* elem = nullptr;
        ASSERT_TRUE(sip_listGetAt(list, 0, &elem, &err));
        SipMessageSummary* ms = nullptr;
        EXPECT_EQ(sip_getMessageSummaryFromMsgBody(static_cast<SipMsgBody*>(elem), &ms, &err), c.ok);
        if (c.ok) {
            uint32_t status = 9;
            EXPECT_TRUE(sip_getStatusFromMessageSummary(ms, &status, &err));
            EXPECT_EQ(status, c.status);
            sip_freeMessageSummary(ms);
        }
        sip_freeSipMessage(msg);
    }
}

TEST_F(SipMessageTest, SdpBodyChangesShowInTheEncodedMessage)
{
    SipMessage* msg = nullptr;
    SipError err = 0;
    ASSERT_EQ(decode(kInvite, &msg, &err), SIP_DECODE_OK);
    SipMsgBody* body = nullptr;
    ASSERT_TRUE(sip_getMsgBodyAtIndex(msg, &body, 0, &err));
    SdpMessage* sdp = nullptr;
    ASSERT_TRUE(sip_getSdpFromMsgBody(body, &sdp, &err));
    SdpConnection* c = nullptr;
    ASSERT_TRUE(sdp_getConnection(sdp, &c, &err));
    EXPECT_TRUE(sdp_setAddrInConnection(c, "0.0.0.0", &err));
    sip_freeSdpConnection(c);
    SdpMedia* m = nullptr;
    ASSERT_TRUE(sdp_getMediaAtIndex(sdp, &m, 0, &err));
    EXPECT_TRUE(sdp_setPortInMedia(m, 4002, &err));
    sip_freeSdpMedia(m);
    sip_freeSdpMessage(sdp);
    sip_freeSipMsgBody(body);
    std::string out = encode(msg);
    EXPECT_NE(out.find("c=IN IP4 0.0.0.0\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("m=audio 4002 RTP/AVP 0 8 101\r\n"), std::string::npos) << out;
    SipMessage* back = nullptr;
    ASSERT_EQ(sip_decodeMessage(out.data(), out.size(), &back, nullptr, &err), SIP_DECODE_OK) << out;
    sip_freeSipMessage(back);
    sip_freeSipMessage(msg);
}

TEST_F(SipMessageTest, BrokenSdpBodyIsAnErrorNotACrash)
{
    std::string base = "INVITE sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\nFrom: <sip:a@h>;tag=1\nTo: <sip:b@h>\n"
                       "Call-ID: c\nCSeq: 1 INVITE\nContent-Type: application/sdp\n\n";
    const char* bodies[] = {
        "v=0\no=- 1 1 IN IP4 h\ns=-\nc=IN IP4 h\nm=audio 4000 RTP/AVP 0\n",  // no t=
        "v=0\no=- 1 1 IN IP4 h\ns=-\nc=IN IP4 h\nt=0 0\nm=audio 4000\n",     // no protocol
        "v=0\no=- 1 1 IN IP4 h\ns=-\nt=0 0\nm=audio\n",
        "garbage",
    };
    for (const char* b : bodies) {
        SCOPED_TRACE(b);
        SipMessage* msg = nullptr;
        SipError err = 0;
        ASSERT_EQ(decode(base + b, &msg, &err), SIP_DECODE_OK);
        SipMsgBody* body = nullptr;
        ASSERT_TRUE(sip_getMsgBodyAtIndex(msg, &body, 0, &err));
        SdpMessage* sdp = nullptr;
        EXPECT_FALSE(sip_getSdpFromMsgBody(body, &sdp, &err));
        EXPECT_EQ(err, SDF_ERR_PARSE);
        EXPECT_FALSE(sip_getSdpFromMsgBody(body, &sdp, &err));
        sip_freeSipMsgBody(body);
        // The body still travels as it came.
        EXPECT_NE(encode(msg).find(crlf(b)), std::string::npos);
        sip_freeSipMessage(msg);
    }
}

TEST_F(SipMessageTest, MultipartBodiesAreSplitAndJoined)
{
    std::string text = "INVITE sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h\nFrom: <sip:a@h>;tag=1\nTo: <sip:b@h>\n"
                       "Call-ID: c\nCSeq: 1 INVITE\nContent-Type: multipart/mixed;boundary=xyz\n\n"
                       "--xyz\nContent-Type: application/sdp\n\nv=0\no=- 1 1 IN IP4 h\ns=-\nc=IN IP4 h\nt=0 0\n"
                       "m=audio 4000 RTP/AVP 0\n\n--xyz\nContent-Type: text/plain\n\nhello\n--xyz--\n";
    SipMessage* msg = nullptr;
    SipError err = 0;
    ASSERT_EQ(decode(text, &msg, &err), SIP_DECODE_OK) << err;
    uint32_t n = 0;
    ASSERT_TRUE(sip_getMsgBodyCount(msg, &n, &err));
    ASSERT_EQ(n, 2u);
    SipBodyType t0 = 9, t1 = 9;
    EXPECT_TRUE(sip_getMsgBodyTypeAtIndex(msg, &t0, 0, &err));
    EXPECT_TRUE(sip_getMsgBodyTypeAtIndex(msg, &t1, 1, &err));
    EXPECT_EQ(t0, SipSdpBody);
    EXPECT_EQ(t1, SipUnknownBody);
    std::string out = encode(msg);
    SipMessage* back = nullptr;
    ASSERT_EQ(sip_decodeMessage(out.data(), out.size(), &back, nullptr, &err), SIP_DECODE_OK) << out;
    ASSERT_TRUE(sip_getMsgBodyCount(back, &n, &err));
    EXPECT_EQ(n, 2u);
    sip_freeSipMessage(back);
    sip_freeSipMessage(msg);
}

// ---------------------------------------------------------------------------------
// Library output and bad arguments
// ---------------------------------------------------------------------------------

TEST_F(SipMessageTest, ParserWritesNoTraceLines)
{
    std::fflush(stdout);
    std::fflush(stderr);
    char path[] = "/tmp/sipkit_trace_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    int out = dup(1), errfd = dup(2);
    dup2(fd, 1);
    dup2(fd, 2);
    const char* bad[] = {"INVITE sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP ;;\r\nContent-Length: 99\r\n\r\nx",
                         "SIP/2.0 200 OK\r\nFrom: <sip:\r\nTo: >>\r\n\r\n"};
    for (const char* b : bad) {
        SipMessage* msg = nullptr;
        SipError e = 0;
        sip_decodeMessage(b, std::strlen(b), &msg, nullptr, &e);
        sip_freeSipMessage(msg);
    }
    SdpMessage* sdp = nullptr;
    SipError e = 0;
    EXPECT_FALSE(sdp_decodeMessage("v=0\r\nm=audio\r\n", 14, &sdp, &e));
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out, 1);
    dup2(errfd, 2);
    close(out);
    close(errfd);
    char buf[256] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    close(fd);
    unlink(path);
    EXPECT_EQ(n, 0) << buf;
}

TEST_F(SipMessageTest, NullArgumentsGiveInvalidParameter)
{
    SipError err = 0;
    SipHeader* h = nullptr;
    EXPECT_FALSE(sip_getHeaderAtIndex(nullptr, SipHdrTypeVia, 0, &h, &err));
    EXPECT_EQ(err, SDF_ERR_INVALID_PARAM);
    EXPECT_EQ(sip_decodeMessage(nullptr, 0, nullptr, nullptr, &err), SIP_DECODE_FAILED);
    EXPECT_EQ(err, SDF_ERR_INVALID_PARAM);
    EXPECT_FALSE(sip_insertViaParamAtIndexInViaHdr(nullptr, nullptr, 0, &err));
    EXPECT_FALSE(sip_getSdpFromMsgBody(nullptr, nullptr, &err));
    EXPECT_FALSE(sip_getHeaderAtIndex(nullptr, 200, 0, &h, &err));
    SipMessage* msg = nullptr;
    ASSERT_TRUE(sip_initSipMessage(&msg, SipMessageRequest, &err));
    EXPECT_FALSE(sip_getHeaderAtIndex(msg, 200, 0, &h, &err));
    EXPECT_EQ(err, SDF_ERR_INVALID_PARAM);
    EXPECT_FALSE(sip_getHeaderAtIndex(msg, SipHdrTypeVia, 0, &h, &err));
    EXPECT_EQ(err, SDF_ERR_NO_SUCH_ELEMENT);
    char* text = nullptr;
    size_t len = 0;
    EXPECT_FALSE(sip_encodeMessageToString(msg, &text, &len, &err));  // no request line yet
    EXPECT_EQ(err, SDF_ERR_ENCODE);
    sip_freeSipMessage(msg);
}

} // namespace
