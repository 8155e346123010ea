// test-labels: peer netns slow
// Transfer and park on the wire. SIPp plays party B (5071, the caller the phone
// answered) and party C (5070, the proxy's address the phone dials through, or
// 5072, the target of a REFER); the scenarios are in scenarios/ beside this file.
// - transferor, blind: B held, "3000" dialled, the transfer key: REFER on B's
//   dialog with "Refer-To: sip:3000@127.0.0.1:5070", 202, BYE to B;
// - transferor, attended: the consultation call to C answered, the transfer key:
//   REFER with "?Replaces=<C's Call-ID, escaped>%3Bto-tag%3D..%3Bfrom-tag%3D..", the 202
//   keeps B's call, B's NOTIFY "SIP/2.0 100 Trying" only gets its 200, "SIP/2.0
//   200 OK" ends the call with BYE; a failure reported by NOTIFY keeps B's call;
//   a C that never ends the consultation call gets the phone's BYE a few seconds
//   after the success; meanwhile a call that rings is answered by lifting the
//   handset, the hold key holds nothing or a call that still ends so, and the
//   key of the consultation's line ends its call and seizes it for a new one;
// - transferee: B's REFER makes the phone call C with the Replaces and
//   Referred-By headers, report the progress and C's answer in B's dialog
//   ("Event: refer", sipfrag), and B ends that dialog with BYE;
// - transferor, refused: B refuses the attended transfer in its answer to the
//   REFER or in the NOTIFY after a 202; the consultation call goes on as an
//   ordinary call until the user hangs up, and B stays held; refused after the
//   hang-up, it goes on on the speaker, and its line is free at once when C
//   hangs up before anybody took it;
// - transferor, once: a NOTIFY that follows B's 202 at once draws no second BYE;
//   a key while the REFER waits for its outcome sends no second REFER, and the
//   outcome decides; a REFER with no outcome within 32 s counts as refused;
// - transferor, B gone: B hangs up while the REFER waits; the consultation call
//   goes on as an ordinary call;
// - park: REFER to "sip:*7@127.0.0.1:5070", the NOTIFY with "Parking-ID: 4711"
//   answered 200 and the call ended; a 403 to the REFER keeps the call.
#include "e2e/phone_harness.h"

#include "e2e/e2e_scenarios.h"
#include "e2e/phone_panel.h"

#include <arpa/inet.h>

namespace {

using namespace e2e;

class TransferE2E : public E2ETest {
protected:
    // The primary proxy becomes the one in use, as after its registration: profile
    // 0 sends every request to it as outbound proxy, so B plays the proxy's side
    // of the call on 5070.
    void use_outbound_proxy() {
        sip_config_WA sip;
        sip->current_proxy_addr = kLoopback;
        sip->current_proxy_port = kProxyPort;
    }
    // No proxy in use: requests go to the address of their URI, so B (5071) and
    // C (5070 or 5072) are reached directly.
    void use_direct_peers() {
        sip_config_WA sip;
        sip->current_proxy_addr = "";
    }
    // After a refused transfer that left C's call the call in progress and B held:
    // C's call ends (the handset goes down, or the speaker key when the speaker
    // has it), line 1's key takes B back and the speaker key ends that call.
    static void end_c_and_take_b_back(Phone& phone, LedPanel& leds, SippPeer& b, SippPeer& c, bool handset_up) {
        if (handset_up)
            phone.on_hook();
        else
            phone.mgr().PostEvent(new HookEvent(BN_SPEAKER, nullptr, -1));
        EXPECT_EQ(0, c.finish()) << c.errors();
        ASSERT_TRUE(eventually([&] { return phone.state(2) == S_State_Idle && lines().GetHookFlags() == 0; }))
            << describe(phone, leds);
        phone.mgr().PostEvent(new HookEvent(BN_CALL1, nullptr, -1));
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << describe(phone, leds);
        phone.mgr().PostEvent(new HookEvent(BN_SPEAKER, nullptr, -1));
        EXPECT_EQ(0, b.finish()) << b.errors();
    }
};

TEST_F(TransferE2E, BlindTransferRefersBToTheDialledNumberAndHangsUpAtItsAcceptance) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    use_outbound_proxy();
    QD_RUN_IN_NETNS([&] {
        Phone phone;
        SippPeer b("B", scenario_file("transfer_blind_b.xml"), kProxyPort, "127.0.0.1:5062", caller_keys());
        ASSERT_TRUE(b.started());
        ASSERT_NO_FATAL_FAILURE(answer_b(phone));
        ASSERT_NO_FATAL_FAILURE(transfer_to_dialled(phone, "3000"));
        ASSERT_EQ(0, b.finish());
        const std::vector<std::string> refers = sipp_requests_starting(b.messages(), "REFER ");
        ASSERT_EQ(1u, refers.size());
        EXPECT_EQ("sip:3000@127.0.0.1:5070", header_of(refers[0], "Refer-To"));
        // The referrer is the phone, not B.
        EXPECT_EQ("\"\" <sip:1001@127.0.0.1:5062>", header_of(refers[0], "Referred-By"));
        EXPECT_TRUE(phone.wait_state(1, S_State_Idle));
        EXPECT_TRUE(wait_traced("Session 1: NotifyReferAccepted"));
    });
}

// The consultation call to C is answered; the REFER names C's dialog. Rows: what
// B's NOTIFY reports, and whether the phone then ends B's call.
TEST_F(TransferE2E, AttendedTransferReplacesTheConsultationCallAndEndsBOnlyAtSuccess) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    const struct {
        const char* b_scenario;
        bool ends_b;
    } rows[] = {{"transfer_attended_b.xml", true}, {"transfer_refused_b.xml", false}};
    use_direct_peers();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.b_scenario);
        QD_RUN_IN_NETNS([&] {
            Phone phone;
            SippPeer c("C", scenario_file("callee_c.xml"), kProxyPort);
            SippPeer b("B", scenario_file(row.b_scenario), kFarPort, "127.0.0.1:5062", caller_keys());
            ASSERT_TRUE(b.started() && c.started());
            ASSERT_NO_FATAL_FAILURE(answer_b(phone));
            ASSERT_NO_FATAL_FAILURE(transfer_after_consultation(phone, "sip:3000@127.0.0.1:5070"));
            ASSERT_EQ(0, b.finish());

            ASSERT_EQ(1u, sipp_requests_starting(c.messages(), "INVITE ").size());
            const std::vector<std::string> refers = sipp_requests_starting(b.messages(), "REFER ");
            ASSERT_EQ(1u, refers.size());
            EXPECT_EQ(refer_to_replacing("sip:3000@127.0.0.1:5070", c.messages()), header_of(refers[0], "Refer-To"));
            if (row.ends_b) {
                EXPECT_TRUE(wait_traced("Session 1: NOTIFY on REFER, status 100"));
                EXPECT_TRUE(wait_traced("Session 1: NOTIFY on REFER, status 200"));
                EXPECT_TRUE(phone.wait_state(1, S_State_Idle));
            } else {
                EXPECT_TRUE(wait_traced("transfer refused by the far end (486); the call is kept."));
            }
            // The consultation call ends with the handset.
            phone.on_hook();
            EXPECT_EQ(0, c.finish());
        });
    }
}

