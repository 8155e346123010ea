// test-labels: unit sipp
// Messages written by SIPp, a SIP traffic generator started by the test on loopback:
// every request and response it sends decodes, encodes and decodes again to the same
// text, and the answers formed with the message accessors carry a call through
// SIPp's own scenarios (SIPp checks what it receives).
#include "sipstack/sip_message.h"
#include "sipstack/sip_sdp.h"
#include "support/sipp_process.h"
#include "support/udp_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* kSipp = qdtest::kSippPath;
using qdtest::free_port;
using Sipp = qdtest::SippProcess;

class SippCorpusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(kSipp, X_OK) != 0)
            GTEST_SKIP() << "SIPp (Debian package sip-tester) is not installed";
        live_ = sdf_fn_uaLiveHandles(SDF_HANDLE_KINDS);
    }
    void TearDown() override
    {
        if (!IsSkipped()) {
            EXPECT_EQ(sdf_fn_uaLiveHandles(SDF_HANDLE_KINDS), live_);
        }
    }

    // Decodes a datagram SIPp sent, checks the round trip, and keeps the message.
    SipMessage* take(const std::string& datagram)
    {
        SipMessage* msg = nullptr;
        SipError err = 0;
        EXPECT_EQ(sip_decodeMessage(datagram.data(), datagram.size(), &msg, nullptr, &err), SIP_DECODE_OK)
            << err << "\n" << datagram;
        if (!msg)
            return nullptr;
        std::string once = encode(msg);
        SipMessage* again = nullptr;
        EXPECT_EQ(sip_decodeMessage(once.data(), once.size(), &again, nullptr, &err), SIP_DECODE_OK) << once;
        if (again) {
            EXPECT_EQ(encode(again), once);
            sip_freeSipMessage(again);
        }
        ++decoded_;
        return msg;
    }

    static std::string encode(SipMessage* msg)
    {
        char* text = nullptr;
        size_t len = 0;
        SipError err = 0;
        EXPECT_TRUE(sip_encodeMessageToString(msg, &text, &len, &err)) << err;
        std::string s = text ? std::string(text, len) : "";
        std::free(text);
        return s;
    }

    static void copy_header(SipMessage* from, SipMessage* to, SipHeaderType type)
    {
        uint32_t n = 0;
        SipError err = 0;
        ASSERT_TRUE(sip_getHeaderCount(from, type, &n, &err));
        for (uint32_t i = 0; i < n; ++i) {
            char* line = nullptr;
            ASSERT_TRUE(sip_getHeaderAsStringAtIndex(from, type, i, &line, &err));
            EXPECT_TRUE(sip_insertHeaderFromStringAtIndex(to, type, line, i, &err)) << line;
            std::free(line);
        }
    }

    // A response to request, formed with the accessors.
    static std::string answer(SipMessage* request, uint16_t code, bool with_sdp, uint16_t port)
    {
        SipMessage* r = nullptr;
        SipError err = 0;
        EXPECT_TRUE(sip_initSipMessage(&r, SipMessageResponse, &err));
        EXPECT_TRUE(sip_setStatusLineInSipRespMsg(r, code, nullptr, &err));
        for (SipHeaderType t : {SipHdrTypeVia, SipHdrTypeRecordRoute, SipHdrTypeFrom, SipHdrTypeTo,
                                SipHdrTypeCallId, SipHdrTypeCseq})
            copy_header(request, r, t);
        SipHeader* to = nullptr;
        if (code > 100 && sip_getHeaderAtIndex(r, SipHdrTypeTo, 0, &to, &err)) {
            const char* tag = nullptr;
            if (!sip_getTagFromHeader(to, &tag, &err)) {
                EXPECT_TRUE(sip_setTagInHeader(to, "qd7tag1", &err));
            }
            sip_freeSipHeader(to);
        }
        std::string contact = "Contact: <sip:qd7@127.0.0.1:" + std::to_string(port) + ">";
        EXPECT_TRUE(sip_insertHeaderFromStringAtIndex(r, SipHdrTypeContactNormal, contact.c_str(), 0, &err));
        if (with_sdp) {
            std::string sdp = "v=0\r\no=qd7 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                              "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
            SdpMessage* s = nullptr;
            EXPECT_TRUE(sdp_decodeMessage(sdp.data(), sdp.size(), &s, &err));
            SipMsgBody* body = nullptr;
            EXPECT_TRUE(sip_initSipMsgBody(&body, SipSdpBody, &err));
            EXPECT_TRUE(sip_setSdpInMsgBody(body, s, &err));
            EXPECT_TRUE(sip_insertMsgBodyAtIndex(r, body, 0, &err));
            sip_freeSipMsgBody(body);
            sip_freeSdpMessage(s);
        }
        std::string text = encode(r);
        sip_freeSipMessage(r);
        return text;
    }

    static std::string method_of(SipMessage* msg)
    {
        const char* m = nullptr;
        SipError err = 0;
        return sip_getMethod(msg, &m, &err) ? m : "";
    }

    int decoded_ = 0;
    int64_t live_ = 0;
};

