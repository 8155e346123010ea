// test-labels: unit
// The toolkit's callbacks for transactions, reached as in the phone: a peer on
// loopback answers the phone's REGISTER, SUBSCRIBE, NOTIFY and REFER, or sends
// NOTIFY, OPTIONS, MESSAGE and REFER; the decoder hands each datagram to the
// toolkit. Checked: what the peer gets back, what call control is asked, and the
// SIP events posted. Also the copy and release of a call's key record.
#include "core/ut_log.h"
#include "sip_decoder_fixture.h"

#include <string>

namespace {

using siptest::DecoderTest;
using siptest::LoopSocket;

class SipTxnCallbacksTest : public DecoderTest {
protected:
    // What call control was asked contains steps in this order, and the SIP event
    // (null: none) was posted.
    void expect_asked_and_posted(const std::vector<std::string>& steps, const char* event) {
        size_t at = 0;
        for (const std::string& step : steps) {
            bool found = false;
            for (; at < control.calls.size() && !found; ++at)
                found = control.calls[at] == step;
            EXPECT_TRUE(found) << step << " in " << control.all();
        }
        if (event) {
            EXPECT_TRUE(dhost.has(event)) << event;
        } else {
            EXPECT_TRUE(dhost.sip_events.empty());
        }
    }
};

// The unit-test link of the tests: always connected, keeps each line with its
// channel.
class UtLines : public QD::UnitTestLogSink {
public:
    std::vector<std::string> lines;
    bool IsConnected() override { return true; }
    void Send(unsigned channel, const char* text) override { lines.push_back(std::to_string(channel) + " " + text); }
};

TEST_F(SipTxnCallbacksTest, AnswersToThePhonesRequestsReachCallControl) {
    struct Case {
        const char* method;
        const char* status;
        const char* extra;
        std::vector<std::string> asked; // in this order, among what call control was asked
        const char* event;              // posted SIP event, or null
    } cases[] = {
        {"REGISTER", "200 OK", "Server: Korvan KV 9.1 (hw)\r\n",
         {"AdjustExpiration REGISTER 200", "SetPrimaryThirdPartyProxy 0",
          "OnRegistrationResult 0 Registration Successfull primary (null)"},
         nullptr},
        {"REGISTER", "200 OK", "Server: OtherPBX/1.0\r\n",
         {"SetPrimaryThirdPartyProxy 1", "OnRegistrationResult 0 Registration Successfull primary (null)"},
         nullptr},
        {"REGISTER", "200 OK", "", {"SetPrimaryThirdPartyProxy 1"}, nullptr},
        {"REGISTER", "423 Interval Too Brief", "Min-Expires: 600\r\n",
         {"AdjustExpiration REGISTER 423", "OnRegistrationResult 4 Interval is too brief primary (null)",
          "ClearPrimaryRegistrationCall", "DeleteCallFromHash"},
         nullptr},
        {"REGISTER", "403 Forbidden", "",
         {"OnRegistrationResult 5 Registration Failed primary (null)", "ClearPrimaryRegistrationCall",
          "DeleteCallFromHash"},
         nullptr},
        {"REGISTER", "407 Proxy Authentication Required", "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n",
         {}, nullptr},
        {"SUBSCRIBE", "200 OK", "", {"AdjustExpiration SUBSCRIBE 200"}, nullptr},
        {"SUBSCRIBE", "423 Interval Too Brief", "",
         {"AdjustExpiration SUBSCRIBE 423", "DeleteCallFromHash", "ResetSubscription", "SubscribeAfterRefusal"},
         nullptr},
        {"SUBSCRIBE", "481 Call/Transaction Does Not Exist", "",
         {"DeleteCallFromHash", "ResetSubscription", "SubscribeAfterRefusal"}, nullptr},
        {"SUBSCRIBE", "500 Server Internal Error", "", {"DeleteCallFromHash", "ResetSubscription"}, nullptr},
        {"NOTIFY", "200 OK", "", {"ProcessPendingNotify 0 0"}, nullptr},
        {"NOTIFY", "407 Proxy Authentication Required", "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n",
         {"ProcessPendingNotify 0 1"}, nullptr},
        {"NOTIFY", "403 Forbidden", "", {"ProcessPendingNotify 3 0"}, nullptr},
        {"NOTIFY", "481 Call/Transaction Does Not Exist", "",
         {"SetSubscriptionState 2", "SubscribeAfterRefusal", "ProcessPendingNotify 4 0"}, nullptr},
        {"NOTIFY", "500 Server Internal Error", "", {"ProcessPendingNotify 1 0"}, nullptr},
        {"REFER", "202 Accepted", "", {}, "QD_Sip_Refer_Accepted 0"},
        {"REFER", "486 Busy Here", "", {}, "QD_Sip_Refer_Accepted 1"},
        {"OPTIONS", "200 OK", "", {"DeleteCallFromHash"}, nullptr},
    };
    LoopSocket peer;
    UtLines ut;
    QD::SetUnitTestLogSink(&ut);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.status + " " + c.extra);
        control.calls.clear();
        dhost.sip_events.clear();
        std::string sent;
        phone_request(peer, c.method, &sent);
        ASSERT_TRUE(peer.send_to(port_, answer(sent, c.status, c.extra)));
        EXPECT_EQ(1, pump());
        expect_asked_and_posted(c.asked, c.event);
        // A challenged REGISTER goes again with credentials and reports nothing
        // until its next answer.
        if (std::string(c.status).rfind("407", 0) == 0 && std::string(c.method) == "REGISTER") {
            std::string again;
            EXPECT_TRUE(peer.receive(&again, 2000));
            EXPECT_EQ(0u, again.rfind("REGISTER ", 0)) << again;
            EXPECT_NE(std::string::npos, again.find("Proxy-Authorization: Digest username=\"1001\"")) << again;
            EXPECT_EQ("", control.all());
        }
    }
    QD::SetUnitTestLogSink(nullptr);
    // Every result went to the test manager on channel 17.
    ASSERT_EQ(std::size(cases), ut.lines.size());
    EXPECT_EQ("17 REGISTER_RESP:200", ut.lines.front());
    EXPECT_EQ("17 OPTIONS_RESP:200", ut.lines.back());
    EXPECT_TRUE(traced("SDF callback: sdf_cbk_uaTransactionCompleted (Non Invite Transaction completed called)"));
    EXPECT_TRUE(traced("Subscription failed."));
    EXPECT_TRUE(traced("Using Korvan"));
    EXPECT_TRUE(traced("Using third party proxy: OtherPBX/1.0"));
    EXPECT_TRUE(traced("Unable to retrieve Server hdr: using third party proxy."));
}

