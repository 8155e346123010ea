// test-labels: peer netns slow
// Calls through kamailio as registrar and proxy on 127.0.0.1:5070, where the phone
// registers as 1001 before each call (SIP comes up through that registration):
// - baresip as the far phone 2001 (listening on 127.0.0.1:5071, registered at the
//   proxy, answering by itself): the phone dials "2001", baresip answers, the line
//   is in the call and the phone's hang-up ends it on both sides; baresip dials
//   "sip:1001@127.0.0.1:5070", the phone rings, the handset answers and baresip's
//   hang-up frees the line;
// - transfer and park with SIPp as party B (5071) calling 1001 at the proxy, which
//   record-routes the INVITE, so that every request of the dialog passes it: the
//   blind transfer's REFER names "sip:3000@127.0.0.1:5070" and its 202 brings the
//   BYE; the attended one names the consultation call to C (5072, reached through
//   the proxy) in its Replaces part and ends B's call at B's NOTIFY; the park's REFER names "sip:*7@127.0.0.1:5070", the NOTIFY with
//   "Parking-ID: 4711" is answered 200, the call ends with BYE and the screen is
//   told "4711"; a refused park keeps the call and tells "XX";
// - the PBX's answer on the speaker ("Korvan-Data: ... answer_call=speaker") in a
//   call that arrives through the proxy answers it at once; the same INVITE sent
//   straight from another loopback address only rings;
// - baresip A transfers the phone to baresip C, which only rings, and resumes its
//   call: the phone cancels its call to C and acknowledges the 487 in the
//   transaction of its (challenged) INVITE.
// The phone's display name holds quotes, a backslash and a control character
// throughout.
#include "e2e/phone_harness.h"

#include "e2e/e2e_scenarios.h"
#include "diag/test_commands.h"
#include "rtp/rtp_info.h"
#include "support/baresip_process.h"
#include "support/kamailio_process.h"
#include "support/shell_terminal.h"

#include <fstream>
#include <memory>

namespace {

using namespace e2e;
using qdtest::BaresipOptions;
using qdtest::BaresipProcess;
using qdtest::KamailioOptions;
using qdtest::KamailioProcess;

const char* const kProxy = "127.0.0.1:5070";

class InteropE2E : public E2ETest {
protected:
    void configure() override {
        sip_config_WA sip;
        sip->register_w_proxy = true;
        // A display name with quotes, a backslash and a control character, as a
        // settings file may hold it: every registration, call, transfer and park
        // below carries it through kamailio (and to baresip) as a quoted string.
        sip->display_name = "Bob \"the\" Desk\\\x01";
    }

