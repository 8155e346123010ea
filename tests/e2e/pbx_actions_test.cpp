// test-labels: peer netns slow
// Call actions the PBX asks for in its "korvan.event" NOTIFYs, on the wire.
// - Refusals: a SIPp PBX on 5070 registers the phone ("Server: Korvan KV 9.1"),
//   takes its subscription and then asks, inside the subscription dialog, for
//   what the phone cannot do: silent monitoring of a call it does not have
//   (kv_call_id 99), barge-in without a call id, hold and answer of an unknown
//   call, a key it does not have. Each is answered 200 with the error body
//   naming the event, its code and its text; no call is placed.
// - Main paths, behind kamailio (below): a call the PBX named 17 is answered on
//   the speaker, monitored silently, joined by barge-in, held, retrieved and
//   hung up at the PBX's request.
#include "e2e/phone_harness.h"

#include "e2e/e2e_scenarios.h"
#include "support/kamailio_process.h"

#include <functional>
#include <memory>
#include <set>

namespace {

using namespace e2e;

// The phone's 200 answers to the PBX's NOTIFYs with a body (the PBX's own From
// tag), in order: their bodies. A NOTIFY retransmitted before its answer came
// (a slow phone under load) is answered again: each counts once.
std::vector<std::string> notify_answers(const std::string& trace) {
    std::vector<std::string> out;
    std::set<std::string> answered;
    for (const std::string& msg : sipp_messages_starting(trace, "SIP/2.0 200 OK")) {
        const std::string cseq = header_of(msg, "CSeq");
        if (cseq.find("NOTIFY") == std::string::npos || cseq.find("1 NOTIFY") == 0 ||
            header_of(msg, "From").find("SIPpTag") == std::string::npos || !answered.insert(cseq).second)
            continue;
        std::string body = body_of(msg);
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
            body.pop_back();
        out.push_back(body.empty() ? body : body + "\n");
    }
    return out;
}

class PbxActionsE2E : public E2ETest {
protected:
    void configure() override {
        sip_config_WA sip;
        sip->register_w_proxy = true;
    }
};

TEST_F(PbxActionsE2E, ActionsOnUnknownCallsAndKeysAreAnsweredWithErrorBodies) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    // The answers' bodies, in the order asked.
    const std::vector<std::string> expected = {
        "[event]\nname=korvan.event.call.silent_mon\nerror_code=515\nerror_string=No session with kvCallID=99\n",
        "[event]\nname=korvan.event.call.barge_in\nerror_code=606\nerror_string=Undefined error\n",
        "[event]\nname=korvan.event.phone.action\nerror_code=606\nerror_string=Undefined error\n",
        "[event]\nname=korvan.event.phone.action\nerror_code=606\nerror_string=Undefined error\n",
        "[event]\nname=korvan.event.phone.action\nerror_code=501\nerror_string=Button not implemented in hardware\n",
    };
    QD_RUN_IN_NETNS([&] {
        SippPeer pbx("PBX", scenario_file("pbx_action_errors.xml"), kProxyPort, "", pbx_keys(2));
        ASSERT_TRUE(pbx.started());
        Phone phone(Phone::Options{false});
        phone.start_registration(true, false, 100);
        ASSERT_EQ(0, pbx.finish());

        const std::vector<std::string> bodies = notify_answers(pbx.messages());
        ASSERT_EQ(expected.size(), bodies.size()) << pbx.messages();
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(0u, bodies[i].find(expected[i])) << i << ": " << bodies[i];
        EXPECT_TRUE(wait_traced("can't find the session to monitor by KvCallID:99"));
        EXPECT_EQ(S_State_Idle, phone.state(1));
        EXPECT_EQ(S_State_Idle, phone.state(2));
        EXPECT_TRUE(phone_sent(trace_text(), "INVITE ").empty()) << "no monitoring call";
    });
}

} // namespace

