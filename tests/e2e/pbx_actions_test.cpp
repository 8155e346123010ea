// test-labels: peer netns slow
// Call actions the PBX asks for in its "korvan.event" NOTIFYs, on the wire. A
// SIPp PBX on 5070 registers the phone ("Server: Korvan KV 9.1"), takes its
// subscription and then asks, inside the subscription dialog, for what the
// phone cannot do: silent monitoring of a call it does not have (kv_call_id 99),
// barge-in without a call id, hold and answer of an unknown call, a key it does
// not have. Each is answered 200 with the error body naming the event, its code
// and its text; no call is placed.
#include "e2e/phone_harness.h"

#include "e2e/e2e_scenarios.h"

namespace {

using namespace e2e;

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

        std::vector<std::string> bodies;
        for (const std::string& msg : sipp_messages_starting(pbx.messages(), "SIP/2.0 200 OK")) {
            if (header_of(msg, "CSeq").find("NOTIFY") == std::string::npos)
                continue;
            const size_t body = msg.find("\r\n\r\n");
            if (body != std::string::npos && body + 4 < msg.size())
                bodies.push_back(msg.substr(body + 4));
        }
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