    // The phone registers at the proxy (started here) as 1001; SIP comes up with
    // the registration.
    void register_phone(Phone& phone, KamailioProcess& proxy) {
        ASSERT_TRUE(proxy.start()) << "kamailio did not start";
        phone.start_registration(true, false, 100);
        ASSERT_TRUE(proxy.wait_saved(1, 10000)) << "the proxy saved no binding";
        ASSERT_TRUE(eventually([&] {
            return phone.mgr().PrimaryRegistrationStatus().GetStatusCode() == SIP_REGISTRATION_OK &&
                   phone.ctl().IsSipUp();
        }, 10000)) << "the registration did not bring SIP up";
        EXPECT_EQ(1u, proxy.bindings("1001").size());
    }
};

// A peer whose log is printed when the test failed.
template <class Process>
class Logged : public Process {
public:
    template <class Options>
    Logged(const char* name, const Options& options) : Process(options), name_(name) {}
    ~Logged() {
        if (::testing::Test::HasFailure())
            std::printf("==== %s\n%s\n", name_, this->log().c_str());
    }

private:
    const char* name_;
};

// kamailio on 5070.
KamailioOptions proxy_options() {
    KamailioOptions o;
    o.address = kLoopback;
    o.port = kProxyPort;
    return o;
}

// baresip as 2001 on 5071, registered at the proxy, answering by itself.
BaresipOptions far_phone_options() {
    BaresipOptions o;
    o.address = kLoopback;
    o.port = kFarPort;
    o.user = "2001";
    o.registrar = kProxy;
    // Media on loopback too, not on the first address of the test's namespace.
    o.net_interface = kLoopback;
    return o;
}

// The phone and baresip call each other; the caller hangs up. Rows: who calls.
TEST_F(InteropE2E, PhoneAndBaresipCallEachOtherThroughTheProxy) {
    E2E_REQUIRE_PROGRAM(qdtest::kKamailioPath);
    E2E_REQUIRE_PROGRAM(qdtest::kBaresipPath);
    for (const bool phone_calls : {true, false}) {
        SCOPED_TRACE(phone_calls ? "the phone calls" : "baresip calls");
        QD_RUN_IN_NETNS([&] {
            Logged<KamailioProcess> proxy("kamailio", proxy_options());
            Phone phone(Phone::Options{false});
            ASSERT_NO_FATAL_FAILURE(register_phone(phone, proxy));
            Logged<BaresipProcess> far("baresip", far_phone_options());
            ASSERT_TRUE(far.start()) << "baresip did not register";
            bool ok = false;
            if (phone_calls) {
                phone.off_hook("2001");
            } else {
                far.command("dial", "sip:1001@127.0.0.1:5070", &ok);
                ASSERT_TRUE(ok) << "baresip refused to dial";
                ASSERT_TRUE(phone.wait_state(1, S_State_Ringing)) << phone.state(1);
                phone.off_hook();
            }
            QD::RTP_Monitor::instance()->ClearHistory();
            ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << phone.state(1);
            EXPECT_TRUE(far.wait_log("Call established", 10000));
            EXPECT_EQ(1, phone.ui.count(QD_Tel_Connected_Ev_Type));
            // baresip's voice reaches the line's record while the call runs.
            EXPECT_TRUE(eventually([] {
                const std::vector<RtpInfo> current = QD::RTP_Monitor::instance()->GetCurrent();
                return current.size() == 1 && current[0].line_ == 1 && current[0].received_ > 0;
            }, 10000));
            if (phone_calls) {
                phone.on_hook();
                EXPECT_TRUE(far.wait_log("session closed", 10000)) << "baresip saw no end of the call";
            } else {
                far.command("hangup", "", &ok);
                EXPECT_TRUE(ok);
            }
            // INT_CALL_DISCONNECT 2: the far end's BYE clears the line at once.
            EXPECT_TRUE(phone.wait_state(1, S_State_Idle)) << phone.state(1);
            EXPECT_EQ(LS_IDLE, QDMediaHookController::instance()->GetLineState(1));
            EXPECT_TRUE(eventually([&] { return phone.ui.count(QD_Tel_Idle_Ev_Type) >= 1; }));
            // The test terminal's history shows the call, with what it received.
            {
                qdtest::TerminalOutput terminal;
                qdtest::run_shell_command({"rtp_history"}, tterm_cmd_table);
                const std::string history = terminal.take();
                // One call, one record between separator lines.
                const std::string separator = "---------------------------\n";
                EXPECT_EQ(0u, history.find(separator + "start:     ")) << history;
                EXPECT_EQ(std::string::npos, history.find("start:     ", separator.size() + 1))
                    << "one call, one record\n" << history;
                const size_t received = history.find("received:  ");
                ASSERT_NE(std::string::npos, received) << history;
                EXPECT_GT(std::atoi(history.c_str() + received + 11), 0) << history;
            }
            if (phone_calls) {
                // "2001" was dialled at the proxy, and the BYE followed the route it recorded.
                const std::vector<std::string> invites = phone_sent(trace_text(), "INVITE ");
                ASSERT_EQ(1u, invites.size());
                EXPECT_EQ(0u, invites[0].find("INVITE sip:2001@127.0.0.1:5070 SIP/2.0")) << invites[0];
                const std::vector<std::string> byes = phone_sent(trace_text(), "BYE ");
                ASSERT_EQ(1u, byes.size());
                EXPECT_NE(std::string::npos, byes[0].find("Route: <sip:127.0.0.1:5070;lr")) << byes[0];
            }
        });
    }
}

// B's call through the proxy is transferred or parked. Rows: B's scenario (those
// of the transfer tests), what the user does, the Refer-To, the unit-test line of
// the park's result and the parking id the screen is told.
TEST_F(InteropE2E, TransferAndParkPassTheProxy) {
    E2E_REQUIRE_PROGRAM(qdtest::kKamailioPath);
    E2E_REQUIRE_PROGRAM(kSippPath);
    enum How { kBlind, kAttended, kPark };
    const struct {
        const char* b_scenario;
        How how;
        const char* refer_to; // attended: with C's dialog in the Replaces part
        const char* ut;
        const char* park_id;
    } rows[] = {
        {"transfer_blind_b.xml", kBlind, "sip:3000@127.0.0.1:5070", "", ""},
        {"transfer_attended_b.xml", kAttended, "sip:3000@127.0.0.1:5072", "", ""},
        {"park_b.xml", kPark, "sip:*7@127.0.0.1:5070", "11:OK:4711", "4711"},
        {"park_refused_b.xml", kPark, "sip:*7@127.0.0.1:5070", "11:ERR:1", "XX"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.b_scenario);
        QD_RUN_IN_NETNS([&] {
            Logged<KamailioProcess> proxy("kamailio", proxy_options());
            Phone phone(Phone::Options{false});
            ASSERT_NO_FATAL_FAILURE(register_phone(phone, proxy));
            // The proxy stands for the phone's own PBX, which parking needs (its
            // event package is not served here, so its Server header does not say so).
            phone.on_dispatch([&] { phone.mgr().Registration().primaryThirdParty = 0; });
            // C, reached through the proxy by its address.
            std::unique_ptr<SippPeer> c;
            if (row.how == kAttended) {
                c.reset(new SippPeer("C", scenario_file("callee_c.xml"), kThirdPort));
                ASSERT_TRUE(c->started());
            }
            SippPeer b("B", scenario_file(row.b_scenario), kFarPort, kProxy, caller_keys());
            ASSERT_TRUE(b.started());
            ASSERT_NO_FATAL_FAILURE(answer_b(phone));
            if (row.how == kPark) {
                phone.press(BN_PARK);
                ASSERT_TRUE(eventually([&] { return phone.ut.has(row.ut); }, 10000)) << row.ut;
            } else if (row.how == kAttended) {
                ASSERT_NO_FATAL_FAILURE(transfer_after_consultation(phone, "sip:3000@127.0.0.1:5072"));
            } else {
                ASSERT_NO_FATAL_FAILURE(transfer_to_dialled(phone, "3000"));
            }
            ASSERT_EQ(0, b.finish());
            const std::vector<std::string> refers = sipp_requests_starting(b.messages(), "REFER ");
            ASSERT_EQ(1u, refers.size());
            EXPECT_EQ(c ? refer_to_replacing(row.refer_to, c->messages()) : row.refer_to,
                      header_of(refers[0], "Refer-To"));
            // The REFER reached B through the proxy: its top Via is the proxy's.
            EXPECT_NE(std::string::npos, header_of(refers[0], "Via").find("127.0.0.1:5070")) << refers[0];
            EXPECT_TRUE(phone.wait_state(1, S_State_Idle)) << phone.state(1);
            if (row.how == kPark)
                EXPECT_EQ(std::vector<std::string>{row.park_id}, phone.ui.parks());
            else
                EXPECT_TRUE(wait_traced("Session 1: NotifyReferAccepted"));
            if (c) {
                // The consultation call passed the proxy too, and ends with the handset.
                EXPECT_FALSE(header_of(sipp_messages_starting(c->messages(), "INVITE ")[0], "Record-Route").empty());
                phone.on_hook();
                EXPECT_EQ(0, c->finish());
            }
        });
    }
}

// A PBX call answered on the speaker, as the "Korvan-Data" header asks, only when
// the INVITE comes from the proxy the phone registered with. Rows: through the
// proxy from 127.0.0.1, or straight to the phone from 127.0.0.2.
TEST_F(InteropE2E, PbxAnswerOnTheSpeakerCountsOnlyFromTheRegisteredProxy) {
    E2E_REQUIRE_PROGRAM(qdtest::kKamailioPath);
    E2E_REQUIRE_PROGRAM(kSippPath);
    const struct {
        const char* caller_ip;
        const char* remote;
        bool answered_at_once;
    } rows[] = {{"127.0.0.1", kProxy, true}, {"127.0.0.2", "127.0.0.1:5062", false}};
    const std::string body =
        far_invite("Bob", "Korvan-Data: kv_call_id=17;call_type=third_party;answer_call=speaker\n") +
        recv_response("100", " optional=\"true\"") + recv_response("180") + recv_response("200", " rrs=\"true\"") +
        far_ack("1", true) + pause_ms(300) + far_in_dialog("BYE", 2, "", "", true) + recv_response("200");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.caller_ip);
        QD_RUN_IN_NETNS([&] {
            Logged<KamailioProcess> proxy("kamailio", proxy_options());
            Phone phone(Phone::Options{false});
            ASSERT_NO_FATAL_FAILURE(register_phone(phone, proxy));
            SippPeer caller("caller", scenario("pbx caller", body), kFarPort, row.remote, {"-i", row.caller_ip});
            ASSERT_TRUE(caller.started());
            if (!row.answered_at_once) {
                ASSERT_TRUE(phone.wait_state(1, S_State_Ringing)) << phone.state(1);
                EXPECT_TRUE(wait_traced("INVITE from 127.0.0.2, not the registered proxy"));
                // Whatever the INVITE's handling posted has been handled: still ringing.
                phone.on_dispatch([] {});
                phone.on_dispatch([] {});
                EXPECT_EQ(S_State_Ringing, phone.state(1));
                phone.off_hook();
            }
            // Answered (with no hook touched in the first row), then ended by the caller.
            EXPECT_TRUE(eventually([&] { return phone.ui.count(QD_Tel_Connected_Ev_Type) == 1; }, 10000));
            EXPECT_EQ(0, caller.finish());
            EXPECT_TRUE(phone.wait_state(1, S_State_Idle)) << phone.state(1);
            const std::vector<std::string> oks = sipp_messages_starting(caller.messages(), "SIP/2.0 200");
            ASSERT_FALSE(oks.empty());
            EXPECT_EQ(row.answered_at_once, !header_of(oks[0], "Record-Route").empty()) << oks[0];
        });
    }
}