// ---- The main paths, behind kamailio.
//
// kamailio on 5070 is the phone's registrar ("Server: Korvan KV 9.1") and proxy:
// it relays the "korvan.event" SUBSCRIBE to the PBX (SIPp on 5090) and the
// phone's calls and in-dialog requests to their Request-URIs. A SIPp caller on
// 5071 calls the phone with "Korvan-Data: kv_call_id=17" (from 127.0.0.1, the
// registered proxy's address, so the PBX's indications count); the supervisor
// is SIPp on 5072. The PBX sends one NOTIFY per step of a table, each when the
// test lets it go on (trigger_sipp) after the phone reached what the step
// before asked for.

namespace {

constexpr uint16_t kPbxPort = 5090;
const char* const kSupervisor = "sip:4000@127.0.0.1:5072";

// One NOTIFY of the PBX: its body, the answer's body the PBX expects (empty: 200
// without a body) and what the phone reaches after it (null: nothing to wait for).
struct PbxStep {
    std::string body;
    std::string answer;
    std::function<bool(Phone&)> reached;
};

std::string action_body(const std::string& entries) {
    return "[event]\nname=korvan.event.phone.action\n[action]\nkv_call_id=17\n" + entries;
}
std::string monitor_body(const std::string& mode, const std::string& supervisor) {
    return "[event]\nname=korvan.event.call." + mode + "\nsupervisor_uri=" + supervisor + "\nkv_call_id=17\n";
}
std::string error_body(const std::string& event, const std::string& code, const std::string& text) {
    return "[event]\nname=" + event + "\nerror_code=" + code + "\nerror_string=" + text + "\n";
}

// SIPp writes "[" as "[lb]" (its -key lb).
std::string sipp_text(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '[' ? std::string("[lb]") : std::string(1, c);
    return out;
}

// The PBX: takes the subscription, confirms it by an empty NOTIFY, takes the
// phone's status report, then sends the steps' NOTIFYs. Each NOTIFY waits for
// the test's trigger (an OPTIONS on the subscription's Call-ID): the first for
// the phone to have the answer to its SUBSCRIBE, which the proxy's workers may
// otherwise relay after the NOTIFY. The phone's later status
// reports (a conference that ended) are answered by SIPp itself (-aa).
std::string pbx_scenario(const std::vector<PbxStep>& steps) {
    auto notify = [](int cseq, const std::string& body) {
        return "  <send retrans=\"500\"><![CDATA[\nNOTIFY [$sub_contact] SIP/2.0\n"
               "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
               "From: [$sub_to];tag=[pid]SIPpTag[call_number]\nTo: [$sub_from]\nCall-ID: [$sub_cid]\nCSeq: " +
               std::to_string(cseq) +
               " NOTIFY\nContact: <sip:pbx@[local_ip]:[local_port]>\nMax-Forwards: 70\nEvent: korvan.event\n"
               "Subscription-State: active;expires=3600\n" +
               (body.empty() ? "Content-Length: 0\n\n"
                             : "Content-Type: text/plain\nContent-Length: [len]\n\n" + sipp_text(body)) +
               "]]></send>\n";
    };
    const std::string answer =
        "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
        "Content-Length: 0\n\n]]></send>\n";
    std::string x =
        "  <recv request=\"SUBSCRIBE\">\n    <action>\n"
        "      <ereg regexp=\"Event: korvan\\.event\" search_in=\"msg\" check_it=\"true\" assign_to=\"sub_event\" />\n"
        "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" check_it=\"true\" assign_to=\"sub_from\" />\n"
        "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" check_it=\"true\" assign_to=\"sub_to\" />\n"
        "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Call-ID:\" check_it=\"true\" assign_to=\"sub_cid\" />\n"
        "      <ereg regexp=\"&lt;(sip:[^&gt;]*)&gt;\" search_in=\"hdr\" header=\"Contact:\" check_it=\"true\" "
        "assign_to=\"sub_contact_all,sub_contact\" />\n"
        "    </action>\n  </recv>\n"
        "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag[call_number]\n"
        "[last_Call-ID:]\n[last_CSeq:]\n[last_Record-Route:]\nContact: <sip:pbx@[local_ip]:[local_port]>\n"
        "Expires: 3600\nContent-Length: 0\n\n]]></send>\n" + recv_request("OPTIONS") +
        notify(1, "") + recv_response("200") +
        recv_request("NOTIFY", {"name=korvan\\.event\\.phone\\.status"}) + answer;
    for (size_t i = 0; i < steps.size(); ++i)
        x += recv_request("OPTIONS") + notify(int(i) + 2, steps[i].body) + recv_response("200");
    return scenario("pbx", x + "  <Reference variables=\"sub_event,sub_contact_all,NOT0\" />\n");
}

// The caller: calls 1001 through the proxy with the PBX's call id 17, is
// answered, takes what the middle asks of it, and hangs up when the test lets it
// go on.
std::string caller_scenario(const std::string& middle, bool hangs_up) {
    std::string x = far_invite("", "Korvan-Data: kv_call_id=17\n") + recv_response("100", " optional=\"true\"") +
                    recv_response("180") + recv_response("200", " rrs=\"true\"") + far_ack("1", true) + middle;
    if (hangs_up)
        x += recv_request("OPTIONS") + far_in_dialog("BYE", 2, "", "", true) + recv_response("200");
    return scenario("caller", x + reference_all(x));
}

// A re-INVITE of the phone answered 200 with SDP, then its ACK.
std::string answers_reinvite(int version, const std::string& direction) {
    return recv_request("INVITE") + send_response("200 OK", "[last_Record-Route:]\n", far_sdp(version, direction), false) +
           recv_request("ACK");
}

// A supervisor's phone: SIPp on the port with its scenario.
struct Supervisor {
    uint16_t port;
    std::string scenario;
};
using Peers = std::vector<std::unique_ptr<SippPeer>>;

class PbxCallActionsE2E : public E2ETest {
protected:
    void configure() override {
        sip_config_WA sip;
        sip->register_w_proxy = true;
    }

