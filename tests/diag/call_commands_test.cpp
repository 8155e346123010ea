// test-labels: peer netns slow
// The test terminal's call-control commands against the phone's call control
// (tests/e2e/phone_harness.h) in a network namespace of the test, with SIPp as
// the far end: the idle state before, during and after a call and with an
// audio port in use, the answers on channel 44, the payload type of a PCMA
// call, the encryption state of a call encrypted by MIKEY, a forced idle that
// hangs up and resets the call features, the prints, and RTP started and
// stopped on the lines without SIP.
#include "diag/call_commands.h"
#include "diag/test_commands.h"

#include "e2e/e2e_scenarios.h"
#include "e2e/phone_harness.h"
#include "support/shell_terminal.h"

#include <string>
#include <vector>

namespace {

using namespace e2e;

const char* const kPhone = "127.0.0.1:5062";

void run(std::vector<std::string> words) { qdtest::run_shell_command(std::move(words), tterm_cmd_table); }

// What a command printed.
std::string printed(qdtest::TerminalOutput& terminal, std::vector<std::string> words) {
    terminal.take();
    run(std::move(words));
    return terminal.take();
}

// SIPp calls the phone offering only PCMA; once answered it waits for the
// phone's BYE.
std::string pcma_caller() {
    const std::string sdp = "v=0\no=sipp 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
                            "m=audio 6000 RTP/AVP 8 101\na=rtpmap:8 PCMA/8000\na=rtpmap:101 telephone-event/8000\n"
                            "a=sendrecv\n";
    return scenario("pcma caller", far_invite("Bob", "", sdp) + recv_response("100", " optional=\"true\"") +
                                       recv_response("180") + recv_response("200", " rrs=\"true\"") + far_ack() +
                                       recv_request("BYE") + send_response("200 OK", "", "", false));
}

class CallCommandsTest : public E2ETest {
protected:
    // No proxy in use: the phone's BYE goes straight to the caller (through a
    // proxy it would go to 5070, where none runs here).
    static void no_proxy_in_use() {
        sip_config_WA sip;
        sip->current_proxy_addr = "";
        sip->current_proxy_port = 0;
    }
};

TEST_F(CallCommandsTest, QueriesWithoutAndWithCallControl) {
    // (A lambda of its own: the tables hold commas the macro would split at.)
    auto body = [&] {
        qdtest::TerminalOutput terminal;
        // No session manager yet: idle, and no line has a session.
        EXPECT_EQ("SIP is Idle\n", printed(terminal, {"s_check_idle"}));
        EXPECT_EQ("", printed(terminal, {"s_sctrl_print"}));
        EXPECT_EQ("Line 1: payload type=-1\n", printed(terminal, {"get_payload", "1"}));

        Phone phone;
        // Line numbers other than 1 and 2 read as no session, or get the help line.
        const struct {
            std::vector<std::string> words;
            const char* out;
        } cases[] = {
            {{"get_payload", "3"}, "Line 3: payload type=-1\n"},
            {{"get_payload", "-7"}, "Line -7: payload type=-1\n"},
            {{"get_payload", "x"}, "Line 0: payload type=-1\n"},
            {{"get_payload", "256"}, "Line 256: payload type=-1\n"},
            {{"get_payload"}, " get_payload         get_payload lnum: Get current rtp payload for line lnum\n"},
            {{"get_payload", "1", "2"}, " get_payload         get_payload lnum: Get current rtp payload for line lnum\n"},
            {{"estate", "3"}, " estate              Get encryption state of line. Usage enc [line - 1..4]\n"},
            {{"estate", "0"}, " estate              Get encryption state of line. Usage enc [line - 1..4]\n"},
            {{"estate"}, " estate              Get encryption state of line. Usage enc [line - 1..4]\n"},
            {{"estate", "2", "more"}, "Encrypt:2:0\n"},
            {{"emode"}, " emode               Set encryption mode: 0-norm on, 1-norm off, 2-always on, 3-never on\n"},
            {{"get_payload", "1"}, "Line 1: payload type=-1\n"},
            {{"estate", "1"}, "Encrypt:1:0\n"},
            {{"s_check_idle"}, "SIP is Idle\n"},
            {{"s_check_idle", "CheckIdle"}, ""},
            {{"s_sctrl_print", "x"}, "Session Controller: State: SM_State_Idle\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
            EXPECT_EQ(c.out, printed(terminal, c.words));
        }
        EXPECT_TRUE(phone.ut.has("44:Payload=-1"));
        EXPECT_TRUE(phone.ut.has("44:Encrypt:1:0"));
        EXPECT_TRUE(phone.ut.has("44:SIP:Idle"));

        // Call control idle, an audio port in use: active.
        run({"adcon", "tone", "0", "mixer", "0"});
        EXPECT_EQ("SIP is Active\n", printed(terminal, {"s_check_idle"}));
        AudioManager::instance()->DiscDst(MIXER0, 0);
        EXPECT_EQ("SIP is Idle\n", printed(terminal, {"s_check_idle"}));

        // With the link down the query answers nowhere.
        phone.ut.connected = false;
        phone.ut.clear();
        EXPECT_EQ("", printed(terminal, {"s_check_idle", "checkidle"}));
        EXPECT_EQ("Encrypt:1:0\n", printed(terminal, {"estate", "1"}));
        EXPECT_TRUE(phone.ut.seen().empty());

        // The encryption mode the sessions read.
        for (int mode : {2, 0}) {
            run({"emode", std::to_string(mode), "ignored"});
            EXPECT_EQ(mode, phone.session(1)->GetEncryptionPolicy());
        }

        const std::string hooks = printed(terminal, {"s_hook_print"});
        EXPECT_NE(std::string::npos, hooks.find("PR_HOOK: on SEC_HOOK: on SPKR: on\n")) << hooks;
        EXPECT_NE(std::string::npos, hooks.find("Line 1: ")) << hooks;
        EXPECT_NE(std::string::npos, hooks.find("Line 2: ")) << hooks;
        const std::string sessions = printed(terminal, {"s_sess_print"});
        EXPECT_NE(std::string::npos, sessions.find("S_State_Idle")) << sessions;
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(CallCommandsTest, AnsweredPcmaCallIsActiveWithItsPayloadUntilItsBye) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    no_proxy_in_use();
    QD_RUN_IN_NETNS([&] {
        qdtest::TerminalOutput terminal;
        Phone phone;
        SippPeer caller("caller", pcma_caller(), kFarPort, kPhone);
        ASSERT_TRUE(caller.started());
        ASSERT_TRUE(phone.wait_state(1, S_State_Ringing));
        EXPECT_EQ("SIP is Active\n", printed(terminal, {"s_check_idle"}));
        phone.off_hook();
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));

        EXPECT_EQ("SIP is Active\n", printed(terminal, {"s_check_idle"}));
        EXPECT_EQ("Line 1: payload type=8\n", printed(terminal, {"get_payload", "1"}));
        EXPECT_TRUE(phone.ut.has("44:Payload=8"));
        EXPECT_EQ("Line 2: payload type=-1\n", printed(terminal, {"get_payload", "2"}));
        EXPECT_EQ("", printed(terminal, {"s_check_idle", "CHECKIDLE"}));
        EXPECT_TRUE(phone.ut.has("44:SIP:Active"));
        const std::string hooks = printed(terminal, {"s_hook_print"});
        EXPECT_NE(std::string::npos, hooks.find("PR_HOOK: off")) << hooks;
        EXPECT_NE(std::string::npos, printed(terminal, {"s_sess_print"}).find("S_State_In_Call"));

        phone.on_hook();
        EXPECT_EQ(0, caller.finish());
        ASSERT_TRUE(phone.wait_state(1, S_State_Idle));
        EXPECT_TRUE(eventually([&] { return printed(terminal, {"s_check_idle"}) == "SIP is Idle\n"; }));
        EXPECT_EQ("Line 1: payload type=-1\n", printed(terminal, {"get_payload", "1"}));
    });
}

TEST_F(CallCommandsTest, ForceIdleHangsUpResetsTheCallFeaturesAndBringsSipUp) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    no_proxy_in_use();
    QD_RUN_IN_NETNS([&] {
        qdtest::TerminalOutput terminal;
        Phone phone;
        {
            sip_config_WA sip;
            sip->dnd_status = true;
            sip->mute_status = true;
            sip->fwd_condition = 2;
            sip->fwd_address = "3000";
            sip->redial_btn_normal = false;
            sip->redial_special_ext = "77";
        }
        SippPeer caller("caller", pcma_caller(), kFarPort, kPhone);
        ASSERT_TRUE(caller.started());
        ASSERT_TRUE(phone.wait_state(1, S_State_Ringing));
        phone.off_hook();
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));

