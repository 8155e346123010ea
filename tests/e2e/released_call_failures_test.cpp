// test-labels: peer netns slow
// A final failure answer (3xx to 6xx) to an INVITE of the phone whose call has
// already gone gets its ACK all the same, in the INVITE's transaction (RFC 3261
// 17.1.1.3): the INVITE's Request-URI, top Via (its branch), From, Call-ID and
// CSeq number, the answer's To, one ACK for each copy of the answer, sent where
// the INVITE went, which is where the answer came from.
// - Plain UDP far ends (udp_peer.h), rows by what ended the call before the
//   answer came: the handset put down during the hold re-INVITE, the BYE
//   answered before the re-INVITE's 487 (in a call the phone placed, and in one
//   it answered, whose tag the phone did not make for a call of its own); the
//   CANCEL never answered until its time ran out; the phone restarted between its
//   CANCEL and the 487 (the INVITE no longer known: the ACK is made from the
//   answer, its top Via without the address the proxy added to it). A forged 487
//   whose From tag the phone never made draws nothing, at the forger or at the
//   address its Via names.
// - Through kamailio, which repeats its 487 until the ACK comes: SIPp calls the
//   phone, which answers, holds and hangs up before the hold is answered; SIPp
//   answers the BYE, then the re-INVITE with 487.
#include "e2e/phone_harness.h"

#include "e2e/e2e_scenarios.h"
#include "e2e/phone_panel.h"
#include "e2e/udp_peer.h"
#include "platform/sipstack/sdf_hash.h"
#include "sip/call_object_table.h"
#include "sip/ended_dialogs.h"
#include "sip/own_tags.h"
#include "support/kamailio_process.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

using namespace e2e;

// Calls in the call-object table.
uint32_t calls_in_table() {
    CallObjectTableGuard guard;
    return sdf_ivk_uaHashCount(GetCallObjectTable());
}

// A far end's answer to the phone's INVITE (or re-INVITE): its To gets the tag
// given (none: it has its own), the Via the parameters given after it.
std::string answer_with(const std::string& invite, const std::string& status, const std::string& tag,
                        const std::string& via_params = "") {
    std::string text = answer_to(invite, status);
    if (!via_params.empty())
        text.insert(text.find("\r\nFrom: "), via_params);
    if (!tag.empty())
        text.insert(text.find("\r\nCall-ID: "), ";tag=" + tag);
    return text;
}

// The number of a CSeq value.
std::string cseq_number(const std::string& cseq) { return cseq.substr(0, cseq.find(' ')); }

