// test-labels: unit peer
// The session manager's request senders on the wire, against SIPp on loopback:
// answers to MESSAGE (200 with a text/plain body keeping its Contact, a rejection), an
// INVITE answered on hold (connection address 0.0.0.0), REFER with Refer-To and
// Referred-By, BYE and its removal from the call table, a BYE on a dialog with a
// route set (the profile's outbound proxy is back afterwards), and the failures of
// requests that cannot be formed.
#include "sip/sip_call_fixture.h"
#include "sip/sip_held.h"

#include <atomic>
#include <functional>

namespace {

using namespace siptest;

// The test's answer to a request the INVITE-dialog callbacks do not cover.
std::function<bool(SdfCallObject*)> g_unknown;
std::atomic<bool> g_completed{false};

bool unknown_method(SdfCallObject** call, SdfEventContext*, SipError*) {
    return g_unknown && call && *call && g_unknown(*call);
}

// The message of SIPp's trace that starts at pos.
std::string one_message(const std::string& wire, size_t pos) {
    return wire.substr(pos, wire.find("\n-----", pos) - pos);
}

class SessionRequestsTest : public SipCallTest {
protected:
    void extra_callbacks(SdfCallbacks* callbacks) override { callbacks->unknownMethodReceived = unknown_method; }
    void TearDown() override {
        g_unknown = nullptr;
        SipCallTest::TearDown();
    }
    uint16_t sipp_port_ = qdtest::free_loopback_udp_port();
};

TEST_F(SessionRequestsTest, MessageIsAnsweredWithTextAndContactOrRejected) {
    int messages = 0;
    g_unknown = [&](SdfCallObject* call) {
        ++messages;
        if (messages == 1)
            return mgr().Send2XXResponse(call, "MESSAGE", 200, nullptr, false, "pong");
        return mgr().RejectRequest(call, 486, nullptr);
    };
    auto sipp = this->sipp("message",
                           sipp_request("MESSAGE", "1", false, "", "ping", "text/plain") +
                               sipp_recv("200", true, sipp_expect("Content-Type: text/plain", "t") +
                                                          sipp_expect("Content-Length: +4", "l") + sipp_expect("pong$", "b")) +
                               "  <Reference variables=\"t,l,b\" />\n" +
                               sipp_request("MESSAGE", "2", false, "", "again", "text/plain") +
                               sipp_recv("486", true),
                           sipp_port_);
    const int code = dispatch_until_exit(*sipp, 8000);
    EXPECT_EQ(0, code) << sipp_output("message");
    EXPECT_EQ(2, messages);
    const std::string wire = sipp_messages("message");
    const size_t ok = wire.find("SIP/2.0 200 OK");
    const size_t busy = wire.find("SIP/2.0 486");
    ASSERT_NE(std::string::npos, ok) << wire;
    ASSERT_NE(std::string::npos, busy) << wire;
    EXPECT_NE(std::string::npos, one_message(wire, ok).find("Contact:")) << wire;
    EXPECT_EQ(std::string::npos, one_message(wire, busy).find("Contact:")) << wire;
}

TEST_F(SessionRequestsTest, HeldAnswerReferAndByeGoOutOnTheDialog) {
    on_event = [&](const SeenEvent& e) {
        if (e.type == QD_Sip_Invite) {
            EXPECT_TRUE(mgr().Send2XXResponse(e.call, "INVITE", 200, nullptr, true, nullptr));
        } else if (e.type == QD_Sip_Ack) {
            EXPECT_TRUE(mgr().SendRefer(e.call, "Refer-To: <sip:3000@127.0.0.1>"));
        }
    };
    bool refer_answered = false;
    SdfCallbacks callbacks = sdf_fn_uaCallbacks();
    g_completed = false;
    callbacks.transactionCompleted = [](SdfCallObject**, SdfEventContext*, SipError*) {
        g_completed = true;
        return true;
    };
    sdf_ivk_uaSetCallbacks(&callbacks);
    auto sipp = this->sipp("refer",
                           sipp_request("INVITE", "1", false, "", sipp_sdp()) +
                               sipp_recv("200", true, sipp_expect("c=IN IP4 0\\.0\\.0\\.0", "c"), false, true) +
                               "  <Reference variables=\"c\" />\n" + sipp_request("ACK", "1", true) +
                               sipp_recv("REFER", false,
                                         sipp_expect("Refer-To: <sip:3000@127\\.0\\.0\\.1>", "r") +
                                             sipp_expect("Referred-By: ", "b")) +
                               "  <Reference variables=\"r,b\" />\n" + sipp_response("202 Accepted") +
                               sipp_recv("BYE", false) + sipp_response("200 OK"),
                           sipp_port_);
    int code = -1;
    dispatch(10000, [&] {
        if (!refer_answered && g_completed) {
            refer_answered = true;
            EXPECT_TRUE(mgr().SendBye(find(QD_Sip_Invite)->call));
        }
        code = sipp->wait(0);
        return code >= 0;
    });
    EXPECT_EQ(0, code) << sipp_output("refer") << sipp_messages("refer");
    dispatch(300);
    EXPECT_TRUE(refer_answered);
    EXPECT_EQ(0u, calls_in_table());
}

TEST_F(SessionRequestsTest, RequestsThatCannotBeFormedFail) {
    SdfCallObject* call = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
    SipError err = SDF_ERR_NONE;
    EXPECT_FALSE(mgr().SendAck(call, &err));
    EXPECT_TRUE(traced("Forming ACK request failed."));
    EXPECT_FALSE(mgr().SendBye(call)); // no dialog
    EXPECT_TRUE(traced("Forming BYE request failed."));
    EXPECT_FALSE(mgr().SendRefer(nullptr, "Refer-To: <sip:x@y>"));
    EXPECT_TRUE(traced("Failed to make transaction for REFER."));
    EXPECT_FALSE(mgr().RejectRequest(call, 486, &err)); // nothing received
    EXPECT_TRUE(traced("Failed to form a reject request."));
    EXPECT_FALSE(mgr().Send2XXResponse(call, "BYE", 200, &err, false, nullptr));
    EXPECT_TRUE(traced("Forming 200 response to BYE failed."));
    EXPECT_FALSE(mgr().SendResponse(call, "INVITE", 180, &err));
    EXPECT_TRUE(traced("Forming 180 response failed."));
    sdf_ivk_uaFreeCallObject(call);
}

} // namespace