// The phone is transferred by baresip A (2001) to baresip C (2002), which only
// rings (it answers nothing by itself); all three are registered at the proxy,
// which asks for credentials of every new INVITE. A holds the phone's call and
// refers it to C; the phone reports the transfer's progress to A at once and
// calls C (with credentials). A then resumes its call, which takes it back: the
// phone cancels its call to C, acknowledges the 487 in its INVITE's transaction
// (the proxy repeats it otherwise) and reports it to A, whose call is then the
// phone's call again, until A ends it. With its far ends gone, every line is
// idle once the handset is down.
TEST_F(InteropE2E, ATransferorTakingItsCallBackFromARingingTargetThroughTheProxy) {
    E2E_REQUIRE_PROGRAM(qdtest::kKamailioPath);
    E2E_REQUIRE_PROGRAM(qdtest::kBaresipPath);
    QD_RUN_IN_NETNS([&] {
        KamailioOptions proxy_with_credentials = proxy_options();
        proxy_with_credentials.users["1001"] = "pw1001";
        proxy_with_credentials.users["2001"] = "pw2001";
        proxy_with_credentials.users["2002"] = "pw2002";
        proxy_with_credentials.challenge_invites = true;
        Logged<KamailioProcess> proxy("kamailio", proxy_with_credentials);
        {
            sip_config_WA sip;
            sip->auth_password = "pw1001";
        }
        Phone phone(Phone::Options{false});
        ASSERT_NO_FATAL_FAILURE(register_phone(phone, proxy));
        const size_t trace_from = trace_text().size();
        BaresipOptions c_options = far_phone_options();
        c_options.port = kThirdPort + 1; // beside A's TLS port
        c_options.user = "2002";
        c_options.password = "pw2002";
        c_options.auto_answer = false;
        Logged<BaresipProcess> c("baresip C", c_options);
        ASSERT_TRUE(c.start()) << "baresip C did not register";
        BaresipOptions a_options = far_phone_options();
        a_options.password = "pw2001";
        Logged<BaresipProcess> a("baresip A", a_options);
        ASSERT_TRUE(a.start()) << "baresip A did not register";
        bool ok = false;
        a.command("dial", "sip:1001@127.0.0.1:5070", &ok);
        ASSERT_TRUE(ok) << "baresip refused to dial";
        ASSERT_TRUE(phone.wait_state(1, S_State_Ringing)) << phone.state(1);
        phone.off_hook();
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << phone.state(1);
        ASSERT_TRUE(a.wait_log("Call established", 10000));

        // A holds the call and refers it to C, which rings.
        a.command("hold", "", &ok);
        ASSERT_TRUE(ok);
        ASSERT_TRUE(phone.wait_state(1, S_State_Far_End_Hold)) << phone.state(1);
        a.command("transfer", "sip:2002@127.0.0.1:5070", &ok);
        ASSERT_TRUE(ok);
        ASSERT_TRUE(c.wait_log("Incoming call", 10000));
        ASSERT_TRUE(phone.wait_state(1, S_State_Trying)) << phone.state(1);
        const std::vector<std::string> reports = phone_sent(trace_text().substr(trace_from), "NOTIFY ");
        ASSERT_FALSE(reports.empty()) << "A was told nothing of the transfer";
        EXPECT_NE(std::string::npos, reports[0].find("\nSIP/2.0 100 Trying")) << reports[0];

        // A takes its call back: C's call is cancelled and its 487 acknowledged
        // once, in the transaction of the INVITE it ends.
        a.command("resume", "", &ok);
        ASSERT_TRUE(ok);
        std::vector<std::string> acks;
        const std::string c_call = [&] {
            const std::vector<std::string> invites = phone_requests(trace_text().substr(trace_from), "INVITE sip:2002@");
            return invites.empty() ? std::string() : header_of(invites.back(), "Call-ID");
        }();
        ASSERT_FALSE(c_call.empty());
        ASSERT_TRUE(eventually([&] {
            acks = requests_of(trace_text().substr(trace_from), "ACK ", c_call);
            return acks.size() >= 2; // of the 407 and of the 487
        }, 10000)) << trace_text().substr(trace_from);
        const std::string trace = trace_text().substr(trace_from);
        const std::vector<std::string> cancels = requests_of(trace, "CANCEL ", c_call);
        ASSERT_EQ(1u, cancels.size());
        EXPECT_EQ(2u, acks.size());
        EXPECT_EQ(header_of(cancels[0], "Via"), header_of(acks.back(), "Via")) << acks.back();
        auto cseq_number = [](const std::string& msg) {
            const std::string cseq = header_of(msg, "CSeq");
            return cseq.substr(0, cseq.find(' '));
        };
        EXPECT_EQ(cseq_number(cancels[0]), cseq_number(acks.back())) << acks.back();
        const std::vector<std::string> reports_now = phone_sent(trace_text().substr(trace_from), "NOTIFY ");
        ASSERT_EQ(2u, reports_now.size());
        EXPECT_NE(std::string::npos, reports_now[1].find("\nSIP/2.0 487 Request Terminated")) << reports_now[1];

        // A ends its call, as it does once its transfer is over (should it keep
        // it, its hang-up does); every line is idle once the handset is down.
        if (!phone.wait_state(1, S_State_Idle, 3000))
            a.command("hangup", "", &ok);
        EXPECT_TRUE(phone.wait_state(1, S_State_Idle)) << phone.state(1);
        phone.on_hook();
        EXPECT_TRUE(eventually([] { return QDMediaHookController::instance()->IsAllLinesIdle(); }));
        EXPECT_TRUE(eventually([] { return QDMediaHookController::instance()->IsIdle(); }));
    });
}

} // namespace