        const std::string answer = printed(terminal, {"s_force_idle"});
        EXPECT_TRUE(answer == "SIP is Idle\n" || answer == "SIP is Active\n") << answer;
        EXPECT_EQ(0, caller.finish()) << "no BYE from the phone";
        {
            sip_config_RA sip;
            EXPECT_FALSE(sip->dnd_status);
            EXPECT_FALSE(sip->mute_status);
            EXPECT_EQ(0, sip->fwd_condition);
            EXPECT_STREQ("", sip->fwd_address.c_str());
            EXPECT_TRUE(sip->redial_btn_normal);
            EXPECT_STREQ("", sip->redial_special_ext.c_str());
        }
        EXPECT_TRUE(phone.ctl().IsSipUp());
        // The line is back to idle once the hook is, and force idle says so.
        phone.on_hook();
        EXPECT_TRUE(eventually([&] { return printed(terminal, {"s_force_idle"}) == "SIP is Idle\n"; }));
        // SIP taken down is brought up again.
        phone.ctl().BringSip(2);
        ASSERT_FALSE(phone.ctl().IsSipUp());
        EXPECT_EQ("SIP is Idle\n", printed(terminal, {"s_force_idle"}));
        EXPECT_TRUE(eventually([&] { return phone.ctl().IsSipUp(); }));
        phone.ut.clear();
        EXPECT_EQ("", printed(terminal, {"s_force_idle", "checkidle"}));
        EXPECT_TRUE(phone.ut.has("44:SIP:Idle"));
    });
}

