// test-labels: netns
// Every request the phone receives gets exactly its final answer (RFC 3261 8.2.1,
// 12.2.2): the phone in the test process (e2e harness), the far end a plain UDP
// socket (127.0.0.1:6001) in the test's network namespace.
// - Each kind of request with the phone idle, in a call and after the call's dialog
//   ended: 405 with the phone's Allow for a method it knows but does not serve (INFO
//   with DTMF, UPDATE, PRACK, PUBLISH, SUBSCRIBE), 501 for one it does not know, 403
//   for REGISTER, 400 for a NOTIFY without its Event, the answers the phone gives
//   the methods it serves, and 481 for any request of a dialog that has ended; a
//   copy of a request gets the same answer again. The call goes on through the
//   requests in it (a re-INVITE after them is answered 200, the BYE ends it).
// - Requests the phone cannot take now: an INVITE while a self test blocks calls
//   (486), one without a Contact (400), a request for another port than the
//   phone's (404).
// - A re-INVITE that crosses the phone's BYE gets 481, again for its copy.
#include "e2e/phone_harness.h"

#include "e2e/e2e_scenarios.h"
#include "e2e/udp_peer.h"

#include <cstdlib>
#include <map>

namespace {

using namespace e2e;

const char* const kDtmfInfo = "Signal=5\r\nDuration=160\r\n";

// A request of the table: its method, its header lines and body.
struct Kind {
    const char* name;
    std::string method;
    std::string extra = "";
    std::string body = "";
    std::string type = "application/sdp";
};

// The final answer a request of the far end gets: the status code of the first
// final answer with its Call-ID and CSeq (provisional ones skipped); 0 when none
// came in time. Every answer that came on the way stays in the peer's skipped.
int final_status(Udp& peer, const std::string& request, std::string* answer) {
    const std::string call_id = "\r\nCall-ID: " + value_of(request, "Call-ID") + "\r\n";
    const std::string cseq = "\r\nCSeq: " + value_of(request, "CSeq") + "\r\n";
    for (int provisional = 0; provisional < 4; ++provisional) {
        if (!peer.wait_for("SIP/2.0 ", {call_id, cseq}, answer))
            return 0;
        const int code = std::atoi(answer->c_str() + 8);
        if (code >= 200)
            return code;
    }
    return 0;
}

// The far end as the test drives it: its requests and the answers the phone owes.
class FarEnd {
public:
    explicit FarEnd(Udp& peer) : peer_(peer) {}

    Caller caller;

    // Sends the request and expects its final answer with that status (0: none);
    // the answer.
    std::string ask(const std::string& what, const std::string& request, int status) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(peer_.send_to(kPhonePort, request));
        const std::string key = value_of(request, "Call-ID") + " " + value_of(request, "CSeq");
        owed_[key] = status;
        std::string answer;
        if (status == 0)
            return answer;
        EXPECT_EQ(status, final_status(peer_, request, &answer)) << what << "\n" << request << "\n" << answer;
        return answer;
    }
    // A request of a table kind with the next CSeq, in the dialog or not.
    std::string ask(const Kind& kind, bool in_dialog, int status, const std::string& same_branch = "") {
        if (same_branch.empty())
            ++cseq;
        const std::string request = caller.request(kind.method, cseq, "", kind.extra, kind.body, in_dialog,
                                                   same_branch, kind.type);
        const std::string answer = ask(kind.name, request, status);
        if (status == 405) {
            // The methods the phone serves, in its Allow lines.
            EXPECT_NE(std::string::npos, answer.find("\r\nAllow: INVITE")) << answer;
            EXPECT_EQ(std::string::npos, answer.find("Allow: " + kind.method + "\r\n")) << answer;
        }
        return answer;
    }
    // A call of the far end that the handset answers: its dialog, confirmed.
    void call_answered(Phone& phone, const std::string& name) {
        new_dialog(name);
        cseq = 1;
        ask("INVITE of the call", caller.request("INVITE", 1, "", "", kFarSdp), 0);
        ASSERT_TRUE(phone.wait_state(1, S_State_Ringing));
        phone.off_hook();
        std::string ok;
        ASSERT_TRUE(peer_.wait_for("SIP/2.0 200", {"\r\nCSeq: 1 INVITE\r\n"}, &ok));
        caller.phone_tag = tag_of(value_of(ok, "To"));
        const std::string contact = value_of(ok, "Contact");
        caller.target = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
        ask("ACK of the call", caller.request("ACK", 1, "", "", "", true), 0);
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
    }
    void new_dialog(const std::string& name) {
        caller.call_id = std::to_string(++calls_) + "-" + name + "@127.0.0.1";
        caller.phone_tag.clear();
        caller.target = "sip:1001@127.0.0.1:5062";
        cseq = 0;
    }
    // Every answer the phone sent for each request (once what it had read is
    // answered: an OPTIONS sent last): exactly the one owed, its copies aside.
    void expect_exactly_the_answers_owed() {
        new_dialog("last");
        ask("last", caller.request("OPTIONS", 1), 200);
        std::vector<std::string> got = peer_.skipped;
        for (const std::string& d : peer_.drain())
            got.push_back(d);
        for (const std::string& d : got) {
            if (d.rfind("SIP/2.0 ", 0) != 0)
                continue;
            const int code = std::atoi(d.c_str() + 8);
            const std::string key = value_of(d, "Call-ID") + " " + value_of(d, "CSeq");
            auto owed = owed_.find(key);
            ASSERT_NE(owed_.end(), owed) << "an answer to no request:\n" << d;
            if (code >= 200) {
                EXPECT_EQ(owed->second, code) << "another answer than the one owed:\n" << d;
            }
        }
    }

