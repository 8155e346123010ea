// test-labels: unit peer
// The toolkit's porting functions: sending on the SIP socket (dropped after call
// control ended, UDP only, the buffer left as it was), the parser's decision about
// headers it cannot read, and transaction time-outs: a REGISTER that is never
// answered, an INVITE the current proxy does not answer (sent again to the backup
// proxy, a SIPp at 127.0.0.2, with Request-URI and To moved there) and a 200 OK that
// gets no ACK.
#include "sip/sip_call_fixture.h"
#include "sip/sip_layer_fixture.h"

#include <cstdlib>
#include <cstring>

namespace {

using namespace siptest;

// ---------------------------------------------------------------------------
// Parser hooks

class SipPortingHooks : public SipLayerTest {};

TEST_F(SipPortingHooks, BadHeadersKeepOrRejectTheMessage) {
    struct Case {
        const char* name;
        const char* value;
        int keep;
        const char* value_after;
    } cases[] = {
        {"Date:", "yesterday", 1, "yesterday"},
        {"Warning:", "3xx", 1, "3xx"},
        {"Contact:", "<sip:broken", 1, " "},
        {"Contact:", "", 1, ""},
        {"contact:", "<sip:broken", 0, "<sip:broken"}, // the name is compared exactly
        {"Via:", "SIP/2.0/UDP", 0, "SIP/2.0/UDP"},
        {"From:", "<x", 0, "<x"},
    };
    for (const Case& c : cases) {
        SipBadHeader header{::strdup(c.name), ::strdup(c.value)};
        EXPECT_EQ(c.keep, sip_acceptBadHeader(SipHdrTypeUnknown, &header)) << c.name;
        EXPECT_STREQ(c.value_after, header.pValue) << c.name;
        std::free(header.pName);
        std::free(header.pValue);
    }
    EXPECT_EQ(0, sip_acceptUnknownHeader("X-Anything"));
    EXPECT_EQ(1, sip_filterHeader(SipHdrTypeVia, "Via: SIP/2.0/UDP a"));
    const char* replacement = nullptr;
    EXPECT_EQ(1, sip_mapHeaderName("Via", &replacement));
    EXPECT_EQ(nullptr, replacement);
    char* body = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(0, sip_decodeMessageBody(nullptr, "x", 1, &body, &length));
}

// ---------------------------------------------------------------------------
// Sending and time-outs with the session manager running

class SipPortingTest : public SipCallTest {};

TEST_F(SipPortingTest, SendsUdpOnTheSipSocketAndDropsAfterShutdown) {
    qdtest::UdpListener far;
    ASSERT_TRUE(far.ok());
    std::string text = "OPTIONS sip:x SIP/2.0\r\n\r\n";
    const std::string before = text;
    SipTranspAddr to{};
    std::strcpy(to.dIpv4, "127.0.0.1");
    to.dPort = far.port();
    SipError err = 0;
    ASSERT_TRUE(sip_sendToNetwork(text.data(), static_cast<uint32_t>(text.size()), &to, SDF_TRANSPORT_UDP, &err));
    std::string got;
    ASSERT_TRUE(far.receive(&got, 2000));
    EXPECT_EQ(before, got);
    EXPECT_EQ(before, text);
    EXPECT_TRUE(traced("Sending message to 127.0.0.1:" + std::to_string(far.port()) + "\n " + before));

    EXPECT_FALSE(sip_sendToNetwork(text.data(), static_cast<uint32_t>(text.size()), &to, SDF_TRANSPORT_TCP, &err));
    EXPECT_TRUE(traced("TCP is not supported yet."));
    std::strcpy(to.dIpv4, "not-an-address");
    EXPECT_FALSE(sip_sendToNetwork(text.data(), static_cast<uint32_t>(text.size()), &to, SDF_TRANSPORT_UDP, &err));
    EXPECT_TRUE(traced("Could not send SIP message."));

    mgr().Shutdown();
    std::strcpy(to.dIpv4, "127.0.0.1");
    EXPECT_TRUE(sip_sendToNetwork(text.data(), static_cast<uint32_t>(text.size()), &to, SDF_TRANSPORT_UDP, &err));
    EXPECT_FALSE(far.receive(&got, 300));
}

TEST_F(SipPortingTest, BadContactIsKeptAndBadViaRejectsTheMessage) {
    const std::string head = "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\n";
    const std::string rest =
        "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: c1\r\nCSeq: 1 OPTIONS\r\n";
    const std::string good_via = "Via: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK1\r\n";
    SipMessage* msg = nullptr;
    const std::string bad_contact = head + good_via + rest + "Contact: <sip:\"\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(SIP_DECODE_OK, sip_decodeMessage(bad_contact.data(), bad_contact.size(), &msg, nullptr, nullptr));
    sip_freeSipMessage(msg);
    msg = nullptr;
    const std::string bad_via = head + "Via: @@@ ;;;\r\n" + rest + "Content-Length: 0\r\n\r\n";
    EXPECT_EQ(SIP_DECODE_FAILED, sip_decodeMessage(bad_via.data(), bad_via.size(), &msg, nullptr, nullptr));
    sip_freeSipMessage(msg);
    EXPECT_TRUE(traced("Received incorrect header: Contact:"));
}

class RegistrarTimeoutTest : public SipPortingTest {
protected:
    void configure() override {
        use_silent_proxy();
        sip_config_WA sip;
        sip->register_w_proxy = true;
    }
};

TEST_F(RegistrarTimeoutTest, UnansweredRegisterIsReportedAndNotResent) {
    SdfCallObject* call = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
    {
        ESL_Guard<ESL_Mutex> guard(mgr().GetProfileManager()->GetLock());
        ASSERT_TRUE(sdf_ivk_uaSetInitDataInCallObject(call, mgr().GetProfileManager()->GetProfile(3), nullptr));
    }
    ASSERT_TRUE(sdf_ivk_uaStartTransaction(call, "REGISTER", nullptr));
    ASSERT_TRUE(sdf_ivk_uaSetTo(call, nullptr, "1001@127.0.0.1", 0, "sip", nullptr));
    SipError err = SDF_ERR_NONE;
    ASSERT_TRUE(sdf_ivk_uaMakeRegister(call, "3600", nullptr, &err)) << err;
    ASSERT_TRUE(mgr().AddCallToHash(call));
    ASSERT_TRUE(sdf_ivk_uaSendCallToPeer(call, call->uacTransaction->message, SDF_SEND_OPTIONS, 0, nullptr, nullptr));
    ASSERT_TRUE(sdf_ivk_uaEndTransaction(call, nullptr));
    sdf_ivk_uaFreeCallObject(call);

    // The result is reported on the timer thread before the call leaves the table.
    dispatch(15000, [&] { return traced("Unable to locate SIP registrar") && calls_in_table() == 0; });
    EXPECT_TRUE(traced("registration result 1: Unable to locate SIP registrar"));
    EXPECT_FALSE(traced("Resending REGISTER"));
    EXPECT_EQ(0u, calls_in_table());
    // The first REGISTER and its one retransmission, nothing after the time-out.
    std::string got;
    int registers = 0;
    while (silent_proxy_->receive(&got, 300))
        registers += got.rfind("REGISTER ", 0) == 0;
    EXPECT_EQ(2, registers);
}

class BackupProxyTest : public SipPortingTest {
protected:
    void configure() override {
        use_silent_proxy();
        backup_port_ = qdtest::free_loopback_udp_port();
        sip_config_WA sip;
        sip->backup_proxy_addr = "127.0.0.2";
        sip->backup_proxy_port = backup_port_;
    }
    uint16_t backup_port_ = 0;
};

TEST_F(BackupProxyTest, InitialInviteUnansweredByThePrimaryGoesToTheBackupRetargeted) {
    const std::string backup = "127.0.0.2:" + std::to_string(backup_port_);
    auto sipp = this->sipp("backup",
                           sipp_recv("INVITE", false,
                                     sipp_expect("INVITE sip:2000@" + backup + " SIP/2\\.0.*To: <sip:2000@" +
                                                     backup + ">",
                                                 "r1")) +
                               "  <Reference variables=\"r1\" />\n" + sipp_response("486 Busy Here") +
                               sipp_recv("ACK", false),
                           backup_port_, "127.0.0.2");
    ASSERT_TRUE(sipp->started());
    SdfCallObject* call = call_out("2000@127.0.0.1", 0);

    dispatch(8000, [&] { return find(QD_Sip_Call_Failed) != nullptr; });
    ASSERT_NE(nullptr, find(QD_Sip_Call_Failed)) << sipp_output("backup");
    EXPECT_EQ(call, find(QD_Sip_Call_Failed)->call);
    EXPECT_EQ(1, find(QD_Sip_Call_Failed)->extra);
    EXPECT_EQ(0, sipp->wait(5000)) << sipp_output("backup");
    EXPECT_TRUE(traced("Resending INVITE to backup proxy"));
    {
        sip_config_RA sip;
        EXPECT_TRUE(sip->using_backup_proxy);
    }
    std::string got;
    ASSERT_TRUE(silent_proxy_->receive(&got, 100));
    EXPECT_EQ(0u, got.find("INVITE sip:2000@127.0.0.1 SIP/2.0\r\n")) << got;
    mgr().DeleteCallFromHash(call);
}

class BothProxiesSilentTest : public SipPortingTest {
protected:
    void configure() override {
        use_silent_proxy();
        sip_config_WA sip;
        sip->backup_proxy_addr = "127.0.0.2";
        sip->backup_proxy_port = qdtest::free_loopback_udp_port();
        sip->register_w_proxy = true;
        sip->register_w_backup_proxy = true;
    }
};

TEST_F(BothProxiesSilentTest, RequestUnansweredByTheBackupMovesThePhoneBackToThePrimary) {
    call_out("2000@127.0.0.1", 0);
    dispatch(8000, [&] { return calls_in_table() == 0; });
    // The primary's time-out sent the INVITE to the backup and reported the primary's
    // registration; the backup's time-out moved the profiles back, reported the
    // backup's registration and ended the call, which no session holds.
    EXPECT_EQ(0u, calls_in_table());
    EXPECT_EQ(1, traced_count("Resending INVITE to backup proxy"));
    EXPECT_TRUE(traced("Primary registration result 1: Request timeout"));
    EXPECT_TRUE(traced("Request INVITE timeout."));
    EXPECT_TRUE(traced("Backup registration result 1: Request timeout"));
    EXPECT_TRUE(traced("Switching to primary proxy 127.0.0.1"));
    {
        sip_config_RA sip;
        EXPECT_FALSE(sip->using_backup_proxy);
    }
    EXPECT_TRUE(events_.empty());
}

// The backup proxy on the primary's host, on another port: the request resent to
// it times out for good (the port tells the two apart) instead of being resent
// again and again.
class ProxiesOnOneHostTest : public SipPortingTest {
protected:
    void configure() override {
        use_silent_proxy();
        sip_config_WA sip;
        sip->backup_proxy_addr = "127.0.0.1";
        sip->backup_proxy_port = qdtest::free_loopback_udp_port();
    }
};

TEST_F(ProxiesOnOneHostTest, RequestUnansweredByTheBackupOnTheSameHostTimesOut) {
    call_out("2000@127.0.0.1", 0);
    dispatch(8000, [&] { return calls_in_table() == 0; });
    EXPECT_EQ(0u, calls_in_table());
    EXPECT_EQ(1, traced_count("Resending INVITE to backup proxy"));
    EXPECT_TRUE(traced("Request INVITE timeout."));
    {
        sip_config_RA sip;
        EXPECT_FALSE(sip->using_backup_proxy);
    }
}

class ByeBackupTest : public SipPortingTest {
protected:
    void configure() override {
        primary_port_ = qdtest::free_loopback_udp_port();
        backup_port_ = qdtest::free_loopback_udp_port();
        sip_config_WA sip;
        sip->current_proxy_addr = "127.0.0.1";
        sip->current_proxy_port = primary_port_;
        sip->backup_proxy_addr = "127.0.0.2";
        sip->backup_proxy_port = backup_port_;
    }
    uint16_t primary_port_ = 0;
    uint16_t backup_port_ = 0;
};

TEST_F(ByeBackupTest, ByeUnansweredByThePrimaryGoesToTheBackupUnchanged) {
    // The call comes through the primary proxy, which is gone when the phone hangs up.
    const std::string contact = "sip:sipp@127.0.0.1:" + std::to_string(primary_port_);
    auto backup = this->sipp("backup_bye",
                             sipp_recv("BYE", false, sipp_expect("^BYE " + contact + " SIP/2\\.0", "r")) +
                                 "  <Reference variables=\"r\" />\n" + sipp_response("200 OK"),
                             backup_port_, "127.0.0.2");
    on_event = [&](const SeenEvent& e) {
        if (e.type == QD_Sip_Invite) {
            EXPECT_TRUE(mgr().Send2XXResponse(e.call, "INVITE", 200, nullptr, false, nullptr));
        }
    };
    auto primary = this->sipp("primary",
                              sipp_request("INVITE", "1", false, "", sipp_sdp()) +
                                  sipp_recv("200", true, "", false, true) + sipp_request("ACK", "1", true),
                              primary_port_);
    EXPECT_EQ(0, dispatch_until_exit(*primary, 8000)) << sipp_output("primary");
    dispatch(200);
    ASSERT_NE(nullptr, find(QD_Sip_Ack));
    ASSERT_TRUE(mgr().SendBye(find(QD_Sip_Ack)->call));
    EXPECT_EQ(0, dispatch_until_exit(*backup, 8000)) << sipp_output("backup_bye");
    dispatch(300);
    EXPECT_TRUE(traced("Resending BYE to backup proxy"));
    EXPECT_EQ(0u, calls_in_table()); // the backup's 200 ended it
}

// A call its user gave up (CANCEL) while the proxies are silent: what times out,
// the INVITE whose CANCEL waits for a provisional answer or the CANCEL sent after
// one, ends the call; it is sent to no other proxy and reported to no registration.
class CancelledCallTimeoutTest : public BothProxiesSilentTest {};

TEST_F(CancelledCallTimeoutTest, AGivenUpCallEndsWithoutTouchingProxiesOrRegistrations) {
    for (const bool provisional : {false, true}) {
        SCOPED_TRACE(provisional ? "CANCEL after a 180" : "CANCEL before any answer");
        const int results = traced_count("registration result");
        const int resent = traced_count("Resending");
        SdfCallObject* call = call_out("2000@127.0.0.1", 0);
        std::string invite;
        ASSERT_TRUE(silent_proxy_->receive(&invite, 2000));
        if (provisional) {
            // The proxy's 180, made of the INVITE's own lines.
            std::string ringing = "SIP/2.0 180 Ringing\r\n";
            for (const char* name : {"Via: ", "From: ", "To: ", "Call-ID: ", "CSeq: "}) {
                const size_t at = invite.find(std::string("\r\n") + name);
                ASSERT_NE(std::string::npos, at) << name << " in " << invite;
                const size_t end = invite.find("\r\n", at + 2);
                ringing += invite.substr(at + 2, end - at - 2) + (std::string(name) == "To: " ? ";tag=p1" : "") + "\r\n";
            }
            ringing += "Content-Length: 0\r\n\r\n";
            ASSERT_TRUE(silent_proxy_->send_to(port_, ringing));
            dispatch(5000, [&] { return call->callInfo.state == SDF_CALL_RINGING_RECEIVED; });
            ASSERT_EQ(SDF_CALL_RINGING_RECEIVED, call->callInfo.state);
        }
        ASSERT_TRUE(mgr().SendCancel(call));
        dispatch(20000, [&] { return calls_in_table() == 0; });
        EXPECT_EQ(0u, calls_in_table());
        EXPECT_EQ(results, traced_count("registration result"));
        EXPECT_EQ(resent, traced_count("Resending"));
        {
            sip_config_RA sip;
            EXPECT_FALSE(sip->using_backup_proxy);
        }
        // A CANCEL went out only after the provisional answer.
        int cancels = 0;
        std::string got;
        while (silent_proxy_->receive(&got, 300))
            cancels += got.rfind("CANCEL ", 0) == 0;
        EXPECT_EQ(provisional, cancels > 0);
    }
}

TEST_F(SipPortingTest, OkWithoutAckTimesOutIntoAnEventForTheSession) {
    mgr().has_session = true;
    on_event = [&](const SeenEvent& e) {
        if (e.type == QD_Sip_Invite) {
            EXPECT_TRUE(mgr().Send2XXResponse(e.call, "INVITE", 200, nullptr, false, nullptr));
        }
    };
    auto sipp = this->sipp("noack",
                           sipp_request("INVITE", "1", false, "", sipp_sdp()) +
                               sipp_recv("200", true, "", false, true) + sipp_pause(3000),
                           qdtest::free_loopback_udp_port());
    dispatch(8000, [&] { return find(QD_Sip_Timeout) != nullptr; });
    ASSERT_NE(nullptr, find(QD_Sip_Timeout));
    EXPECT_EQ(find(QD_Sip_Invite)->call, find(QD_Sip_Timeout)->call);
    EXPECT_TRUE(traced("Response INVITE timeout."));
    mgr().DeleteCallFromHash(find(QD_Sip_Timeout)->call);
    sipp->wait(5000);
}

} // namespace
