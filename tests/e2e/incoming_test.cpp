// test-labels: peer netns slow
// Incoming calls on the wire: SIPp on 127.0.0.1:5071 calls the phone (1001 on
// 127.0.0.1:5062). The phone answers 100 and 180; its 200 carries the line's RTP
// port ("m=audio 20000 RTP/AVP") after the off-hook, at once for the PBX's
// answer-on-speaker, about 600 ms after the 180 with automatic answer for
// external callers; the ACK brings the line into the call and the caller's BYE
// gets 200 and frees it. A CANCEL before the answer gets 200 and 487; a second
// caller rings on the second line without an answer, a third is turned away
// with 486; an INVITE that replaces the running call ends the old dialog with BYE
// and is answered 200. Do not disturb answers 603, forwarding 302 to the
// forwarding target. A caller's display name with escapes is shown as it reads
// and given back well-formed.
#include "e2e/phone_harness.h"

#include "e2e/e2e_scenarios.h"
#include "support/udp_listener.h"

namespace {

using namespace e2e;

class IncomingE2E : public E2ETest {};

const char* const kPhone = "127.0.0.1:5062";

// 100 (optional), 180 and the 200 with the line's media; then ACK.
std::string answered_by_phone() {
    return recv_response("100", " optional=\"true\"") + recv_response("180") +
           "  <recv response=\"200\" rrs=\"true\">\n    <action>\n"
           "      <ereg regexp=\"m=audio 20000 RTP/AVP\" search_in=\"msg\" check_it=\"true\" assign_to=\"m\"/>\n"
           "      <ereg regexp=\"Contact: .*sip:1001@127\\.0\\.0\\.1:5062\" search_in=\"msg\" check_it=\"true\" assign_to=\"c\"/>\n"
           "    </action>\n  </recv>\n"
           "  <Reference variables=\"m,c\" />\n" +
           far_ack();
}

// The caller hangs up after a while: BYE, 200.
std::string caller_hangs_up(int cseq = 2, int after_ms = 500) {
    return pause_ms(after_ms) + far_in_dialog("BYE", cseq) + recv_response("200");
}

// Answers: by the hook, by the PBX's answer mode, by the automatic answer of
// external calls.
TEST_F(IncomingE2E, CallIsAnsweredAcknowledgedAndHungUpByTheCaller) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    struct Case {
        const char* name;
        const char* from_name;
        const char* extra;
        bool off_hook;
        int ext_call_answer;
    } cases[] = {
        {"off-hook", "Bob", "", true, 0},
        {"PBX answer on speaker", "Bob", "Korvan-Data: kv_call_id=17;call_type=third_party;answer_call=speaker\n", false, 0},
        {"automatic answer of an external call", "ext call: Alice", "", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            audio_info_WA audio;
            audio->ext_call_answer = c.ext_call_answer;
        }
        QD_RUN_IN_NETNS([&] {
            Phone phone;
            SippPeer caller("caller",
                            scenario("caller", far_invite(c.from_name, c.extra) + answered_by_phone() + caller_hangs_up()),
                            kFarPort, kPhone);
            ASSERT_TRUE(caller.started());
            // The PBX's answer mode answers in the same step that rings: the
            // ringing may be over before it can be seen.
            if (c.off_hook) {
                ASSERT_TRUE(phone.wait_state(1, S_State_Ringing));
                phone.off_hook();
            }
            EXPECT_TRUE(phone.wait_state(1, S_State_In_Call));
            EXPECT_EQ(0, caller.finish());
            // INT_CALL_DISCONNECT 2: the far end's BYE clears the line at once.
            EXPECT_TRUE(eventually([&] { return phone.state(1) == S_State_Idle; }, 5000)) << phone.state(1);
            const std::string trace = caller.messages();
            const std::vector<std::string> oks = sipp_messages_starting(trace, "SIP/2.0 200");
            ASSERT_GE(oks.size(), 2u) << trace;
            EXPECT_TRUE(content_length_fits(oks[0])) << oks[0];
            EXPECT_NE(std::string::npos, oks[0].find("c=IN IP4 127.0.0.1"));
            if (c.ext_call_answer) {
                // Automatic answer 600 ms after the ringing started.
                const std::vector<double> ringing = message_times(trace, "SIP/2.0 180");
                const std::vector<double> answer = message_times(trace, "SIP/2.0 200");
                ASSERT_FALSE(ringing.empty() || answer.empty());
                EXPECT_GE(answer[0] - ringing[0], 0.5);
            }
        });
    }
}