namespace {

using namespace siptest;

// A call whose dialog has a route set, with the current proxy a silent listener.
class RouteSetTest : public SessionRequestsTest {
protected:
    void configure() override { use_silent_proxy(); }
};

TEST_F(RouteSetTest, ByeFollowsTheRouteSetAndTheProfileKeepsItsProxy) {
    on_event = [&](const SeenEvent& e) {
        if (e.type == QD_Sip_Invite) {
            EXPECT_TRUE(mgr().Send2XXResponse(e.call, "INVITE", 200, nullptr, false, nullptr));
        }
    };
    const std::string route = "Record-Route: <sip:127.0.0.1:" + std::to_string(sipp_port_) + ";lr>\n";
    auto sipp = this->sipp("route",
                           sipp_request("INVITE", "1", false, route, sipp_sdp()) +
                               sipp_recv("200", true, "", false, true) + sipp_request("ACK", "1", true) +
                               sipp_recv("BYE", false) + sipp_response("200 OK"),
                           sipp_port_);
    dispatch(5000, [&] { return find(QD_Sip_Ack) != nullptr; });
    ASSERT_NE(nullptr, find(QD_Sip_Ack));
    SdfCallObject* call = find(QD_Sip_Ack)->call;
    ASSERT_TRUE(mgr().SendBye(call));
    {
        InitDataHeld profile;
        ASSERT_TRUE(sdf_ivk_uaGetInitDataFromCallObject(call, profile.out(), nullptr));
        ASSERT_NE(nullptr, profile->outboundProxy);
        EXPECT_STREQ("127.0.0.1", profile->outboundProxy->address);
        EXPECT_EQ(silent_proxy_->port(), profile->outboundProxy->port);
    }
    EXPECT_EQ(0, dispatch_until_exit(*sipp, 5000)) << sipp_output("route");
    dispatch(300);
    EXPECT_EQ(0u, calls_in_table());
    std::string got;
    EXPECT_FALSE(silent_proxy_->receive(&got, 100)) << got;
}

} // namespace