TEST_F(SipTxnCallbacksTest, CredentialsRefusedAgainEndTheRequestAsRefused) {
    const std::string challenge = "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n";
    struct Case {
        const char* method;
        std::vector<std::string> asked; // after the second challenge
    } cases[] = {
        {"REGISTER",
         {"OnRegistrationResult 5 Registration Failed primary (null)", "ClearPrimaryRegistrationCall",
          "DeleteCallFromHash"}},
        {"SUBSCRIBE", {"DeleteCallFromHash", "ResetSubscription"}},
    };
    LoopSocket peer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        control.calls.clear();
        std::string sent;
        phone_request(peer, c.method, &sent);
        ASSERT_TRUE(peer.send_to(port_, answer(sent, "401 Unauthorized", challenge)));
        EXPECT_EQ(1, pump());
        std::string again;
        ASSERT_TRUE(peer.receive(&again, 2000));
        EXPECT_NE(std::string::npos, again.find("Authorization: Digest username=\"1001\"")) << again;
        EXPECT_EQ("", control.all());

        // The same challenge for the request that carried the credentials.
        std::string refusal = answer(again, "401 Unauthorized", challenge);
        const size_t twice = refusal.find(";tag=peer77;tag=peer77");
        if (twice != std::string::npos) // the request kept the tag of the first answer
            refusal.erase(twice, 11);
        ASSERT_TRUE(peer.send_to(port_, refusal));
        EXPECT_EQ(1, pump());
        expect_asked_and_posted(c.asked, nullptr);
        EXPECT_FALSE(control.asked("SubscribeToPbxEvents"));
        EXPECT_FALSE(control.asked("SubscribeAfterRefusal"));
        std::string third;
        EXPECT_FALSE(peer.receive(&third, 300)) << third;
    }
    EXPECT_TRUE(traced("Credentials for REGISTER were refused"));
    EXPECT_TRUE(traced("Credentials for SUBSCRIBE were refused"));
}