// B reports the attended transfer's success, and C, which knows nothing of
// Replaces, never ends the consultation call: the phone ends it itself a few
// seconds later, with a BYE to C, and every line, hook and LED is at rest.
// Rows: the transfer completed by the handset put down (the user has left), or
// by the transfer key with the handset up (put down only at the end).
TEST_F(TransferE2E, ATargetThatKeepsTheConsultationCallIsHungUpAfterTheTransfersSuccess) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    const bool handset_down_rows[] = {true, false};
    use_direct_peers();
    for (const bool handset_down : handset_down_rows) {
        SCOPED_TRACE(handset_down ? "handset down" : "transfer key");
        QD_RUN_IN_NETNS([&] {
            Phone phone;
            LedPanel leds(phone);
            SippPeer c("C", scenario_file("callee_c.xml"), kThirdPort);
            SippPeer b("B", scenario_file("transfer_attended_b.xml"), kFarPort, "127.0.0.1:5062", caller_keys());
            ASSERT_TRUE(b.started() && c.started());
            ASSERT_NO_FATAL_FAILURE(answer_b(phone));
            ASSERT_NO_FATAL_FAILURE(start_transfer(phone));
            phone.mgr().PostEvent(new HookEvent(BN_NONE, "sip:3000@127.0.0.1:5072", -1));
            ASSERT_TRUE(phone.wait_state(2, S_State_In_Call)) << describe(phone, leds);
            if (handset_down)
                phone.on_hook();
            else
                phone.mgr().PostEvent(new HookEvent(BN_TRANS, nullptr, -1));
            ASSERT_EQ(0, b.finish()) << b.errors();
            ASSERT_TRUE(phone.wait_state(1, S_State_Idle)) << describe(phone, leds);

            // C gets the phone's BYE (it ends only so), and line 2 goes idle.
            EXPECT_EQ(0, c.finish(20000)) << c.errors();
            EXPECT_TRUE(eventually([&] {
                return lines().GetLineState(2) == LS_IDLE && phone.state(2) == S_State_Idle;
            })) << describe(phone, leds);
            if (!handset_down)
                phone.on_hook();
            EXPECT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
        });
    }
}

// B, called by the phone, refuses the attended transfer to C (on 5072): with 403
// to the REFER, or with 202 and then a NOTIFY that reports 404.
std::string refuses_transfer(bool in_notify) {
    const std::string refer = recv_request("REFER", {"Refer-To: <?sip:3000@127\\.0\\.0\\.1:5072\\?Replaces="});
    // A retransmission of the REFER that crossed the answer is taken here.
    const std::string again = "  <label id=\"refer_again\" />\n"
                              "  <recv request=\"REFER\" optional=\"true\" next=\"refer_again\" />\n";
    if (!in_notify)
        return refer + send_response("403 Forbidden", "", "", false) + again;
    return refer + send_response("202 Accepted", "", "", false) +
           // The pause takes a retransmission of the REFER before the NOTIFY.
           "  <label id=\"refer_pause\" />\n"
           "  <recv request=\"REFER\" timeout=\"300\" ontimeout=\"refer_settled\" next=\"refer_pause\" />\n"
           "  <label id=\"refer_settled\" />\n" +
           far_request("NOTIFY", 1, "Event: refer\nSubscription-State: terminated;reason=noresource\n",
                       "SIP/2.0 404 Not Found\n", "message/sipfrag") +
           again + recv_response("200");
}