    // Runs the steps against the phone, registered through kamailio, with the
    // caller and the supervisors; after the last step the caller is let hang up
    // when it waits for that. Checks the PBX's answers; the peers' traces are
    // left to the test.
    void run(const std::vector<PbxStep>& steps, const std::string& caller_body, bool caller_hangs_up,
             const std::vector<Supervisor>& supervisors, const std::function<void(Phone&, SippPeer&, Peers&)>& check) {
        QD_RUN_IN_NETNS([&] {
            qdtest::KamailioOptions options;
            options.port = kProxyPort;
            options.server_header = "Korvan KV 9.1";
            options.pbx_events_to = "127.0.0.1:" + std::to_string(kPbxPort);
            qdtest::KamailioProcess proxy(options);
            ASSERT_TRUE(proxy.start()) << proxy.log();
            SippPeer pbx("PBX", pbx_scenario(steps), kPbxPort, "", {"-aa"});
            ASSERT_TRUE(pbx.started());
            Peers called;
            for (const Supervisor& s : supervisors) {
                called.emplace_back(new SippPeer("supervisor " + std::to_string(s.port), s.scenario, s.port));
                ASSERT_TRUE(called.back()->started());
            }
            Phone phone(Phone::Options{false});
            phone.start_registration(true, false, 100);
            ASSERT_TRUE(wait_traced("Subscription successfull.", 1, 15000)) << "no PBX subscription";
            const std::vector<std::string> subscribes = phone_sent(trace_text(), "SUBSCRIBE ");
            ASSERT_FALSE(subscribes.empty());
            const std::string subscription = header_of(subscribes[0], "Call-ID");
            ASSERT_TRUE(trigger_sipp(kPbxPort, subscription, 100));
            ASSERT_TRUE(eventually([&] { return phone.mgr().GetSubscriptionState() == SUB_STATE_ACTIVE; }, 15000))
                << "the subscription is not confirmed";

            SippPeer caller("caller", caller_body, kFarPort, "127.0.0.1:" + std::to_string(kProxyPort));
            ASSERT_TRUE(caller.started());
            ASSERT_TRUE(phone.wait_state(1, S_State_Ringing)) << "the call with kv_call_id 17 does not ring";
            for (size_t i = 0; i < steps.size(); ++i) {
                SCOPED_TRACE("step " + std::to_string(i + 1));
                ASSERT_TRUE(trigger_sipp(kPbxPort, subscription, int(i) + 1));
                // The PBX has the answer before it is let go on.
                ASSERT_TRUE(eventually([&] { return notify_answers(pbx.messages()).size() > i; }, 10000))
                    << "NOTIFY " << i + 1 << " not answered";
                if (steps[i].reached) {
                    ASSERT_TRUE(eventually([&] { return steps[i].reached(phone); }, 10000)) << "after NOTIFY " << i + 1;
                }
            }
            ASSERT_EQ(0, pbx.finish()) << pbx.errors();
            if (caller_hangs_up) {
                const std::vector<std::string> invites = sipp_messages_starting(caller.messages(), "INVITE ");
                ASSERT_FALSE(invites.empty());
                ASSERT_TRUE(trigger_sipp(kFarPort, header_of(invites[0], "Call-ID"), 1));
            }
            EXPECT_EQ(0, caller.finish()) << caller.errors();
            for (auto& peer : called)
                EXPECT_EQ(0, peer->finish()) << peer->errors();

            const std::vector<std::string> answers = notify_answers(pbx.messages());
            ASSERT_EQ(steps.size(), answers.size()) << pbx.messages();
            for (size_t i = 0; i < steps.size(); ++i)
                EXPECT_EQ(steps[i].answer, answers[i]) << "answer to NOTIFY " << i + 1 << ":\n" << steps[i].body;
            check(phone, caller, called);
        });
    }
};

} // namespace