// A challenge the phone cannot answer (Basic only, or none at all) fails the request
// at once, as refused credentials do: otherwise no result is reported and a
// registration would never be tried again.
TEST_F(SipTxnCallbacksTest, UnanswerableChallengeEndsTheRequestAsRefused) {
    struct Case {
        const char* method;
        const char* challenge;
        std::vector<std::string> asked;
    } cases[] = {
        {"REGISTER", "WWW-Authenticate: Basic realm=\"r\"\r\n",
         {"OnRegistrationResult 5 Registration Failed primary (null)", "ClearPrimaryRegistrationCall",
          "DeleteCallFromHash"}},
        {"SUBSCRIBE", "Proxy-Authenticate: Basic realm=\"r\"\r\n", {"DeleteCallFromHash", "ResetSubscription"}},
        {"REGISTER", "",
         {"OnRegistrationResult 5 Registration Failed primary (null)", "ClearPrimaryRegistrationCall",
          "DeleteCallFromHash"}},
    };
    LoopSocket peer;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.challenge);
        control.calls.clear();
        std::string sent;
        phone_request(peer, c.method, &sent);
        ASSERT_TRUE(peer.send_to(port_, answer(sent, "401 Unauthorized", c.challenge)));
        EXPECT_EQ(1, pump());
        expect_asked_and_posted(c.asked, nullptr);
        std::string again;
        EXPECT_FALSE(peer.receive(&again, 300)) << again;
    }
    EXPECT_TRUE(traced("AUTHENTICATION SCHEME NOT SUPPORTED: Basic"));
}