// The phone calls B (5071), the transfer key holds B, the consultation call to C
// (5072) is answered, and the transfer key or the handset put down completes the
// transfer. B refuses it. That ends the transfer: the consultation call is an
// ordinary call of line 2, the active one with its media back and shown as the
// call in progress (on the speaker when every hook is on), and B stays held.
// Hanging up ends C's call with a BYE and no second REFER; line 1's key then
// retrieves B, the speaker key hangs up, and the phone is idle (lines, hooks,
// controller, sessions, LEDs). Rows: the refusal in the answer to the REFER or
// in the NOTIFY, the transfer completed with the handset up or by putting it
// down.
TEST_F(TransferE2E, ARefusedTransferLeavesTheConsultationCallAnOrdinaryCallAndBHeld) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    const struct {
        bool in_notify;    // else in the answer to the REFER
        bool handset_down; // else the transfer key, the handset staying up
    } rows[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    use_direct_peers();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.in_notify ? "refused in the NOTIFY" : "refused in the answer") +
                     (row.handset_down ? ", handset put down" : ", transfer key"));
        QD_RUN_IN_NETNS([&] {
            const size_t trace_from = trace_text().size();
            Phone phone;
            LedPanel leds(phone);
            const std::string b_body = answers_call() + takes_reinvite(true, 2) + refuses_transfer(row.in_notify) +
                                       takes_reinvite(false, 3) + recv_request("BYE") +
                                       send_response("200 OK", "", "", false);
            SippPeer b("B", far_end("B", b_body), kFarPort);
            SippPeer c("C", scenario_file("callee_c.xml"), kThirdPort);
            ASSERT_TRUE(b.started() && c.started());

            phone.off_hook("sip:2002@127.0.0.1:5071");
            ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << describe(phone, leds);
            ASSERT_NO_FATAL_FAILURE(start_transfer(phone));
            phone.mgr().PostEvent(new HookEvent(BN_NONE, "sip:3000@127.0.0.1:5072", -1));
            ASSERT_TRUE(phone.wait_state(2, S_State_In_Call)) << describe(phone, leds);
            if (row.handset_down)
                phone.on_hook();
            else
                phone.mgr().PostEvent(new HookEvent(BN_TRANS, nullptr, -1));

            // Refused: no transfer role is left, C's call goes on active on line 2
            // with its media, its LED that of a call in progress (the speaker went
            // on when every hook was on, marked on the LED), B's stays held.
            const uint8_t hooks = row.handset_down ? QDMediaHookController::HOOK_SPEAKER
                                                   : QDMediaHookController::HOOK_PRIMARY;
            const uint8_t media = QDbaseSession::MEDIA_SENDING | QDbaseSession::MEDIA_RECEIVING;
            ASSERT_TRUE(eventually([&] {
                QDMediaHookController& l = lines();
                return l.GetLineSpecialState(1) == LSS_IDLE && l.GetLineSpecialState(2) == LSS_IDLE &&
                       l.GetLineState(1) == LS_ON_HOLD && l.GetLineState(2) == LS_ACTIVE && l.GetActiveLine() == 2 &&
                       l.GetHookFlags() == hooks && phone.ctl().GetState() == SM_State_In_Active_Session &&
                       phone.state(1) == S_State_On_Hold && phone.state(2) == S_State_In_Call &&
                       phone.session(2)->IsActive() && (phone.session(2)->GetMediaFlags() & media) == media &&
                       leds.led(1) == (row.handset_down ? "GGGR" : "GGGG") &&
                       leds.led(kSpeakerLed) == (row.handset_down ? "RRRR" : "OOOO");
            })) << describe(phone, leds);
            if (row.in_notify) {
                EXPECT_TRUE(wait_traced("Session 1: transfer refused by the far end (404); the call is kept."));
            }

            // Hanging up ends C's call with a BYE; B stays held.
            if (row.handset_down)
                phone.mgr().PostEvent(new HookEvent(BN_SPEAKER, nullptr, -1));
            else
                phone.on_hook();
            EXPECT_EQ(0, c.finish()) << c.errors();
            ASSERT_TRUE(eventually([&] {
                QDMediaHookController& l = lines();
                return l.GetLineState(1) == LS_ON_HOLD && l.GetLineState(2) == LS_IDLE && l.GetHookFlags() == 0 &&
                       phone.state(1) == S_State_On_Hold && phone.state(2) == S_State_Idle &&
                       leds.led(kSpeakerLed) == "OOOO";
            })) << describe(phone, leds);

            // Line 1's key retrieves B on the speaker; the speaker key hangs up.
            phone.mgr().PostEvent(new HookEvent(BN_CALL1, nullptr, -1));
            ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << describe(phone, leds);
            phone.mgr().PostEvent(new HookEvent(BN_SPEAKER, nullptr, -1));
            EXPECT_EQ(0, b.finish()) << b.errors();
            EXPECT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);

            // One REFER; one BYE to C, then one to B.
            const std::string trace = trace_text().substr(trace_from);
            EXPECT_EQ(1u, phone_requests(trace, "REFER ").size());
            const std::vector<std::string> byes = phone_requests(trace, "BYE ");
            ASSERT_EQ(2u, byes.size());
            EXPECT_EQ(0u, byes[0].find("BYE sip:3000@127.0.0.1:5072 ")) << byes[0];
            EXPECT_EQ(0u, byes[1].find("BYE sip:sipp@127.0.0.1:5071 ")) << byes[1];
        });
    }
}

// B's answer to a BYE of the phone given after a later message: the BYE's own
// headers, kept as it came (attrs: of the receive).
std::string takes_bye_kept(const std::string& attrs = "") {
    return "  <recv request=\"BYE\"" + attrs + ">\n    <action>\n"
           "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Via:\" assign_to=\"bye_via\" />\n"
           "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"bye_from\" />\n"
           "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" assign_to=\"bye_to\" />\n"
           "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"CSeq:\" assign_to=\"bye_cseq\" />\n"
           "    </action>\n  </recv>\n";
}
std::string answers_kept_bye(const std::string& attrs = "") {
    return "  <send" + attrs + "><![CDATA[\nSIP/2.0 200 OK\nVia:[$bye_via]\nFrom:[$bye_from]\nTo:[$bye_to]\n"
           "Call-ID: [call_id]\nCSeq:[$bye_cseq]\nContact: <sip:sipp@[local_ip]:[local_port]>\n"
           "Content-Length: 0\n\n]]></send>\n";
}
// B accepts the REFER.
std::string accepts_refer(const std::string& refer_to) {
    return recv_request("REFER", {"Refer-To: <?" + refer_to}) + send_response("202 Accepted", "", "", false);
}
// A retransmission of the REFER that crossed the answer, or any other REFER, is
// taken here without an answer (before a message B waits for; label: one of its
// own for each place in a scenario).
std::string takes_refer_again(const std::string& label = "refer_again") {
    return "  <label id=\"" + label + "\" />\n  <recv request=\"REFER\" optional=\"true\" next=\"" + label + "\" />\n";
}
// B's NOTIFY on the REFER with the new call's status line.
std::string notifies_refer(const std::string& status, bool last) {
    return far_request("NOTIFY", 1,
                       std::string("Event: refer\nSubscription-State: ") +
                           (last ? "terminated;reason=noresource\n" : "active;expires=60\n"),
                       "SIP/2.0 " + status + "\n", "message/sipfrag");
}

// B (5071), called by the phone, accepts the attended transfer to C (5072) and
// reports its success at once; C, which knows nothing of Replaces, keeps the
// consultation call until the phone's BYE.
std::string reports_success_at_once() {
    return answers_call() + takes_reinvite(true, 2) + accepts_refer("sip:3000@127\\.0\\.0\\.1:5072\\?Replaces=") +
           notifies_refer("200 OK", true) + takes_refer_again() + recv_response("200") + recv_request("BYE") +
           send_response("200 OK", "", "", false);
}
// The phone calls B, holds it with the transfer key and calls C, which answers.
void consults_c_while_b_waits(Phone& phone, LedPanel& leds) {
    phone.off_hook("sip:2002@127.0.0.1:5071");
    ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << describe(phone, leds);
    ASSERT_NO_FATAL_FAILURE(start_transfer(phone));
    phone.mgr().PostEvent(new HookEvent(BN_NONE, "sip:3000@127.0.0.1:5072", -1));
    ASSERT_TRUE(phone.wait_state(2, S_State_In_Call)) << describe(phone, leds);
}