    int cseq = 0;

private:
    Udp& peer_;
    std::map<std::string, int> owed_; // Call-ID and CSeq -> the status owed, 0 for none
    int calls_ = 0;
};

class RequestAnswersE2E : public E2ETest {};

TEST_F(RequestAnswersE2E, EveryRequestGetsExactlyItsFinalAnswerIdleInACallAndAfterTheCall) {
    const Kind kinds[] = {
        {"INFO with a DTMF digit", "INFO", "", kDtmfInfo, "application/dtmf-relay"},
        {"UPDATE", "UPDATE"},
        {"PRACK", "PRACK", "RAck: 1 1 INVITE\r\n"},
        {"PUBLISH", "PUBLISH", "Event: presence\r\n"},
        {"SUBSCRIBE of an unknown event", "SUBSCRIBE", "Event: stranger\r\nExpires: 60\r\n"},
        {"a method SIP does not know", "FOO"},
        {"REGISTER", "REGISTER", "Expires: 60\r\n"},
        {"MESSAGE", "MESSAGE", "", "hello", "text/plain"},
        {"OPTIONS", "OPTIONS"},
        {"NOTIFY of an unknown event", "NOTIFY", "Event: stranger\r\nSubscription-State: active\r\n"},
        {"NOTIFY without its Event", "NOTIFY", "Subscription-State: active\r\n"},
    };
    const struct {
        const char* method;
        int idle;
        int in_call;
    } owed[] = {
        {"INFO", 405, 405},  {"UPDATE", 405, 405}, {"PRACK", 405, 405},   {"PUBLISH", 405, 405},
        {"SUBSCRIBE", 405, 405}, {"FOO", 501, 501}, {"REGISTER", 403, 403}, {"MESSAGE", 603, 603},
        {"OPTIONS", 200, 200},
    };
    auto answer_of = [&](const Kind& kind, bool in_call) {
        if (kind.method == "NOTIFY")
            return kind.extra.find("Event:") == std::string::npos ? 400 : 606;
        for (const auto& o : owed)
            if (kind.method == o.method)
                return in_call ? o.in_call : o.idle;
        return -1;
    };

    QD_RUN_IN_NETNS([&] {
        Udp peer(kLoopback, 6001);
        ASSERT_TRUE(peer.ok());
        Phone phone;
        FarEnd far(peer);

        // The phone idle: requests outside any dialog.
        for (const Kind& kind : kinds) {
            far.new_dialog(kind.method);
            far.ask(kind, false, answer_of(kind, false));
        }

        // In a call: requests in its dialog, each with its own CSeq.
        ASSERT_NO_FATAL_FAILURE(far.call_answered(phone, "call"));
        for (const Kind& kind : kinds) {
            SCOPED_TRACE("in the call");
            const int status = answer_of(kind, true);
            far.ask(kind, true, status);
            if (kind.method == "INFO") {
                // Its copy (a far end that missed the answer) gets it again.
                SCOPED_TRACE("a copy");
                far.ask(kind, true, status, far.caller.last_branch);
            }
            EXPECT_EQ(S_State_In_Call, phone.state(1)) << kind.name;
        }
        // The call goes on: a re-INVITE is answered, the far end's BYE ends it.
        ++far.cseq;
        far.ask("re-INVITE after the requests", far.caller.request("INVITE", far.cseq, "", "", kFarSdp, true), 200);
        far.ask("its ACK", far.caller.request("ACK", far.cseq, "", "", "", true), 0);
        ++far.cseq;
        far.ask("BYE of the far end", far.caller.request("BYE", far.cseq, "", "", "", true), 200);
        ASSERT_TRUE(eventually([&] { return phone.state(1) == S_State_Idle; }));
        phone.on_hook();

        // After the call: every request of its dialog gets 481, an ACK nothing.
        std::vector<Kind> ended(std::begin(kinds), std::end(kinds));
        ended.push_back({"re-INVITE", "INVITE", "", kFarSdp});
        ended.push_back({"REFER", "REFER", "Refer-To: <sip:3000@127.0.0.1>\r\n"});
        ended.push_back({"BYE again", "BYE"});
        for (const Kind& kind : ended) {
            SCOPED_TRACE("after the call");
            far.ask(kind, true, 481);
        }
        far.ask({"ACK", "ACK"}, true, 0);

        far.expect_exactly_the_answers_owed();
    });
}