// The caller gives up before the answer: 200 to the CANCEL, 487 to the INVITE.
TEST_F(IncomingE2E, CancelBeforeTheAnswerEndsTheRinging) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    QD_RUN_IN_NETNS([&] {
        Phone phone;
        // INVITE (0), 100 (1), 180 (2), pause (3), CANCEL (4) on the INVITE's branch.
        const std::string cancel =
            "  <send><![CDATA[\nCANCEL sip:1001@[remote_ip]:[remote_port] SIP/2.0\n"
            "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch-4]\n"
            "From: \"Bob\" <sip:2000@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n"
            "To: <sip:1001@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 CANCEL\nMax-Forwards: 70\n"
            "Content-Length: 0\n\n]]></send>\n";
        SippPeer caller("caller",
                        scenario("caller", far_invite("Bob") + recv_response("100") + recv_response("180") +
                                               pause_ms(800) + cancel + recv_response("200") +
                                               recv_response("487") + far_ack_failure(7) + pause_ms(300)),
                        kFarPort, kPhone);
        ASSERT_TRUE(caller.started());
        ASSERT_TRUE(phone.wait_state(1, S_State_Ringing));
        EXPECT_EQ(0, caller.finish());
        EXPECT_TRUE(eventually([&] { return phone.state(1) == S_State_Idle; }));
        EXPECT_EQ(QDMediaHookController::instance()->GetLineState(1), LS_IDLE);
    });
}

// While line 1 is in a call a second caller rings on line 2 (180, never 200);
// a third finds no free line: 486.
TEST_F(IncomingE2E, SecondCallerRingsAndThirdIsBusy) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    QD_RUN_IN_NETNS([&] {
        Phone phone;
        SippPeer first("first", scenario("first", far_invite("Bob") + answered_by_phone() + caller_hangs_up(2, 6000)),
                       kFarPort, kPhone);
        ASSERT_TRUE(first.started());
        ASSERT_TRUE(phone.wait_state(1, S_State_Ringing));
        phone.off_hook();
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));

        // The second rings for 2 s (an answer would be an unexpected message),
        // then gives up.
        const std::string cancel =
            "  <send><![CDATA[\nCANCEL sip:1001@[remote_ip]:[remote_port] SIP/2.0\n"
            "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch-4]\n"
            "From: <sip:2000@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n"
            "To: <sip:1001@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 CANCEL\nMax-Forwards: 70\n"
            "Content-Length: 0\n\n]]></send>\n";
        SippPeer second("second",
                        scenario("second", far_invite() + recv_response("100") + recv_response("180") + pause_ms(2000) +
                                               cancel + recv_response("200") + recv_response("487") +
                                               far_ack_failure(7)),
                        kThirdPort, kPhone);
        ASSERT_TRUE(second.started());
        ASSERT_TRUE(phone.wait_state(2, S_State_Ringing));

        SippPeer third("third",
                       scenario("third", far_invite() + recv_response("100", " optional=\"true\"") +
                                                 recv_response("486") + far_ack_failure(3)), 5073, kPhone);
        ASSERT_TRUE(third.started());
        EXPECT_EQ(0, third.finish());
        EXPECT_EQ(0, second.finish());
        EXPECT_EQ(S_State_In_Call, phone.state(1));
        EXPECT_EQ(0, first.finish());
        EXPECT_TRUE(eventually([&] { return phone.state(2) == S_State_Idle; }));
    });
}