// The handset put down completes the attended transfer, and B reports its success
// at once; C keeps the consultation call. Meanwhile D (5073) calls the phone: the
// phone is the user's again, so D's call rings on line 1 and lifting the handset
// answers it. A few seconds after the success the phone ends C's call with a BYE
// and line 2 goes idle; D's call goes on until the handset goes down.
TEST_F(TransferE2E, ACallRingingWhileTheTargetKeepsTheConsultationCallIsAnsweredByLifting) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    use_direct_peers();
    QD_RUN_IN_NETNS([&] {
        Phone phone;
        LedPanel leds(phone);
        SippPeer b("B", far_end("B", reports_success_at_once()), kFarPort);
        SippPeer c("C", far_end("C", answers_call() + recv_request("BYE") + send_response("200 OK", "", "", false)),
                   kThirdPort);
        // D asks the phone's OPTIONS first, so that its call goes out the moment
        // the test lets it.
        FarRequest options;
        options.method = "OPTIONS";
        FarRequest invite;
        invite.method = "INVITE";
        invite.cseq = "2";
        invite.body = far_sdp();
        const std::string d_body = send_request(options) + recv_response("200") + recv_request("OPTIONS") +
                                   send_request(invite) + recv_response("100", " optional=\"true\"") +
                                   recv_response("180") + recv_response("200", " rrs=\"true\"") + far_ack("2") +
                                   recv_request("BYE") + send_response("200 OK", "", "", false);
        SippPeer d("D", scenario("D", d_body), kThirdPort + 1, "127.0.0.1:5062");
        ASSERT_TRUE(b.started() && c.started() && d.started());
        ASSERT_TRUE(eventually([&] { return !sipp_messages_starting(d.messages(), "SIP/2.0 200").empty(); }))
            << d.errors();

        ASSERT_NO_FATAL_FAILURE(consults_c_while_b_waits(phone, leds));
        phone.on_hook();
        // The success: B's call ended, and the phone is the user's again.
        ASSERT_TRUE(phone.wait_state(1, S_State_Idle)) << describe(phone, leds);
        ASSERT_TRUE(eventually([&] {
            QDMediaHookController& l = lines();
            return l.GetLineState(1) == LS_IDLE && l.GetLineState(2) == LS_IDLE &&
                   phone.ctl().GetState() == SM_State_Idle && leds.led(0) == "OOOO" && leds.led(1) == "OOOO";
        })) << describe(phone, leds);

        // D calls; line 1 rings; the handset answers it.
        const std::vector<std::string> d_options = sipp_messages_starting(d.messages(), "OPTIONS ");
        ASSERT_FALSE(d_options.empty());
        ASSERT_TRUE(trigger_sipp(kThirdPort + 1, header_of(d_options[0], "Call-ID"), 1));
        ASSERT_TRUE(phone.wait_state(1, S_State_Ringing)) << describe(phone, leds);
        phone.off_hook();
        ASSERT_TRUE(eventually([&] {
            return phone.state(1) == S_State_In_Call && phone.session(1)->IsActive() &&
                   lines().GetLineState(1) == LS_ACTIVE && leds.led(0) == "GGGG";
        })) << describe(phone, leds);

        // C's call ends by the phone's BYE; D's goes on.
        EXPECT_EQ(0, c.finish(20000)) << c.errors();
        EXPECT_EQ(0, b.finish()) << b.errors();
        EXPECT_TRUE(eventually([&] {
            QDMediaHookController& l = lines();
            return l.GetLineState(2) == LS_IDLE && phone.state(2) == S_State_Idle && leds.led(1) == "OOOO" &&
                   l.GetLineState(1) == LS_ACTIVE && l.GetHookFlags() == QDMediaHookController::HOOK_PRIMARY &&
                   phone.state(1) == S_State_In_Call;
        })) << describe(phone, leds);
        phone.on_hook();
        EXPECT_EQ(0, d.finish()) << d.errors();
        EXPECT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
    });
}

// The attended transfer succeeds while C keeps the consultation call, and the
// user presses a key before the phone ends that call. Rows:
// - the hold key with the handset down: the call is no longer the user's, the
//   key holds nothing, and the phone still ends C's call with a BYE a few seconds
//   after the success;
// - the hold key with the handset up (the transfer key completed the transfer):
//   the call is held (C gets the re-INVITE), and still ends so;
// - line 2's key with the handset down: the line is the user's, as the screen and
//   its LED show it: C's call ends at once (its BYE) and the key seizes the line
//   for a new call on the speaker (the dial tone, the line in use, its LED lit),
//   which the speaker key ends.
// Every line, hook and LED is then at rest.
TEST_F(TransferE2E, AKeyWhileTheTargetKeepsTheConsultationCallStillEndsIt) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    use_direct_peers();
    const struct {
        const char* name;
        bool handset_down;
        int key;
    } rows[] = {
        {"hold, handset down", true, BN_HOLD},
        {"hold, transfer key", false, BN_HOLD},
        {"line 2, handset down", true, BN_CALL2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QD_RUN_IN_NETNS([&] {
            Phone phone;
            LedPanel leds(phone);
            SippPeer b("B", far_end("B", reports_success_at_once()), kFarPort);
            const std::string c_body = answers_call() + (row.handset_down ? std::string() : takes_reinvite(true, 2)) +
                                       recv_request("BYE") + send_response("200 OK", "", "", false);
            SippPeer c("C", far_end("C", c_body), kThirdPort);
            ASSERT_TRUE(b.started() && c.started());

            ASSERT_NO_FATAL_FAILURE(consults_c_while_b_waits(phone, leds));
            if (row.handset_down)
                phone.on_hook();
            else
                phone.mgr().PostEvent(new HookEvent(BN_TRANS, nullptr, -1));
            ASSERT_TRUE(phone.wait_state(1, S_State_Idle)) << describe(phone, leds);
            if (row.key == BN_HOLD) {
                phone.press(BN_HOLD);
            } else {
                // Line 2 shown free while its call waits for its end.
                ASSERT_TRUE(eventually([&] {
                    return lines().GetLineState(2) == LS_IDLE && leds.led(1) == "OOOO" &&
                           phone.state(2) == S_State_In_Call;
                })) << describe(phone, leds);
                phone.mgr().PostEvent(new HookEvent(row.key, nullptr, -1));
            }

            EXPECT_EQ(0, c.finish(20000)) << c.errors();
            EXPECT_EQ(0, b.finish()) << b.errors();
            if (row.key == BN_HOLD) {
                EXPECT_TRUE(eventually([&] {
                    return lines().GetLineState(2) == LS_IDLE && phone.state(2) == S_State_Idle && leds.led(1) == "OOOO";
                })) << describe(phone, leds);
                if (!row.handset_down)
                    phone.on_hook();
            } else {
                EXPECT_TRUE(eventually([&] {
                    return phone.state(2) == S_State_Dialing && phone.session(2)->IsActive() &&
                           phone.session(2)->GetTone() == DialTone && lines().GetLineState(2) == LS_ACTIVE &&
                           lines().GetHookFlags() == QDMediaHookController::HOOK_SPEAKER && leds.led(1) != "OOOO" &&
                           leds.led(kSpeakerLed) != "OOOO";
                })) << describe(phone, leds);
                phone.mgr().PostEvent(new HookEvent(BN_SPEAKER, nullptr, -1));
            }
            EXPECT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
        });
    }
}