// Requests the phone cannot take as they are, and a re-INVITE crossing its BYE.
TEST_F(RequestAnswersE2E, RequestsThePhoneCannotTakeNowAreRefused) {
    QD_RUN_IN_NETNS([&] {
        Udp peer(kLoopback, 6001);
        Udp proxy(kLoopback, kProxyPort); // the phone's requests in a dialog go through it
        ASSERT_TRUE(peer.ok() && proxy.ok());
        Phone phone;
        FarEnd far(peer);
        {
            sip_config_WA sip;
            sip->validate_sip_msg = true;
        }

        // A self test blocks calls: the caller hears the phone is busy.
        far.new_dialog("blocked");
        phone.mgr().BlockCalls();
        far.ask("INVITE while calls are blocked", far.caller.request("INVITE", 1, "", "", kFarSdp), 486);
        far.ask("its ACK", far.caller.request("ACK", 1, "", "", "", false, far.caller.last_branch), 0);
        phone.mgr().UnblockCalls();
        EXPECT_EQ(S_State_Idle, phone.state(1));

        far.new_dialog("nocontact");
        {
            std::string invite = far.caller.request("INVITE", 1, "", "", kFarSdp);
            invite.replace(invite.find("Contact: <sip:2000@127.0.0.1:6001>\r\n"), 36, "");
            far.ask("INVITE without Contact", invite, 400);
            far.ask("its ACK", far.caller.request("ACK", 1, "", "", "", false, far.caller.last_branch), 0);
        }
        EXPECT_EQ(S_State_Idle, phone.state(1));

        far.new_dialog("port");
        far.caller.uri = "sip:1001@127.0.0.1";
        far.ask("MESSAGE for another port (5060)", far.caller.request("MESSAGE", 1, "", "", "hi", false, "", "text/plain"),
                404);
        far.caller.uri = "sip:1001@127.0.0.1:5062";

        // The phone's BYE and the far end's re-INVITE cross: 481, also for its
        // copy; then the BYE is answered.
        ASSERT_NO_FATAL_FAILURE(far.call_answered(phone, "crossing"));
        phone.on_hook();
        std::string bye;
        ASSERT_TRUE(proxy.wait_for("BYE ", {"\r\nCall-ID: " + far.caller.call_id + "\r\n"}, &bye));
        const std::string reinvite = far.caller.request("INVITE", 2, "", "", kFarSdp, true);
        far.ask("re-INVITE crossing the BYE", reinvite, 481);
        far.ask("its ACK", far.caller.request("ACK", 2, "", "", "", true, far.caller.last_branch), 0);
        far.ask("its copy", reinvite, 481);
        EXPECT_TRUE(peer.send_to(kPhonePort, answer_to(bye)));
        EXPECT_TRUE(eventually([&] { return phone.state(1) == S_State_Idle; }));

        far.expect_exactly_the_answers_owed();
    });
}

} // namespace
