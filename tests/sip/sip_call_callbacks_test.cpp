// test-labels: unit peer
// The INVITE-dialog callbacks against SIPp on loopback: an incoming call answered,
// re-INVITEd and ended by the far end, INVITEs without SDP answered from the profile
// of the encryption mode, an offer without common media refused with 606, a CANCEL
// of a ringing call, the progress of an outgoing call (100, 183, 180 with SDP, 200),
// and 401/407 challenges: answered once with the credentials of the settings, again
// only for a stale nonce, never for Basic (the call fails instead).
#include "sip/sip_call_fixture.h"

namespace {

using namespace siptest;

// The header section of the n-th message (from 0) in SIPp's log that starts with
// start; "" when there is none.
std::string message_head(const std::string& wire, const std::string& start, int n = 0) {
    size_t at = std::string::npos;
    for (int i = 0; i <= n; ++i) {
        at = wire.find("\n" + start, at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos)
            return std::string();
    }
    size_t end = wire.find("\n\r\n", at);
    end = std::min(end, wire.find("\n\n", at));
    return wire.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

// How many lines of the header section start with prefix.
int lines_starting(const std::string& head, const std::string& prefix) {
    int n = 0;
    for (size_t at = head.find("\n" + prefix); at != std::string::npos; at = head.find("\n" + prefix, at + 1))
        ++n;
    return n;
}

// Each method the phone takes is announced once, in its own Allow header.
void expect_allow_once_each(const std::string& head) {
    SCOPED_TRACE(head);
    ASSERT_FALSE(head.empty());
    EXPECT_EQ(9, lines_starting(head, "Allow:"));
    for (const char* method : {"INVITE", "BYE", "CANCEL", "ACK", "OPTIONS", "REGISTER", "NOTIFY", "MESSAGE", "REFER"})
        EXPECT_EQ(1, lines_starting(head, std::string("Allow: ") + method + "\r")) << method;
}

class SipCallCallbacksTest : public SipCallTest {
protected:
    uint16_t sipp_port_ = qdtest::free_loopback_udp_port();
};

TEST_F(SipCallCallbacksTest, IncomingCallIsAnsweredReinvitedAndEndedByTheFarEnd) {
    on_event = [&](const SeenEvent& e) {
        if (e.type == QD_Sip_Invite) {
            EXPECT_TRUE(mgr().SendResponse(e.call, "INVITE", 180, nullptr));
            EXPECT_TRUE(mgr().Send2XXResponse(e.call, "INVITE", 200, nullptr, false, nullptr));
        } else if (e.type == QD_Sip_ReInvt) {
            EXPECT_TRUE(mgr().Send2XXResponse(e.call, "INVITE", 200, nullptr, false, nullptr));
        } else if (e.type == QD_Sip_Bye) {
            mgr().DeleteCallFromHash(e.call);
        }
    };
    auto sipp = this->sipp("in",
                           sipp_request("INVITE", "1", false, "", sipp_sdp()) + sipp_recv("180", true) +
                               sipp_recv("200", true, "", false, true) + sipp_request("ACK", "1", true) +
                               sipp_pause(200) + sipp_request("INVITE", "2", true, "", sipp_sdp()) +
                               sipp_recv("200", true) + sipp_request("ACK", "2", true, "", sipp_sdp()) +
                               sipp_pause(200) + sipp_request("BYE", "3", true) + sipp_recv("200", true),
                           sipp_port_);
    dispatch(10000, [&] { return find(QD_Sip_Bye) != nullptr; });
    EXPECT_EQ(0, sipp->wait(5000)) << sipp_output("in") << sipp_messages("in");
    ASSERT_EQ((std::vector<int>{QD_Sip_Invite, QD_Sip_Ack, QD_Sip_ReInvt, QD_Sip_Ack, QD_Sip_Bye}), types());
    const SeenEvent* invite = find(QD_Sip_Invite);
    ASSERT_NE(nullptr, invite);
    ASSERT_TRUE(invite->has_media);
    EXPECT_EQ(0, invite->media.payload);
    EXPECT_EQ(6000, ntohs(invite->media.address.sin_port));
    EXPECT_FALSE(invite->front);
    EXPECT_FALSE(events_[1].has_media); // the first ACK carried no SDP
    EXPECT_TRUE(events_[3].has_media);  // the re-INVITE's ACK did
    EXPECT_EQ(0u, calls_in_table());
    EXPECT_TRUE(traced("SDF callback: sdf_cbk_uaNewCallReceived"));
    EXPECT_TRUE(traced("SDF callback: sdf_cbk_uaReInviteAcknowledged"));

    // What SIPp received: 180 without Contact, the 200 to INVITE with Contact and
    // the answer SDP, the 200 to BYE without Contact.
    const std::string wire = sipp_messages("in");
    const size_t ringing = wire.find("SIP/2.0 180");
    const size_t ok = wire.find("SIP/2.0 200", ringing);
    ASSERT_NE(std::string::npos, ringing) << wire;
    ASSERT_NE(std::string::npos, ok) << wire;
    EXPECT_EQ(std::string::npos, wire.substr(ringing, ok - ringing).find("Contact:")) << wire;
    const size_t bye_ok = wire.rfind("SIP/2.0 200");
    EXPECT_NE(std::string::npos, wire.substr(ok, 400).find("Contact:"));
    EXPECT_NE(std::string::npos, wire.find("m=audio", ok));
    EXPECT_EQ(std::string::npos, wire.substr(bye_ok).find("Contact:")) << wire.substr(bye_ok);
    expect_allow_once_each(message_head(wire, "SIP/2.0 180"));
    expect_allow_once_each(message_head(wire, "SIP/2.0 200"));
}

TEST_F(SipCallCallbacksTest, InviteWithoutSdpIsAnsweredWithTheOfferOfTheEncryptionModesProfile) {
    struct Case {
        int32_t mode;
        const char* proto;
    } cases[] = {{2, "RTP/SAVP"}, {3, "RTP/AVP"}};
    for (const Case& c : cases) {
        {
            sip_config_WA sip;
            sip->encryption_mode = c.mode;
        }
        events_.clear();
        on_event = [&](const SeenEvent& e) {
            if (e.type == QD_Sip_Invite) {
                EXPECT_FALSE(e.has_media);
                EXPECT_TRUE(mgr().Send2XXResponse(e.call, "INVITE", 200, nullptr, false, nullptr));
            } else if (e.type == QD_Sip_Bye) {
                mgr().DeleteCallFromHash(e.call);
            }
        };
        const std::string name = "nosdp" + std::to_string(c.mode);
        auto sipp = this->sipp(name,
                               sipp_request("INVITE", "1", false) +
                                   sipp_recv("200", true, sipp_expect(std::string("m=audio [0-9]+ ") + c.proto + " ", "m"),
                                             false, true) +
                                   "  <Reference variables=\"m\" />\n" + sipp_request("ACK", "1", true, "", sipp_sdp()) +
                                   sipp_pause(100) + sipp_request("BYE", "2", true) + sipp_recv("200", true),
                               qdtest::free_loopback_udp_port());
        dispatch(10000, [&] { return find(QD_Sip_Bye) != nullptr; });
        EXPECT_EQ(0, sipp->wait(5000)) << c.mode << sipp_output(name);
        EXPECT_EQ((std::vector<int>{QD_Sip_Invite, QD_Sip_Ack, QD_Sip_Bye}), types()) << c.mode;
        ASSERT_NE(nullptr, find(QD_Sip_Ack));
        EXPECT_TRUE(find(QD_Sip_Ack)->has_media);
        EXPECT_EQ(0, find(QD_Sip_Ack)->media.payload);
    }
}

TEST_F(SipCallCallbacksTest, OfferWithoutCommonMediaIsRefusedWith606AndPostsNothing) {
    const std::string opus = "v=0\no=sipp 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
                             "m=audio 6000 RTP/AVP 96\na=rtpmap:96 opus/48000/2\n";
    auto sipp = this->sipp("nomedia",
                           sipp_request("INVITE", "1", false, "", opus) + sipp_recv("606", true) +
                               sipp_request("ACK", "1", true),
                           sipp_port_);
    const int code = dispatch_until_exit(*sipp, 3000);
    EXPECT_EQ(0, code) << sipp_output("nomedia");
    dispatch(300);
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(traced("Media matching failed."));
    EXPECT_TRUE(traced("SDF callback: sdf_cbk_uaFailedCallAcknowledged (ACK on final failure message called)"));
    EXPECT_EQ(0u, calls_in_table());
}

TEST_F(SipCallCallbacksTest, CancelOfARingingCallIsAnsweredAndPosted) {
    on_event = [&](const SeenEvent& e) {
        if (e.type == QD_Sip_Invite) {
            EXPECT_TRUE(mgr().SendResponse(e.call, "INVITE", 180, nullptr));
        } else if (e.type == QD_Sip_Cancel) {
            EXPECT_TRUE(mgr().SendResponse(e.call, "INVITE", 487, nullptr));
        }
    };
    const std::string cancel =
        "  <send><![CDATA[\nCANCEL sip:1001@[remote_ip]:[remote_port] SIP/2.0\n[last_Via:]\n"
        "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n"
        "To: <sip:1001@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 CANCEL\n"
        "Max-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
    auto sipp = this->sipp("cancel",
                           sipp_request("INVITE", "1", false, "", sipp_sdp()) + sipp_recv("180", true) + cancel +
                               sipp_recv("200", true) + sipp_recv("487", true) + sipp_request("ACK", "1", true),
                           sipp_port_);
    const int code = dispatch_until_exit(*sipp, 8000);
    EXPECT_EQ(0, code) << sipp_output("cancel");
    dispatch(300);
    EXPECT_EQ((std::vector<int>{QD_Sip_Invite, QD_Sip_Cancel}), types());
    EXPECT_EQ(find(QD_Sip_Invite)->call, find(QD_Sip_Cancel)->call);
    EXPECT_EQ(0u, calls_in_table()); // the ACK of the 487 took it out
}

TEST_F(SipCallCallbacksTest, ProgressOfAnOutgoingCallIsPostedRingingBackSessionProgressAndOkFront) {
    SdfCallObject* call = nullptr;
    on_event = [&](const SeenEvent& e) {
        if (e.type == QD_Sip_Ok) {
            EXPECT_TRUE(mgr().SendAck(e.call, nullptr));
            EXPECT_TRUE(mgr().SendBye(e.call));
        }
    };
    auto sipp = this->sipp("out",
                           sipp_recv("INVITE", false) + sipp_response("100 Trying") +
                               sipp_response("183 Session Progress") +
                               sipp_response("180 Ringing", "", sipp_sdp()) +
                               sipp_response("200 OK", "", sipp_sdp()) + sipp_recv("ACK", false) +
                               sipp_recv("BYE", false) + sipp_response("200 OK"),
                           sipp_port_);
    dispatch(300);
    call = call_out("service@127.0.0.1", sipp_port_);
    const int code = dispatch_until_exit(*sipp, 10000);
    EXPECT_EQ(0, code) << sipp_output("out");
    dispatch(300);
    // The front events may overtake the ringing one.
    ASSERT_EQ(3u, events_.size());
    const SeenEvent* ringing = find(QD_Sip_Ringing);
    const SeenEvent* progress = find(QD_Sip_Session_Progress);
    const SeenEvent* ok = find(QD_Sip_Ok);
    ASSERT_TRUE(ringing && progress && ok);
    EXPECT_FALSE(ringing->has_media);
    EXPECT_FALSE(ringing->front);
    EXPECT_TRUE(progress->has_media);
    EXPECT_TRUE(progress->front);
    EXPECT_TRUE(ok->front);
    EXPECT_EQ(call, ok->call);
    EXPECT_TRUE(traced("Far end call progress: TRYING"));
    EXPECT_TRUE(traced("Far end call progress: RINGING"));
    EXPECT_TRUE(traced("Far end call progress: SESSION PROGRESS"));
    EXPECT_EQ(0u, calls_in_table()); // the answered BYE removed the call
}

// A challenge SIPp sends to the INVITE it received last.
std::string challenge(const std::string& header, bool stale = false) {
    return sipp_response("407 Proxy Authentication Required",
                         header + ": Digest realm=\"qd7\", nonce=\"n1\"" + (stale ? ", stale=true" : "") + "\n");
}

TEST_F(SipCallCallbacksTest, ChallengedInviteIsRepeatedOnceWithCredentialsAndFailsWhenRefusedAgain) {
    const std::string retried = sipp_expect("Proxy-Authorization: Digest username=\"1001\"", "a") +
                                sipp_expect("Korvan-Data: retry-me", "k") + sipp_expect("m=audio", "s");
    auto sipp = this->sipp("auth",
                           sipp_recv("INVITE", false) + challenge("Proxy-Authenticate") + sipp_recv("ACK", false) +
                               sipp_recv("INVITE", false, retried) +
                               "  <Reference variables=\"a,k,s\" />\n" + challenge("Proxy-Authenticate") +
                               sipp_recv("ACK", false) + sipp_pause(1500),
                           sipp_port_);
    dispatch(300);
    SdfCallObject* call = call_out("service@127.0.0.1", sipp_port_);
    dispatch(10000, [&] { return find(QD_Sip_Call_Failed) != nullptr; });
    ASSERT_NE(nullptr, find(QD_Sip_Call_Failed)) << sipp_output("auth");
    EXPECT_EQ(call, find(QD_Sip_Call_Failed)->call);
    EXPECT_EQ(2, find(QD_Sip_Call_Failed)->extra);
    EXPECT_EQ(0, sipp->wait(5000)) << sipp_output("auth"); // no third INVITE came
    EXPECT_TRUE(traced("sdf_cbk_uaCallFailed: respcode=407"));
    EXPECT_EQ(1, traced_count("Credentials for INVITE were refused"));
    mgr().DeleteCallFromHash(call);
    // The first INVITE and the one with credentials carry each single header once.
    const std::string wire = sipp_messages("auth");
    for (int n : {0, 1}) {
        const std::string head = message_head(wire, "INVITE sip:", n);
        SCOPED_TRACE(head);
        for (const char* name : {"User-Agent:", "Call-ID:", "CSeq:", "From:", "To:", "Max-Forwards:", "Contact:"})
            EXPECT_EQ(1, lines_starting(head, name)) << name;
        expect_allow_once_each(head);
    }
    EXPECT_EQ(1, lines_starting(message_head(wire, "INVITE sip:", 1), "Proxy-Authorization:"));
}

TEST_F(SipCallCallbacksTest, StaleNonceIsAnsweredAgain) {
    on_event = [&](const SeenEvent& e) {
        if (e.type == QD_Sip_Ok) {
            EXPECT_TRUE(mgr().SendAck(e.call, nullptr));
            EXPECT_TRUE(mgr().SendBye(e.call));
        }
    };
    auto sipp = this->sipp("stale",
                           sipp_recv("INVITE", false) + challenge("Proxy-Authenticate") + sipp_recv("ACK", false) +
                               sipp_recv("INVITE", false) + challenge("Proxy-Authenticate", true) +
                               sipp_recv("ACK", false) + sipp_recv("INVITE", false) +
                               sipp_response("200 OK", "", sipp_sdp()) + sipp_recv("ACK", false) +
                               sipp_recv("BYE", false) + sipp_response("200 OK"),
                           sipp_port_);
    dispatch(300);
    call_out("service@127.0.0.1", sipp_port_);
    const int code = dispatch_until_exit(*sipp, 10000);
    EXPECT_EQ(0, code) << sipp_output("stale");
    dispatch(300);
    EXPECT_EQ((std::vector<int>{QD_Sip_Ok}), types());
    EXPECT_EQ(0u, calls_in_table());
}

TEST_F(SipCallCallbacksTest, ChallengedByeIsRepeatedOnceWithCredentials) {
    const std::string www = "WWW-Authenticate: Digest realm=\"qd7\", nonce=\"b1\"\n";
    struct Case {
        const char* name;
        const char* final_status; // the far end's answer to the BYE with credentials
    } cases[] = {{"bye_auth_ok", "200 OK"}, {"bye_auth_refused", "401 Unauthorized"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        on_event = [&](const SeenEvent& e) {
            if (e.type == QD_Sip_Invite) {
                EXPECT_TRUE(mgr().Send2XXResponse(e.call, "INVITE", 200, nullptr, false, nullptr));
            } else if (e.type == QD_Sip_Ack) {
                EXPECT_TRUE(mgr().SendBye(e.call));
            }
        };
        const std::string final_extra = std::string(c.final_status).rfind("401", 0) == 0 ? www : "";
        // A third BYE would be an unexpected message and fail the scenario.
        auto sipp = this->sipp(c.name,
                               sipp_request("INVITE", "1", false, "", sipp_sdp()) +
                                   sipp_recv("200", true, "", false, true) + sipp_request("ACK", "1", true) +
                                   sipp_recv("BYE", false) + sipp_response("401 Unauthorized", www) +
                                   sipp_recv("BYE", false,
                                             sipp_expect("Authorization: Digest username=\"1001\", realm=\"qd7\", "
                                                         "nonce=\"b1\"",
                                                         "a") +
                                                 "      <verifyauth assign_to=\"authvalid\" username=\"1001\" "
                                                 "password=\"secret\" />\n") +
                                   "  <Reference variables=\"a\" />\n" +
                                   // The far end checks the digest against the password of the
                                   // settings; a wrong one ends the scenario in failure.
                                   "  <nop hide=\"true\" test=\"authvalid\" next=\"good\" />\n" +
                                   sipp_response("403 Forbidden") + "  <recv request=\"NEVER\" timeout=\"100\" />\n" +
                                   "  <label id=\"good\" />\n" + sipp_response(c.final_status, final_extra) +
                                   sipp_pause(1000),
                               qdtest::free_loopback_udp_port());
        EXPECT_EQ(0, dispatch_until_exit(*sipp, 10000)) << sipp_output(c.name) << sipp_messages(c.name);
        dispatch(200);
        EXPECT_EQ((std::vector<int>{QD_Sip_Invite, QD_Sip_Ack}), types());
        EXPECT_EQ(0u, calls_in_table());
    }
    EXPECT_EQ(1, traced_count("Credentials for BYE were refused"));
}

TEST_F(SipCallCallbacksTest, BasicChallengeIsNeverAnsweredAndFailsTheCall) {
    auto sipp = this->sipp("basic",
                           sipp_recv("INVITE", false) +
                               sipp_response("401 Unauthorized", "WWW-Authenticate: Basic realm=\"qd7\"\n") +
                               sipp_recv("ACK", false) + sipp_pause(1000),
                           sipp_port_);
    dispatch(300);
    SdfCallObject* call = call_out("service@127.0.0.1", sipp_port_);
    const int code = dispatch_until_exit(*sipp, 4000);
    EXPECT_EQ(0, code) << sipp_output("basic");
    EXPECT_TRUE(traced("AUTHENTICATION SCHEME NOT SUPPORTED: Basic"));
    // The call fails like any refused one, so call control ends it.
    EXPECT_EQ((std::vector<int>{QD_Sip_Call_Failed}), types());
    EXPECT_EQ(std::string::npos, sipp_messages("basic").find("Authorization:"));
    mgr().DeleteCallFromHash(call);
}

} // namespace

namespace {

using namespace siptest;

TEST_F(SipCallCallbacksTest, CancelOfACallNotInTheTableIsAnsweredButNotPosted) {
    qdtest::UdpListener far;
    const std::string cancel = "CANCEL sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                               std::to_string(far.port()) +
                               ";branch=z9hG4bKc1\r\nFrom: <sip:a@127.0.0.1>;tag=9\r\nTo: <sip:1001@127.0.0.1>\r\n"
                               "Call-ID: gone@127.0.0.1\r\nCSeq: 1 CANCEL\r\nMax-Forwards: 70\r\n"
                               "Content-Length: 0\r\n\r\n";
    SdfCallObject* call = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
    {
        ESL_Guard<ESL_Mutex> guard(mgr().GetProfileManager()->GetLock());
        sdf_ivk_uaSetInitDataInCallObject(call, mgr().GetProfileManager()->GetProfile(0), nullptr);
    }
    SipError err = SDF_ERR_NONE;
    ASSERT_EQ(SDF_DECODE_OK, sdf_ivk_uaDecodeMessage(call, cancel.data(), nullptr,
                                                      static_cast<uint32_t>(cancel.size()), nullptr, nullptr, &err));
    EXPECT_FALSE(sdf_cbk_uaCancelReceived(&call, nullptr, &err));
    std::string answer;
    ASSERT_TRUE(far.receive(&answer, 2000));
    EXPECT_EQ(0u, answer.find("SIP/2.0 200 OK\r\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find("CSeq: 1 CANCEL")) << answer;
    sdf_ivk_uaFreeCallObject(call);
    dispatch(200);
    EXPECT_TRUE(events_.empty());
}

} // namespace