// A new call on the phone left idle: D (5072) answers and the phone hangs up.
void a_new_call_is_made(Phone& phone, LedPanel& leds) {
    SippPeer d("D", far_end("D", answers_call() + recv_request("BYE") + send_response("200 OK", "", "", false)),
               kThirdPort);
    ASSERT_TRUE(d.started());
    phone.off_hook("sip:3001@127.0.0.1:5072");
    ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << describe(phone, leds);
    phone.on_hook();
    EXPECT_EQ(0, d.finish()) << d.errors();
    EXPECT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
}

// The handset put down completes the attended transfer; B then reports that its
// call to the target failed (603 from a target in do-not-disturb, 487 for a call
// it cancelled). C's call is resumed on the speaker, which the phone switches on
// by itself, and B stays held. When C hangs up before anybody took its call, line
// 2 is idle at once (the phone's own setting waits for the user after a far end's
// hang-up, INT_CALL_DISCONNECT 0): the speaker off, no tone, its LED dark. Line
// 1's key then retrieves B, the handset ends B's call, and the phone places a new
// call and ends it.
TEST_F(TransferE2E, ATransferRefusedAfterTheHangUpLeavesNoLineInUseOnceTheTargetHangsUp) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    use_direct_peers();
    {
        audio_info_WA audio;
        audio->int_call_disconnect = 0;
    }
    for (const char* status : {"603 Decline", "487 Request Terminated"}) {
        SCOPED_TRACE(status);
        QD_RUN_IN_NETNS([&] {
            Phone phone;
            LedPanel leds(phone);
            const std::string b_body = answers_call() + takes_reinvite(true, 2) +
                                       accepts_refer("sip:3000@127\\.0\\.0\\.1:5072\\?Replaces=") +
                                       takes_refer_again() + recv_request("OPTIONS") + notifies_refer(status, true) +
                                       recv_response("200") + takes_reinvite(false, 3) + recv_request("BYE") +
                                       send_response("200 OK", "", "", false);
            SippPeer b("B", far_end("B", b_body), kFarPort);
            SippPeer c("C", far_end("C", answers_call() + hangs_up()), kThirdPort);
            ASSERT_TRUE(b.started() && c.started());

            ASSERT_NO_FATAL_FAILURE(consults_c_while_b_waits(phone, leds));
            phone.on_hook();
            ASSERT_TRUE(wait_traced("Session 1: NotifyReferAccepted")) << "B's 202 not taken";
            const std::vector<std::string> b_invites = sipp_messages_starting(b.messages(), "INVITE ");
            ASSERT_FALSE(b_invites.empty());
            ASSERT_TRUE(trigger_sipp(kFarPort, header_of(b_invites[0], "Call-ID"), 1));

            // Refused: C's call on the speaker, B held.
            const uint8_t media = QDbaseSession::MEDIA_SENDING | QDbaseSession::MEDIA_RECEIVING;
            ASSERT_TRUE(eventually([&] {
                QDMediaHookController& l = lines();
                return l.GetLineState(1) == LS_ON_HOLD && l.GetLineState(2) == LS_ACTIVE &&
                       l.GetHookFlags() == QDMediaHookController::HOOK_SPEAKER && phone.state(2) == S_State_In_Call &&
                       phone.session(2)->IsActive() && (phone.session(2)->GetMediaFlags() & media) == media &&
                       leds.led(kSpeakerLed) == "RRRR";
            })) << describe(phone, leds);

            // C hangs up: line 2 is idle at once.
            const std::vector<std::string> c_invites = sipp_messages_starting(c.messages(), "INVITE ");
            ASSERT_FALSE(c_invites.empty());
            ASSERT_TRUE(trigger_sipp(kThirdPort, header_of(c_invites[0], "Call-ID"), 1));
            EXPECT_EQ(0, c.finish()) << c.errors();
            ASSERT_TRUE(eventually([&] {
                QDMediaHookController& l = lines();
                return l.GetLineState(2) == LS_IDLE && l.GetLineSpecialState(2) == LSS_IDLE &&
                       l.GetHookFlags() == 0 && phone.state(2) == S_State_Idle && l.GetLineState(1) == LS_ON_HOLD &&
                       phone.state(1) == S_State_On_Hold && phone.ctl().GetState() == SM_State_Idle &&
                       leds.led(1) == "OOOO" && leds.led(kSpeakerLed) == "OOOO";
            })) << describe(phone, leds);

            // B is taken back on the handset and ended.
            phone.off_hook();
            phone.mgr().PostEvent(new HookEvent(BN_CALL1, nullptr, -1));
            ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << describe(phone, leds);
            phone.on_hook();
            EXPECT_EQ(0, b.finish()) << b.errors();
            ASSERT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);

            ASSERT_NO_FATAL_FAILURE(a_new_call_is_made(phone, leds));
        });
    }
}

// The phone calls B (5071); a blind transfer to 3000 is accepted with 202 and
// B's NOTIFY follows at once, before B answers the phone's BYE. The phone ends
// B's call with one BYE: the NOTIFY of a call whose BYE has gone out gets its 200
// and nothing more. Rows: the NOTIFY reports the new call trying, or answered.
TEST_F(TransferE2E, BlindTransferWhoseNotifyFollowsTheAcceptanceAtOnceSendsOneBye) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    const struct {
        const char* status;
        bool last;
    } rows[] = {{"100 Trying", false}, {"200 OK", true}};
    use_direct_peers();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        QD_RUN_IN_NETNS([&] {
            const size_t trace_from = trace_text().size();
            Phone phone;
            // B answers the BYE only after the 200 to its NOTIFY, so that the
            // call is still there, ending, when the NOTIFY is handled. The
            // phone's BYE, sent at the 202, may reach B before B sends its
            // NOTIFY (taken by the receive that any later message may match,
            // "global", placed where SIPp allows an optional one), after it,
            // or after the phone's 200 to it: B takes each order.
            const std::string b_body =
                answers_call() + takes_reinvite(true, 2) +
                takes_bye_kept(" optional=\"global\" next=\"bye_before_notify\"") + accepts_refer("sip:3000") +
                notifies_refer(row.status, row.last) + takes_refer_again() +
                takes_bye_kept(" optional=\"true\" next=\"bye_before_ok\"") + recv_response("200") +
                takes_bye_kept() + answers_kept_bye(" next=\"end\"") +
                "  <label id=\"bye_before_ok\" />\n" + recv_response("200") + answers_kept_bye(" next=\"end\"") +
                "  <label id=\"bye_before_notify\" />\n" + notifies_refer(row.status, row.last) +
                takes_refer_again("refer_again_after_bye") + recv_response("200") + answers_kept_bye() +
                "  <label id=\"end\" />\n";
            SippPeer b("B", far_end("B", b_body), kFarPort);
            ASSERT_TRUE(b.started());
            phone.off_hook("sip:2002@127.0.0.1:5071");
            ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
            ASSERT_NO_FATAL_FAILURE(transfer_to_dialled(phone, "3000@127.0.0.1"));
            EXPECT_EQ(0, b.finish()) << b.errors();
            // Whatever the NOTIFY's handling sends has gone out after this.
            phone.on_dispatch([] {});
            const std::string trace = trace_text().substr(trace_from);
            EXPECT_EQ(1u, phone_requests(trace, "REFER ").size());
            EXPECT_EQ(1u, phone_requests(trace, "BYE ").size());
            EXPECT_TRUE(phone.wait_state(1, S_State_Idle));
        });
    }
}

