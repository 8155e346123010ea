// test-labels: peer netns slow
// Final answers to the phone's INVITE that lead to no new attempt, and the
// handset put down before the INVITE had any answer. SIPp plays the proxy
// (5070), or the transferor A (5071) and the referred target C (5072).
// - A 3xx with no Contact or none the phone can call, the redirection past the
//   phone's limit, and any 4xx, 5xx or 6xx, known or not: one ACK, the failed-
//   call screen with the fast busy tone, the line free once the handset is down,
//   no CANCEL, the registration untouched.
// - The transferee whose transferor ended its call before the referred target's
//   3xx came: the failure is the phone's own, shown as above.
// - The handset put down before any provisional answer: the call ends for the
//   user at once, and no CANCEL leaves until a provisional answer comes; then
//   CANCEL, its 200 and the INVITE's 487 (ACKed), or the INVITE's 200 crossing it
//   (ACKed and ended by BYE). A 200 with no provisional answer before it is ACKed
//   and ended by BYE, no CANCEL sent. With no answer at all no CANCEL is sent,
//   the INVITE's own time-out ends it, and the registration stands.
#include "e2e/phone_harness.h"

#include "e2e/e2e_scenarios.h"
#include "e2e/phone_panel.h"
#include "platform/sipstack/sdf_hash.h"
#include "sip/call_object_table.h"


