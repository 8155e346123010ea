// test-labels: peer netns slow
// The phone as the transferee. SIPp plays the transferor A (5071): it calls the
// phone, the handset answers, A holds the call (or not) and sends REFER to C
// (5072) with Replaces and Referred-By. The phone reports the transfer in A's
// dialog ("Event: refer", "Content-Type: message/sipfrag"): at once that it is
// being tried ("SIP/2.0 100 Trying", the subscription active), then its outcome
// (C's status line, "Subscription-State: terminated").
// - C refuses the phone's INVITE, or never answers it, or its address is too
//   long to be called (408 for no answer, 503 for a call not placed): A's call is
//   kept as it was, its media included, and shown again as the call in
//   progress: A's re-INVITE takes it back (200, media both ways), A's BYE ends
//   it, and the phone then places a new call.
// - C answers: the new call replaced A's, whose dialog A ends once it has the
//   report; the phone ends it only when A does not.
// - C only rings: A takes its call back, which cancels C's call, or A hangs up,
//   and the phone goes on calling C.
#include "e2e/phone_harness.h"

#include "drivers/tov_inca_dsp_mgr.h"
#include "e2e/dsp_path_hardware.h"
#include "e2e/e2e_scenarios.h"
#include "e2e/far_media.h"
#include "e2e/phone_panel.h"

#include <arpa/inet.h>
#include <regex>