// The encrypt key in a call to 2001 switches SRTP on by MIKEY (the PBX's scenario
// of the encryption tests), and the line reports it.
TEST_F(CallCommandsTest, EncryptionStateOfACallEncryptedByMikey) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    {
        sip_config_WA sip;
        sip->encryption_mode = 1;
        sip->register_w_proxy = true;
    }
    QD_RUN_IN_NETNS([&] {
        qdtest::TerminalOutput terminal;
        SippPeer pbx("PBX", scenario_file("pbx_encryption_on_off.xml"), kProxyPort, "", pbx_keys(3));
        ASSERT_TRUE(pbx.started());
        Phone phone(Phone::Options{false});
        ASSERT_NO_FATAL_FAILURE(register_with_pbx(phone));
        phone.off_hook("2001");
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
        ASSERT_TRUE(eventually([&] { return phone.ui.count(QD_Tel_Encrypt_Off_Ev_Type) == 1; }))
            << "the answered call is not reported clear";
        EXPECT_EQ("Encrypt:1:0\n", printed(terminal, {"estate", "1"}));
        MIKEY_SA responder;
        ASSERT_NO_FATAL_FAILURE(encrypt_by_mikey(phone, pbx, responder, [&] { return trace_text(); }));

        phone.ut.clear();
        EXPECT_EQ("Encrypt:1:1\n", printed(terminal, {"estate", "1"}));
        // What the command reports; the PBX's answer to the phone's status NOTIFY
        // of the change may reach the link meanwhile ("17:NOTIFY_RESP:200").
        std::vector<std::string> reported;
        for (const std::string& m : phone.ut.seen())
            if (m.rfind("44:", 0) == 0)
                reported.push_back(m);
        EXPECT_EQ(std::vector<std::string>{"44:Encrypt:1:1"}, reported);
        EXPECT_EQ("Encrypt:2:0\n", printed(terminal, {"estate", "2"}));
        phone.on_hook();
    });
}