namespace {

using namespace e2e;

const char* const kSippTag = "[pid]SIPpTag[call_number]";

// An answer to the kept INVITE: its status line, SIPp's To tag unless none,
// the header lines given (each ending in a line end), an SDP body when given.
std::string invite_answer(const std::string& status, const std::string& extra = "", bool tag = true,
                          const std::string& sdp = "") {
    return "  <send><![CDATA[\nSIP/2.0 " + status + "\nVia: [$inv_via]\nFrom: [$inv_from]\nTo: [$inv_to]" +
           (tag ? std::string(";tag=") + kSippTag : "") + "\nCall-ID: [call_id]\nCSeq: [$inv_cseq]\n" + extra +
           (sdp.empty() ? "Content-Length: 0\n\n" : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp) +
           "]]></send>\n";
}

// Repeats of the phone's INVITE that cross SIPp's answer (the phone resends it
// until it has read an answer), taken before the next message SIPp waits for.
std::string invite_repeats(const std::string& label) {
    return "  <label id=\"" + label + "\" />\n  <recv request=\"INVITE\" optional=\"true\" next=\"" + label + "\" />\n";
}

const char* const kKeptVariables = "  <Reference variables=\"inv_via,inv_from,inv_to,inv_cseq\" />\n";

// The failed-call screen: the line shows the failure until the handset goes
// down, and the fast busy tone plays.
bool shows_failure(Phone& phone, int code) {
    QDSession* s = phone.session(1);
    const std::vector<int> seen = phone.ui.seen();
    return phone.state(1) == S_State_Call_End && s->GetFailureCode() == code && !seen.empty() &&
           seen.back() == QD_Tel_Proceeding_Ev_Type && s->GetTone() == FastBusyTone &&
           (s->GetMediaFlags() & QDbaseSession::MEDIA_TONE) != 0;
}

std::string failure_state(Phone& phone) {
    QDSession* s = phone.session(1);
    const std::vector<int> seen = phone.ui.seen();
    return "state " + std::to_string(phone.state(1)) + " failure " + std::to_string(s->GetFailureCode()) + " tone " +
           std::to_string(s->GetTone()) + " media " + std::to_string(s->GetMediaFlags()) + " last screen event " +
           (seen.empty() ? std::string("none") : std::to_string(seen.back()));
}

// Calls in the call-object table.
uint32_t calls_in_table() {
    CallObjectTableGuard guard;
    return sdf_ivk_uaHashCount(GetCallObjectTable());
}

// The registration with the primary proxy stands and SIP is up, once what
// "SIP_dispatch" had queued has run.
void expect_registered(Phone& phone) {
    phone.on_dispatch([] {});
    EXPECT_TRUE(phone.ctl().IsSipUp());
    EXPECT_EQ(SIP_REGISTRATION_OK, phone.mgr().PrimaryRegistrationStatus().GetStatusCode());
}

class FinalAnswersE2E : public E2ETest {
protected:
    void configure() override {
        // A failure stays on the screen until the handset goes down.
        audio_info_WA audio;
        audio->int_call_disconnect = 0;
        // A request that times out at the proxy counts against the registration.
        sip_config_WA sip;
        sip->register_w_proxy = true;
    }
};

TEST_F(FinalAnswersE2E, AFinalAnswerThatLeadsNowhereEndsTheCallAsAFailure) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    const struct {
        const char* status;
        const char* extra; // header lines of the answer
        int failure;       // the failure code shown
        int attempts = 1;  // INVITEs the phone sends, each answered alike
    } rows[] = {
        {"302 Moved Temporarily", "", 2},
        {"302 Moved Temporarily", "Contact: <tel:+4930123456>\n", 2},
        {"301 Moved Permanently", "Contact: <http://127.0.0.1/elsewhere>\n", 2},
        {"302 Moved Temporarily", "Contact: *\n", 2},
        {"302 Moved Temporarily", "Contact: <sip:@>\n", 2},
        {"300 Multiple Choices", "Contact: <mailto:someone@127.0.0.1>\n", 2},
        {"380 Alternative Service", "", 2},
        // The far end redirects to itself every time: the first INVITE and five
        // redirections, then the phone gives up.
        {"302 Moved Temporarily", "Contact: <sip:2001@127.0.0.1:5070>\n", 2, 6},
        {"404 Not Found", "", 2},
        // Challenges the phone does not answer.
        {"401 Unauthorized", "", 2},
        {"407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"far\"\n", 2},
        {"481 Call/Transaction Does Not Exist", "", 13},
        {"491 Request Pending", "", 2},
        {"503 Service Unavailable", "Retry-After: 30\n", 2},
        {"420 Bad Extension", "Unsupported: foo\n", 2},
        {"488 Not Acceptable Here", "", 2},
        {"499 Unknown Client Failure", "", 2},
        {"580 Precondition Failure", "", 2},
        {"599 Unknown Server Failure", "", 2},
        {"606 Not Acceptable", "", 3},
        {"699 Unknown Global Failure", "", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.status) + " " + row.extra + (row.attempts > 1 ? " (each time)" : ""));
        QD_RUN_IN_NETNS([&] {
            const size_t trace_from = trace_text().size();
            Phone phone;
            LedPanel leds(phone);
            // Exactly the header lines given: no Contact of SIPp's own.
            const std::string body = keeps_invite("inv_") + invite_answer(row.status, row.extra) +
                                     invite_repeats("again") + recv_request("ACK");
            SippPeer proxy("proxy", scenario("proxy", body + kKeptVariables), kProxyPort, "", {}, row.attempts);
            ASSERT_TRUE(proxy.started());
            phone.off_hook("2001");
            ASSERT_EQ(0, proxy.finish()) << proxy.errors();
            ASSERT_TRUE(eventually([&] { return shows_failure(phone, row.failure); }))
                << failure_state(phone) << "; " << describe(phone, leds);

            // Each answer acknowledged, by one ACK (sent again only for a copy of
            // the answer), and no INVITE more than the answers.
            const std::vector<std::string> invites = sipp_requests_starting(proxy.messages(), "INVITE ");
            ASSERT_EQ(size_t(row.attempts), invites.size()) << proxy.messages();
            EXPECT_EQ(size_t(row.attempts), phone_requests(trace_text().substr(trace_from), "INVITE ").size());
            for (const std::string& invite : invites) {
                const std::string call_id = header_of(invite, "Call-ID");
                auto acks = [&] { return requests_of(trace_text().substr(trace_from), "ACK ", call_id).size(); };
                EXPECT_TRUE(eventually([&] { return acks() > 0; })) << call_id;
                EXPECT_EQ(1u, acks()) << call_id;
            }

            // The handset goes down: the line is free, nothing more is sent for
            // the INVITE, the registration stands.
            phone.on_hook();
            ASSERT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
            const std::string trace = trace_text().substr(trace_from);
            EXPECT_TRUE(phone_requests(trace, "CANCEL ").empty());
            EXPECT_TRUE(phone_requests(trace, "BYE ").empty());
            expect_registered(phone);
        });
    }
}

class ReferredFinalAnswersE2E : public FinalAnswersE2E {
protected:
    void configure() override {
        FinalAnswersE2E::configure();
        // No proxy in use: the referred target is reached at the address of its URI.
        sip_config_WA sip;
        sip->current_proxy_addr = "";
        sip->register_w_proxy = false;
    }
};