namespace {

using namespace e2e;

class TransfereeE2E : public E2ETest {
protected:
    void configure() override {
        // No proxy in use: the referred target is reached at the address of its URI.
        sip_config_WA sip;
        sip->current_proxy_addr = "";
        // The handset's volume step, which the idle phone restores (step 0 mutes).
        hw_config_WA hw;
        hw->handset_volume = 10;
    }
};

// A re-INVITE of A (CSeq n) with its SDP answered 200, then its ACK.
std::string a_reinvites(int cseq, const std::string& sdp) {
    return far_in_dialog("INVITE", cseq, "", sdp) + recv_response("200") + far_ack(std::to_string(cseq));
}

// A NOTIFY of A's that reports that status line (a regular expression), checked
// (its variable named by the label), answered 200.
std::string a_told(const std::string& label, const std::string& status) {
    return "  <recv request=\"NOTIFY\">\n    <action>\n      <ereg regexp=\"" + status +
           "\" search_in=\"body\" check_it=\"true\" assign_to=\"" + label + "\" />\n    </action>\n  </recv>\n" +
           send_response("200 OK", "", "", false);
}

// A's NOTIFYs: the progress report and the outcome, each answered 200.
std::string a_takes_notifies() {
    return a_told("trying", "^SIP/2\\.0 100 Trying") + a_told("outcome", "^SIP/2\\.0 [2-6]");
}

// The REFER's headers that name C (5072) with Replaces, and A as the referrer.
const char* const kReferToC = "Refer-To: <sip:3000@127.0.0.1:5072?Replaces=abc123%3Bto-tag%3D1%3Bfrom-tag%3D2>\n"
                              "Referred-By: <sip:2000@127.0.0.1:5071>\n";

// A calls the phone, waits for the test (its first OPTIONS), holds the call and
// refers it to C (the REFER's CSeq 3), and takes the phone's progress report.
std::string a_holds_and_refers_to_c() {
    return far_invite("A") + recv_response("100", " optional=\"true\"") + recv_response("180") +
           recv_response("200", " rrs=\"true\"") + far_ack() + recv_request("OPTIONS") +
           a_reinvites(2, far_sdp(2, "sendonly")) + far_in_dialog("REFER", 3, kReferToC) + recv_response("202") +
           a_told("trying", "^SIP/2\\.0 100 Trying");
}

// The handset answers A's call; A (its Call-ID given back) goes on to its next
// step once the test lets it.
void answer_a_and_let_it_go_on(Phone& phone, SippPeer& a, std::string* call_id) {
    ASSERT_NO_FATAL_FAILURE(answer_b(phone));
    const std::vector<std::string> invites = sipp_requests_starting(a.messages(), "INVITE ");
    ASSERT_FALSE(invites.empty());
    *call_id = header_of(invites[0], "Call-ID");
    ASSERT_TRUE(trigger_sipp(kFarPort, *call_id, 1));
}

TEST_F(TransfereeE2E, ARefusedNewCallIsReportedByNotifyAndTheTransferorTakesItsCallBack) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    const uint8_t both = QDbaseSession::MEDIA_SENDING | QDbaseSession::MEDIA_RECEIVING;
    const struct {
        const char* hold;       // A's SDP direction before the REFER; empty: A does not hold
        bool placeable;         // else C's address is too long to be called
        const char* c_progress; // what C sends before its answer
        const char* refusal;    // C's answer; empty: C never answers
        const char* sipfrag;    // the status line A is told
        uint8_t kept_media;     // the media of A's call once it is kept
    } rows[] = {
        {"sendonly", true, "180", "603 Decline", "SIP/2.0 603 Decline", QDbaseSession::MEDIA_RECEIVING},
        {"inactive", true, "183", "486 Busy Here", "SIP/2.0 486 Busy Here", 0},
        {"", true, "", "404 Not Found", "SIP/2.0 404 Not Found", both},
        {"sendonly", true, "", "", "SIP/2.0 408 Request Timeout", QDbaseSession::MEDIA_RECEIVING},
        {"", false, "", "", "SIP/2.0 503 Service Unavailable", both},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("hold '") + row.hold + "', C: " + (row.placeable ? "" : "not placeable ") +
                     row.c_progress + " " + row.refusal);
        QD_RUN_IN_NETNS([&] {
            const size_t trace_from = trace_text().size();
            Phone phone;
            LedPanel leds(phone);
            const bool held = *row.hold != 0;

            std::string c_body = recv_request("INVITE");
            if (std::string(row.c_progress) == "180")
                c_body += send_response("180 Ringing");
            else if (std::string(row.c_progress) == "183")
                c_body += send_response("183 Session Progress", "", far_sdp());
            if (*row.refusal)
                c_body += send_response(row.refusal) + recv_request("ACK");
            else // C stays silent until the phone has given up
                c_body += recv_request("ACK", {}, " timeout=\"40000\" ontimeout=\"gone\"") +
                          "  <label id=\"gone\" />\n";
            SippPeer c("C", scenario("C", c_body), kThirdPort);

            const int refer_cseq = held ? 3 : 2;
            std::string a_body = far_invite("A") + recv_response("100", " optional=\"true\"") + recv_response("180") +
                                 recv_response("200", " rrs=\"true\"") + far_ack() +
                                 // The test sees the call answered first.
                                 recv_request("OPTIONS");
            if (held)
                a_body += a_reinvites(2, far_sdp(2, row.hold));
            const std::string c_user = row.placeable ? "3000" : std::string(600, '3');
            a_body += far_in_dialog("REFER", refer_cseq,
                                    "Refer-To: <sip:" + c_user +
                                        "@127.0.0.1:5072?Replaces=abc123%3Bto-tag%3D1%3Bfrom-tag%3D2>\n"
                                        "Referred-By: <sip:2000@127.0.0.1:5071>\n") +
                      recv_response("202") + a_takes_notifies() +
                      // The test looks at the kept call, then A takes it back and
                      // later hangs up.
                      recv_request("OPTIONS") + a_reinvites(refer_cseq + 1, far_sdp(3)) + recv_request("OPTIONS") +
                      far_in_dialog("BYE", refer_cseq + 2) + recv_response("200");
            SippPeer a("A", scenario("A", a_body + reference_all(a_body)), kFarPort, "127.0.0.1:5062");
            ASSERT_TRUE(a.started() && c.started());
            std::string call_id;
            ASSERT_NO_FATAL_FAILURE(answer_a_and_let_it_go_on(phone, a, &call_id));

            // C's refusal, reported to A with C's status line; nothing else is
            // sent to A.
            if (*row.refusal) {
                ASSERT_EQ(0, c.finish()) << c.errors();
            }
            std::vector<std::string> notifies;
            ASSERT_TRUE(eventually([&] {
                notifies = sipp_requests_starting(a.messages(), "NOTIFY ");
                return notifies.size() >= 2;
            }, 25000)) << "the transferee did not report the transfer twice";
            ASSERT_EQ(2u, notifies.size());
            EXPECT_EQ(0u, body_of(notifies[0]).find("SIP/2.0 100 Trying")) << notifies[0];
            const std::string& notify = notifies[1];
            EXPECT_EQ("refer", header_of(notify, "Event")) << notify;
            EXPECT_EQ(0u, header_of(notify, "Subscription-State").find("terminated")) << notify;
            EXPECT_EQ("message/sipfrag", header_of(notify, "Content-Type")) << notify;
            EXPECT_EQ(0u, body_of(notify).find(row.sipfrag)) << notify;
            EXPECT_TRUE(content_length_fits(notify)) << notify;
            c.stop();

            // A's call is kept as it was: held by A (or still up, with its media
            // both ways), shown on line 1 as the call in progress.
            const int kept_state = held ? S_State_Far_End_Hold : S_State_In_Call;
            ASSERT_TRUE(eventually([&] {
                QDSession* s = phone.session(1);
                return phone.state(1) == kept_state && !s->IsFree() && s->IsActive() &&
                       (s->GetMediaFlags() & both) == row.kept_media && lines().GetLineState(1) == LS_ACTIVE &&
                       lines().GetActiveLine() == 1 && phone.ctl().GetState() == SM_State_In_Active_Session &&
                       phone.state(2) == S_State_Idle && leds.led(0) == "GGGG";
            })) << describe(phone, leds);
            EXPECT_EQ("A", std::string(phone.session(1)->GetRemoteParty().name.c_str()));
            EXPECT_EQ(QD_Tel_Connected_Ev_Type, phone.ui.seen().back());

            // A takes its call back: answered 200, the call goes on with its media.
            ASSERT_TRUE(trigger_sipp(kFarPort, call_id, 2));
            ASSERT_TRUE(eventually([&] {
                return sipp_messages_starting(a.messages(), "ACK ").size() >= (held ? 3u : 2u) &&
                       phone.state(1) == S_State_In_Call &&
                       (phone.session(1)->GetMediaFlags() & both) == both;
            }, 10000)) << describe(phone, leds);
            std::string retrieved;
            for (const std::string& ok : sipp_messages_starting(a.messages(), "SIP/2.0 200"))
                if (header_of(ok, "CSeq") == std::to_string(refer_cseq + 1) + " INVITE")
                    retrieved = ok;
            EXPECT_NE(std::string::npos, retrieved.find("c=IN IP4 127.0.0.1")) << retrieved;

            // A hangs up, which clears the line at once; the phone is at rest
            // once the handset is down.
            ASSERT_TRUE(trigger_sipp(kFarPort, call_id, 3));
            EXPECT_EQ(0, a.finish()) << a.errors();
            ASSERT_TRUE(eventually([&] {
                return phone.state(1) == S_State_Idle && lines().GetLineState(1) == LS_IDLE;
            })) << describe(phone, leds);
            phone.on_hook();
            ASSERT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);

            // The phone places a new call, and it is answered.
            SippPeer callee("callee", scenario_file("callee_c.xml"), kThirdPort);
            ASSERT_TRUE(callee.started());
            phone.off_hook("sip:3001@127.0.0.1:5072");
            ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << describe(phone, leds);
            phone.on_hook();
            EXPECT_EQ(0, callee.finish()) << callee.errors();
            EXPECT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);