TEST_F(SipTxnCallbacksTest, RequestsThePhoneReceivesAreAnswered) {
    LoopSocket peer;
    const uint16_t p = peer.port();
    control.primary_proxy = "127.0.0.1";
    struct Case {
        const char* what;
        std::string bytes;
        bool notify_handled;
        std::string answer; // status line, "" for none
        std::vector<std::string> asked;
        const char* event;
    } cases[] = {
        {"OPTIONS gets the phone's answer", request("OPTIONS", p, port_, "", "o1"), false, "SIP/2.0 200 OK",
         {"Send2XXResponse OPTIONS 200"}, nullptr},
        {"MESSAGE is declined", request("MESSAGE", p, port_, "", "m1"), false, "SIP/2.0 603 Decline",
         {"SendResponse MESSAGE 603"}, nullptr},
        {"REFER with a target", request("REFER", p, port_, "Refer-To: <sip:2002@127.0.0.1:5099>\r\n", "r1"), false,
         "SIP/2.0 202 Accepted", {"Send2XXResponse REFER 202"}, "QD_Sip_Refer 2002@127.0.0.1:5099"},
        {"REFER without a target", request("REFER", p, port_, "", "r2"), false, "SIP/2.0 606 Not Acceptable",
         {"Send2XXResponse REFER 606"}, nullptr},
        {"NOTIFY without Event: the toolkit refuses it", request("NOTIFY", p, port_, "", "n1"), false,
         "SIP/2.0 400 Bad Request", {}, nullptr},
        {"REGISTER: the phone is no registrar", request("REGISTER", p, port_, "", "g1"), false,
         "SIP/2.0 403 Forbidden", {"SendResponse REGISTER 403"}, nullptr},
        {"INFO: the toolkit refuses it", request("INFO", p, port_, "", "i1"), false, "SIP/2.0 405 Method Not Allowed",
         {}, nullptr},
        {"NOTIFY of an unknown package", request("NOTIFY", p, port_, "Event: presence\r\n", "n2"), false,
         "SIP/2.0 606 Not Acceptable", {"SendResponse NOTIFY 606"}, nullptr},
        {"NOTIFY of the transfer's progress", request("NOTIFY", p, port_, "Event: refer\r\n", "n3"), false, "", {},
         "QD_Sip_Notify_On_Refer"},
        {"check-sync from the proxy", request("NOTIFY", p, port_, "Event: check-sync\r\n", "n4"), false,
         "SIP/2.0 200 OK", {"Send2XXResponse NOTIFY 200", "InvokeShutdown"}, nullptr},
        {"PBX event the package handles", request("NOTIFY", p, port_, "Event: korvan.event\r\n", "n5"), true, "",
         {"ProcessNotifyReq"}, nullptr},
        {"PBX event the package cannot handle", request("NOTIFY", p, port_, "Event: korvan.event\r\n", "n6"), false,
         "SIP/2.0 606 Not Acceptable", {"ProcessNotifyReq", "SendResponse NOTIFY 606"}, nullptr},
        {"message summary from the proxy",
         request("NOTIFY", p, port_, "Event: message-summary\r\nContent-Type: application/simple-message-summary\r\n",
                 "n7", "Messages-Waiting: yes\r\nVoice-Message: 2/0\r\n"),
         false, "SIP/2.0 200 OK", {"SetMessageWaiting 1", "Send2XXResponse NOTIFY 200"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        control.calls.clear();
        dhost.sip_events.clear();
        control.notify_handled = c.notify_handled;
        std::string answer = exchange(peer, c.bytes);
        EXPECT_EQ(c.answer, first_line(answer));
        expect_asked_and_posted(c.asked, c.event);
    }
    EXPECT_TRUE(traced("Instant message not supported in this model"));
    EXPECT_TRUE(traced("Got check-sync. Starting application f/w upgrade..."));
}

TEST_F(SipTxnCallbacksTest, PbxNotifiesComeOnlyFromTheRegisteredProxy) {
    LoopSocket peer;
    const uint16_t p = peer.port();
    control.primary_proxy = "192.0.2.1"; // the datagrams come from 127.0.0.1
    for (const char* event : {"check-sync", "korvan.event", "message-summary"}) {
        SCOPED_TRACE(event);
        control.calls.clear();
        std::string answer =
            exchange(peer, request("NOTIFY", p, port_, std::string("Event: ") + event + "\r\n", std::string("f") + event));
        EXPECT_EQ("SIP/2.0 403 Forbidden", first_line(answer));
        EXPECT_FALSE(control.asked("InvokeShutdown"));
        EXPECT_FALSE(control.asked("ProcessNotifyReq"));
        EXPECT_FALSE(control.asked("SetMessageWaiting 1"));
    }
    // The backup proxy's registration counts as well.
    control.backup_proxy = "127.0.0.1";
    EXPECT_EQ("SIP/2.0 200 OK", first_line(exchange(peer, request("NOTIFY", p, port_, "Event: check-sync\r\n", "bk"))));
    EXPECT_TRUE(control.asked("InvokeShutdown"));
}

TEST_F(SipTxnCallbacksTest, MessageSummaryWithAnotherViaHostIsOnlyAnswered) {
    LoopSocket peer;
    control.primary_proxy = "127.0.0.1";
    std::string bytes = request("NOTIFY", peer.port(), port_,
                                "Event: message-summary\r\nContent-Type: application/simple-message-summary\r\n", "ms",
                                "Messages-Waiting: yes\r\n");
    // The sender names another host in its Via; the answer goes where it came from.
    bytes.replace(bytes.find("Via: SIP/2.0/UDP 127.0.0.1"), 26, "Via: SIP/2.0/UDP 127.0.0.9");
    bytes.replace(bytes.find(";branch="), 0, ";received=127.0.0.1");
    EXPECT_EQ("SIP/2.0 200 OK", first_line(exchange(peer, bytes)));
    EXPECT_FALSE(control.asked("SetMessageWaiting 1"));
    EXPECT_TRUE(traced("Ignore NOTIFY. Proxy addr from Via field 127.0.0.9, saved primary proxy addr 127.0.0.1"));
}

TEST_F(SipTxnCallbacksTest, UnsupportedCallbacksAreLogged) {
    SdfCallObject* call = nullptr;
    SipError err;
    EXPECT_TRUE(sdf_cbk_uaAuthenticateUser(&call, nullptr, &err));
    EXPECT_FALSE(sdf_cbk_uaChallengeUser(&call, nullptr, &err));
    EXPECT_TRUE(sdf_cbk_uaRPRReceived(&call, nullptr, &err));
    EXPECT_TRUE(sdf_cbk_uaOverlapTransactionCompleted(&call, nullptr, &err));
    EXPECT_TRUE(sdf_cbk_uaTransactionCancel(&call, nullptr, &err));
    EXPECT_TRUE(traced("sdf_cbk_uaChallengeUser is not supported"));
    EXPECT_TRUE(traced("sdf_cbk_uaTransactionCancel is not supported"));
}

TEST_F(SipTxnCallbacksTest, ApplicationDataIsCopiedAndReleasedOnce) {
    SdfCallObjectKey* key = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCallObjectKey(&key, nullptr));
    ASSERT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(key, "app-data", nullptr));
    SdfAppData* src = nullptr;
    SdfAppData* dst = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitAppData(&src, nullptr));
    ASSERT_TRUE(sdf_ivk_uaInitAppData(&dst, nullptr));
    src->data = NewCallObjectHashKey(key, nullptr, nullptr);
    SipError err;
    ASSERT_TRUE(sdf_cbk_uaCloneAppData(dst, src, &err));
    auto* copy = static_cast<CallObjectHashKey*>(dst->data);
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(key, copy->callObjectKey);
    EXPECT_STREQ("app-data", copy->callObjectKey->callId);

    // An event context carrying a copy releases it with the context.
    SdfEventContext* ctx = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitEventContext(&ctx, nullptr));
    ctx->data = dst->data;
    dst->data = nullptr;
    sdf_ivk_uaFreeEventContext(ctx);
    EXPECT_TRUE(sdf_cbk_uaFreeAppData(dst, &err)); // nothing to release
    sdf_ivk_uaFreeAppData(dst);
    sdf_ivk_uaFreeAppData(src); // releases the record and the key
}

} // namespace