// The phone as transferee of a blind transfer: A calls it, the handset answers,
// A refers it to C and ends its call at once; C then redirects the referred call
// nowhere. Rows: A's BYE handled before C's 3xx came, or both waiting in the
// queue, the BYE first.
TEST_F(ReferredFinalAnswersE2E, ARedirectionNowhereAfterTheTransferorLeftIsThePhonesOwnFailure) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    const struct {
        const char* contact; // the 3xx's Contact line
        bool together;
    } rows[] = {
        {"", false},
        {"Contact: <tel:+4930123456>\n", false},
        {"", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("302 ") + row.contact + (row.together ? " with A's BYE before it" : ""));
        QD_RUN_IN_NETNS([&] {
            const size_t trace_from = trace_text().size();
            Phone phone;
            LedPanel leds(phone);
            const std::string c_body = keeps_invite("inv_") + recv_request("OPTIONS") +
                                       invite_answer("302 Moved Temporarily", row.contact) + invite_repeats("again") +
                                       recv_request("ACK");
            SippPeer c("C", scenario("C", c_body + kKeptVariables), kThirdPort);
            const std::string a_body =
                far_invite("A") + recv_response("100", " optional=\"true\"") + recv_response("180") +
                recv_response("200", " rrs=\"true\"") + far_ack() + recv_request("OPTIONS") +
                far_in_dialog("REFER", 2, "Refer-To: <sip:3004@127.0.0.1:5072>\nReferred-By: <sip:2000@127.0.0.1:5071>\n") +
                recv_response("202") + recv_request("NOTIFY", {"SIP/2\\.0 100 Trying"}) +
                send_response("200 OK", "", "", false) + recv_request("OPTIONS") + far_in_dialog("BYE", 3) +
                recv_response("200");
            SippPeer a("A", scenario("A", a_body + reference_all(a_body)), kFarPort, "127.0.0.1:5062");
            ASSERT_TRUE(a.started() && c.started());
            ASSERT_NO_FATAL_FAILURE(answer_b(phone));
            const std::string a_call = header_of(sipp_requests_starting(a.messages(), "INVITE ")[0], "Call-ID");
            ASSERT_TRUE(trigger_sipp(kFarPort, a_call, 1));

            // The referred call is placed.
            std::vector<std::string> invites;
            ASSERT_TRUE(eventually([&] {
                invites = sipp_messages_starting(c.messages(), "INVITE ");
                return !invites.empty() && phone.state(1) == S_State_Trying;
            })) << describe(phone, leds);
            const std::string c_call = header_of(invites[0], "Call-ID");
            // The datagrams the phone has read from a peer.
            auto received = [&](const char* peer) {
                const std::string trace = trace_text();
                const std::string mark = std::string("Got a message on UDP from ") + peer;
                int n = 0;
                for (size_t at = trace.find(mark, trace_from); at != std::string::npos; at = trace.find(mark, at + 1))
                    ++n;
                return n;
            };
            if (!row.together) {
                ASSERT_TRUE(trigger_sipp(kFarPort, a_call, 2));
                ASSERT_EQ(0, a.finish()) << a.errors();
                ASSERT_TRUE(eventually([&] {
                    return trace_text().find("Freeing aux call object.", trace_from) != std::string::npos;
                }));
                ASSERT_TRUE(trigger_sipp(kThirdPort, c_call, 1));
            } else {
                // Call control waits while A's BYE, then C's 3xx, arrive.
                phone.on_dispatch([&] {
                    const int from_a = received("127.0.0.1:5071");
                    EXPECT_TRUE(trigger_sipp(kFarPort, a_call, 2));
                    EXPECT_TRUE(eventually([&] { return received("127.0.0.1:5071") > from_a; }));
                    const int from_c = received("127.0.0.1:5072");
                    EXPECT_TRUE(trigger_sipp(kThirdPort, c_call, 1));
                    EXPECT_TRUE(eventually([&] { return received("127.0.0.1:5072") > from_c; }));
                });
                EXPECT_EQ(0, a.finish()) << a.errors();
            }
            EXPECT_EQ(0, c.finish()) << c.errors();
            ASSERT_TRUE(eventually([&] { return shows_failure(phone, 2); }))
                << failure_state(phone) << "; " << describe(phone, leds);
            EXPECT_EQ(1u, requests_of(trace_text().substr(trace_from), "ACK ", c_call).size());

            phone.on_hook();
            ASSERT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
            // Nothing is sent in A's ended dialog (only the progress report before
            // it ended), nor a CANCEL.
            const std::string trace = trace_text().substr(trace_from);
            EXPECT_EQ(1u, phone_requests(trace, "NOTIFY ").size());
            EXPECT_TRUE(phone_requests(trace, "CANCEL ").empty());
        });
    }
}