            // The phone sent A no BYE: only A ended its call.
            const std::string trace = trace_text().substr(trace_from);
            EXPECT_EQ(0u, phone_requests(trace, "BYE sip:2000@").size());
        });
    }
}

// Repeats of the phone's NOTIFY that A never answers, taken before the next
// message A waits for.
std::string notify_again(const std::string& label) {
    return "  <label id=\"" + label + "\" />\n  <recv request=\"NOTIFY\" optional=\"true\" next=\"" + label + "\" />\n";
}

// The phone is B: A (5071) calls it, holds it and refers it to C (5072, its
// media on port 6004) with Replaces. C answers; the phone's NOTIFY of that to A
// is lost (A never answers it). The referred call has replaced A's: the phone
// ends A's dialog with BYE. Rows: A answers the BYE and then re-INVITEs in that
// dialog (its media on 6002), which is refused with 481 and steers nothing; or
// A is gone and answers nothing, and the requests in its dialog end unanswered.
// Either way the phone's voice goes to C, shown on line 1 as the call in
// progress. The handset put down ends C's call; A got one BYE.
TEST_F(TransfereeE2E, TheAnsweredReferredCallEndsTheReferringDialogWhoseReInviteSteersNothing) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    for (const bool a_gone : {false, true}) {
        SCOPED_TRACE(a_gone ? "A gone" : "A answers the BYE, then re-INVITEs");
        QD_RUN_IN_NETNS([&] {
            const size_t trace_from = trace_text().size();
            Phone phone;
            LedPanel leds(phone);
            auto sdp_on = [](int version, const char* direction, const char* port) {
                std::string sdp = far_sdp(version, direction);
                return sdp.replace(sdp.find("m=audio 6000"), 12, std::string("m=audio ") + port);
            };

            const std::string c_body = recv_request("INVITE", {"Replaces: abc123;to-tag=1;from-tag=2"}) +
                                       send_response("180 Ringing") +
                                       send_response("200 OK", "", sdp_on(1, "sendrecv", "6004")) + recv_request("ACK") +
                                       recv_request("BYE") + send_response("200 OK", "", "", false);
            SippPeer c("C", scenario("C", c_body + reference_all(c_body)), kThirdPort);
            const std::string a_body =
                a_holds_and_refers_to_c() +
                // The report of the answer is lost: never answered; its repeats are
                // taken before each later message.
                recv_request("NOTIFY", {"SIP/2\\.0 200 OK"}) + notify_again("before_bye") +
                // The phone's BYE: A is gone, or answers it and re-INVITEs in the
                // dialog.
                (a_gone ? recv_request("BYE") + "  <label id=\"bye_again\" />\n" +
                              "  <recv request=\"BYE\" optional=\"true\" next=\"bye_again\" />\n" +
                              notify_again("gone") + recv_request("OPTIONS")
                        : recv_request("BYE") + send_response("200 OK", "", "", false) +
                              far_in_dialog("INVITE", 4, "", sdp_on(3, "sendrecv", "6002")) + notify_again("before_481") +
                              "  <recv response=\"100\" optional=\"true\" next=\"before_481\" />\n"
                              "  <recv request=\"BYE\" optional=\"true\" next=\"before_481\" />\n" +
                              recv_response("481") +
                              "  <send><![CDATA[\nACK sip:1001@[remote_ip]:[remote_port] SIP/2.0\n"
                              "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch-5]\n"
                              "From: <sip:2000@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n[last_To:]\n"
                              "Call-ID: [call_id]\nCSeq: 4 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n");
            SippPeer a("A", scenario("A", a_body + reference_all(a_body)), kFarPort, "127.0.0.1:5062");
            ASSERT_TRUE(a.started() && c.started());
            std::string call_id;
            ASSERT_NO_FATAL_FAILURE(answer_a_and_let_it_go_on(phone, a, &call_id));

            // C answered: the phone told A, ended A's dialog and refused A's
            // re-INVITE in it; or A is gone, and what was sent to it times out.
            if (a_gone) {
                EXPECT_TRUE(wait_traced("Session 1: the call that referred ours is gone.", 1, 45000));
                phone.on_dispatch([] {});
                a.stop();
            } else {
                EXPECT_EQ(0, a.finish()) << a.errors();
            }
            ASSERT_EQ(1u, once_each(sipp_requests_starting(a.messages(), "BYE ")).size()) << describe(phone, leds);
            EXPECT_EQ(2u, once_each(sipp_requests_starting(a.messages(), "NOTIFY ")).size());

            // The voice goes to C, the call in progress.
            ASSERT_TRUE(eventually([&] {
                QDSession* s = phone.session(1);
                return phone.state(1) == S_State_In_Call && s->IsActive() && lines().GetLineState(1) == LS_ACTIVE &&
                       leds.led(0) == "GGGG";
            })) << describe(phone, leds);
            const QD::RtpDestination to = QD::RTPManager::instance()->GetDestination(phone.session(1)->GetRtpChannel());
            EXPECT_TRUE(to.set);
            EXPECT_EQ(htons(6004), to.remote.sin_port);
            // Shown as connected: C's answer was the last call event.
            int last_call_event = -1;
            for (int type : phone.ui.seen())
                if (type == QD_Tel_Connected_Ev_Type || type == QD_Tel_Disconnected_Ev_Type ||
                    type == QD_Tel_FarEndDisconnect_Ev_Type || type == QD_Tel_Proceeding_Ev_Type ||
                    type == QD_Tel_Idle_Ev_Type)
                    last_call_event = type;
            EXPECT_EQ(QD_Tel_Connected_Ev_Type, last_call_event);
            EXPECT_EQ(2, phone.ui.count(QD_Tel_Connected_Ev_Type));

            phone.on_hook();
            EXPECT_EQ(0, c.finish()) << c.errors();
            EXPECT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
            const std::string trace = trace_text().substr(trace_from);
            EXPECT_EQ(1u, phone_requests(trace, "BYE sip:2000@").size());
        });
    }
}