// The phone calls B (5071), the transfer key holds B, the consultation call to C
// (5072) is answered, and a key completes the transfer: B accepts the REFER and
// holds back its NOTIFY until the test lets it go. Meanwhile a second key (the
// handset put down, or the transfer key) sends no second REFER and ends nothing:
// C's call and B's held call stay as they are. B's NOTIFY then decides: success
// ends B's call (C's ends when C hangs up, as the new call's Replaces makes it
// do); a refusal leaves C's call an ordinary call of line 2 (on the speaker when
// every hook is down) and B held, retrievable with line 1's key. Rows: the key
// that completes, the key pressed while the REFER waits, and the outcome.
TEST_F(TransferE2E, AKeyWhileTheReferWaitsForItsOutcomeSendsNoSecondRefer) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    enum Key { TRANSFER_KEY, HANDSET_DOWN };
    const struct {
        Key completes;
        Key then;
        bool success;
    } rows[] = {{TRANSFER_KEY, HANDSET_DOWN, true},
                {TRANSFER_KEY, HANDSET_DOWN, false},
                {TRANSFER_KEY, TRANSFER_KEY, false},
                {HANDSET_DOWN, TRANSFER_KEY, true}};
    use_direct_peers();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.completes == TRANSFER_KEY ? "transfer key" : "handset down") + ", then " +
                     (row.then == TRANSFER_KEY ? "transfer key" : "handset down") +
                     (row.success ? ", success" : ", refused"));
        QD_RUN_IN_NETNS([&] {
            const size_t trace_from = trace_text().size();
            auto traced_here = [&](const std::string& text) {
                return eventually([&] { return trace_text().find(text, trace_from) != std::string::npos; });
            };
            Phone phone;
            LedPanel leds(phone);
            const std::string b_body =
                answers_call() + takes_reinvite(true, 2) +
                accepts_refer("sip:3000@127\\.0\\.0\\.1:5072\\?Replaces=") + takes_refer_again() +
                recv_request("OPTIONS") +
                notifies_refer(row.success ? "200 OK" : "603 Decline", true) + recv_response("200") +
                (row.success ? "" : takes_reinvite(false, 3)) + recv_request("BYE") +
                send_response("200 OK", "", "", false);
            const std::string c_body = answers_call() + (row.success ? hangs_up()
                                                                     : recv_request("BYE") +
                                                                           send_response("200 OK", "", "", false));
            SippPeer b("B", far_end("B", b_body), kFarPort);
            SippPeer c("C", far_end("C", c_body), kThirdPort);
            ASSERT_TRUE(b.started() && c.started());

            phone.off_hook("sip:2002@127.0.0.1:5071");
            ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << describe(phone, leds);
            ASSERT_NO_FATAL_FAILURE(start_transfer(phone));
            phone.mgr().PostEvent(new HookEvent(BN_NONE, "sip:3000@127.0.0.1:5072", -1));
            ASSERT_TRUE(phone.wait_state(2, S_State_In_Call)) << describe(phone, leds);
            auto press = [&](Key key) {
                if (key == HANDSET_DOWN)
                    phone.on_hook();
                else
                    phone.mgr().PostEvent(new HookEvent(BN_TRANS, nullptr, -1));
            };
            press(row.completes);
            ASSERT_TRUE(traced_here("Session 1: NotifyReferAccepted")) << "B's 202 not taken";
            press(row.then);
            phone.on_dispatch([] {});

            // The REFER waits: one sent, both calls as they were.
            EXPECT_EQ(1u, phone_requests(trace_text().substr(trace_from), "REFER ").size());
            EXPECT_EQ(S_State_On_Hold, phone.state(1)) << describe(phone, leds);
            EXPECT_EQ(S_State_In_Call, phone.state(2)) << describe(phone, leds);

            const std::vector<std::string> b_invites = sipp_messages_starting(b.messages(), "INVITE ");
            ASSERT_FALSE(b_invites.empty());
            ASSERT_TRUE(trigger_sipp(kFarPort, header_of(b_invites[0], "Call-ID"), 1));
            const bool handset_up = row.completes == TRANSFER_KEY && row.then == TRANSFER_KEY;
            if (row.success) {
                ASSERT_TRUE(phone.wait_state(1, S_State_Idle)) << describe(phone, leds);
                EXPECT_EQ(0, b.finish()) << b.errors();
                const std::vector<std::string> c_invites = sipp_messages_starting(c.messages(), "INVITE ");
                ASSERT_FALSE(c_invites.empty());
                ASSERT_TRUE(trigger_sipp(kThirdPort, header_of(c_invites[0], "Call-ID"), 1));
                EXPECT_EQ(0, c.finish()) << c.errors();
            } else {
                // Refused: C's call goes on, B stays held.
                const uint8_t hooks = handset_up ? QDMediaHookController::HOOK_PRIMARY
                                                 : QDMediaHookController::HOOK_SPEAKER;
                ASSERT_TRUE(eventually([&] {
                    QDMediaHookController& l = lines();
                    return l.GetLineSpecialState(1) == LSS_IDLE && l.GetLineSpecialState(2) == LSS_IDLE &&
                           l.GetLineState(1) == LS_ON_HOLD && l.GetLineState(2) == LS_ACTIVE &&
                           l.GetHookFlags() == hooks && phone.state(1) == S_State_On_Hold &&
                           phone.state(2) == S_State_In_Call && phone.session(2)->IsActive();
                })) << describe(phone, leds);
                EXPECT_TRUE(traced_here("Session 1: transfer refused by the far end (603); the call is kept."));
                ASSERT_NO_FATAL_FAILURE(end_c_and_take_b_back(phone, leds, b, c, handset_up));
            }
            EXPECT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
            EXPECT_EQ(1u, phone_requests(trace_text().substr(trace_from), "REFER ").size());
        });
    }
}

