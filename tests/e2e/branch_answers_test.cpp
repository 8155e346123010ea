// test-labels: peer netns slow
// Answers to the phone's INVITE that come from another branch than its ringing,
// as a forking proxy sends them, or as a proxy whose timer ends a ringing call
// (its 408 carries its own To tag): SIPp as the proxy (5070), or as the
// transferor A (5071) and the referred target C (5072).
// - Every final answer is acknowledged with its own To tag; a failure ends the
//   call as a failure with the 180's tag does: the failed-call screen, the line
//   free once the handset is down, no CANCEL, the registration untouched. A 200
//   from another branch connects the call in that branch's dialog.
// - The referred call of a transfer: its failure is reported to the transferor
//   by one NOTIFY whose "message/sipfrag" body is the status line with its line
//   end, also for a 3xx without a usable Contact; the transferor's call goes on.
//   When the transferor has ended its call already (a blind transfer), nobody is
//   told and the failure is shown as that of an ordinary call.
#include "e2e/phone_harness.h"

#include "e2e/e2e_scenarios.h"
#include "e2e/phone_panel.h"

#include <chrono>
#include <thread>

namespace {

using namespace e2e;

// The To tag of the branch that rings first (SIPp's own tag) and of another one.
const char* const kRingingTag = "[pid]SIPpTag[call_number]";
const char* const kOtherTag = "branch2";

// The phone's ACK of an answer with the To tag (SIPp's own one: by its value).
std::string ack_to(const std::string& tag) {
    const std::string value = tag == kRingingTag ? "[0-9]+SIPpTag[0-9]+" : tag;
    return recv_request("ACK", {"\nTo: [^\r\n]*;tag=" + value});
}

// The failed-call screen: the line shows the failure (its code) until the
// handset goes down.
bool shows_failure(Phone& phone, int code) {
    QDSession* s = phone.session(1);
    const std::vector<int> seen = phone.ui.seen();
    return phone.state(1) == S_State_Call_End && s->GetFailureCode() == code && !seen.empty() &&
           seen.back() == QD_Tel_Proceeding_Ev_Type;
}

// Traces of an answer the phone could not place: refused acknowledgements, time-
// outs, and an answer to an INVITE that no call took.
void expect_no_lost_answer(const std::string& trace) {
    auto context = [&](size_t at) { return trace.substr(at < 3000 ? 0 : at - 3000, 3200); };
    for (const char* text :
         {"Forming ACK request failed.", "Failed to acknowledge the response of a released call.", "timeout"}) {
        const size_t at = trace.find(text);
        EXPECT_EQ(std::string::npos, at) << text << " in\n" << context(at);
    }
    const std::string answer = "DecodeSipMessage -- UAC transaction, method INVITE";
    for (size_t at = trace.find(answer); at != std::string::npos; at = trace.find(answer, at + 1)) {
        const size_t next = trace.find("DecodeSipMessage --", at + 1);
        const size_t lost = trace.find("call not found in hash", at);
        EXPECT_TRUE(lost == std::string::npos || lost > next) << context(lost);
    }
}

class BranchAnswersE2E : public E2ETest {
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

TEST_F(BranchAnswersE2E, AFinalAnswerOfAnyBranchIsAcknowledgedAndEndsTheRinging) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    const struct {
        const char* final;
        const char* tag;
        int failure; // the failure code shown; 0: the call is connected
    } rows[] = {
        {"408 Request Timeout", kRingingTag, 2},
        {"408 Request Timeout", kOtherTag, 2},
        {"486 Busy Here", kOtherTag, 1},
        {"200 OK", kOtherTag, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.final) + " with To tag " + row.tag);
        QD_RUN_IN_NETNS([&] {
            const size_t trace_from = trace_text().size();
            Phone phone;
            LedPanel leds(phone);
            std::string body = keeps_invite() + tagged_answer("100 Trying", "") +
                               tagged_answer("180 Ringing", kRingingTag, "<sip:3004@[local_ip]:[local_port]>") +
                               pause_ms(300) +
                               tagged_answer(row.final, row.tag, "<sip:3004@[local_ip]:[local_port]>",
                                             row.failure ? "" : far_sdp()) +
                               ack_to(row.tag);
            if (!row.failure)
                body += recv_request("BYE", {"\nTo: [^\r\n]*;tag=" + std::string(row.tag)}) +
                        send_response("200 OK", "", "", false);
            SippPeer proxy("proxy", scenario("proxy", body + reference_all(body)), kProxyPort);
            ASSERT_TRUE(proxy.started());
            phone.off_hook("3004");
            if (row.failure) {
                ASSERT_EQ(0, proxy.finish()) << proxy.errors();
                ASSERT_TRUE(eventually([&] { return shows_failure(phone, row.failure); })) << describe(phone, leds);
            } else {
                ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << describe(phone, leds);
            }
            const std::string call_id = header_of(sipp_messages_starting(proxy.messages(), "INVITE ")[0], "Call-ID");
            // One ACK (the call's state may change a moment before it leaves).
            auto acks = [&] { return requests_of(trace_text().substr(trace_from), "ACK ", call_id).size(); };
            EXPECT_TRUE(eventually([&] { return acks() > 0; }));
            EXPECT_EQ(1u, acks());

            // The handset goes down: the line is free, and nothing more is sent
            // for the INVITE (a CANCEL would get no answer, as from a proxy whose
            // transaction has ended).
            if (row.failure)
                proxy.stop();
            phone.on_hook();
            if (!row.failure) {
                EXPECT_EQ(0, proxy.finish()) << proxy.errors();
            }
            ASSERT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
            EXPECT_TRUE(requests_of(trace_text().substr(trace_from), "CANCEL ", call_id).empty());
            if (row.tag == kOtherTag && row.failure == 2) {
                // Longer than a CANCEL's transaction lasts: the registration
                // stands, and SIP stays up.
                std::this_thread::sleep_for(std::chrono::milliseconds(9000));
                EXPECT_TRUE(phone.ctl().IsSipUp());
                EXPECT_EQ(SIP_REGISTRATION_OK, phone.mgr().PrimaryRegistrationStatus().GetStatusCode());
            }
            expect_no_lost_answer(trace_text().substr(trace_from));
        });
    }
}