// The phone is B: A (5071) calls it and refers it to C (5072) with Replaces; C
// answers. The phone's NOTIFY of that success reaches A, which answers it only
// when the test lets it. The end of A's dialog waits for that answer: a BYE
// sent at once could reach A first, and A would then refuse the late NOTIFY as
// one of a call it no longer has and never learn of the success. A takes no BYE
// before its answer: its scenario fails on one. Once A has taken the report, A
// ends its call itself (RFC 5589), and the phone sends no BYE of its own, which
// would cross A's; should A not, the phone's comes a few seconds later. Rows: A's
// answer (a refusal is an answer too, and the phone's BYE follows at once), and
// whether A then ends its call; B's user hangs up C's call while the NOTIFY is
// unanswered (C gets its BYE at once, A still only after its answer); A never
// answers and B's user has hung up: the BYE goes once the NOTIFY has timed out.
TEST_F(TransfereeE2E, TheReferringCallEndsOnlyOnceTheTransferorHasAnsweredTheNotifyOfTheSuccess) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    const struct {
        const char* answer; // A's answer to the NOTIFY; null: none
        bool a_ends;        // A ends its call after its answer
        bool hang_up;       // B's user hangs up before A answers
    } rows[] = {
        {"200 OK", true, false},
        {"200 OK", false, false},
        {"500 Server Internal Error", false, false},
        {"200 OK", false, true},
        {nullptr, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.answer ? "A answers " : "A never answers") + (row.answer ? row.answer : "") +
                     (row.a_ends ? " and ends its call" : "") + (row.hang_up ? ", B hangs up first" : ""));
        QD_RUN_IN_NETNS([&] {
            const size_t trace_from = trace_text().size();
            Phone phone;
            LedPanel leds(phone);
            const std::string c_body = recv_request("INVITE", {"Replaces: abc123;to-tag=1;from-tag=2"}) +
                                       send_response("200 OK", "", far_sdp()) + recv_request("ACK") +
                                       recv_request("BYE") + send_response("200 OK", "", "", false);
            SippPeer c("C", scenario("C", c_body + reference_all(c_body)), kThirdPort);
            std::string a_body =
                far_invite("A") + recv_response("100", " optional=\"true\"") + recv_response("180") +
                recv_response("200", " rrs=\"true\"") + far_ack() + recv_request("OPTIONS") +
                far_in_dialog("REFER", 2, kReferToC) +
                recv_response("202") + a_told("trying", "^SIP/2\\.0 100 Trying") + keeps_request("NOTIFY") +
                // A answers when the test lets it; a BYE before that fails here.
                // Unanswered, the NOTIFY's repeats are taken until the BYE.
                (row.answer ? notify_again("before_answer") + recv_request("OPTIONS") + tagged_answer(row.answer, "")
                            : std::string());
            if (row.a_ends)
                a_body += far_in_dialog("BYE", 3) + recv_response("200");
            else
                a_body += notify_again("before_bye") + recv_request("BYE") + send_response("200 OK", "", "", false);
            a_body += (row.answer ? "" : "  <Reference variables=\"via,from,to,cseq\" />\n") +
                      std::string("  <Reference variables=\"trying\" />\n");
            // A outlives the NOTIFY's time-out (SIPp ends a run after 30 s by default).
            SippPeer a("A", scenario("A", a_body), kFarPort, "127.0.0.1:5062", {"-timeout", "90s"});
            ASSERT_TRUE(a.started() && c.started());
            std::string call_id;
            ASSERT_NO_FATAL_FAILURE(answer_a_and_let_it_go_on(phone, a, &call_id));

            // C answered: A has the NOTIFY of the success, and the phone shows C's
            // call connected (after the NOTIFY went out).
            ASSERT_TRUE(eventually([&] {
                return phone.ui.count(QD_Tel_Connected_Ev_Type) == 2 &&
                       sipp_requests_starting(a.messages(), "NOTIFY ").size() == 2;
            }, 15000)) << describe(phone, leds);
            EXPECT_EQ(0u, body_of(sipp_requests_starting(a.messages(), "NOTIFY ")[1]).find("SIP/2.0 200"));
            if (row.hang_up) {
                phone.on_hook();
                EXPECT_EQ(0, c.finish()) << c.errors();
            }

            // A answers; only then does A's dialog end: by A's BYE, else by the
            // phone's. Or the NOTIFY's transaction times out (32 s), which ends
            // that wait too.
            if (row.answer) {
                ASSERT_TRUE(trigger_sipp(kFarPort, call_id, 2));
                EXPECT_EQ(0, a.finish()) << a.errors();
            } else {
                EXPECT_EQ(0, a.finish(45000)) << a.errors() << describe(phone, leds);
            }
            if (row.a_ends) {
                // A's BYE ended its call; the phone's wait for it, when A's answer
                // came before it, is over too, and the phone sent no BYE.
                EXPECT_TRUE(wait_traced("Session 1: the call that referred ours has ended."));
                if (traced("ours waits 5 s for its BYE")) {
                    EXPECT_TRUE(wait_traced("ReferringEndTimerEvent fired", 1, 15000));
                }
                phone.on_dispatch([] {});
            }
            if (!row.hang_up) {
                // C's call goes on, the call in progress; the handset put down ends it.
                EXPECT_TRUE(eventually([&] {
                    return phone.state(1) == S_State_In_Call && phone.session(1)->IsActive() &&
                           lines().GetLineState(1) == LS_ACTIVE;
                })) << describe(phone, leds);
                phone.on_hook();
                EXPECT_EQ(0, c.finish()) << c.errors();
            }
            EXPECT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
            EXPECT_EQ(row.a_ends ? 0u : 1u, phone_requests(trace_text().substr(trace_from), "BYE sip:2000@").size());
        });
    }
}