// What a far end socket got from the phone until the answer to an OPTIONS it
// sends now: the phone reads its datagrams in order, so whatever an earlier one
// made it send has come by then.
std::vector<std::string> got_until_probe(Udp& far, uint16_t port, int n) {
    const std::string call_id = "probe" + std::to_string(n) + "@127.0.0.1";
    far.send_to(kPhonePort, "OPTIONS sip:1001@127.0.0.1:5062 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                std::to_string(port) + ";branch=z9hG4bK-probe" + std::to_string(n) +
                                "\r\nFrom: <sip:probe@127.0.0.1>;tag=probe\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: " +
                                call_id + "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    std::string answer;
    EXPECT_TRUE(far.wait_for("SIP/2.0 200", {call_id}, &answer, 10000)) << "no answer to the probe";
    std::vector<std::string> got;
    got.swap(far.skipped);
    return got;
}

// The ACKs among datagrams for the INVITE (its Call-ID and CSeq number).
std::vector<std::string> acks_of(const std::vector<std::string>& got, const std::string& invite) {
    std::vector<std::string> out;
    const std::string cseq = cseq_number(value_of(invite, "CSeq")) + " ACK";
    for (const std::string& d : got)
        if (d.rfind("ACK ", 0) == 0 && value_of(d, "Call-ID") == value_of(invite, "Call-ID") &&
            value_of(d, "CSeq") == cseq)
            out.push_back(d);
    return out;
}

class ReleasedCallFailuresE2E : public E2ETest {
protected:
    void configure() override {
        // No proxy in use: the phone's requests go to the far end's address.
        sip_config_WA sip;
        sip->current_proxy_addr = "";
    }
};

TEST_F(ReleasedCallFailuresE2E, AFailureAnswerAfterItsCallHasGoneIsAcknowledgedInTheInvitesTransaction) {
    enum Path { HoldThenByeOut, HoldThenByeIn, CancelTimesOut, Restart };
    const struct Row {
        const char* name;
        Path path;
        const char* status;
    } rows[] = {
        {"the hold re-INVITE of a call placed, answered 487 after the BYE", HoldThenByeOut, "487 Request Terminated"},
        {"the hold re-INVITE of a call answered, answered 488 after the BYE", HoldThenByeIn, "488 Not Acceptable Here"},
        {"the CANCEL unanswered until its time ran out, then 487", CancelTimesOut, "487 Request Terminated"},
        {"a restart between the CANCEL and the 486", Restart, "486 Busy Here"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QD_RUN_IN_NETNS([&] {
            // The callee of the phone's calls, and the caller of the call it answers.
            Udp callee(kLoopback, kProxyPort);
            Udp caller_socket(kLoopback, 6001);
            ASSERT_TRUE(callee.ok() && caller_socket.ok());
            std::unique_ptr<Phone> phone(new Phone);
            std::unique_ptr<LedPanel> leds(new LedPanel(*phone));
            Udp* far = &callee;
            uint16_t far_port = kProxyPort;
            std::string invite; // the INVITE whose answer comes after its call has gone
            std::string got;
            if (row.path == HoldThenByeIn) {
                far = &caller_socket;
                far_port = 6001;
                Caller caller;
                caller.call_id = "answered1@127.0.0.1";
                ASSERT_TRUE(far->send_to(kPhonePort, caller.request("INVITE", 1, "", "", kFarSdp)));
                ASSERT_TRUE(phone->wait_state(1, S_State_Ringing));
                phone->off_hook();
                ASSERT_TRUE(far->wait_for("SIP/2.0 200", {}, &got, 10000));
                caller.phone_tag = tag_of(value_of(got, "To"));
                ASSERT_TRUE(far->send_to(kPhonePort, caller.request("ACK", 1, "", "", "", true)));
                ASSERT_TRUE(phone->wait_state(1, S_State_In_Call));
            } else {
                phone->off_hook("2001@127.0.0.1:5070");
                ASSERT_TRUE(callee.wait_for("INVITE ", {}, &invite, 10000));
                ASSERT_TRUE(callee.send_to(kPhonePort, answer_with(invite, "180 Ringing", "callee")));
                ASSERT_TRUE(phone->wait_state(1, S_State_Trying));
                ASSERT_TRUE(wait_traced("Far end call progress: RINGING"));
                if (row.path == HoldThenByeOut) {
                    std::string ok = answer_with(invite, "200 OK", "callee");
                    ok.replace(ok.find("Content-Length: 0"), std::string::npos,
                               "Contact: <sip:2001@127.0.0.1:5070>\r\nContent-Type: application/sdp\r\n"
                               "Content-Length: " +
                                   std::to_string(std::strlen(kFarSdp)) + "\r\n\r\n" + kFarSdp);
                    ASSERT_TRUE(callee.send_to(kPhonePort, ok));
                    ASSERT_TRUE(callee.wait_for("ACK ", {}, &got));
                    ASSERT_TRUE(phone->wait_state(1, S_State_In_Call));
                }
            }

            if (row.path == HoldThenByeOut || row.path == HoldThenByeIn) {
                // Held, then the handset goes down before the hold is answered:
                // the BYE, answered at once, overtakes the re-INVITE's answer.
                phone->press(BN_HOLD);
                ASSERT_TRUE(far->wait_for("INVITE ", {"a=sendonly"}, &invite));
                ASSERT_TRUE(far->send_to(kPhonePort, answer_to(invite, "100 Trying")));
                phone->on_hook();
                std::string bye;
                ASSERT_TRUE(far->wait_for("BYE ", {}, &bye));
                ASSERT_TRUE(far->send_to(kPhonePort, answer_to(bye)));
            } else {
                phone->on_hook();
                std::string cancel;
                ASSERT_TRUE(callee.wait_for("CANCEL ", {}, &cancel));
                if (row.path == Restart) {
                    ASSERT_TRUE(callee.send_to(kPhonePort, answer_to(cancel)));
                    ASSERT_TRUE(eventually([&] { return is_idle(*phone, *leds); })) << describe(*phone, *leds);
                    // The phone restarts: what it held in memory is gone.
                    leds.reset();
                    phone.reset();
                    ForgetEndedDialogs();
                    ForgetOwnTagKey();
                    phone.reset(new Phone);
                    leds.reset(new LedPanel(*phone));
                }
                // (Unanswered, the CANCEL's time runs out, and its call goes.)
            }
            ASSERT_TRUE(eventually([] { return calls_in_table() == 0; }, 20000)) << "the call is still there";
            ASSERT_TRUE(eventually([&] { return is_idle(*phone, *leds); })) << describe(*phone, *leds);
            got_until_probe(*far, far_port, 1);

            // The final answer comes now, twice: a proxy adds the address it
            // got the INVITE from to its Via.
            const std::string answer = answer_with(invite, row.status, row.path == HoldThenByeOut || row.path == HoldThenByeIn ? "" : "callee",
                                                   ";received=127.0.0.1");
            std::vector<std::string> acks;
            for (int copy = 1; copy <= 2; ++copy) {
                ASSERT_TRUE(far->send_to(kPhonePort, answer));
                const std::vector<std::string> now = acks_of(got_until_probe(*far, far_port, copy + 1), invite);
                EXPECT_EQ(1u, now.size()) << "copy " << copy;
                acks.insert(acks.end(), now.begin(), now.end());
            }
            const std::string request_uri = invite.substr(invite.find(' ') + 1, invite.find(" SIP/2.0") - invite.find(' ') - 1);
            for (const std::string& ack : acks) {
                EXPECT_EQ(0u, ack.find("ACK " + request_uri + " SIP/2.0\r\n")) << ack;
                EXPECT_EQ(value_of(invite, "Via"), value_of(ack, "Via")) << ack;
                EXPECT_EQ(value_of(invite, "From"), value_of(ack, "From")) << ack;
                EXPECT_EQ(value_of(answer, "To"), value_of(ack, "To")) << ack;
                EXPECT_EQ(value_of(invite, "Call-ID"), value_of(ack, "Call-ID")) << ack;
            }
            EXPECT_TRUE(is_idle(*phone, *leds)) << describe(*phone, *leds);
        });
    }
}

// A forged 487 to an INVITE the phone never sent (a From tag it did not make),
// with a Via naming a third address: nothing is sent, to the forger nor there.
TEST_F(ReleasedCallFailuresE2E, AForgedFailureAnswerDrawsNothing) {
    QD_RUN_IN_NETNS([&] {
        Udp forger(kLoopback, 6100);
        Udp named(kLoopback, 6200);
        ASSERT_TRUE(forger.ok() && named.ok());
        Phone phone;
        const std::string forged =
            "SIP/2.0 487 Request Terminated\r\nVia: SIP/2.0/UDP 127.0.0.1:6200;branch=z9hG4bK-forged\r\n"
            "From: <sip:1001@127.0.0.1:5062>;tag=notours\r\nTo: <sip:2001@127.0.0.1:6200>;tag=forger\r\n"
            "Call-ID: forged1@127.0.0.1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
        for (int copy = 1; copy <= 2; ++copy) {
            ASSERT_TRUE(forger.send_to(kPhonePort, forged));
            EXPECT_TRUE(got_until_probe(forger, 6100, copy).empty());
        }
        std::string d;
        EXPECT_FALSE(named.receive(&d, 0)) << d;
    });
}

class ReleasedCallFailuresProxyE2E : public E2ETest {
protected:
    void configure() override {
        sip_config_WA sip;
        sip->register_w_proxy = true;
    }
};

// Through kamailio (record-routing): SIPp B calls the phone, which answers,
// holds the call and hangs up before the hold is answered. B answers the BYE,
// then the re-INVITE with 487, which kamailio sends the phone again until its
// ACK comes: each copy the phone read is acknowledged once, in the re-INVITE's
// transaction, through kamailio.
TEST_F(ReleasedCallFailuresProxyE2E, AFailureAnswerAfterTheCallHasGoneIsAcknowledgedThroughTheProxy) {
    E2E_REQUIRE_PROGRAM(qdtest::kKamailioPath);
    E2E_REQUIRE_PROGRAM(kSippPath);
    QD_RUN_IN_NETNS([&] {
        qdtest::KamailioOptions options;
        options.address = kLoopback;
        options.port = kProxyPort;
        qdtest::KamailioProcess proxy(options);
        ASSERT_TRUE(proxy.start()) << "kamailio did not start";
        Phone phone(Phone::Options{false});
        LedPanel leds(phone);
        phone.start_registration(true, false, 100);
        ASSERT_TRUE(proxy.wait_saved(1, 10000)) << "the proxy saved no binding";
        ASSERT_TRUE(eventually([&] { return phone.ctl().IsSipUp(); }, 10000)) << "SIP is not up";
        const size_t trace_from = trace_text().size();

        // The re-INVITE's header values are kept for its answer after the BYE's:
        // both Vias, the proxy's and the phone's.
        const std::string keeps_reinvite =
            "  <recv request=\"INVITE\">\n    <action>\n"
            "      <ereg regexp=\"\\nVia: ([^\\r\\n]*)\\r?\\nVia: ([^\\r\\n]*)\" search_in=\"msg\" check_it=\"true\" "
            "assign_to=\"vias,via1,via2\" />\n"
            "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" check_it=\"true\" assign_to=\"from\" />\n"
            "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" check_it=\"true\" assign_to=\"to\" />\n"
            "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"CSeq:\" check_it=\"true\" assign_to=\"cseq\" />\n"
            "    </action>\n  </recv>\n";
        const std::string body =
            far_invite("B") + recv_response("100", " optional=\"true\"") + recv_response("180") +
            recv_response("200", " rrs=\"true\"") + far_ack("1", true) + keeps_reinvite +
            send_response("100 Trying", "", "", false) + "  <recv request=\"BYE\" timeout=\"10000\" />\n" +
            send_response("200 OK", "", "", false) +
            "  <send><![CDATA[\nSIP/2.0 487 Request Terminated\nVia: [$via1]\nVia: [$via2]\nFrom: [$from]\nTo: "
            "[$to]\nCall-ID: [call_id]\nCSeq: [$cseq]\nContent-Length: 0\n\n]]></send>\n" +
            recv_request("ACK");
        SippPeer b("B", scenario("B", body + "  <Reference variables=\"vias,via1,via2,from,to,cseq\" />\n"),
                   kFarPort, "127.0.0.1:5070");
        ASSERT_TRUE(b.started());
        ASSERT_NO_FATAL_FAILURE(answer_b(phone));
        phone.press(BN_HOLD);
        // B has the re-INVITE (its trace holds its own INVITE too) before the BYE
        // goes: kamailio's workers could pass the two on in either order.
        ASSERT_TRUE(eventually([&] { return sipp_requests_starting(b.messages(), "INVITE ").size() == 2; }))
            << b.messages();
        phone.on_hook();
        EXPECT_EQ(0, b.finish()) << b.errors();

        // Each copy of the 487 the phone read from kamailio has its ACK.
        std::vector<std::string> reinvites;
        std::vector<std::string> copies;
        std::vector<std::string> acks;
        EXPECT_TRUE(eventually([&] {
            const std::string trace = trace_text().substr(trace_from);
            reinvites = phone_requests(trace, "INVITE ");
            if (reinvites.empty())
                return false;
            const std::string call_id = header_of(reinvites[0], "Call-ID");
            copies.clear();
            for (const std::string& m : phone_received(trace, "SIP/2.0 487"))
                if (header_of(m, "Call-ID") == call_id)
                    copies.push_back(m);
            acks = phone_sent(trace, "ACK ");
            acks.erase(std::remove_if(acks.begin(), acks.end(),
                                      [&](const std::string& a) {
                                          return header_of(a, "Call-ID") != call_id ||
                                                 header_of(a, "CSeq") !=
                                                     cseq_number(header_of(reinvites[0], "CSeq")) + " ACK";
                                      }),
                       acks.end());
            return !copies.empty() && acks.size() == copies.size();
        })) << copies.size() << " copies of the 487, " << acks.size() << " ACKs";
        ASSERT_FALSE(acks.empty());
        EXPECT_EQ(header_of(reinvites[0], "Via"), header_of(acks[0], "Via")) << acks[0];
        EXPECT_EQ(header_of(reinvites[0], "Route"), header_of(acks[0], "Route")) << acks[0];
        EXPECT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
    });
}

} // namespace
