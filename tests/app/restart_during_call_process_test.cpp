// test-labels: netns peer slow
// A restart asked for during a call whose far end hangs up at the same moment:
// qd7 in simulation in a network namespace of the test, a SIPp caller that the
// phone answers and that sends its BYE when the test asks for the restart, and
// answers the phone's BYE at once. The restart comes from the console (a
// restart of the program, a reboot of the system) or from the web site's
// Restart or Factory Defaults, with or without a second call ringing meanwhile
// (another SIPp caller whose INVITE comes during the call). The phone ends the
// call, declines the second, and restarts (code 75) with no report of the
// sanitizers (the tsan preset builds the program with ThreadSanitizer).
#include "app/qd7_process_fixture.h"
#include "support/sipp_caller.h"
#include "support/peer_child.h"
#include "support/pty.h"
#include "support/sipp_process.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using qdtest::read_text_file;

constexpr const char* kPassword = "418263";
// How long after its ACK the caller hangs up unless the phone's BYE came first.
constexpr int kHangUpAfterMs = 1500;

// Calls the phone and is answered; then answers the phone's BYE or, when none
// came within the pause, sends its own, and answers a BYE that crosses it.
const std::string kCallerScenario = qdtest::answered_caller_scenario("caller that hangs up as the phone restarts", R"(
  <recv request="BYE" timeout="HANGUP_MS" ontimeout="hangup" />
  <send next="end"><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <label id="hangup" />
  <send><![CDATA[
BYE [next_url] SIP/2.0
Via: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]
From: <sip:2002@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 2 BYE
Contact: <sip:2002@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200" optional="true" next="end" />
  <recv response="481" optional="true" next="end" />
  <recv request="BYE" timeout="5000" ontimeout="end" />
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <label id="end" />
)");

// Calls the phone while its line is in a call: the INVITE is refused at once
// (480, 486) or rings (180) until the phone declines it (603) or ends its offer
// (487); the failure is acknowledged.
const std::string kSecondCallerScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="second caller">
  <send><![CDATA[
INVITE sip:100@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]
From: <sip:2003@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]
To: <sip:100@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:2003@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=sipp 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 0
a=rtpmap:0 PCMU/8000
a=sendrecv
]]></send>
  <recv response="100" optional="true" />
  <recv response="180" optional="true" />
  <recv response="480" optional="true" next="ack" />
  <recv response="486" optional="true" next="ack" />
  <recv response="487" optional="true" next="ack" />
  <recv response="603" next="ack" />
  <label id="ack" />
  <send><![CDATA[
ACK sip:100@[remote_ip]:[remote_port] SIP/2.0
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
</scenario>
)";

class RestartDuringCallProcess : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        if (::access("/usr/bin/nsenter", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0)
            GTEST_SKIP() << "nsenter or curl is missing";
        seed_desk_set();
        seed_settings("TOVB1", std::string("[GENERAL_INFO]\nPASSWORD=") + kPassword + "\n\n");
        install_site_pages();
        std::string scenario = kCallerScenario;
        scenario.replace(scenario.find("HANGUP_MS"), 9, std::to_string(kHangUpAfterMs));
        write_file("/work/caller.xml", scenario);
        write_file("/work/second.xml", kSecondCallerScenario);
        ASSERT_TRUE(use_shared_network());
    }

    // Lifts the handset or puts it back, as the front-end does: the hook's file
    // replaced at once.
    void set_hook(bool on_hook) const {
        write_file("/proc/sys/dev/kv/hook.new", on_hook ? "1\n" : "0\n");
        ASSERT_EQ(
            0, std::rename(path("/proc/sys/dev/kv/hook.new").c_str(), path("/proc/sys/dev/kv/hook").c_str()));
    }

    // Asks for the restart (the console on the pty, the site with curl).
    using Restart = std::function<void(qdtest::PtyPair&)>;
    struct Case {
        const char* name;
        bool web; // logs in to the site first
        Restart restart;
        bool erases = false; // the stored settings are gone afterwards
    };
    std::vector<Case> restarts() {
        return {
            {"the console's reboot of the system", false, [](qdtest::PtyPair& pty) { pty.type("sysreboot\n"); }},
            {"the console's restart", false, [](qdtest::PtyPair& pty) { pty.type("reboot\n"); }},
            {"the web site's Restart", true,
             [this](qdtest::PtyPair&) { site_curl("'http://127.0.0.1/qd7config?action=Reboot'"); }},
            // Last: the settings are gone afterwards.
            {"the web site's Factory Defaults", true,
             [this](qdtest::PtyPair&) {
                 const std::string page = site_curl("'http://127.0.0.1/qd7config?action=USettings_FD'");
                 const std::string field = "name='csrf' value='";
                 const size_t at = page.find(field);
                 const std::string token = at == std::string::npos ? "" : page.substr(at + field.size(), 32);
                 site_curl("--data-raw 'form=USettings_FD&nextAction=USettings_FD&csrf=" + token +
                           "&reboot=Yes' http://127.0.0.1/qd7config");
                 site_curl("'http://127.0.0.1/qd7config?action=Reboot'");
             },
             true},
        };
    }

    // The call, answered; with second_call another caller's INVITE during it;
    // the restart as the caller hangs up; then the phone's end and the calls'.
    void restart_during_call(const Case& c, bool second_call) {
        set_hook(true);
        ::unlink(work("sipp.msg").c_str());
        ::unlink(work("second.msg").c_str());
        qdtest::PtyPair pty;
        ASSERT_TRUE(pty.open());
        start({"-e", "-eb", "-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"}, pty.slave);
        ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
        bool prompt = false;
        for (int i = 0; i < 80 && !prompt; ++i) {
            pty.type("\n");
            prompt = pty.read_until("QD7 > ", 250).find("QD7 > ") != std::string::npos;
        }
        ASSERT_TRUE(prompt);
        if (c.web) {
            ASSERT_TRUE(site_login(kPassword));
        }

        start_sipp({"-sf", work("caller.xml"), "127.0.0.1:5060", "-i", "127.0.0.1", "-p", "5070", "-m", "1",
                    "-nostdin", "-timeout", "30s", "-trace_msg", "-message_file", work("sipp.msg")});
        ASSERT_TRUE(wait_for(work("sipp.msg"), "SIP/2.0 180")) << read_text_file(work("sipp.out"));
        set_hook(false); // answered
        ASSERT_TRUE(wait_for(work("sipp.msg"), "ACK sip:")) << read_text_file(work("sipp.out"));
        const auto acknowledged = std::chrono::steady_clock::now();
        pid_t second = -1;
        struct StopPeer {
            pid_t& pid;
            ~StopPeer() { qdtest::stop_peer(pid); }
        } stop_second{second};
        if (second_call) {
            second = qdtest::spawn_peer({qdtest::kSippPath, "-sf", work("second.xml"), "127.0.0.1:5060", "-i",
                                         "127.0.0.1", "-p", "5072", "-mp", "6100", "-cp", "8890", "-m", "1", "-nostdin",
                                         "-timeout", "30s",
                                         "-trace_msg", "-message_file", work("second.msg")},
                                        work("second.out"), netns_path());
            ASSERT_GT(second, 0);
            // The phone has taken the INVITE: the second call rings, or was
            // refused at once.
            bool answered = false;
            for (int i = 0; i < 400 && !answered; ++i) {
                const std::string trace = read_text_file(work("second.msg"));
                answered = trace.find("SIP/2.0 180") != std::string::npos ||
                           trace.find("SIP/2.0 4") != std::string::npos ||
                           trace.find("SIP/2.0 6") != std::string::npos;
                if (!answered)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_TRUE(answered) << read_text_file(work("second.out"));
        }
        // The restart is asked for as the caller hangs up (the trace is polled,
        // so the ACK went some milliseconds before).
        std::this_thread::sleep_until(acknowledged + std::chrono::milliseconds(kHangUpAfterMs - 30));
        c.restart(pty);

        const int code = wait_exit();
        const std::string log = read_text_file(work("stderr"));
        EXPECT_EQ(75, code) << log;
        EXPECT_EQ(std::string::npos, log.find("Sanitizer")) << log;
        EXPECT_EQ(std::string::npos, log.find("did not take the request")) << log;
        wait_sipp(10000);
        stop_sipp();
        if (c.erases) {
            EXPECT_EQ(std::string::npos,
                      read_text_file(work("TOVB1.cfg")).find(std::string("PASSWORD=") + kPassword));
        }
        // The call ended with a BYE of one side or the other.
        EXPECT_NE(std::string::npos, read_text_file(work("sipp.msg")).find("BYE sip:"))
            << read_text_file(work("sipp.msg"));
    }
};

TEST_F(RestartDuringCallProcess, TheCallEndsAndThePhoneRestartsWithNoSanitizerReport) {
    for (const Case& c : restarts()) {
        SCOPED_TRACE(c.name);
        restart_during_call(c, false);
    }
}

TEST_F(RestartDuringCallProcess, ASecondCallRingingAsThePhoneRestartsLeavesNoSanitizerReport) {
    for (const Case& c : restarts()) {
        SCOPED_TRACE(c.name);
        restart_during_call(c, true);
    }
}

} // namespace
