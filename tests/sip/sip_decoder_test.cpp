// test-labels: unit
// The message decoder over real datagrams on loopback: what a peer gets back for
// each kind of message it cannot decode, the profile and port checks, dialogs the
// call table does not hold, a BYE the toolkit rejects in its call's state, a
// REGISTER answer whose tags differ, and a datagram holding two messages.
#include "sip_decoder_fixture.h"
#include "sip/own_tags.h"

#include <cstring>
#include <string>

namespace {

using siptest::DecoderTest;
using siptest::LoopSocket;

class SipDecoderTest : public DecoderTest {};

// text with the first occurrence of from replaced by to.
std::string swap(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The ACK of a failure answer to a request of the peer: the answer's Via, From,
// To, Call-ID and CSeq number.
std::string ack_of(const std::string& answer) {
    std::string ack = "ACK sip:1001@127.0.0.1 SIP/2.0\r\n";
    for (const char* name : {"Via", "From", "To", "Call-ID"}) {
        const size_t at = answer.find(std::string("\r\n") + name + ": ");
        if (at != std::string::npos)
            ack += answer.substr(at + 2, answer.find("\r\n", at + 2) - at);
    }
    return ack + "CSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

TEST_F(SipDecoderTest, AnswersFollowTheFailureTable) {
    LoopSocket peer;
    ASSERT_TRUE(peer.ok());
    const uint16_t p = peer.port();
    struct Case {
        const char* what;
        std::string bytes;
        bool blocked;
        bool validate;
        std::string answer; // first line, "" for none
        const char* traced; // a line the decoder logs
    } cases[] = {
        {"INVITE while calls are blocked", request("INVITE", p, port_, "", "blk"), true, true,
         "SIP/2.0 486 Busy Here", "Ignoring SIP message: calls are blocked."},
        {"undecodable response", "SIP/2.0 2x0 Broken\r\nVia: x\r\n\r\n", false, true, "",
         "Ignoring received malformed client transaction."},
        {"non-SIP URL in From", swap(request("MESSAGE", p, port_, "", "tel1"), "From: <sip:peer@", "From: <tel:+1555"),
         false, true, "SIP/2.0 501 Not Implemented", "Returning 501 response."},
        {"topmost Via of another protocol version", swap(request("MESSAGE", p, port_, "", "via3"), "SIP/2.0/UDP", "SIP/3.0/UDP"),
         false, true, "SIP/2.0 400 Bad Request", "Decoding the received message failed"},
        {"INVITE without Contact", swap(request("INVITE", p, port_, "", "noct"), "Contact:", "X-Contact:"), false, true,
         "SIP/2.0 400 Bad Request", "Decoding the received message failed"},
        {"OPTIONS naming no port is never refused", request("OPTIONS", p, 0, "", "opt"), false, true,
         "SIP/2.0 200 OK", "Ignoring profile validation for OPTIONS request."},
        {"MESSAGE naming no port on a phone not on 5060", request("MESSAGE", p, 0, "", "port"), false, true,
         "SIP/2.0 404 Not Found", "SIP Message got on incorrect port: Dropping message."},
        {"with validation off any port is taken", request("MESSAGE", p, 0, "", "noval"), false, false,
         "SIP/2.0 603 Decline", "Validation against profile is disabled. Returning success."},
        {"ACK of no call passes the port check", request("ACK", p, 0, "", "ack"), false, true, "",
         "Parsing message: call not found in hash."},
        {"To tag of a dialog the table does not hold",
         swap(request("MESSAGE", p, port_, "", "dlg"), "To: <sip:1001@127.0.0.1>", "To: <sip:1001@127.0.0.1>;tag=gone"),
         false, true, "SIP/2.0 481 Call/Transaction Does Not Exist", "Parsing message: call not found in hash."},
        {"undecodable INVITE", swap(request("INVITE", p, port_, "", "tel3"), "From: <sip:peer@", "From: <tel:+1555"),
         false, true, "SIP/2.0 501 Not Implemented", "Decoding the received message failed"},
        {"BYE opening no dialog is refused", request("BYE", p, port_, "", "bye0"), false, true,
         "SIP/2.0 400 Bad Request", "Parsing message: call not found in hash."},
        {"CANCEL of no call gets the answer the toolkit formed", request("CANCEL", p, port_, "", "cnl0"), false,
         true, "SIP/2.0 481 Call/Transaction Does Not Exist", "Parsing message: call not found in hash."},
        {"request URI of another scheme", swap(request("MESSAGE", p, port_, "", "tel2"), "sip:1001@127.0.0.1:" + std::to_string(port_) + " SIP/2.0", "tel:+15550100 SIP/2.0"),
         false, true, "SIP/2.0 416 Unsupported URI Scheme", "Validation against profile failed: invalid message."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        control.blocked = c.blocked;
        {
            sip_config_WA sip;
            sip->validate_sip_msg = c.validate;
        }
        const size_t before = trace_text().size();
        std::string answer = exchange(peer, c.bytes);
        EXPECT_EQ(c.answer, first_line(answer)) << trace_text().substr(before) << control.all();
        EXPECT_TRUE(traced(c.traced)) << c.traced;
        if (c.bytes.rfind("INVITE ", 0) == 0 && !answer.empty()) {
            // Its ACK ends the answer's repeats.
            EXPECT_EQ("", exchange(peer, ack_of(answer)));
        }
    }
    EXPECT_FALSE(control.asked("NewCallReceived")) << control.all();
}

// Requests that must not be handled: each gets one answer toward its sender, no
// retransmission of that answer, and the next good request is answered as usual.
TEST_F(SipDecoderTest, MalformedRequestsAreRefusedOnceAndNothingIsRepeated) {
    LoopSocket peer;
    ASSERT_TRUE(peer.ok());
    const uint16_t p = peer.port();
    auto without = [](std::string text, const std::string& line) {
        size_t at = text.find(line);
        EXPECT_NE(std::string::npos, at) << line;
        if (at != std::string::npos)
            text.erase(at, text.find("\r\n", at) + 2 - at);
        return text;
    };
    const std::string options = request("OPTIONS", p, port_, "", "m1");
    struct Case {
        const char* what;
        std::string bytes;
        std::string answer; // start of the first line, "" for none
    } cases[] = {
        {"header section without its empty line", options.substr(0, options.size() - 2), "SIP/2.0 400 Bad Request"},
        {"datagram cut inside a header", options.substr(0, options.find("Max-Forwards") + 5), "SIP/2.0 400 Bad Request"},
        {"request of SIP/7.0", swap(request("OPTIONS", p, port_, "", "m2"), " SIP/2.0\r\n", " SIP/7.0\r\n"),
         "SIP/2.0 505 "},
        {"no Call-ID", without(request("MESSAGE", p, port_, "", "m3"), "Call-ID:"), "SIP/2.0 400 Bad Request"},
        {"OPTIONS with the CSeq of an INVITE", swap(request("OPTIONS", p, port_, "", "m4"), "CSeq: 1 OPTIONS", "CSeq: 1 INVITE"),
         "SIP/2.0 400 Bad Request"},
        {"NOTIFY with the CSeq of an INVITE", swap(request("NOTIFY", p, port_, "Event: x\r\n", "m5"), "CSeq: 1 NOTIFY", "CSeq: 1 INVITE"),
         "SIP/2.0 400 Bad Request"},
        {"MESSAGE with the CSeq of an INVITE", swap(request("MESSAGE", p, port_, "", "m6"), "CSeq: 1 MESSAGE", "CSeq: 1 INVITE"),
         "SIP/2.0 400 Bad Request"},
        {"ACK of another version gets nothing", swap(request("ACK", p, port_, "", "m7"), " SIP/2.0\r\n", " SIP/7.0\r\n"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t timers = qdtest::SdfTestTimers::get().running();
        std::string answer = exchange(peer, c.bytes);
        EXPECT_EQ(c.answer, first_line(answer).substr(0, c.answer.size())) << answer;
        EXPECT_EQ(c.answer.empty(), answer.empty()) << answer;
        EXPECT_EQ(timers, qdtest::SdfTestTimers::get().running()) << "a retransmission was started";
        std::string more;
        EXPECT_FALSE(peer.receive(&more, 700)) << more;
        EXPECT_EQ("SIP/2.0 200 OK", first_line(exchange(peer, request("OPTIONS", p, 0, "", std::string("ok") + c.what[0] + c.what[1]))));
    }
    EXPECT_FALSE(control.asked("NewCallReceived")) << control.all();
}

TEST_F(SipDecoderTest, UnparsableRequestIsAnsweredDirectlyWithItsHeaderLines) {
    LoopSocket peer;
    const std::string lines = "X-One: a\r\nX-Two: b\r\n\r\n";
    std::string answer = exchange(peer, "HELLO THERE\r\n" + lines);
    EXPECT_EQ("SIP/2.0 400 Bad Request\r\n" + lines, answer);
    // Without a line feed only the status line goes back; never a zero byte.
    answer = exchange(peer, "HELLO");
    EXPECT_EQ("SIP/2.0 400 Bad Request\r\n", answer);
    EXPECT_EQ(std::string::npos, answer.find('\0'));
}

TEST_F(SipDecoderTest, ViaOfAnotherVersionIsCorrectedInTheAnswer) {
    LoopSocket peer;
    std::string bytes = swap(request("MESSAGE", peer.port(), port_, "", "via9"), "SIP/2.0/UDP", "SIP/3.0/UDP");
    std::string answer = exchange(peer, bytes);
    EXPECT_EQ("SIP/2.0 400 Bad Request", first_line(answer));
    EXPECT_NE(std::string::npos, answer.find("Via: SIP/2.0/UDP 127.0.0.1:")) << answer;
}

TEST_F(SipDecoderTest, OnlyTheFirstMessageOfADatagramIsHandled) {
    LoopSocket peer;
    std::string two = request("MESSAGE", peer.port(), port_, "", "m1") + request("MESSAGE", peer.port(), port_, "", "m2");
    EXPECT_EQ("SIP/2.0 603 Decline", first_line(exchange(peer, two)));
    std::string more;
    EXPECT_FALSE(peer.receive(&more, 300)) << more;
    EXPECT_EQ(1, traced_count("Instant message not supported in this model"));
}

TEST_F(SipDecoderTest, RepeatedAnswerOfAGoneCallIsAcknowledgedPerCopy) {
    LoopSocket peer;
    const std::string p = std::to_string(peer.port());
    // The gone call was the phone's: its From tag is one the phone made.
    const std::string ok = "SIP/2.0 200 OK\r\n"
                           "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) + ";branch=z9hG4bKgone\r\n"
                           "From: <sip:1001@127.0.0.1>;tag=" + MakeOwnTag("gone-call") + "\r\n"
                           "To: <sip:peer@127.0.0.1:" + p + ">;tag=theirs\r\n"
                           "Call-ID: gone-call\r\nCSeq: 7 INVITE\r\n"
                           "Contact: <sip:peer@127.0.0.1:" + p + ">\r\nContent-Length: 0\r\n\r\n";
    for (int copy = 0; copy < 2; ++copy) {
        SCOPED_TRACE(copy);
        std::string ack = exchange(peer, ok);
        EXPECT_EQ("ACK sip:peer@127.0.0.1:" + p + " SIP/2.0", first_line(ack));
        EXPECT_NE(std::string::npos, ack.find("CSeq: 7 ACK")) << ack;
        std::string more;
        EXPECT_FALSE(peer.receive(&more, 200)) << more;
    }
    EXPECT_TRUE(control.asked("SendAck"));
}

TEST_F(SipDecoderTest, ByeInAStateTheToolkitRejectsEndsTheCall) {
    LoopSocket peer;
    // A call of the peer that the phone already released.
    SdfCallObject* call = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
    const std::string invite = request("INVITE", peer.port(), port_, "", "byecall");
    SipError err;
    ASSERT_EQ(SDF_DECODE_OK, sdf_ivk_uaDecodeMessage(call, invite.data(), nullptr, invite.size(), nullptr, nullptr, &err));
    ASSERT_TRUE(sdf_ivk_uaSetTagInCallObjectKey(call->commonInfo->key, SDF_KEY_TO, "ours", nullptr));
    ASSERT_TRUE(sdf_ivk_uaSetInitDataInCallObject(call, control.profile, nullptr));
    call->callInfo.state = SDF_CALL_TERMINATED;
    ASSERT_TRUE(control.AddCall(call));
    kept_.push_back(call);

    std::string bye = swap(swap(request("BYE", peer.port(), port_, "", "byecall"), "To: <sip:1001@127.0.0.1>",
                                "To: <sip:1001@127.0.0.1>;tag=ours"),
                           "CSeq: 1 BYE", "CSeq: 2 BYE");
    const size_t before = trace_text().size();
    EXPECT_EQ("SIP/2.0 200 OK", first_line(exchange(peer, bye))) << trace_text().substr(before) << control.all();
    EXPECT_EQ(1u, dhost.count("QD_Sip_Bye"));
    EXPECT_TRUE(traced("Sending OK on BYE."));
    control.DeleteCallFromHash(call);
}

TEST_F(SipDecoderTest, RequestOutOfOrderInADialogGetsTheAnswerTheToolkitFormed) {
    LoopSocket peer;
    // An established call of the peer whose last request had CSeq 5.
    SdfCallObject* call = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
    const std::string invite = swap(request("INVITE", peer.port(), port_, "", "oldcseq"), "CSeq: 1 INVITE",
                                    "CSeq: 5 INVITE");
    SipError err;
    ASSERT_EQ(SDF_DECODE_OK, sdf_ivk_uaDecodeMessage(call, invite.data(), nullptr, invite.size(), nullptr, nullptr, &err));
    ASSERT_TRUE(sdf_ivk_uaSetTagInCallObjectKey(call->commonInfo->key, SDF_KEY_TO, "ours", nullptr));
    ASSERT_TRUE(sdf_ivk_uaSetInitDataInCallObject(call, control.profile, nullptr));
    call->callInfo.state = Sdf_en_callEstablished;
    call->commonInfo->remoteCseq = 5;
    ASSERT_TRUE(control.AddCall(call));
    kept_.push_back(call);

    // Each copy of a request older than the dialog's last one is refused again.
    const std::string bye = swap(swap(request("BYE", peer.port(), port_, "", "oldcseq"), "To: <sip:1001@127.0.0.1>",
                                      "To: <sip:1001@127.0.0.1>;tag=ours"),
                                 "CSeq: 1 BYE", "CSeq: 2 BYE");
    for (int copy = 0; copy < 2; ++copy) {
        SCOPED_TRACE(copy);
        const size_t before = trace_text().size();
        std::string answer = exchange(peer, bye);
        EXPECT_EQ("SIP/2.0 500 Server Internal Error", first_line(answer)) << trace_text().substr(before);
        EXPECT_NE(std::string::npos, answer.find("CSeq: 2 BYE")) << answer;
    }
    EXPECT_TRUE(traced("sdf_ivk_uaUpdateCallDetails Failed."));
    EXPECT_EQ(0u, dhost.count("QD_Sip_Bye"));
    control.DeleteCallFromHash(call);
}

TEST_F(SipDecoderTest, RegisterAnswerWithAnotherToTagStaysWithItsCall) {
    LoopSocket peer;
    std::string sent;
    SdfCallObject* call = phone_request(peer, "REGISTER", &sent);
    // An earlier answer of the registrar tagged the call; this one tags anew.
    ASSERT_TRUE(sdf_ivk_uaSetTagInCallObjectKey(call->commonInfo->key, SDF_KEY_TO, "earlier", nullptr));
    ASSERT_TRUE(peer.send_to(port_, answer(sent, "200 OK")));
    EXPECT_EQ(1, pump());
    EXPECT_TRUE(traced("Comparison function: assume different legs to be the same for REGISTER"));
    EXPECT_TRUE(control.asked("OnRegistrationResult 0 Registration Successfull primary (null)")) << control.all();
}

TEST_F(SipDecoderTest, LineQueriesAskTheLineSession) {
    struct Case {
        int state;
        bool free;
        bool busy;
    } cases[] = {{-1, false, false}, {0, true, false}, {1, false, true}};
    for (const Case& c : cases) {
        control.line_state = c.state;
        EXPECT_EQ(c.free, QDSipMsgDecoder::IsLineFree(1)) << c.state;
        EXPECT_EQ(c.busy, QDSipMsgDecoder::IsLineBusy(1)) << c.state;
    }
    SetSipSessionOperations(nullptr);
    EXPECT_FALSE(QDSipMsgDecoder::IsLineFree(1));
    EXPECT_FALSE(QDSipMsgDecoder::IsLineBusy(2));
    SetSipSessionOperations(&control);
}

TEST(SipDecoderText, RequestTextIsAnythingButAStatusLine) {
    struct Case {
        const char* text;
        size_t length;
        bool request;
    } cases[] = {
        {"INVITE sip:a SIP/2.0", 20, true}, {"  \r\nBYE", 7, true},      {"SIP/2.0 200 OK", 14, false},
        {"sip/2.0 200", 11, false},          {"  Sip", 5, false},         {"AB", 2, false},
        {"   AB", 5, false},                 {"INVITE", 2, false},        {"", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.request, QDSipMsgDecoder::IsRequestText(c.text, c.length)) << c.text;
    EXPECT_FALSE(QDSipMsgDecoder::IsRequestText(nullptr, 3));
}

} // namespace
