// test-labels: peer netns slow
// Outgoing calls on the wire, driven by the hook and the keys, against SIPp as the
// proxy on 127.0.0.1:5070: the handset lifted with "2001" sends
// "INVITE sip:2001@127.0.0.1:5070" with the line's media ("a=ptime:20"); the
// far end's 180 and 200 are acknowledged; the hold key sends a re-INVITE with
// connection address 0.0.0.0, the line's media port and "Korvan-Data: hold=on;", pressed again one
// with the own address, the origin's version raised by one and "hold=off;"; the
// handset put down sends BYE, or CANCEL while the INVITE still rings. Failure
// answers are acknowledged; 415 with encryption normally on (PBX proxy) brings
// one new INVITE without encryption, 302 one to the Contact it names; each
// failure and each copy of it gets one ACK. After a refused primary registration
// calls go to the backup proxy on 5080.
#include "e2e/phone_harness.h"

#include "e2e/e2e_scenarios.h"

#include <cstdlib>

namespace {

using namespace e2e;

class OutgoingE2E : public E2ETest {};

// The origin line's session version of an SDP body (-1 when none).
long origin_version(const std::string& msg) {
    std::smatch m;
    if (std::regex_search(msg, m, std::regex("\no=[^ ]+ [^ ]+ ([0-9]+) ")))
        return std::atol(m[1].str().c_str());
    return -1;
}

// The INVITE of "2001" as the proxy sees it, answered 180 and 200 (with the far
// end's SDP), then the ACK.
std::string proxy_answers_invite() {
    return recv_request("INVITE", {"^INVITE sip:2001@127\\.0\\.0\\.1:5070 SIP/2\\.0", "m=audio [0-9]+ RTP/AVP",
                                   "a=ptime:20"},
                        " rrs=\"true\"") +
           send_response("100 Trying") + send_response("180 Ringing") + pause_ms(200) +
           send_response("200 OK", "", far_sdp()) + recv_request("ACK");
}

// A re-INVITE from the phone answered 200 with SDP, then its ACK.
std::string proxy_answers_reinvite(const std::vector<std::string>& checks) {
    return recv_request("INVITE", checks) + send_response("200 OK", "", far_sdp(2)) + recv_request("ACK");
}

TEST_F(OutgoingE2E, DialledCallIsHeldRetrievedAndHungUp) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    QD_RUN_IN_NETNS([&] {
        Phone phone;
        std::string body = proxy_answers_invite() +
                           proxy_answers_reinvite({"c=IN IP4 0\\.0\\.0\\.0", "Korvan-Data: hold=on;"}) +
                           proxy_answers_reinvite({"c=IN IP4 127\\.0\\.0\\.1", "Korvan-Data: hold=off;"}) +
                           recv_request("BYE") + send_response("200 OK");
        SippPeer proxy("proxy", scenario("proxy", body + reference_all(body)), kProxyPort);
        ASSERT_TRUE(proxy.started());
        phone.off_hook("2001");
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
        phone.press(BN_HOLD);
        ASSERT_TRUE(phone.wait_state(1, S_State_On_Hold));
        phone.press(BN_HOLD);
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
        phone.on_hook();
        EXPECT_EQ(0, proxy.finish());
        EXPECT_TRUE(eventually([&] { return phone.state(1) == S_State_Idle; }));

        const std::vector<std::string> invites = sipp_messages_starting(proxy.messages(), "INVITE ");
        ASSERT_EQ(3u, invites.size());
        for (const std::string& invite : invites)
            EXPECT_TRUE(content_length_fits(invite)) << invite;
        // The retrieve offers the next version of the phone's session description.
        EXPECT_EQ(origin_version(invites[1]) + 1, origin_version(invites[2]));
        EXPECT_EQ(header_of(invites[0], "Call-ID"), header_of(invites[2], "Call-ID"));
        EXPECT_NE(std::string::npos, invites[0].find("m=audio 20000 RTP/AVP"));
        // The hold offer names the call's port too, not the SDP setting's default.
        EXPECT_NE(std::string::npos, invites[1].find("m=audio 20000 RTP/AVP")) << invites[1];
    });
}

// The handset put down while the far end rings: CANCEL, 200, 487, ACK.
TEST_F(OutgoingE2E, HangingUpWhileRingingCancels) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    QD_RUN_IN_NETNS([&] {
        Phone phone;
        const std::string body =
            recv_request("INVITE") + send_response("180 Ringing") +
            "  <recv request=\"CANCEL\">\n    <action>\n"
            "      <ereg regexp=\"CSeq: ([0-9]+) CANCEL\" search_in=\"msg\" assign_to=\"all,n\"/>\n"
            "    </action>\n  </recv>\n" +
            send_response("200 OK") +
            "  <send><![CDATA[\nSIP/2.0 487 Request Terminated\n[last_Via:]\n[last_From:]\n"
            "[last_To:];tag=[pid]SIPpTag[call_number]\n[last_Call-ID:]\nCSeq: [$n] INVITE\nContent-Length: 0\n\n]]></send>\n" +
            recv_request("ACK") + "  <Reference variables=\"all\" />\n";
        SippPeer proxy("proxy", scenario("proxy", body), kProxyPort);
        ASSERT_TRUE(proxy.started());
        phone.off_hook("2001");
        ASSERT_TRUE(eventually([&] { return proxy.messages().find("SIP/2.0 180") != std::string::npos; }));
        ASSERT_TRUE(eventually([&] { return phone.state(1) == S_State_Trying; }));
        phone.on_hook();
        EXPECT_EQ(0, proxy.finish());
        EXPECT_TRUE(eventually([&] { return phone.state(1) == S_State_Idle; }));
    });
}