// The handset put down while the INVITE has had no answer yet. The proxy gets
// the INVITE, then waits for the test ("go", after the phone has ended the
// call) before it answers, or never answers.
TEST_F(FinalAnswersE2E, AHangUpBeforeAnyProvisionalAnswerCancelsOnlyOnceOneCame) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    const struct {
        const char* provisional; // what the proxy sends first; empty: none
        const char* final;       // its final answer to the INVITE; empty: none
    } rows[] = {
        {"100 Trying", "487 Request Terminated"},
        {"180 Ringing", "487 Request Terminated"},
        {"180 Ringing", "200 OK"}, // the answer crossed the CANCEL
        {"", "200 OK"},
        {"", ""},
    };
    for (const auto& row : rows) {
        const bool provisional = *row.provisional != 0;
        const bool answered = std::string(row.final) == "200 OK";
        SCOPED_TRACE(std::string(provisional ? row.provisional : "no provisional answer") + ", then " +
                     (*row.final ? row.final : "nothing"));
        {
            // Without any answer the INVITE's own time-out comes soon; else it
            // outlasts a loaded machine's steps.
            sip_config_WA sip;
            sip->sip_invite_retrans = *row.final ? 7 : 3;
        }
        QD_RUN_IN_NETNS([&] {
            const size_t trace_from = trace_text().size();
            Phone phone;
            LedPanel leds(phone);
            std::string body = keeps_invite("inv_") + invite_repeats("before_go") + recv_request("OPTIONS");
            if (provisional)
                body += invite_answer(row.provisional, "", std::string(row.provisional) != "100 Trying") +
                        invite_repeats("before_cancel") + recv_request("CANCEL") + send_response("200 OK");
            if (*row.final)
                body += invite_answer(row.final, answered ? "Contact: <sip:2001@[local_ip]:[local_port]>\n" : "",
                                      true, answered ? far_sdp() : "") +
                        invite_repeats("before_ack") + recv_request("ACK");
            if (answered)
                body += recv_request("BYE") + send_response("200 OK", "", "", false);
            SippPeer proxy("proxy", scenario("proxy", body + kKeptVariables), kProxyPort);
            ASSERT_TRUE(proxy.started());
            phone.off_hook("2001");
            std::vector<std::string> invites;
            ASSERT_TRUE(eventually([&] {
                invites = sipp_messages_starting(proxy.messages(), "INVITE ");
                return !invites.empty();
            })) << describe(phone, leds);
            const std::string call_id = header_of(invites[0], "Call-ID");
            ASSERT_TRUE(phone.wait_state(1, S_State_Trying));

            // The call ends for the user at once; nothing is sent yet.
            phone.on_hook();
            ASSERT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
            phone.on_dispatch([] {});
            EXPECT_TRUE(requests_of(trace_text().substr(trace_from), "CANCEL ", call_id).empty());

            if (*row.final) {
                ASSERT_TRUE(trigger_sipp(kProxyPort, call_id, 1));
                EXPECT_EQ(0, proxy.finish()) << proxy.errors();
                const std::string trace = trace_text().substr(trace_from);
                EXPECT_EQ(provisional ? 1u : 0u, requests_of(trace, "CANCEL ", call_id).size());
                EXPECT_EQ(answered ? 1u : 0u, requests_of(trace, "BYE ", call_id).size());
                EXPECT_EQ(1u, requests_of(trace, "ACK ", call_id).size());
            } else {
                // The INVITE's time-out ends it: the call leaves the table.
                ASSERT_TRUE(eventually([] { return calls_in_table() == 0; }, 30000));
                ASSERT_TRUE(trigger_sipp(kProxyPort, call_id, 1));
                EXPECT_EQ(0, proxy.finish()) << proxy.errors();
                EXPECT_TRUE(requests_of(trace_text().substr(trace_from), "CANCEL ", call_id).empty());
            }
            EXPECT_TRUE(is_idle(phone, leds)) << describe(phone, leds);
            expect_registered(phone);
        });
    }
}

} // namespace