// As above, but B accepts the REFER and never sends a NOTIFY; the handset goes
// down while the REFER waits. 32 s after the REFER the transfer counts as
// refused: C's call goes on as an ordinary call on the speaker, B stays held and
// is retrieved with line 1's key; after both calls end the phone places a new
// call.
TEST_F(TransferE2E, AReferWithoutNotifyCountsAsRefusedAfter32Seconds) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    use_direct_peers();
    QD_RUN_IN_NETNS([&] {
        const size_t trace_from = trace_text().size();
        Phone phone;
        LedPanel leds(phone);
        const std::string b_body = answers_call() + takes_reinvite(true, 2) +
                                   accepts_refer("sip:3000@127\\.0\\.0\\.1:5072\\?Replaces=") +
                                   takes_refer_again() + takes_reinvite(false, 3) + recv_request("BYE") +
                                   send_response("200 OK", "", "", false);
        const std::string c_body = answers_call() + recv_request("BYE") + send_response("200 OK", "", "", false);
        // B and C outlive the wait (SIPp ends a run after 30 s by default).
        const std::vector<std::string> longer({"-timeout", "90s"});
        SippPeer b("B", far_end("B", b_body), kFarPort, "", longer);
        SippPeer c("C", far_end("C", c_body), kThirdPort, "", longer);
        ASSERT_TRUE(b.started() && c.started());

        phone.off_hook("sip:2002@127.0.0.1:5071");
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << describe(phone, leds);
        ASSERT_NO_FATAL_FAILURE(transfer_after_consultation(phone, "sip:3000@127.0.0.1:5072"));
        ASSERT_TRUE(wait_traced("Session 1: NotifyReferAccepted")) << "B's 202 not taken";
        phone.on_hook();

        // No outcome: refused after 32 s.
        ASSERT_TRUE(eventually(
            [&] {
                QDMediaHookController& l = lines();
                return l.GetLineSpecialState(1) == LSS_IDLE && l.GetLineSpecialState(2) == LSS_IDLE &&
                       l.GetLineState(1) == LS_ON_HOLD && l.GetLineState(2) == LS_ACTIVE &&
                       l.GetHookFlags() == QDMediaHookController::HOOK_SPEAKER && phone.state(1) == S_State_On_Hold &&
                       phone.state(2) == S_State_In_Call && phone.session(2)->IsActive() &&
                       leds.led(kSpeakerLed) == "RRRR";
            },
            45000))
            << describe(phone, leds);
        EXPECT_NE(std::string::npos,
                  trace_text().find("Session 1: the REFER got no outcome within 32 s; the transfer counts as refused.",
                                    trace_from));

        // The speaker key ends C's call; line 1's key retrieves B; the speaker
        // key ends B's call.
        ASSERT_NO_FATAL_FAILURE(end_c_and_take_b_back(phone, leds, b, c, false));
        ASSERT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);

        ASSERT_NO_FATAL_FAILURE(a_new_call_is_made(phone, leds));
        EXPECT_EQ(1u, phone_requests(trace_text().substr(trace_from), "REFER ").size());
    });
}

// The phone calls B (5071), the transfer key holds B, the consultation call to C
// (5072, its media on port 6004) is answered, and a key completes the transfer:
// B accepts the REFER and then hangs up before any NOTIFY. No outcome will come:
// the transfer ends there, and C's call goes on as an ordinary call of line 2,
// the call in progress with its media towards C (on the speaker when the handset
// completed the transfer), shown connected again; line 1 is free. Hanging up
// ends C's call with a BYE, and no second REFER went out. Rows: the key that
// completes the transfer.
TEST_F(TransferE2E, ATransfereeLeavingBeforeTheOutcomeLeavesTheConsultationAnOrdinaryCall) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    use_direct_peers();
    for (const bool handset_down : {false, true}) {
        SCOPED_TRACE(handset_down ? "handset put down" : "transfer key");
        QD_RUN_IN_NETNS([&] {
            const size_t trace_from = trace_text().size();
            Phone phone;
            LedPanel leds(phone);
            const std::string b_body = answers_call() + takes_reinvite(true, 2) +
                                       accepts_refer("sip:3000@127\\.0\\.0\\.1:5072\\?Replaces=") +
                                       takes_refer_again() + hangs_up();
            std::string c_sdp = far_sdp();
            c_sdp.replace(c_sdp.find("m=audio 6000"), 12, "m=audio 6004");
            const std::string c_body =
                "  <recv request=\"INVITE\">\n    <action>\n"
                "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"phone\" />\n"
                "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" assign_to=\"me\" />\n"
                "    </action>\n  </recv>\n" +
                send_response("200 OK", "", c_sdp) + recv_request("ACK") + recv_request("BYE") +
                send_response("200 OK", "", "", false);
            SippPeer b("B", far_end("B", b_body), kFarPort);
            SippPeer c("C", far_end("C", c_body), kThirdPort);
            ASSERT_TRUE(b.started() && c.started());

            phone.off_hook("sip:2002@127.0.0.1:5071");
            ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << describe(phone, leds);
            ASSERT_NO_FATAL_FAILURE(start_transfer(phone));
            phone.mgr().PostEvent(new HookEvent(BN_NONE, "sip:3000@127.0.0.1:5072", -1));
            ASSERT_TRUE(phone.wait_state(2, S_State_In_Call)) << describe(phone, leds);
            if (handset_down)
                phone.on_hook();
            else
                phone.mgr().PostEvent(new HookEvent(BN_TRANS, nullptr, -1));
            ASSERT_TRUE(wait_traced("Session 1: NotifyReferAccepted")) << "B's 202 not taken";
            phone.on_dispatch([] {});
            const int connected = phone.ui.count(QD_Tel_Connected_Ev_Type);

            // B hangs up.
            const std::vector<std::string> b_invites = sipp_messages_starting(b.messages(), "INVITE ");
            ASSERT_FALSE(b_invites.empty());
            ASSERT_TRUE(trigger_sipp(kFarPort, header_of(b_invites[0], "Call-ID"), 1));
            EXPECT_EQ(0, b.finish()) << b.errors();

            const uint8_t hooks = handset_down ? QDMediaHookController::HOOK_SPEAKER
                                               : QDMediaHookController::HOOK_PRIMARY;
            const uint8_t media = QDbaseSession::MEDIA_SENDING | QDbaseSession::MEDIA_RECEIVING;
            ASSERT_TRUE(eventually([&] {
                QDMediaHookController& l = lines();
                return l.GetLineSpecialState(1) == LSS_IDLE && l.GetLineSpecialState(2) == LSS_IDLE &&
                       l.GetLineState(1) == LS_IDLE && l.GetLineState(2) == LS_ACTIVE && l.GetActiveLine() == 2 &&
                       l.GetHookFlags() == hooks && phone.ctl().GetState() == SM_State_In_Active_Session &&
                       phone.state(1) == S_State_Idle && phone.state(2) == S_State_In_Call &&
                       phone.session(2)->IsActive() && (phone.session(2)->GetMediaFlags() & media) == media &&
                       leds.led(0) == "OOOO" && leds.led(1) == (handset_down ? "GGGR" : "GGGG") &&
                       leds.led(kSpeakerLed) == (handset_down ? "RRRR" : "OOOO") &&
                       phone.ui.count(QD_Tel_Connected_Ev_Type) > connected;
            })) << describe(phone, leds);
            const QD::RtpDestination to = QD::RTPManager::instance()->GetDestination(phone.session(2)->GetRtpChannel());
            EXPECT_TRUE(to.set);
            EXPECT_EQ(htons(6004), to.remote.sin_port);
            EXPECT_TRUE(wait_traced("Session 1: the transferred call ended before the transfer's outcome; "
                                    "the consultation call on line 2 goes on."));

            // Hanging up ends C's call.
            if (handset_down)
                phone.mgr().PostEvent(new HookEvent(BN_SPEAKER, nullptr, -1));
            else
                phone.on_hook();
            EXPECT_EQ(0, c.finish()) << c.errors();
            EXPECT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
            const std::string trace = trace_text().substr(trace_from);
            EXPECT_EQ(1u, phone_requests(trace, "REFER ").size());
            const std::vector<std::string> byes = phone_requests(trace, "BYE ");
            ASSERT_EQ(1u, byes.size());
            EXPECT_EQ(0u, byes[0].find("BYE sip:sipp@127.0.0.1:5072 ")) << byes[0];
        });
    }
}