// The transferee's side: A calls the phone, the handset answers, A refers it to
// C; C rings from one branch and fails from another, or redirects without a
// target.
class ReferredBranchAnswersE2E : public BranchAnswersE2E {
protected:
    void configure() override {
        BranchAnswersE2E::configure();
        // No proxy in use: the referred target is reached at the address of its URI.
        sip_config_WA sip;
        sip->current_proxy_addr = "";
        sip->register_w_proxy = false;
    }

    // A's call up to its REFER to C, answered 202, and the phone's report of the
    // transfer's progress, answered 200.
    static std::string a_refers() {
        return far_invite("A") + recv_response("100", " optional=\"true\"") + recv_response("180") +
               recv_response("200", " rrs=\"true\"") + far_ack() + recv_request("OPTIONS") +
               far_in_dialog("REFER", 2,
                             "Refer-To: <sip:3004@127.0.0.1:5072>\nReferred-By: <sip:2000@127.0.0.1:5071>\n") +
               recv_response("202") + recv_request("NOTIFY", {"SIP/2\\.0 100 Trying"}) +
               send_response("200 OK", "", "", false);
    }

    // C's scenario: rings (unless the answer is a redirect), then answers (when
    // the test lets it, with wait) and takes the ACK.
    static std::string c_answers(const char* final, const char* tag, bool wait) {
        const bool redirect = final[0] == '3';
        std::string body = keeps_invite();
        if (!redirect)
            body += tagged_answer("180 Ringing", kRingingTag, "<sip:3004@[local_ip]:[local_port]>");
        if (wait)
            body += recv_request("OPTIONS");
        body += tagged_answer(final, tag) + ack_to(tag);
        return scenario("C", body + reference_all(body));
    }
};

TEST_F(ReferredBranchAnswersE2E, TheTransferorHearsOfTheFailureAndKeepsItsCall) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    const struct {
        const char* final;
        const char* tag;
    } rows[] = {
        {"408 Request Timeout", kOtherTag},
        {"603 Decline", kRingingTag},
        {"302 Moved Temporarily", kRingingTag}, // no Contact: nowhere to go
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.final) + " with To tag " + row.tag);
        QD_RUN_IN_NETNS([&] {
            const size_t trace_from = trace_text().size();
            Phone phone;
            LedPanel leds(phone);
            SippPeer c("C", c_answers(row.final, row.tag, false), kThirdPort);
            const std::string a_body = a_refers() + recv_request("NOTIFY") + send_response("200 OK", "", "", false) +
                                       recv_request("OPTIONS") + far_in_dialog("BYE", 3) + recv_response("200");
            SippPeer a("A", scenario("A", a_body + reference_all(a_body)), kFarPort, "127.0.0.1:5062");
            ASSERT_TRUE(a.started() && c.started());
            ASSERT_NO_FATAL_FAILURE(answer_b(phone));
            const std::string call_id = header_of(sipp_requests_starting(a.messages(), "INVITE ")[0], "Call-ID");
            ASSERT_TRUE(trigger_sipp(kFarPort, call_id, 1));
            EXPECT_EQ(0, c.finish()) << c.errors();

            // After the progress, one NOTIFY of the outcome: C's status line, ended
            // by CR LF, and counted whole.
            std::vector<std::string> notifies;
            ASSERT_TRUE(eventually([&] {
                notifies = sipp_requests_starting(a.messages(), "NOTIFY ");
                return notifies.size() >= 2;
            }, 10000)) << "the transferee did not report the outcome";
            ASSERT_EQ(2u, notifies.size());
            const std::string& outcome = notifies[1];
            EXPECT_EQ("message/sipfrag", header_of(outcome, "Content-Type")) << outcome;
            const std::string sipfrag = "SIP/2.0 " + std::string(row.final) + "\r\n";
            EXPECT_EQ(sipfrag, body_of(outcome).substr(0, sipfrag.size())) << outcome;
            EXPECT_EQ(std::to_string(sipfrag.size()), header_of(outcome, "Content-Length")) << outcome;

            // A's call goes on, shown as the call in progress.
            ASSERT_TRUE(eventually([&] {
                return phone.state(1) == S_State_In_Call && lines().GetLineState(1) == LS_ACTIVE &&
                       phone.ui.seen().back() == QD_Tel_Connected_Ev_Type;
            })) << describe(phone, leds);

            // A hangs up; the phone is at rest once the handset is down.
            ASSERT_TRUE(trigger_sipp(kFarPort, call_id, 2));
            EXPECT_EQ(0, a.finish()) << a.errors();
            phone.on_hook();
            ASSERT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
            const std::string trace = trace_text().substr(trace_from);
            EXPECT_TRUE(phone_requests(trace, "CANCEL ").empty());
            expect_no_lost_answer(trace);
        });
    }
}