// The ACKs the phone sent in a call (its Call-ID).
size_t acks_sent(const std::string& trace, const std::string& call_id) {
    size_t n = 0;
    for (const std::string& ack : phone_sent(trace, "ACK "))
        n += ack.find("Call-ID: " + call_id) != std::string::npos ? 1 : 0;
    return n;
}

// Final failures are acknowledged, each once; 415 and 302 bring one new INVITE,
// 302 to the Contact it names, and the answer to that one ends the call.
TEST_F(OutgoingE2E, FailureAnswersAreAcknowledged) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    struct Case {
        const char* status;
        const char* extra;
        const char* retry;  // what marks the new INVITE (empty: none expected)
        int encryption_mode;
    } cases[] = {
        {"486 Busy Here", "", "", 3},
        {"404 Not Found", "", "", 3},
        {"603 Decline", "", "", 3},
        {"415 Unsupported Media Type", "", "m=audio [0-9]+ RTP/AVP ", 0},
        // The target alone: a phone that took SIPp's own address would call it
        // again and be redirected once more.
        {"302 Moved Temporarily", "Contact: <sip:3001@127.0.0.1:5070>\n", "^INVITE sip:3001@127\\.0\\.0\\.1:5070 ", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        {
            sip_config_WA sip;
            sip->encryption_mode = c.encryption_mode;
        }
        QD_RUN_IN_NETNS([&] {
            Phone phone;
            // The PBX proxy (its encryption retry).
            phone.mgr().SetPrimaryThirdPartyProxy(false);
            const bool retry = *c.retry != 0;
            // First call: the failure; a retry (a call of its own) is declined.
            std::string body;
            if (retry)
                body += "  <recv request=\"INVITE\" next=\"retry\" test=\"again\">\n    <action>\n"
                        "      <ereg regexp=\"" + std::string(c.retry) +
                        "\" search_in=\"msg\" assign_to=\"again\"/>\n    </action>\n  </recv>\n";
            else
                body += recv_request("INVITE");
            body += send_response(c.status, c.extra) + recv_request("ACK");
            if (retry)
                body += "  <nop next=\"end\" />\n  <label id=\"retry\" />\n" + send_response("603 Decline") +
                        recv_request("ACK") + "  <label id=\"end\" />\n";
            SippPeer proxy("proxy", scenario("proxy", body), kProxyPort, "", {}, retry ? 2 : 1);
            ASSERT_TRUE(proxy.started());
            // The failure clears the line by posting its call key (INT_CALL_DISCONNECT 2).
            const std::string key_taken = "Hook Info: BN_CALL1. DNIS: NULL";
            const int keys = traced_count(key_taken);
            const int failures = traced_count("NotifyCallFailed: Session 1");
            const size_t trace_before = trace_text().size();
            phone.off_hook("2001");
            EXPECT_EQ(0, proxy.finish());
            const std::vector<std::string> invites = sipp_messages_starting(proxy.messages(), "INVITE ");
            ASSERT_EQ(retry ? 2u : 1u, invites.size()) << proxy.messages();
            if (c.encryption_mode == 0) {
                EXPECT_NE(std::string::npos, invites[0].find("RTP/SAVP")) << invites[0];
            }
            // The ACK leaves with the toolkit before call control has taken the
            // failure, and the call key it posts is handled later still: a hook
            // before that would be taken first, and the key would then seize the
            // freed line again.
            // (The redirected call's refusal posts none.)
            if (!retry || c.encryption_mode == 0) {
                EXPECT_TRUE(wait_traced(key_taken, keys + 1));
            } else {
                EXPECT_TRUE(wait_traced("NotifyCallFailed: Session 1", failures + 1));
            }
            // One ACK, the SIP stack's as the failure arrived; call control sends none.
            EXPECT_EQ(1u, acks_sent(trace_text(), header_of(invites[0], "Call-ID")));
            phone.on_hook();
            EXPECT_TRUE(eventually([&] { return phone.state(1) == S_State_Idle; }));
            // The new INVITE is the one the failure asks for, and the answer to it
            // (the retry's 603, SIPp's last) ends the call: the phone sent no third.
            const std::vector<std::string> answers = sipp_messages_starting(proxy.messages(), "SIP/2.0 ");
            ASSERT_EQ(retry ? 2u : 1u, answers.size()) << proxy.messages();
            EXPECT_EQ(0u, answers[0].find(std::string("SIP/2.0 ") + c.status)) << answers[0];
            const std::vector<std::string> sent = phone_requests(trace_text().substr(trace_before), "INVITE ");
            EXPECT_EQ(invites.size(), sent.size());
            if (retry) {
                EXPECT_TRUE(std::regex_search(invites[1], std::regex(c.retry))) << invites[1];
                EXPECT_EQ(0u, answers[1].find("SIP/2.0 603 Decline")) << answers[1];
            }
        });
    }
}