TEST_F(SippCorpusTest, RequestsOfTheUacScenarioRoundTripAndGetTheirCallThrough)
{
    qdtest::UdpListener phone;
    ASSERT_TRUE(phone.ok());
    uint16_t sipp_port = free_port();
    Sipp sipp({"-sn", "uac", "-i", "127.0.0.1", "-p", std::to_string(sipp_port), "-m", "1", "-nostdin",
               "-timeout", "20s", "-timeout_error", "-trace_err", "-error_file", "/dev/null",
               "127.0.0.1:" + std::to_string(phone.port())});
    ASSERT_TRUE(sipp.started());
    std::vector<std::string> methods;
    for (int i = 0; i < 10 && methods.size() < 3; ++i) {
        std::string dg;
        if (!phone.receive(&dg, 5000))
            break;
        SipMessage* msg = take(dg);
        ASSERT_NE(msg, nullptr);
        std::string method = method_of(msg);
        methods.push_back(method);
        if (method == "INVITE") {
            uint32_t bodies = 0;
            SipError err = 0;
            EXPECT_TRUE(sip_getMsgBodyCount(msg, &bodies, &err));
            EXPECT_EQ(bodies, 1u);
            phone.send_to(sipp_port, answer(msg, 100, false, phone.port()));
            phone.send_to(sipp_port, answer(msg, 180, false, phone.port()));
            phone.send_to(sipp_port, answer(msg, 200, true, phone.port()));
        } else if (method == "BYE") {
            phone.send_to(sipp_port, answer(msg, 200, false, phone.port()));
        }
        sip_freeSipMessage(msg);
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"INVITE", "ACK", "BYE"}));
    EXPECT_EQ(sipp.wait(20000), 0) << "SIPp did not complete its call";
}

TEST_F(SippCorpusTest, ResponsesOfTheUasScenarioRoundTrip)
{
    qdtest::UdpListener phone;
    ASSERT_TRUE(phone.ok());
    uint16_t sipp_port = free_port();
    Sipp sipp({"-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(sipp_port), "-m", "1", "-nostdin",
               "-timeout", "20s", "-timeout_error", "-trace_err", "-error_file", "/dev/null"});
    ASSERT_TRUE(sipp.started());
    usleep(300000);  // SIPp binds its port
    std::string local = "127.0.0.1:" + std::to_string(phone.port());
    std::string peer = "127.0.0.1:" + std::to_string(sipp_port);
    std::string sdp = "v=0\r\no=qd7 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                      "m=audio 4000 RTP/AVP 0\r\n";
    auto request = [&](const std::string& method, int cseq, const std::string& to_tag, bool body) {
        std::string t = method + " sip:service@" + peer + " SIP/2.0\r\n"
                        "Via: SIP/2.0/UDP " + local + ";branch=z9hG4bK-" + method + "\r\n"
                        "From: <sip:qd7@" + local + ">;tag=f1\r\n"
                        "To: <sip:service@" + peer + ">" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n"
                        "Call-ID: corpus-1@127.0.0.1\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n"
                        "Contact: <sip:qd7@" + local + ">\r\nMax-Forwards: 70\r\n";
        if (body)
            t += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        else
            t += "Content-Length: 0\r\n\r\n";
        return t;
    };
    bool sent = false;
    for (int i = 0; i < 20 && !sent; ++i) {
        phone.send_to(sipp_port, request("INVITE", 1, "", true));
        std::string dg;
        if (!phone.receive(&dg, 500))
            continue;
        sent = true;
        std::string to_tag;
        std::vector<uint16_t> codes;
        for (int k = 0; k < 5; ++k) {
            SipMessage* msg = take(dg);
            ASSERT_NE(msg, nullptr);
            SipStatusLine* sl = nullptr;
            SipError err = 0;
            uint16_t code = 0;
            ASSERT_TRUE(sip_getStatusLineFromSipRespMsg(msg, &sl, &err));
            sip_getStatusCodeNumFromStatusLine(sl, &code, &err);
            sip_freeSipStatusLine(sl);
            codes.push_back(code);
            SipHeader* to = nullptr;
            if (sip_getHeaderAtIndex(msg, SipHdrTypeTo, 0, &to, &err)) {
                const char* tag = nullptr;
                if (sip_getTagFromHeader(to, &tag, &err))
                    to_tag = tag;
                sip_freeSipHeader(to);
            }
            sip_freeSipMessage(msg);
            if (code == 200)
                break;
            if (!phone.receive(&dg, 5000))
                break;
        }
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.back(), 200);
        phone.send_to(sipp_port, request("ACK", 1, to_tag, false));
        phone.send_to(sipp_port, request("BYE", 2, to_tag, false));
        ASSERT_TRUE(phone.receive(&dg, 5000));
        SipMessage* bye_ok = take(dg);
        ASSERT_NE(bye_ok, nullptr);
        EXPECT_EQ(method_of(bye_ok), "BYE");
        sip_freeSipMessage(bye_ok);
    }
    EXPECT_TRUE(sent) << "SIPp did not answer";
    EXPECT_EQ(sipp.wait(20000), 0) << "SIPp did not complete its call";
    EXPECT_GE(decoded_, 3);
}

} // namespace