TEST_F(TransferE2E, TransfereeCallsTheReferredTargetWithReplacesAndReportsItsAnswer) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    use_direct_peers();
    QD_RUN_IN_NETNS([&] {
        Phone phone;
        SippPeer c("C", scenario_file("callee_c.xml"), kThirdPort);
        SippPeer b("B", scenario_file("transferee_b.xml"), kFarPort, "127.0.0.1:5062", caller_keys());
        ASSERT_TRUE(b.started() && c.started());
        ASSERT_NO_FATAL_FAILURE(answer_b(phone));
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call, 15000));
        ASSERT_TRUE(eventually([&] { return !sipp_messages_starting(c.messages(), "ACK ").empty(); }, 15000))
            << "the referred target got no call";
        const std::vector<std::string> invites = sipp_messages_starting(c.messages(), "INVITE ");
        ASSERT_EQ(1u, invites.size());
        EXPECT_EQ(0u, invites[0].find("INVITE sip:3000@127.0.0.1:5072 SIP/2.0")) << invites[0];
        // The Replaces of the Refer-To unescaped: the Call-ID as the target knows it.
        EXPECT_EQ("abc123@127.0.0.1;to-tag=1;from-tag=2", header_of(invites[0], "Replaces"));
        EXPECT_EQ("<sip:2000@127.0.0.1:5071>", header_of(invites[0], "Referred-By"));
        ASSERT_EQ(0, b.finish());
        const std::vector<std::string> notifies = sipp_messages_starting(b.messages(), "NOTIFY ");
        ASSERT_FALSE(notifies.empty());
        const std::string& last = notifies.back();
        EXPECT_EQ("refer", header_of(last, "Event"));
        // One content type: that of the sipfrag body.
        EXPECT_EQ("message/sipfrag", header_of(last, "Content-Type")) << last;
        EXPECT_EQ(std::string::npos, last.find("\nContent-Type:", last.find("\nContent-Type:") + 1)) << last;
        const size_t body = last.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, body) << last;
        EXPECT_EQ(0u, last.compare(body + 4, 14, "SIP/2.0 200 OK")) << last;
        // The answered call replaced B's, whose dialog B ended after the NOTIFY;
        // the phone sent no BYE of its own. The new call stays.
        EXPECT_EQ(0u, body_of(notifies[0]).find("SIP/2.0 100 Trying")) << notifies[0];
        EXPECT_TRUE(phone_requests(trace_text(), "BYE sip:2000@").empty());
        EXPECT_TRUE(phone.wait_state(1, S_State_In_Call));
        phone.on_hook();
        EXPECT_EQ(0, c.finish());
    });
}

// Rows: the PBX parks the call (NOTIFY with the parking place), or refuses.
TEST_F(TransferE2E, ParkRefersToTheParkExtensionAndEndsTheCallOnlyWhenParked) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    use_outbound_proxy();
    const struct {
        const char* b_scenario;
        const char* ut;
        int failure;
        const char* park_id; // told to the screen
    } rows[] = {{"park_b.xml", "11:OK:4711", 0, "4711"}, {"park_refused_b.xml", "11:ERR:1", 7, "XX"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.b_scenario);
        QD_RUN_IN_NETNS([&] {
            Phone phone;
            SippPeer b("B", scenario_file(row.b_scenario), kProxyPort, "127.0.0.1:5062", caller_keys());
            ASSERT_TRUE(b.started());
            // The proxy in use is the PBX, as its registration would have shown.
            phone.on_dispatch([&] { phone.mgr().Registration().primaryThirdParty = 0; });
            ASSERT_NO_FATAL_FAILURE(answer_b(phone));
            phone.press(BN_PARK);
            ASSERT_TRUE(eventually([&] { return phone.ut.has(row.ut); }, 10000)) << row.ut;
            ASSERT_EQ(0, b.finish());
            const std::vector<std::string> refers = sipp_requests_starting(b.messages(), "REFER ");
            ASSERT_EQ(1u, refers.size());
            EXPECT_EQ("sip:*7@127.0.0.1:5070", header_of(refers[0], "Refer-To"));
            EXPECT_EQ(1, phone.ui.count(QD_Tel_Park_Ev_Type));
            EXPECT_EQ(std::vector<std::string>{row.park_id}, phone.ui.parks());
            EXPECT_TRUE(phone.wait_state(1, S_State_Idle));
            if (row.failure == 0) {
                EXPECT_TRUE(wait_traced("Session 1: NOTIFY on REFER"));
            }
        });
    }
}

} // namespace