// A failure is acknowledged once as it arrives and once more for each copy the
// far end sends again (as it does when its ACK was lost). The far end sends the
// copy once the phone has finished with the failure.
TEST_F(OutgoingE2E, AFailureIsAcknowledgedOncePerCopyReceived) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    {
        sip_config_WA sip;
        sip->encryption_mode = 3;
    }
    for (const char* status : {"486 Busy Here", "488 Not Acceptable Here", "606 Not Acceptable"}) {
        SCOPED_TRACE(status);
        QD_RUN_IN_NETNS([&] {
            Phone phone;
            // The failure is made of the INVITE's header values, so that the copy
            // sent after another request is the same message.
            auto keep = [](const std::string& header, const std::string& name) {
                return "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"" + header +
                       "\" check_it=\"true\" assign_to=\"" + name + "\" />\n";
            };
            const std::string failure = "  <send><![CDATA[\nSIP/2.0 " + std::string(status) +
                                        "\nVia: [$via]\nFrom: [$from]\nTo: [$to];tag=[pid]SIPpTag[call_number]\n"
                                        "Call-ID: [call_id]\nCSeq: [$cseq]\nContent-Length: 0\n\n]]></send>\n";
            const std::string body = "  <recv request=\"INVITE\">\n    <action>\n" + keep("Via:", "via") +
                                     keep("From:", "from") + keep("To:", "to") + keep("CSeq:", "cseq") +
                                     "    </action>\n  </recv>\n" + failure + recv_request("ACK") +
                                     recv_request("OPTIONS") + failure + recv_request("ACK");
            SippPeer proxy("proxy", scenario("proxy", body), kProxyPort);
            ASSERT_TRUE(proxy.started());
            const std::string key_taken = "Hook Info: BN_CALL1. DNIS: NULL";
            const int keys = traced_count(key_taken);
            phone.off_hook("2001");
            // Call control has taken the failure (its call key is handled last).
            ASSERT_TRUE(wait_traced(key_taken, keys + 1)) << proxy.errors();
            const std::vector<std::string> invites = sipp_requests_starting(proxy.messages(), "INVITE ");
            ASSERT_EQ(1u, invites.size()) << proxy.messages();
            const std::string call_id = header_of(invites[0], "Call-ID");
            EXPECT_EQ(1u, acks_sent(trace_text(), call_id));

            ASSERT_TRUE(trigger_sipp(kProxyPort, call_id, 1));
            EXPECT_EQ(0, proxy.finish()) << proxy.errors();
            EXPECT_EQ(2u, acks_sent(trace_text(), call_id));
            EXPECT_EQ(2u, sipp_messages_starting(proxy.messages(), "ACK ").size()) << proxy.messages();
            phone.on_hook();
            EXPECT_TRUE(eventually([&] { return phone.state(1) == S_State_Idle; }));
        });
    }
}

// A refused primary registration sends calls to the backup proxy.
TEST_F(OutgoingE2E, CallsGoToTheBackupProxyAfterThePrimaryRefused) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    {
        sip_config_WA sip;
        sip->register_w_proxy = true;
        sip->register_w_backup_proxy = true;
        sip->current_proxy_addr = "";
        sip->current_proxy_port = 0;
    }
    QD_RUN_IN_NETNS([&] {
        SippPeer primary("primary", scenario("registrar", recv_request("REGISTER") + send_response("403 Forbidden")),
                         kProxyPort);
        const std::string backup_body =
            recv_request("REGISTER") +
            "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag[call_number]\n"
            "[last_Call-ID:]\n[last_CSeq:]\n[last_Contact:]\nExpires: 3600\nContent-Length: 0\n\n]]></send>\n";
        SippPeer backup("backup", scenario("registrar", backup_body), kBackupPort);
        ASSERT_TRUE(primary.started() && backup.started());
        Phone phone(Phone::Options{false});
        phone.start_registration(true, true);
        EXPECT_EQ(0, primary.finish());
        EXPECT_EQ(0, backup.finish());
        ASSERT_TRUE(eventually([&] { return phone.mgr().IsUsingBackupProxy() && phone.ctl().IsSipUp(); }));

        SippPeer proxy("backup proxy",
                       scenario("proxy", recv_request("INVITE") + send_response("486 Busy Here") + recv_request("ACK")),
                       kBackupPort);
        ASSERT_TRUE(proxy.started());
        phone.off_hook("2001");
        EXPECT_EQ(0, proxy.finish());
        phone.on_hook();
    });
}

} // namespace
