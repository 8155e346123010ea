// test-labels: peer netns slow
// A local conference that loses a party, on the wire. The phone calls party A
// (SIPp on 5071) on line 1, holds it, calls party B (SIPp on 5072) with line 2's
// key and joins both calls with the conference key; one party then hangs up.
// The other call goes on as an ordinary call of its line: the transfer key
// holds it and dials on the free line, the REFER is accepted and the call ends
// (or its party hangs up as well); once the handset is down the phone is idle
// (lines, hook flags, sessions, line and speaker LEDs). A later call (party C on
// 5070) is transferred the same way. Rows: A or B leaves first, the calls on
// the handset or on the speaker, the other call transferred or ended by its
// party.
#include "e2e/e2e_scenarios.h"
#include "e2e/phone_harness.h"
#include "e2e/phone_panel.h"

#include <string>

namespace {

using namespace e2e;

class ConferenceE2E : public E2ETest {
protected:
    void configure() override {
        // No proxy in use: each call goes to the address of its URI, and a
        // transfer target names its host.
        sip_config_WA sip;
        sip->current_proxy_addr = "";
    }
};

// ---- The far ends: the phone calls each of them directly.

// The far end is transferred blind: held, REFER accepted, hung up by the phone.
std::string is_transferred(int version) {
    return takes_reinvite(true, version) + recv_request("REFER", {"Refer-To: <?sip:3000"}) +
           send_response("202 Accepted", "", "", false) +
           // A retransmission of the REFER that crossed the answer is taken here.
           "  <label id=\"refer_again\" />\n  <recv request=\"REFER\" optional=\"true\" next=\"refer_again\" />\n" +
           recv_request("BYE") + send_response("200 OK", "", "", false);
}

// ---- The phone.

// A call dialled with the handset lifted, or on the speaker.
void dial(Phone& phone, bool handset, const char* uri) {
    if (handset)
        phone.off_hook(uri);
    else
        phone.mgr().PostEvent(new HookEvent(BN_SPEAKER, uri, -1));
}

// Ends what is left: the handset put down (the speaker went off with the call).
void hang_up(Phone& phone, bool handset) {
    if (handset)
        phone.on_hook();
}

// The far end of the port hangs up (its scenario waits in hangs_up()) once it
// has the phone's ACKs of its calls' INVITEs: the trigger comes from another
// socket and could overtake the last one.
void let_hang_up(SippPeer& party, uint16_t port, size_t acks) {
    ASSERT_TRUE(eventually([&] { return sipp_messages_starting(party.messages(), "ACK ").size() >= acks; }))
        << party.messages();
    const std::vector<std::string> invites = sipp_requests_starting(party.messages(), "INVITE ");
    ASSERT_FALSE(invites.empty());
    ASSERT_TRUE(trigger_sipp(port, header_of(invites[0], "Call-ID"), 1));
    ASSERT_EQ(0, party.finish()) << party.errors();
}

TEST_F(ConferenceE2E, TheCallLeftAfterAPartyLeavesIsAnOrdinaryCallAndThePhoneGoesIdle) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    const struct {
        int leaves; // the line whose party hangs up
        bool handset;
        bool then_other_leaves; // else the other call is transferred
    } rows[] = {{2, true, false}, {1, true, false}, {2, false, false},
                {1, false, false}, {2, true, true}, {1, false, true}};
    for (const auto& row : rows) {
        const int stays = 3 - row.leaves;
        SCOPED_TRACE("line " + std::to_string(row.leaves) + " leaves, " + (row.handset ? "handset" : "speaker") +
                     (row.then_other_leaves ? ", then the other" : ", the other transferred"));
        QD_RUN_IN_NETNS([&] {
            Phone phone;
            LedPanel leds(phone);
            // A is held once and retrieved by the conference; the party that
            // stays is then transferred or hangs up too.
            const std::string a_body = answers_call() + takes_reinvite(true, 2) + takes_reinvite(false, 3) +
                                       (row.leaves == 1 || row.then_other_leaves ? hangs_up() : is_transferred(4));
            const std::string b_body =
                answers_call() + (row.leaves == 2 || row.then_other_leaves ? hangs_up() : is_transferred(2));
            SippPeer a("A", far_end("A", a_body), kFarPort);
            SippPeer b("B", far_end("B", b_body), kThirdPort);
            SippPeer c("C", far_end("C", answers_call() + is_transferred(2)), kProxyPort);
            ASSERT_TRUE(a.started() && b.started() && c.started());

            // A on line 1, held; B dialled with line 2's key; the conference key.
            dial(phone, row.handset, "sip:2002@127.0.0.1:5071");
            ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << describe(phone, leds);
            phone.press(BN_HOLD);
            ASSERT_TRUE(phone.wait_state(1, S_State_On_Hold)) << describe(phone, leds);
            phone.mgr().PostEvent(new HookEvent(BN_CALL2, "sip:2003@127.0.0.1:5072", -1));
            ASSERT_TRUE(phone.wait_state(2, S_State_In_Call)) << describe(phone, leds);
            phone.press(BN_CONF);
            ASSERT_TRUE(eventually([&] {
                return phone.ctl().GetState() == SM_State_In_Conference && phone.state(1) == S_State_In_Call &&
                       lines().IsLineInConference(1) && lines().IsLineInConference(2);
            })) << describe(phone, leds);

            // One party hangs up: the other call is an ordinary call of its line.
            // (A: its call, the hold and the retrieve; B: its call.)
            const size_t a_acks = 3;
            const size_t b_acks = 1;
            ASSERT_NO_FATAL_FAILURE(row.leaves == 1 ? let_hang_up(a, kFarPort, a_acks) : let_hang_up(b, kThirdPort, b_acks));
            ASSERT_TRUE(eventually([&] {
                return lines().GetLineState(uint8_t(stays)) == LS_ACTIVE &&
                       lines().GetLineState(uint8_t(row.leaves)) == LS_IDLE && !lines().IsLineInConference(1) &&
                       !lines().IsLineInConference(2) && phone.ctl().GetState() == SM_State_In_Active_Session &&
                       phone.state(stays) == S_State_In_Call && phone.state(row.leaves) == S_State_Idle;
            })) << describe(phone, leds);

            // It is transferred, or its party hangs up too; hanging up leaves the
            // phone idle.
            if (row.then_other_leaves) {
                ASSERT_NO_FATAL_FAILURE(stays == 1 ? let_hang_up(a, kFarPort, a_acks) : let_hang_up(b, kThirdPort, b_acks));
            } else {
                ASSERT_NO_FATAL_FAILURE(transfer_to_dialled(phone, "3000@127.0.0.1", stays)) << describe(phone, leds);
                SippPeer& other = stays == 1 ? a : b;
                ASSERT_EQ(0, other.finish()) << other.errors();
            }
            hang_up(phone, row.handset);
            EXPECT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);

            // A later call is transferred as well.
            dial(phone, row.handset, "sip:2004@127.0.0.1:5070");
            ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << describe(phone, leds);
            ASSERT_NO_FATAL_FAILURE(transfer_to_dialled(phone, "3000@127.0.0.1")) << describe(phone, leds);
            ASSERT_EQ(0, c.finish()) << c.errors();
            hang_up(phone, row.handset);
            EXPECT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
        });
    }
}

} // namespace