TEST_F(PbxCallActionsE2E, AnsweredCallIsMonitoredSilentlyThenJoinedByBargeIn) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    E2E_REQUIRE_PROGRAM(qdtest::kKamailioPath);
    auto in_call = [](int line) { return [line](Phone& p) { return p.state(line) == S_State_In_Call; }; };
    // The phone acknowledged the supervisor's answer to its INVITE (CSeq 1) or
    // re-INVITE (CSeq 2).
    auto acked = [this](int cseq) {
        return [this, cseq](Phone&) {
            for (const std::string& ack : phone_sent(trace_text(), "ACK "))
                if (header_of(ack, "CSeq") == std::to_string(cseq) + " ACK")
                    return true;
            return false;
        };
    };
    const std::string busy_mon = error_body("korvan.event.call.silent_mon", "503", "Line not available");
    const std::string busy_barge = error_body("korvan.event.call.barge_in", "503", "Line not available");
    const std::vector<PbxStep> steps = {
        {action_body("answer_call=speaker\n"), "", in_call(1)},
        {monitor_body("silent_mon", kSupervisor), "", acked(1)},
        // The same request again, and another supervisor: refused, no second call.
        {monitor_body("silent_mon", kSupervisor), busy_mon, nullptr},
        {monitor_body("silent_mon", "sip:4001@127.0.0.1:5073"), busy_mon, nullptr},
        {monitor_body("barge_in", kSupervisor), "", acked(2)},
        {monitor_body("barge_in", kSupervisor), busy_barge, nullptr},
    };
    const std::string supervisor =
        recv_request("INVITE", {"^INVITE sip:4000@127\\.0\\.0\\.1:5072 SIP/2\\.0"}) + send_response("180 Ringing") +
        send_response("200 OK", "[last_Record-Route:]\n", far_sdp()) + recv_request("ACK") + answers_reinvite(2, "sendrecv") +
        recv_request("BYE") + send_response("200 OK", "", "", false);
    run(steps, caller_scenario("", true), true, {{kThirdPort, scenario("supervisor", supervisor + reference_all(supervisor))}},
        [&](Phone& phone, SippPeer&, Peers& sup) {
            const std::vector<std::string> invites = sipp_requests_starting(sup[0]->messages(), "INVITE ");
            ASSERT_EQ(2u, invites.size()) << sup[0]->messages();
            // The free line went to dialling with the conference key before it
            // placed the call: the INVITE carries the short form.
            EXPECT_EQ("monitoring_req_id=17; monitoring_session=silent_mon;", header_of(invites[0], "Korvan-Data"));
            EXPECT_EQ("monitoring_req_id=17; monitoring_session=barge_in; supervisor_uri=sip:4000@127.0.0.1:5072",
                      header_of(invites[1], "Korvan-Data"));
            EXPECT_EQ(header_of(invites[0], "Call-ID"), header_of(invites[1], "Call-ID"));
            // One monitoring call only, none towards the other supervisor.
            EXPECT_EQ(1u, phone_requests(trace_text(), "INVITE sip:4000@").size());
            EXPECT_TRUE(phone_sent(trace_text(), "INVITE sip:4001@").empty());
            // The agent's call ended: the monitoring call was hung up with it.
            EXPECT_TRUE(phone.wait_state(1, S_State_Idle));
            EXPECT_TRUE(phone.wait_state(2, S_State_Idle));
        });
}