// "start_rtp" words and what they start; "stop_rtp" ends both directions on both
// lines.
TEST_F(CallCommandsTest, RtpStartedAndStoppedOnTheLinesWithoutSip) {
    // (A lambda of its own: the tables hold commas the macro would split at.)
    auto body = [&] {
        qdtest::TerminalOutput terminal;
        Phone phone;
        const std::string usage =
            "NOTE: Sending is not completely implemented. Remote IP address and port are required.\n"
            "This command starts RTP sessions without engaging SIP negotiations.\n"
            "Format: start_rtp [1<dir> [2<dir> [3<dir> [4<dir>]]]]\n"
            "Digit indicates session number; <dir> - direction.\n"
            "Can be 's' - for sending and 'r' - for receiving\n"
            "Example: to turn sessions 1 and 2in send/receive mode:\n"
            "start_rtp 1sr 2sr\n";
        const std::string refused = "type start_rtp for help.\n";
        auto receiving = [&](int line) { return (phone.session(line)->GetMediaFlags() & QDbaseSession::MEDIA_RECEIVING) != 0; };
        // Where a line's received stream goes: its mixer input (mixed) or the
        // analog path.
        auto to_mixer = [&](int line) {
            return AudioManager::instance()->IsConnectedTo(RTP0, phone.session(line)->GetRtpChannel(), MIXER0, line - 1);
        };
        auto to_analog = [&](int line) {
            return AudioManager::instance()->IsConnectedTo(RTP0, phone.session(line)->GetRtpChannel(), ANALOG, 0);
        };
        ASSERT_GE(phone.session(1)->GetRtpChannel(), 0);

        const struct {
            std::vector<std::string> words;
            std::string out;
            bool rx1, rx2, mixed;
        } cases[] = {
            {{"start_rtp"}, usage, false, false, false},
            {{"start_rtp", "1r", "2r", "3r", "4r"}, usage, false, false, false},
            {{"start_rtp", "1x"}, refused, false, false, false},
            {{"start_rtp", "5s"}, refused, false, false, false},
            {{"start_rtp", "r1"}, refused, false, false, false},
            {{"start_rtp", "1"}, refused, false, false, false},
            {{"start_rtp", "1r", "0r"}, refused, false, false, false},
            // Lines 3 and 4 have no session: skipped.
            {{"start_rtp", "3r", "4sr"}, "", false, false, false},
            {{"start_rtp", "1r"}, "", true, false, false},
            {{"start_rtp", "1r", "2r"}, "", true, true, true},
            {{"start_rtp", "2xr"}, "", false, true, false},
        };
        for (const auto& c : cases) {
            std::string name;
            for (const std::string& w : c.words)
                name += w + " ";
            SCOPED_TRACE(name);
            EXPECT_EQ(c.out, printed(terminal, c.words));
            EXPECT_EQ(c.rx1, receiving(1));
            EXPECT_EQ(c.rx2, receiving(2));
            if (c.rx1) {
                EXPECT_EQ(c.mixed, to_mixer(1));
                EXPECT_EQ(!c.mixed, to_analog(1));
            }
            if (c.rx2) {
                EXPECT_EQ(c.mixed, to_mixer(2));
            }
            EXPECT_EQ("", printed(terminal, {"stop_rtp", "any", "words"}));
            EXPECT_FALSE(receiving(1));
            EXPECT_FALSE(receiving(2));
            EXPECT_FALSE(to_mixer(1) || to_analog(1) || to_mixer(2) || to_analog(2));
        }

        // A second start while receiving is refused by the session.
        run({"start_rtp", "1r"});
        run({"start_rtp", "1r"});
        EXPECT_TRUE(wait_traced("SetRecving ignored: session 1 is already receiving."));
        run({"stop_rtp"});
        // Sending in test mode is refused by the session with its log line.
        EXPECT_EQ("", printed(terminal, {"start_rtp", "1s"}));
        EXPECT_TRUE(wait_traced("Sending is not implemented yet for test mode."));
        EXPECT_EQ(0, phone.session(1)->GetMediaFlags() & QDbaseSession::MEDIA_SENDING);
        run({"start_rtp", "1sr", "2s"});
        EXPECT_TRUE(receiving(1));
        EXPECT_TRUE(to_mixer(1));
        EXPECT_TRUE(wait_traced("Sending is not implemented yet for test mode.", 3));
        run({"stop_rtp"});
        EXPECT_FALSE(receiving(1));
    };
    QD_RUN_IN_NETNS(body);
}

} // namespace
