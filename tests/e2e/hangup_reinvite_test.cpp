// test-labels: peer netns
// The handset put down while the phone's own re-INVITE waits for its final answer
// ends the call on the wire at once (RFC 5407): the BYE goes without waiting for
// that answer, the line and the screen are idle, and the answer that comes later
// only ends the re-INVITE (a 2xx or a failure acknowledged, the call not taken up
// again). SIPp on 127.0.0.1:5070 is the far end the phone calls.
// Rows: the hold re-INVITE answered 100 only, dropped (never answered), answered
// 200 or 487 after the BYE; the retrieve re-INVITE and the encryption re-INVITE
// answered 100 only; a hold answered 491, then asked again and answered 100 only.
// A 2xx to the re-INVITE that came just before the hang-up (its event still
// queued behind it) is acknowledged before the BYE.
#include "e2e/phone_harness.h"

#include "e2e/e2e_scenarios.h"
#include "e2e/phone_panel.h"
#include "e2e/udp_peer.h"

#include <cstring>

namespace {

using namespace e2e;

// The BYE of the phone, answered; a BYE that does not come within 10 s fails the
// scenario.
std::string takes_bye() {
    return "  <recv request=\"BYE\" timeout=\"10000\" />\n" + send_response("200 OK", "", "", false);
}

// A re-INVITE of the phone, given the answer that follows at once (none: it stays
// unanswered): its Via, From, To and CSeq kept in variables for an answer after
// other messages, and its copies, which the phone sends until an answer, taken
// whenever they come before the next message the far end waits for.
std::string keeps_reinvite(const std::string& answer = "") {
    return keeps_invite() + answer + "  <label id=\"copies\" />\n  <recv request=\"INVITE\" optional=\"true\" next=\"copies\" />\n";
}
std::string trying() { return send_response("100 Trying", "", "", false); }

// The late answer to the kept re-INVITE (its header values), after the BYE came.
std::string late_answer(const std::string& status, const std::string& sdp = "") {
    return "  <recv request=\"BYE\" timeout=\"10000\">\n    <action>\n"
           "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Via:\" assign_to=\"bye_via\" />\n"
           "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"CSeq:\" assign_to=\"bye_cseq\" />\n"
           "    </action>\n  </recv>\n" +
           tagged_answer(status, "", "<sip:sipp@[local_ip]:[local_port]>", sdp) + recv_request("ACK") +
           "  <send><![CDATA[\nSIP/2.0 200 OK\nVia: [$bye_via]\nFrom: [$from]\nTo: [$to]\nCall-ID: [call_id]\n"
           "CSeq: [$bye_cseq]\nContent-Length: 0\n\n]]></send>\n";
}

// A 2xx of the callee (answer_to) with its Contact and SDP.
std::string with_sdp(std::string answer) {
    return answer.replace(answer.find("Content-Length: 0"), std::string::npos,
                          "Contact: <sip:2001@127.0.0.1:5070>\r\nContent-Type: application/sdp\r\nContent-Length: " +
                              std::to_string(std::strlen(kFarSdp)) + "\r\n\r\n" + kFarSdp);
}

class HangUpDuringReInviteE2E : public E2ETest {
protected:
    void configure() override {
        // Calls start clear; the encrypt key switches encryption on.
        sip_config_WA sip;
        sip->encryption_mode = 1;
    }
};

TEST_F(HangUpDuringReInviteE2E, TheByeGoesAtOnceAndALateAnswerOnlyEndsTheReInvite) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    enum Steps { Hold, Retrieve, Encrypt, HoldAgainAfter491 };
    const struct Row {
        const char* name;
        Steps steps;
        std::string far_end; // after the call is answered
        size_t invites;      // the phone's INVITEs in all
        size_t acks;         // and ACKs
    } rows[] = {
        {"hold answered 100 only", Hold, keeps_reinvite(trying()) + takes_bye(),
         2, 1},
        {"hold never answered", Hold, keeps_reinvite() + takes_bye(), 2, 1},
        {"hold answered 200 after the BYE", Hold, keeps_reinvite() + late_answer("200 OK", far_sdp(2, "recvonly")),
         2, 2},
        {"hold answered 487 after the BYE", Hold, keeps_reinvite() + late_answer("487 Request Terminated"), 2, 2},
        {"retrieve answered 100 only", Retrieve,
         takes_reinvite(true, 2) + keeps_reinvite(trying()) + takes_bye(), 3, 2},
        {"encryption answered 100 only", Encrypt,
         keeps_reinvite(trying()) + takes_bye(), 2, 1},
        {"hold refused with 491, asked again, answered 100 only", HoldAgainAfter491,
         recv_request("INVITE") + send_response("491 Request Pending", "", "", false) + recv_request("ACK") +
             keeps_reinvite(trying()) + takes_bye(),
         3, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QD_RUN_IN_NETNS([&] {
            const size_t trace_from = trace_text().size();
            Phone phone;
            LedPanel leds(phone);
            SippPeer far("far", far_end("far", answers_call() + row.far_end), kProxyPort);
            ASSERT_TRUE(far.started());
            phone.off_hook("2001");
            ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
            auto invites = [&] { return sipp_requests_starting(far.messages(), "INVITE ").size(); };
            switch (row.steps) {
            case Hold:
            case Encrypt:
                phone.press(row.steps == Hold ? BN_HOLD : BN_ENCRYPT);
                break;
            case Retrieve:
                phone.press(BN_HOLD);
                ASSERT_TRUE(phone.wait_state(1, S_State_On_Hold));
                phone.press(BN_HOLD);
                break;
            case HoldAgainAfter491:
                phone.press(BN_HOLD);
                ASSERT_TRUE(eventually([&] { return phone.session(1)->GetFailureCode() == 9; }));
                ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
                phone.press(BN_HOLD);
                break;
            }
            // The far end has the re-INVITE (and has answered what it answers).
            ASSERT_TRUE(eventually([&] { return invites() == row.invites; })) << far.messages();
            const std::string call_id = header_of(sipp_messages_starting(far.messages(), "INVITE ")[0], "Call-ID");
            if (row.far_end.find("100 Trying") != std::string::npos) {
                ASSERT_TRUE(eventually([&] { return far.messages().find("SIP/2.0 100 Trying") != std::string::npos; }));
            }
            const int state = phone.state(1);
            EXPECT_TRUE(state == S_State_Trans_To_On_Hold || state == S_State_Trans_To_Off_Hold ||
                        state == S_State_Encrypt_Trans)
                << state;

            phone.on_hook();
            ASSERT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
            EXPECT_EQ(0, far.finish()) << far.errors();

            // Nothing more was asked of the far end: one BYE, no INVITE to take the
            // call up again, the ACKs owed.
            phone.on_dispatch([] {});
            const std::string trace = trace_text().substr(trace_from);
            EXPECT_EQ(1u, requests_of(trace, "BYE ", call_id).size());
            EXPECT_EQ(row.invites, requests_of(trace, "INVITE ", call_id).size());
            EXPECT_EQ(row.acks, requests_of(trace, "ACK ", call_id).size());
            EXPECT_TRUE(is_idle(phone, leds)) << describe(phone, leds);
        });
    }
}

// The far end's 2xx to the hold re-INVITE is read just before the hang-up, whose
// event is already queued: the 2xx is acknowledged, then the BYE goes.
TEST_F(HangUpDuringReInviteE2E, ATwoHundredReadJustBeforeTheHangUpIsAcknowledged) {
    QD_RUN_IN_NETNS([&] {
        Udp callee(kLoopback, kProxyPort);
        ASSERT_TRUE(callee.ok());
        Phone phone;
        LedPanel leds(phone);
        phone.off_hook("2001");
        std::string invite;
        ASSERT_TRUE(callee.wait_for("INVITE ", {}, &invite, 10000));
        std::string ok = answer_to(invite);
        ok.insert(ok.find("\r\nCall-ID"), ";tag=callee");
        EXPECT_TRUE(callee.send_to(kPhonePort, with_sdp(ok)));
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
        phone.press(BN_HOLD);
        std::string hold;
        ASSERT_TRUE(callee.wait_for("INVITE ", {"a=sendonly"}, &hold));
        ASSERT_TRUE(phone.wait_state(1, S_State_Trans_To_On_Hold));

        // The 2xx as read from the socket, then the hang-up, in the queue of
        // call control in this order (put there while call control waits).
        const std::string held = with_sdp(answer_to(hold));
        phone.on_dispatch([&] {
            in_addr from{};
            from.s_addr = htonl(INADDR_LOOPBACK);
            phone.mgr().PostEvent(new NetworkEvent(held.data(), held.size(), -1, from, kPhonePort, kProxyPort, 0));
            phone.on_hook();
        });

        const std::string cseq = value_of(hold, "CSeq");
        std::string ack;
        ASSERT_TRUE(callee.wait_for("ACK ", {"\r\nCSeq: " + cseq.substr(0, cseq.find(' ')) + " ACK\r\n"}, &ack));
        std::string bye;
        ASSERT_TRUE(callee.wait_for("BYE ", {}, &bye));
        EXPECT_TRUE(callee.send_to(kPhonePort, answer_to(bye)));
        ASSERT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
    });
}

} // namespace