// A second caller takes over the running call (Replaces with its dialog): the
// old dialog ends with the phone's BYE, the new INVITE is answered 200 and the
// line stays in the call. Rows: the Replaces header as transferees of other
// makes write it: unescaped, as it should be; the Refer-To's escaped value
// copied as it is; the tags first, in capitals and with blanks. "early-only" for
// a call that is answered already is refused 486 and the call stays.
TEST_F(IncomingE2E, ReplacesTakesOverTheRunningCall) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    {
        // No proxy in use: the phone's BYE goes straight to the first caller
        // (through a proxy it would go to 5070, where no proxy runs here).
        sip_config_WA sip;
        sip->current_proxy_addr = "";
        sip->current_proxy_port = 0;
    }
    const struct {
        const char* name;
        // The header's value made of the Call-ID, the phone's tag and the caller's.
        std::string (*value)(const std::string& id, const std::string& to, const std::string& from);
        bool replaced;
    } rows[] = {
        {"unescaped",
         [](const std::string& id, const std::string& to, const std::string& from) {
             return id + ";to-tag=" + to + ";from-tag=" + from;
         },
         true},
        {"the Refer-To's escaped value copied",
         [](const std::string& id, const std::string& to, const std::string& from) {
             std::string escaped;
             for (char ch : id)
                 escaped += ch == '@' ? std::string("%40") : std::string(1, ch);
             return escaped + "%3Bto-tag%3D" + to + "%3Bfrom-tag%3D" + from;
         },
         true},
        {"tags first, in capitals, with blanks",
         [](const std::string& id, const std::string& to, const std::string& from) {
             return id + " ; From-Tag = " + from + " ;TO-TAG=" + to;
         },
         true},
        {"early-only for an answered call",
         [](const std::string& id, const std::string& to, const std::string& from) {
             return id + ";to-tag=" + to + ";from-tag=" + from + ";early-only";
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QD_RUN_IN_NETNS([&] {
            Phone phone;
            SippPeer first("first",
                           scenario("first", far_invite("Bob") + answered_by_phone() + recv_request("BYE") +
                                                 send_response("200 OK")),
                           kFarPort, kPhone);
            ASSERT_TRUE(first.started());
            ASSERT_TRUE(phone.wait_state(1, S_State_Ringing));
            phone.off_hook();
            ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
            ASSERT_TRUE(eventually([&] { return first.messages().find("\nACK ") != std::string::npos; }));
            // The dialog as the phone sees it: its own tag in the To, the caller's in
            // the From.
            const std::vector<std::string> oks = sipp_messages_starting(first.messages(), "SIP/2.0 200");
            ASSERT_FALSE(oks.empty());
            const std::string ok = oks[0];
            const std::string replaces = "Replaces: " +
                                         row.value(header_of(ok, "Call-ID"), tag_of(header_of(ok, "To")),
                                                   tag_of(header_of(ok, "From"))) +
                                         "\n";
            const std::string answer = row.replaced ? answered_by_phone() + caller_hangs_up()
                                                    : recv_response("100", " optional=\"true\"") +
                                                          recv_response("486") + far_ack_failure(3);
            SippPeer second("second", scenario("second", far_invite("Carol", replaces) + answer), kThirdPort,
                            kPhone);
            ASSERT_TRUE(second.started());
            EXPECT_EQ(0, second.finish()) << second.messages();
            if (row.replaced) {
                EXPECT_EQ(0, first.finish());
                EXPECT_TRUE(wait_traced("ReplaceExistingCall: Session 1"));
                EXPECT_TRUE(eventually([&] { return phone.state(1) == S_State_Idle; }));
            } else {
                // The answered call goes on until the phone hangs up.
                EXPECT_EQ(S_State_In_Call, phone.state(1));
                phone.on_hook();
                EXPECT_EQ(0, first.finish());
            }
            EXPECT_EQ(S_State_Idle, phone.state(2)) << "the new call took the old one's line";
        });
    }
}

// Do not disturb and forwarding answer the call themselves.
TEST_F(IncomingE2E, DoNotDisturbAndForwardingTurnTheCallAway) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    struct Case {
        const char* name;
        int button;
        std::string answer;
    } cases[] = {
        {"do not disturb", BN_DND, recv_response("603")},
        {"forward all", BN_FWD,
         "  <recv response=\"302\">\n    <action>\n"
         "      <ereg regexp=\"Contact: &lt;sip:3000@127\\.0\\.0\\.1:5070&gt;\" search_in=\"msg\" check_it=\"true\" assign_to=\"f\"/>\n"
         "    </action>\n  </recv>\n  <Reference variables=\"f\" />\n"},
    };
    {
        sip_config_WA sip;
        sip->fwd_condition = 1;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QD_RUN_IN_NETNS([&] {
            Phone phone;
            phone.press(c.button);
            ASSERT_TRUE(eventually([&] {
                return c.button == BN_DND ? phone.ctl().IsDndOn() : phone.ctl().IsForwardOn();
            }));
            SippPeer caller("caller",
                            scenario("caller", far_invite("Bob") + recv_response("100", " optional=\"true\"") +
                                                   c.answer + far_ack_failure(3)),
                            kFarPort, kPhone);
            ASSERT_TRUE(caller.started());
            EXPECT_EQ(0, caller.finish());
            EXPECT_EQ(S_State_Idle, phone.state(1));
            EXPECT_EQ(std::string::npos, caller.messages().find("SIP/2.0 180")) << "the call never rang";
        });
    }
}

// A caller's display name as peers write it, a quoted string with escapes (RFC
// 3261 25.1): the line and the list of received calls show the name it stands
// for, and the phone's BYE (through its outbound proxy, read at the proxy's
// port) gives it back as the same quoted string.
TEST_F(IncomingE2E, CallersQuotedDisplayNameIsShownAsItReads) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    struct Case {
        const char* quoted; // between the quotes of the From's display name
        const char* shown;
    } cases[] = {
        {"Ann \\\"the\\\" Desk", "Ann \"the\" Desk"},
        {"C:\\\\Desk", "C:\\Desk"},
        {"J\xC3\xBCrgen", "J\xC3\xBCrgen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        QD_RUN_IN_NETNS([&] {
            Phone phone;
            qdtest::UdpListener proxy(kProxyPort);
            ASSERT_TRUE(proxy.ok());
            SippPeer caller("caller", scenario("caller", far_invite(c.quoted) + answered_by_phone()), kFarPort,
                            kPhone);
            ASSERT_TRUE(caller.started());
            ASSERT_TRUE(phone.wait_state(1, S_State_Ringing));
            EXPECT_STREQ(c.shown, phone.session(1)->GetRemoteParty().name.c_str());
            phone.off_hook();
            ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
            EXPECT_EQ(0, caller.finish());
            phone.on_hook();
            std::string bye;
            ASSERT_TRUE(proxy.receive(&bye, 5000)) << "no BYE";
            ASSERT_EQ(0u, bye.rfind("BYE ", 0)) << bye;
            EXPECT_EQ(0u, header_of(bye, "To").find("\"" + std::string(c.quoted) + "\" <sip:2000@")) << bye;
            recved_numbers_RA received;
            const std::list<number_entry> calls = received->GetList();
            ASSERT_FALSE(calls.empty());
            EXPECT_STREQ(c.shown, calls.front().name.c_str());
        });
    }
}

} // namespace