TEST_F(PbxCallActionsE2E, AnsweredCallIsHeldRetrievedAndDisconnected) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    E2E_REQUIRE_PROGRAM(qdtest::kKamailioPath);
    auto state = [](int s) { return [s](Phone& p) { return p.state(1) == s; }; };
    const std::vector<PbxStep> steps = {
        {action_body("answer_call=speaker\n"), "", state(S_State_In_Call)},
        {action_body("hold=on\n"), "", state(S_State_On_Hold)},
        // Already held: refused.
        {action_body("hold=on\n"), error_body("korvan.event.phone.action", "606", "Undefined error"), nullptr},
        {action_body("hold=off\n"), "", state(S_State_In_Call)},
        {action_body("disconnect_call=single\n"), "", state(S_State_Idle)},
    };
    const std::string middle = answers_reinvite(2, "recvonly") + answers_reinvite(3, "sendrecv") +
                               recv_request("BYE") + send_response("200 OK", "", "", false);
    run(steps, caller_scenario(middle, false), false, {}, [&](Phone&, SippPeer& caller, Peers&) {
        const std::vector<std::string> invites = sipp_requests_starting(caller.messages(), "INVITE ");
        ASSERT_EQ(3u, invites.size()) << caller.messages();
        EXPECT_EQ("kv_call_id=17", header_of(invites[0], "Korvan-Data"));
        EXPECT_EQ("hold=on;", header_of(invites[1], "Korvan-Data"));
        EXPECT_EQ("hold=off;", header_of(invites[2], "Korvan-Data"));
        const std::vector<std::string> oks = sipp_messages_starting(caller.messages(), "SIP/2.0 200");
        ASSERT_FALSE(oks.empty());
        EXPECT_NE(std::string::npos, header_of(oks[0], "CSeq").find("INVITE")) << "the call is answered";
    });
}