// A blind transfer: A ends its call as soon as its REFER is accepted, before C's
// failure comes, or while C's failure waits to be handled (the phone answered
// A's BYE and has not taken its end yet).
TEST_F(ReferredBranchAnswersE2E, AfterTheTransferorLeftTheFailureIsThePhonesOwn) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    const struct {
        const char* final;
        const char* tag;
        int failure;
        bool together; // the failure and A's BYE wait in the queue, the failure first
    } rows[] = {
        {"408 Request Timeout", kOtherTag, 2, false},
        {"404 Not Found", kRingingTag, 2, true},
        {"408 Request Timeout", kOtherTag, 2, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.final) + " with To tag " + row.tag + (row.together ? ", with A's BYE" : ""));
        QD_RUN_IN_NETNS([&] {
            const size_t trace_from = trace_text().size();
            Phone phone;
            LedPanel leds(phone);
            SippPeer c("C", c_answers(row.final, row.tag, true), kThirdPort);
            const std::string a_body =
                a_refers() + recv_request("OPTIONS") + far_in_dialog("BYE", 3) + recv_response("200");
            SippPeer a("A", scenario("A", a_body + reference_all(a_body)), kFarPort, "127.0.0.1:5062");
            ASSERT_TRUE(a.started() && c.started());
            ASSERT_NO_FATAL_FAILURE(answer_b(phone));
            const std::string a_call = header_of(sipp_requests_starting(a.messages(), "INVITE ")[0], "Call-ID");
            ASSERT_TRUE(trigger_sipp(kFarPort, a_call, 1));

            // C rings.
            std::vector<std::string> invites;
            ASSERT_TRUE(eventually([&] {
                invites = sipp_messages_starting(c.messages(), "INVITE ");
                return !invites.empty() && phone.state(1) == S_State_Trying &&
                       trace_text().find("Far end call progress: RINGING", trace_from) != std::string::npos;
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
                // Call control waits while C's failure, then A's BYE, arrive.
                phone.on_dispatch([&] {
                    const int from_c = received("127.0.0.1:5072");
                    EXPECT_TRUE(trigger_sipp(kThirdPort, c_call, 1));
                    EXPECT_TRUE(eventually([&] { return received("127.0.0.1:5072") > from_c; }));
                    const int from_a = received("127.0.0.1:5071");
                    EXPECT_TRUE(trigger_sipp(kFarPort, a_call, 2));
                    EXPECT_TRUE(eventually([&] { return received("127.0.0.1:5071") > from_a; }));
                });
                EXPECT_EQ(0, a.finish()) << a.errors();
            }
            EXPECT_EQ(0, c.finish()) << c.errors();
            ASSERT_TRUE(eventually([&] {
                return shows_failure(phone, row.failure) &&
                       trace_text().find("Freeing aux call object.", trace_from) != std::string::npos;
            })) << describe(phone, leds);

            phone.on_hook();
            ASSERT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
            // Nothing is sent in A's ended dialog (its one NOTIFY is the progress
            // that followed the 202), nor a CANCEL; A's BYE released only A's call.
            const std::string trace = trace_text().substr(trace_from);
            const std::vector<std::string> notifies = phone_requests(trace, "NOTIFY ");
            ASSERT_EQ(1u, notifies.size());
            EXPECT_NE(std::string::npos, notifies[0].find("SIP/2.0 100 Trying")) << notifies[0];
            EXPECT_EQ(std::string::npos, trace.find("NotifyCallReleased"));
            EXPECT_TRUE(phone_requests(trace, "CANCEL ").empty());
            expect_no_lost_answer(trace);
        });
    }
}

} // namespace