// The phone is B: A (5071) calls it, holds it and refers it to C (5072) with
// Replaces. C knows nothing of Replaces: it only rings (180) until it is
// cancelled (200, 487, and it waits for the phone's ACK of the 487). The phone
// reports the transfer's progress at once: "SIP/2.0 100 Trying" in an active
// subscription. Rows:
// - A takes its call back with a re-INVITE (sendrecv, its media at 6000): the
//   phone cancels its call to C, tells A of it ("SIP/2.0 487 Request
//   Terminated", the subscription ended) and answers the re-INVITE; the call with
//   A is the call in progress again and its voice flows both ways (A's tone in
//   the earpiece, the phone's packets at A); A's BYE ends it, and every line is
//   idle once the handset is down;
// - A hangs up while C rings: the phone goes on calling C, as after a blind
//   transfer, until the handset goes down, which cancels it.
TEST_F(TransfereeE2E, ATargetThatOnlyRingsIsCancelledWhenTheTransferorTakesItsCallBack) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    constexpr uint16_t kMediaA = 6000;
    constexpr double kToneA = 440.0;
    for (const bool take_back : {true, false}) {
        SCOPED_TRACE(take_back ? "A takes its call back" : "A hangs up");
        QD_RUN_IN_NETNS([&] {
            ASSERT_NO_FATAL_FAILURE(start_dsp());
            {
                FarMedia a_media(kMediaA, kToneA, 0xAAAA0001, 1000, 0);
                FarMediaPump pump({&a_media});
                ASSERT_TRUE(a_media.ok());
                Phone phone;
                DspPathHardware hardware;
                LedPanel leds(phone);
                emu->set_mic_tones({{1004.0, -10.0}});

                const std::string c_body = keeps_invite() + send_response("180 Ringing") + recv_request("CANCEL") +
                                           send_response("200 OK") +
                                           tagged_answer("487 Request Terminated", "[pid]SIPpTag[call_number]") +
                                           recv_request("ACK", {"CSeq: [0-9]+ ACK"});
                SippPeer c("C", scenario("C", c_body + reference_all(c_body) +
                                                  "  <Reference variables=\"via,from,to,cseq\" />\n"),
                           kThirdPort);
                std::string a_body = a_holds_and_refers_to_c() + recv_request("OPTIONS");
                if (take_back) {
                    // The phone's answer to the re-INVITE and its NOTIFY of the
                    // cancelled call, in either order (a NOTIFY that comes first is
                    // answered once the re-INVITE is acknowledged).
                    a_body += far_in_dialog("INVITE", 4, "", far_sdp(3)) + recv_response("100", " optional=\"true\"") +
                              "  <recv response=\"200\" optional=\"true\" next=\"answered_first\" />\n" +
                              keeps_request("NOTIFY") + recv_response("200") + far_ack("4") +
                              tagged_answer("200 OK", "") + "  <nop next=\"taken_back\" />\n" +
                              "  <label id=\"answered_first\" />\n" + far_ack("4") +
                              a_told("terminated", "^SIP/2\\.0 487 ") + "  <label id=\"taken_back\" />\n" +
                              recv_request("OPTIONS") + far_in_dialog("BYE", 5) + recv_response("200");
                } else {
                    a_body += far_in_dialog("BYE", 4) + recv_response("200");
                }
                if (take_back)
                    a_body += "  <Reference variables=\"via,from,to,cseq\" />\n";
                SippPeer a("A", scenario("A", a_body + reference_all(a_body)), kFarPort, "127.0.0.1:5062");
                ASSERT_TRUE(a.started() && c.started());
                std::string call_id;
                ASSERT_NO_FATAL_FAILURE(answer_a_and_let_it_go_on(phone, a, &call_id));

                // C rings; A heard of the transfer's progress at once.
                ASSERT_TRUE(eventually([&] {
                    return !sipp_messages_starting(c.messages(), "SIP/2.0 180").empty() &&
                           phone.state(1) == S_State_Trying;
                })) << describe(phone, leds);
                std::vector<std::string> notifies;
                ASSERT_TRUE(eventually([&] {
                    notifies = sipp_requests_starting(a.messages(), "NOTIFY ");
                    return !notifies.empty();
                })) << "the transferee sent no NOTIFY while C rings";
                EXPECT_EQ(0u, body_of(notifies[0]).find("SIP/2.0 100 Trying\r\n")) << notifies[0];
                EXPECT_EQ(0u, header_of(notifies[0], "Subscription-State").find("active")) << notifies[0];
                EXPECT_EQ("refer", header_of(notifies[0], "Event")) << notifies[0];
                EXPECT_EQ("message/sipfrag", header_of(notifies[0], "Content-Type")) << notifies[0];
                EXPECT_TRUE(content_length_fits(notifies[0])) << notifies[0];

                if (take_back) {
                    // A's voice starts; A takes its call back.
                    std::smatch port;
                    const std::vector<std::string> answers = sipp_messages_starting(a.messages(), "SIP/2.0 200");
                    ASSERT_FALSE(answers.empty());
                    ASSERT_TRUE(std::regex_search(answers[0], port, std::regex("\nm=audio ([0-9]+) "))) << answers[0];
                    pump.phone_port = uint16_t(std::stoi(port[1]));
                    a_media.start();
                    ASSERT_TRUE(trigger_sipp(kFarPort, call_id, 2));

                    // C's call was cancelled and its 487 acknowledged; A was told.
                    EXPECT_EQ(0, c.finish()) << c.errors();
                    ASSERT_TRUE(eventually([&] {
                        QDSession* s = phone.session(1);
                        return phone.state(1) == S_State_In_Call && s->IsActive() &&
                               (s->GetMediaFlags() & (QDbaseSession::MEDIA_SENDING | QDbaseSession::MEDIA_RECEIVING)) ==
                                   (QDbaseSession::MEDIA_SENDING | QDbaseSession::MEDIA_RECEIVING) &&
                               lines().GetLineState(1) == LS_ACTIVE && phone.state(2) == S_State_Idle &&
                               leds.led(0) == "GGGG" && sipp_requests_starting(a.messages(), "NOTIFY ").size() == 2;
                    }, 10000)) << describe(phone, leds);
                    const std::string last = sipp_requests_starting(a.messages(), "NOTIFY ").back();
                    EXPECT_EQ(0u, header_of(last, "Subscription-State").find("terminated")) << last;
                    EXPECT_EQ(0u, body_of(last).find("SIP/2.0 487 Request Terminated\r\n")) << last;
                    EXPECT_EQ("A", std::string(phone.session(1)->GetRemoteParty().name.c_str()));

                    // The voice flows both ways: the phone's packets reach A, A's
                    // tone is in the earpiece.
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    a_media.reset();
                    const std::vector<int16_t> heard = earpiece_second();
                    ASSERT_GE(heard.size(), 8000u);
                    EXPECT_TRUE(eventually([&] { return a_media.received() > 25; }, 10000)) << a_media.received();
                    EXPECT_GT(qdtest::level_dbm0(heard, kToneA), -45.0);

                    // A hangs up: its call ends.
                    ASSERT_TRUE(trigger_sipp(kFarPort, call_id, 3));
                    EXPECT_EQ(0, a.finish()) << a.errors();
                } else {
                    // A hangs up; the phone goes on calling C.
                    ASSERT_TRUE(trigger_sipp(kFarPort, call_id, 2));
                    EXPECT_EQ(0, a.finish()) << a.errors();
                    phone.on_dispatch([] {});
                    EXPECT_EQ(S_State_Trying, phone.state(1)) << describe(phone, leds);
                    EXPECT_EQ(LS_ACTIVE, lines().GetLineState(1));
                    EXPECT_EQ(1u, sipp_requests_starting(a.messages(), "NOTIFY ").size());
                }
                // Every line is idle once the handset is down (which cancels C's
                // call if it still rings).
                phone.on_hook();
                EXPECT_EQ(0, c.finish()) << c.errors();
                EXPECT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
                EXPECT_EQ(1u, sipp_requests_starting(c.messages(), "CANCEL ").size());
            }
            stop_dsp();
        });
    }
}

} // namespace