// A supervisor that cannot take the call: the monitoring call fails and is
// unlinked, so the PBX's next request sets up a new one, with another supervisor.
TEST_F(PbxCallActionsE2E, FailedMonitoringCallIsUnlinkedAndANewOneCanFollow) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    E2E_REQUIRE_PROGRAM(qdtest::kKamailioPath);
    const std::string busy_supervisor = "sip:4001@127.0.0.1:5073";
    auto unlinked = [](Phone& p) { return p.state(2) == S_State_Idle && !p.ctl().FindLinkedSession(); };
    const std::vector<PbxStep> steps = {
        {action_body("answer_call=speaker\n"), "", [](Phone& p) { return p.state(1) == S_State_In_Call; }},
        {monitor_body("silent_mon", busy_supervisor), "", unlinked},
        {monitor_body("silent_mon", kSupervisor), "", [](Phone& p) { return p.state(2) == S_State_In_Call; }},
    };
    const std::string busy = recv_request("INVITE", {"^INVITE sip:4001@127\\.0\\.0\\.1:5073 SIP/2\\.0"}) +
                             send_response("486 Busy Here") + recv_request("ACK");
    const std::string answers = recv_request("INVITE", {"^INVITE sip:4000@127\\.0\\.0\\.1:5072 SIP/2\\.0"}) +
                                send_response("200 OK", "[last_Record-Route:]\n", far_sdp()) + recv_request("ACK") +
                                recv_request("BYE") + send_response("200 OK", "", "", false);
    run(steps, caller_scenario("", true), true,
        {{5073, scenario("busy", busy + reference_all(busy))},
         {kThirdPort, scenario("supervisor", answers + reference_all(answers))}},
        [&](Phone& phone, SippPeer&, Peers&) {
            EXPECT_EQ(1u, phone_requests(trace_text(), "INVITE sip:4001@").size());
            EXPECT_EQ(1u, phone_requests(trace_text(), "INVITE sip:4000@").size());
            EXPECT_TRUE(phone.wait_state(1, S_State_Idle));
            EXPECT_TRUE(phone.wait_state(2, S_State_Idle));
        });
}

// In the silent monitoring conference the PBX holds and retrieves the agent's
// call: both calls are held and retrieved by re-INVITE (without the hold marker
// of a single line). Then it ends the whole conference: both calls are hung up.
TEST_F(PbxCallActionsE2E, MonitoringConferenceIsHeldRetrievedAndDisconnectedWhole) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    E2E_REQUIRE_PROGRAM(qdtest::kKamailioPath);
    auto both = [](int s) { return [s](Phone& p) { return p.state(1) == s && p.state(2) == s; }; };
    const std::vector<PbxStep> steps = {
        {action_body("answer_call=speaker\n"), "", [](Phone& p) { return p.state(1) == S_State_In_Call; }},
        {monitor_body("silent_mon", kSupervisor), "", both(S_State_In_Call)},
        {action_body("hold=on\n"), "", both(S_State_On_Hold)},
        {action_body("hold=off\n"), "", both(S_State_In_Call)},
        {action_body("disconnect_call=conference\n"), "", both(S_State_Idle)},
    };
    // Hold, retrieve, then the phone hangs up.
    const std::string held = answers_reinvite(2, "recvonly") + answers_reinvite(3, "sendrecv") + recv_request("BYE") +
                             send_response("200 OK", "", "", false);
    const std::string supervisor = recv_request("INVITE") +
                                   send_response("200 OK", "[last_Record-Route:]\n", far_sdp()) + recv_request("ACK") +
                                   held;
    run(steps, caller_scenario(held, false), false,
        {{kThirdPort, scenario("supervisor", supervisor + reference_all(supervisor))}},
        [&](Phone&, SippPeer& caller, Peers& sup) {
            for (const std::string& trace : {caller.messages(), sup[0]->messages()}) {
                const std::vector<std::string> invites = sipp_requests_starting(trace, "INVITE ");
                ASSERT_EQ(3u, invites.size()) << trace;
                EXPECT_EQ("", header_of(invites[1], "Korvan-Data")) << invites[1];
                EXPECT_EQ("", header_of(invites[2], "Korvan-Data")) << invites[2];
                EXPECT_NE(std::string::npos, invites[1].find("c=IN IP4 0.0.0.0")) << invites[1];
            }
        });
}
