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
// The same restarts, and the test terminal's s_force_idle, between the phone's
// 200 to a call and the caller's ACK, which comes seconds late: no other final
// answer follows the 200, and the phone's BYE comes once the ACK has.
// Then restarts while calls come in: ringing, beside a call that is up, with a
// CANCEL or a BYE crossing the restart, in a flood of INVITEs.
#include "app/qd7_process_fixture.h"
#include "support/sipp_caller.h"
#include "support/peer_child.h"
#include "support/pty.h"
#include "support/sipp_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using qdtest::read_text_file;

constexpr const char* kPassword = "418263";
// How long after its ACK the caller hangs up unless the phone's BYE came first.
constexpr int kHangUpAfterMs = 1500;

// Calls the phone and is answered; then answers the phone's BYE or, when none
// came within the pause, sends its own, and answers a BYE that crosses it.
const std::string kCallerScenario = qdtest::answered_caller_scenario(
    "caller that hangs up as the phone restarts",
    R"(
  <recv request="BYE" timeout="HANGUP_MS" ontimeout="hangup" />
)" + qdtest::ok_to_last_request("end") +
        "  <label id=\"hangup\" />\n" + qdtest::caller_bye() + R"(  <recv response="200" optional="true" next="end" />
  <recv response="481" optional="true" next="end" />
  <recv request="BYE" timeout="5000" ontimeout="end" />
)" + qdtest::ok_to_last_request() +
        "  <label id=\"end\" />\n");

// How long the late caller waits after the phone's 200 before its ACK.
constexpr int kAckDelayMs = 2500;

// Calls the phone and is answered; acknowledges the 200 only after a pause of
// ack_delay_ms, or never when it is negative; answers the phone's BYE.
std::string late_ack_caller_scenario(int ack_delay_ms) {
    return qdtest::answered_caller_scenario(
        "caller whose ACK comes late", "  <recv request=\"BYE\" timeout=\"60000\" />\n" + qdtest::ok_to_last_request(),
        ack_delay_ms);
}

// The messages of SIPp's trace ("-trace_msg"), in order: each with whether SIPp
// received it, and its text.
std::vector<std::pair<bool, std::string>> sipp_messages(const std::string& trace) {
    std::vector<std::pair<bool, std::string>> messages;
    size_t at = 0;
    while ((at = trace.find("UDP message ", at)) != std::string::npos) {
        const bool received = trace.compare(at + 12, 8, "received") == 0;
        size_t start = trace.find('\n', at);
        if (start == std::string::npos)
            break;
        while (start < trace.size() && (trace[start] == '\n' || trace[start] == '\r'))
            ++start;
        size_t end = trace.find("UDP message ", start);
        const size_t stop = end == std::string::npos ? trace.size() : trace.rfind('\n', end);
        messages.emplace_back(received, trace.substr(start, stop > start ? stop - start : 0));
        at = start;
    }
    return messages;
}

// Calls the phone while its line is in a call: the INVITE is refused at once
// (480, 486) or rings (180) until the phone declines it (603) or ends its offer
// (487); the failure is acknowledged.
const std::string kSecondCallerScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="second caller">
)" + qdtest::caller_invite("2003", "[branch]") +
                                          R"(  <recv response="100" optional="true" />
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
        write_file("/work/late_ack_caller.xml", late_ack_caller_scenario(kAckDelayMs));
        write_file("/work/no_ack_caller.xml", late_ack_caller_scenario(-1));
        write_file("/work/second.xml", kSecondCallerScenario);
        ASSERT_TRUE(use_shared_network());
    }

    // Starts the program on the terminal, waits for the end of its start-up and
    // then for the test terminal's prompt (Enter until it answers).
    void start_at_console_prompt(qdtest::PtyPair& pty) {
        start({"-e", "-eb", "-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"}, pty.slave);
        ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
        bool prompt = false;
        for (int i = 0; i < 80 && !prompt; ++i) {
            pty.type("\n");
            prompt = pty.read_until("QD7 > ", 250).find("QD7 > ") != std::string::npos;
        }
        ASSERT_TRUE(prompt);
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
        ASSERT_NO_FATAL_FAILURE(start_at_console_prompt(pty));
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

TEST_F(RestartDuringCallProcess, ACallEndedBeforeItsAckGetsItsByeOnceTheAckComesAndNoOtherAnswer) {
    struct Case {
        const char* name;
        bool web;     // logs in to the site first
        bool restart; // the phone restarts (code 75); else it goes on
        std::function<void(qdtest::PtyPair&)> ask;
        bool acks = true; // the caller's ACK comes kAckDelayMs after the 200; else never
    };
    const Case cases[] = {
        {"the console's reboot of the system", false, true, [](qdtest::PtyPair& pty) { pty.type("sysreboot\n"); }},
        {"the console's restart", false, true, [](qdtest::PtyPair& pty) { pty.type("reboot\n"); }},
        {"the web site's Restart", true, true,
         [this](qdtest::PtyPair&) { site_curl("'http://127.0.0.1/qd7config?action=Reboot'"); }},
        {"the test terminal's s_force_idle", false, false,
         [](qdtest::PtyPair& pty) { pty.type("s_force_idle\n"); }},
        // With no ACK ever: a restart sends the BYE at the end of its bound, the
        // phone that goes on at the end of the 200's retransmissions.
        {"the console's restart, no ACK", false, true, [](qdtest::PtyPair& pty) { pty.type("reboot\n"); }, false},
        {"the test terminal's s_force_idle, no ACK", false, false,
         [](qdtest::PtyPair& pty) { pty.type("s_force_idle\n"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_hook(true);
        ::unlink(work("sipp.msg").c_str());
        qdtest::PtyPair pty;
        ASSERT_TRUE(pty.open());
        ASSERT_NO_FATAL_FAILURE(start_at_console_prompt(pty));
        if (c.web) {
            ASSERT_TRUE(site_login(kPassword));
        }

        start_sipp({"-sf", work(c.acks ? "late_ack_caller.xml" : "no_ack_caller.xml"), "127.0.0.1:5060", "-i",
                    "127.0.0.1", "-p", "5070", "-m", "1", "-nostdin", "-timeout", "90s", "-trace_msg",
                    "-message_file", work("sipp.msg")});
        ASSERT_TRUE(wait_for(work("sipp.msg"), "SIP/2.0 180")) << read_text_file(work("sipp.out"));
        set_hook(false); // answered
        ASSERT_TRUE(wait_for(work("sipp.msg"), "SIP/2.0 200")) << read_text_file(work("sipp.out"));
        // The caller's ACK is seconds away.
        c.ask(pty);
        if (!c.restart) {
            // s_force_idle reports the state once the calls are dropped.
            const std::string said = pty.read_until("SIP is ", 15000);
            EXPECT_NE(std::string::npos, said.find("SIP is ")) << said;
            EXPECT_EQ(std::string::npos, said.find("Calls not dropped")) << said;
        }

        // The caller ends when it has answered the phone's BYE.
        const int sipp_code = wait_sipp(c.acks ? 20000 : 60000);
        if (c.restart) {
            EXPECT_EQ(75, wait_exit());
        } else {
            // The line is free again once the handset is down.
            set_hook(true);
            bool idle = false;
            std::string said;
            for (int i = 0; i < 20 && !idle; ++i) {
                pty.type("s_check_idle\n");
                said = pty.read_until("SIP is Idle", 250);
                idle = said.find("SIP is Idle") != std::string::npos;
            }
            EXPECT_TRUE(idle) << said;
            pty.type("reboot\n");
            EXPECT_EQ(75, wait_exit());
        }
        stop_sipp();
        const std::string log = read_text_file(work("stderr"));
        EXPECT_EQ(std::string::npos, log.find("Sanitizer")) << log;
        const std::string trace = read_text_file(work("sipp.msg"));
        EXPECT_EQ(0, sipp_code) << read_text_file(work("sipp.out")) << trace;
        // After the 200: no other final answer to the INVITE, and the phone's BYE
        // after the caller's ACK.
        bool answered = false, acknowledged = false, bye = false;
        for (const auto& m : sipp_messages(trace)) {
            const std::string& text = m.second;
            if (m.first && text.compare(0, 12, "SIP/2.0 200 ") == 0 && text.find(" INVITE") != std::string::npos)
                answered = true;
            else if (m.first && answered && text.compare(0, 8, "SIP/2.0 ") == 0 &&
                     text.find(" INVITE") != std::string::npos)
                ADD_FAILURE() << "another answer after the 200: " << text.substr(0, text.find('\n'));
            if (!m.first && text.compare(0, 4, "ACK ") == 0)
                acknowledged = true;
            if (m.first && text.compare(0, 4, "BYE ") == 0) {
                EXPECT_EQ(c.acks, acknowledged) << "the BYE came before the ACK";
                bye = true;
            }
        }
        EXPECT_TRUE(answered) << trace;
        EXPECT_TRUE(bye) << "no BYE from the phone\n" << trace << log;
    }
}

} // namespace

namespace {

// The caller that the phone answers, on its own port: it answers the phone's BYE,
// or hangs up when the test's OPTIONS ("go") comes, and answers a BYE that
// crosses its own.
const std::string kAnsweredCaller = qdtest::answered_caller_scenario(
    "caller answered before the restart",
    R"(
  <recv request="BYE" optional="true" next="answer" />
  <recv request="OPTIONS" timeout="30000" ontimeout="end" next="hangup" />
  <label id="answer" />
)" + qdtest::ok_to_last_request("end") +
        "  <label id=\"hangup\" />\n" + qdtest::caller_bye() + R"(  <recv response="200" optional="true" next="end" />
  <recv response="481" optional="true" next="end" />
  <recv request="BYE" timeout="5000" ontimeout="end" next="answer" />
  <label id="end" />
)");

// A caller left ringing: the phone's final answer is acknowledged whenever it
// comes; the test's OPTIONS ("go") makes it cancel the call.
const std::string kRingingCaller = qdtest::ringing_caller_scenario("caller ringing at the restart", R"(
  <recv request="OPTIONS" optional="true" next="cancel" />
)");

class IncomingCallsAtRestart : public RestartDuringCallProcess {
protected:
    void TearDown() override {
        for (pid_t& pid : callers_)
            qdtest::stop_peer(pid);
        callers_.clear();
        RestartDuringCallProcess::TearDown();
    }

    // SIPp running the scenario file of the work folder from the port (media on
    // its own ports) in the phone's namespace, calling the phone `calls` times at
    // `rate` calls a second; its trace is the work file "<name>.msg".
    void start_caller(const std::string& name, const std::string& scenario, int port, int calls = 1,
                      int rate = 10) {
        const std::string file = "/work/" + name + ".xml";
        write_file(file, scenario);
        ::unlink(work(name + ".msg").c_str());
        callers_.push_back(qdtest::spawn_peer(
            {qdtest::kSippPath, "-sf", work(name + ".xml"), "127.0.0.1:5060", "-i", "127.0.0.1", "-p",
             std::to_string(port), "-mp", std::to_string(port + 1000), "-cp", std::to_string(port + 2000), "-m",
             std::to_string(calls), "-r", std::to_string(rate), "-nostdin", "-timeout", "40s", "-trace_msg",
             "-message_file", work(name + ".msg")},
            work(name + ".out"), netns_path()));
        ASSERT_GT(callers_.back(), 0);
    }
    std::string trace(const std::string& name) const { return read_text_file(work(name + ".msg")); }

    // The test's OPTIONS ("go") to the SIPp caller on the port, on the call of its
    // trace's first INVITE, sent from inside the phone's namespace.
    bool go(const std::string& name, int port) const {
        const std::string text = trace(name);
        const size_t invite = text.find("INVITE sip:");
        const size_t at = text.find("\nCall-ID: ", invite);
        if (invite == std::string::npos || at == std::string::npos)
            return false;
        const std::string call_id = text.substr(at + 10, text.find_first_of("\r\n", at + 10) - at - 10);
        const std::string datagram = "OPTIONS sip:go@127.0.0.1:" + std::to_string(port) +
                                     " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-go\r\n"
                                     "From: <sip:test@127.0.0.1:9>;tag=go\r\nTo: <sip:sipp@127.0.0.1>\r\n"
                                     "Call-ID: " +
                                     call_id + "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        bool sent = false;
        const std::string ns = netns_path();
        // The namespace is entered by a thread of its own (setns changes only the
        // calling thread's network namespace).
        std::thread([&] {
            const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            ::close(fd);
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(uint16_t(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sent = s >= 0 && ::sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                                      sizeof to) == ssize_t(datagram.size());
            if (s >= 0)
                ::close(s);
        }).join();
        return sent;
    }

    std::vector<pid_t> callers_;
};

// The phone restarts, asked from its console or its web site, while calls come
// in: the shut-down gives back every call object with its key and parties, so
// the program (built with AddressSanitizer's leak check in the ci preset) ends
// with the restart code and no report. The desk set has two lines: a second call
// rings beside one that is up, a third is turned away busy. A flood of INVITEs
// faster than the phone takes them leaves new calls' INVITEs queued behind
// the datagrams as the calls are ended, which the shut-down then releases.
TEST_F(IncomingCallsAtRestart, EveryCallIsGivenBackAndThePhoneRestartsWithNoSanitizerReport) {
    struct Caller {
        int port;         // its SIP port; its media ports are 1000 above
        int calls;        // 0: none; more than one: a flood of kFloodRate calls a second
        const char* sees; // what its trace shows before the restart
        bool cancels;     // it cancels as the restart is asked for
    };
    struct Moment {
        const char* name;
        bool web;      // the web site's Restart, else the console's restart
        bool answered; // a call is up first
        bool hang_up;  // its caller hangs up as the restart is asked for
        Caller second; // ringing callers
        Caller third;
    };
    constexpr int kFirst = 5070; // the caller answered first
    constexpr int kFloodRate = 500;
    const Caller none{0, 0, nullptr, false};
    const Caller ringing{5080, 1, "SIP/2.0 180", false};
    const Caller cancelling{5080, 1, "SIP/2.0 180", true};
    const Caller flood{5090, 4 * kFloodRate, "SIP/2.0 486", false};
    const Moment moments[] = {
        {"a call ringing", false, false, false, ringing, none},
        {"a second call ringing while one is up", true, true, false, ringing, none},
        {"a CANCEL crossing the restart", true, false, false, cancelling, none},
        {"a second call's CANCEL crossing the restart", false, true, false, cancelling, none},
        {"a BYE crossing the restart while a second call rings", false, true, true, ringing, none},
        {"a flood of INVITEs while a call is up and a second rings", false, true, false, ringing, flood},
        {"a flood of INVITEs while a call is up and a second rings", true, true, false, ringing, flood},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(std::string(m.name) + (m.web ? ", the web site's Restart" : ", the console's restart"));
        qdtest::PtyPair pty;
        ASSERT_TRUE(pty.open());
        ASSERT_NO_FATAL_FAILURE(start_at_console_prompt(pty));
        if (m.web) {
            ASSERT_TRUE(site_login(kPassword));
        }

        if (m.answered) {
            ASSERT_NO_FATAL_FAILURE(start_caller("first", kAnsweredCaller, kFirst));
            ASSERT_TRUE(wait_for(work("first.msg"), "SIP/2.0 180")) << read_text_file(work("first.out"));
            set_hook(false); // answered
            ASSERT_TRUE(wait_for(work("first.msg"), "ACK sip:")) << read_text_file(work("first.out"));
        }
        const std::pair<const char*, const Caller*> ringers[] = {{"second", &m.second}, {"third", &m.third}};
        for (const auto& [name, caller] : ringers) {
            if (caller->calls == 0)
                continue;
            ASSERT_NO_FATAL_FAILURE(
                start_caller(name, kRingingCaller, caller->port, caller->calls, caller->calls > 1 ? kFloodRate : 10));
            ASSERT_TRUE(wait_for(work(std::string(name) + ".msg"), caller->sees))
                << trace(name) << read_text_file(work(std::string(name) + ".out"));
        }

        // The far ends' requests go as the restart is asked for (the site may
        // answer only once the shut-down has ended the calls).
        std::thread restart([&] {
            if (m.web)
                site_curl("'http://127.0.0.1/qd7config?action=Reboot'");
            else
                pty.type("reboot\n");
        });
        if (m.hang_up) {
            EXPECT_TRUE(go("first", kFirst));
        }
        for (const auto& [name, caller] : ringers) {
            if (caller->cancels) {
                EXPECT_TRUE(go(name, caller->port));
            }
        }

        restart.join();
        const int code = wait_exit();
        for (pid_t& pid : callers_)
            qdtest::stop_peer(pid);
        callers_.clear();
        const std::string log = read_text_file(work("stderr"));
        EXPECT_EQ(75, code) << log;
        EXPECT_EQ(std::string::npos, log.find("Sanitizer")) << log;
        // The far ends did what the moment says.
        if (m.hang_up) {
            EXPECT_NE(std::string::npos, trace("first").find("BYE sip:")) << trace("first");
        }
        for (const auto& [name, caller] : ringers) {
            if (caller->cancels) {
                EXPECT_NE(std::string::npos, trace(name).find("CANCEL sip:")) << trace(name);
            }
        }
        set_hook(true);
    }
}

} // namespace

namespace {

// The phone's calls out, dropped by the phone in each state of the call: SIPp as
// the phone's proxy and callee on 5070 (it takes the registrations) answers the
// phone's INVITE as the row says and then waits. The phone dials 2001 and drops
// the call: restarted from the console (a restart of the program, a reboot of
// the system) or the web site, by the test terminal's s_force_idle, or by the
// loss of its address (the DHCP client's report), the last two while it goes on.
// - A call with a provisional answer (100, 180, 183 with SDP: early media) gets
//   its CANCEL; one with none gets it when its first provisional answer comes,
//   as long as the phone is up.
// - An answered call gets its BYE: connected, held, and with its own re-INVITE
//   of an encryption change open (the BYE once that re-INVITE is answered, or
//   at the end of the restart's bound for it).
// - A 2xx for the dropped INVITE that reaches the phone (the restarted phone, or
//   the phone that goes on) is acknowledged, every copy of it, and its dialog is
//   ended with one BYE (Request-URI from its Contact, CSeq above the INVITE's);
//   also another branch's 2xx after the call has ended. A 2xx that answers no
//   INVITE of the phone gets neither.

// The far end's To tag, and that of another branch of a forking proxy.
const char* const kCalleeTag = "callee1";
const char* const kOtherBranchTag = "branch2";

// SIPp's reception of the phone's INVITE, keeping its header values as
// "<prefix>Via" and so on.
std::string callee_takes_invite(const std::string& prefix) {
    std::string x = "  <recv request=\"INVITE\">\n    <action>\n";
    for (const char* header : {"Via", "From", "To", "CSeq"})
        x += std::string("      <ereg regexp=\".*\" search_in=\"hdr\" header=\"") + header +
             ":\" check_it=\"true\" assign_to=\"" + prefix + header + "\" />\n";
    return x + "    </action>\n  </recv>\n";
}

// An answer of the callee to the INVITE kept with the prefix; SDP with `sdp`.
std::string callee_answer(const std::string& status, const std::string& tag, bool sdp,
                          const std::string& prefix = "inv_") {
    std::string text = "  <send><![CDATA[\nSIP/2.0 " + status + "\nVia: [$" + prefix + "Via]\nFrom: [$" + prefix +
                       "From]\nTo: [$" + prefix + "To]" + (tag.empty() ? "" : ";tag=" + tag) +
                       "\nCall-ID: [call_id]\nCSeq: [$" + prefix + "CSeq]\nContact: <sip:2001@[local_ip]:[local_port]>\n";
    if (!sdp)
        return text + "Content-Length: 0\n\n]]></send>\n";
    return text + "Content-Type: application/sdp\nContent-Length: [len]\n\nv=0\no=sipp 1 1 IN IP4 [local_ip]\ns=-\n"
                  "c=IN IP4 [local_ip]\nt=0 0\nm=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n"
                  "a=sendrecv\n]]></send>\n";
}

// The 200 to the request just received.
std::string callee_ok_to_last(const std::string& next = "") {
    return std::string("  <send") + (next.empty() ? "" : " next=\"" + next + "\"") +
           "><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
           "[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n";
}

// The callee's late answer, after the test's OPTIONS ("go"): a 200 with the tag,
// whose ACK and the phone's BYE it takes and answers; then a copy of a 200 with
// copy_tag (a retransmission of the same or of the call's own 200), whose ACK it
// takes, and a further BYE (there should be none), so that the trace shows it.
std::string callee_answers_late(const std::string& tag, const std::string& copy_tag) {
    return callee_answer("200 OK", tag, true) + "  <recv request=\"ACK\" />\n  <recv request=\"BYE\" />\n" +
           callee_ok_to_last() + callee_answer("200 OK", copy_tag, true) + "  <recv request=\"ACK\" />\n" +
           "  <recv request=\"BYE\" timeout=\"3000\" ontimeout=\"end\" />\n" + callee_ok_to_last();
}

// A row: the call's state when the phone drops it, how it drops it, and what the
// callee does after.
struct CalleeRow {
    const char* name;
    // "trying" (no answer yet), "100", "180", "183" (with SDP), "connected",
    // "held", "encrypting" (the phone's re-INVITE of an encryption change open)
    std::string state;
    // "reboot", "sysreboot", "web" (the site's Restart), "s_force_idle",
    // "dhcp_cb UNAVAIL" (the address lost)
    std::string drop;
    // "": nothing; "late 180": the first provisional answer after the drop;
    // "200": a 200 for the INVITE after the drop (after the restart)
    std::string after = "";

    bool restarts() const { return drop == "reboot" || drop == "sysreboot" || drop == "web"; }
    bool provisional() const { return state == "100" || state == "180" || state == "183"; }
    bool answered() const { return state == "connected" || state == "held" || state == "encrypting"; }
    bool cancelled() const { return provisional() || after == "late 180"; }
};

// The callee's scenario: registrations are answered (each is a call of its own);
// the INVITE is answered as the row says; a CANCEL gets its 200 and, unless the
// row answers after the drop, the 487 of the INVITE; an answered call's BYE is
// answered.
std::string callee_scenario(const CalleeRow& row) {
    std::string s = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"callee\">\n"
                    "  <recv request=\"REGISTER\" optional=\"true\" next=\"register\" />\n" +
                    callee_takes_invite("inv_");
    if (row.provisional() || row.answered())
        s += callee_answer("100 Trying", "", false);
    if (row.state == "180" || row.answered())
        s += callee_answer("180 Ringing", kCalleeTag, false);
    if (row.state == "183")
        s += callee_answer("183 Session Progress", kCalleeTag, true);
    if (row.answered()) {
        s += callee_answer("200 OK", kCalleeTag, true) + "  <recv request=\"ACK\" />\n";
        // (The re-INVITE's To holds the tag already.)
        if (row.state == "held")
            s += callee_takes_invite("re_") + callee_answer("200 OK", "", true, "re_") + "  <recv request=\"ACK\" />\n";
        if (row.state == "encrypting")
            s += callee_takes_invite("re_") + "  <recv request=\"OPTIONS\" optional=\"true\" next=\"reanswer\" />\n"
                                             "  <recv request=\"BYE\" next=\"bye\" />\n  <label id=\"reanswer\" />\n" +
                 callee_answer("200 OK", "", true, "re_") + "  <recv request=\"ACK\" />\n";
        s += "  <recv request=\"BYE\" />\n";
        s += "  <label id=\"bye\" />\n" + callee_ok_to_last("end");
    }
    if (row.after == "late 180")
        s += "  <recv request=\"OPTIONS\" />\n" + callee_answer("180 Ringing", kCalleeTag, false);
    if (row.cancelled()) {
        s += "  <recv request=\"CANCEL\" />\n" + callee_ok_to_last();
        if (row.after != "200")
            s += callee_answer("487 Request Terminated", kCalleeTag, false) +
                 "  <recv request=\"ACK\" next=\"end\" />\n";
    }
    if (row.after == "200")
        s += "  <recv request=\"OPTIONS\" />\n" + callee_answers_late(kCalleeTag, kCalleeTag);
    return s + "  <pause milliseconds=\"0\" next=\"end\" />\n  <label id=\"register\" />\n" + callee_ok_to_last() +
           "  <label id=\"end\" />\n</scenario>\n";
}

class OutgoingCallsDropped : public IncomingCallsAtRestart {
protected:
    static constexpr int kCalleePort = 5070;

    void SetUp() override {
        IncomingCallsAtRestart::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        write_file("/work/TOVB1.cfg",
                   "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\nSUBNET_MASK=255.0.0.0\n"
                   "DEFAULT_GATEWAY=127.0.0.1\nTFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\n\n"
                   "[SIP_CONFIG]\nPROXY_ADDR=127.0.0.1\nPROXY_PORT=" +
                       std::to_string(kCalleePort) +
                       "\nREGISTER_W_PROXY=Yes\nREGISTRATION_EXPIRES=3600\nBACKUP_PROXY_ADDR=\n"
                       "DEVICE_ID=3000\n\n[GENERAL_INFO]\nPASSWORD=" +
                       kPassword + "\nDIGITS_TIMEOUT=3\n\n[AUDIO_INFO]\nSTARTUP_TONE=0\n\n" +
                       board_validity_section());
    }

    // The callee (SIPp) with the scenario; its trace is the work file "callee.msg".
    void start_callee(const std::string& scenario) {
        write_file("/work/callee.xml", scenario);
        ::unlink(work("callee.msg").c_str());
        callers_.push_back(qdtest::spawn_peer({qdtest::kSippPath, "-sf", work("callee.xml"), "-i", "127.0.0.1", "-p",
                                               std::to_string(kCalleePort), "-mp", "6070", "-cp", "7070",
                                               "-nostdin", "-timeout", "60s", "-trace_msg", "-message_file",
                                               work("callee.msg")},
                                              work("callee.out"), netns_path()));
        ASSERT_GT(callers_.back(), 0);
    }

    // Starts the phone at its console prompt and waits for its registration (one
    // more than *registrations, which it counts).
    void start_registered(qdtest::PtyPair& pty, size_t* registrations) {
        ASSERT_NO_FATAL_FAILURE(start_at_console_prompt(pty));
        for (int i = 0; i < 200; ++i) {
            const size_t n = callee_sent("SIP/2.0 200 OK", " REGISTER");
            if (n > *registrations) {
                *registrations = n;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the phone did not register\n" << trace("callee") << read_text_file(work("stderr"));
    }

    // The messages of the callee's trace that one side sent, the phone (SIPp
    // received them) or the callee, starting with the text.
    std::vector<std::string> messages(bool from_phone, const std::string& start) const {
        std::vector<std::string> found;
        for (const auto& m : sipp_messages(trace("callee")))
            if (m.first == from_phone && m.second.compare(0, start.size(), start) == 0)
                found.push_back(m.second);
        return found;
    }
    size_t sent(bool from_phone, const std::string& start, const std::string& holding) const {
        size_t n = 0;
        for (const std::string& m : messages(from_phone, start))
            n += m.find(holding) != std::string::npos;
        return n;
    }
    size_t callee_sent(const std::string& start, const std::string& holding) const {
        return sent(false, start, holding);
    }
    size_t phone_sent(const std::string& start, const std::string& holding = "") const {
        return sent(true, start, holding);
    }
    // Waits (at most ms) until the phone has sent n messages that start with the
    // text and hold `holding`.
    bool wait_phone_sent(const std::string& start, const std::string& holding, size_t n, int ms = 15000) const {
        for (int waited = 0; waited < ms; waited += 50) {
            if (phone_sent(start, holding) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Waits until the test terminal shows line 1's session in the state.
    static bool session_shows(qdtest::PtyPair& pty, const std::string& state) {
        const std::string text = "State: " + state + ";";
        for (int i = 0; i < 40; ++i) {
            pty.type("s_sess_print\n");
            if (pty.read_until(text, 250).find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // The call out to 2001: the handset lifted, the number once the line is
    // being dialled, the digit time-out.
    void dial(qdtest::PtyPair& pty) {
        set_hook(false);
        ASSERT_TRUE(session_shows(pty, "S_State_Dialing"));
        pty.type("dig 2001\n");
        ASSERT_TRUE(wait_phone_sent("INVITE sip:2001@", "", 1)) << trace("callee") << read_text_file(work("stderr"));
        EXPECT_EQ(0u, phone_sent("INVITE sip:2@")) << trace("callee");
    }

    // The callee answers the call out (180 and 200 of one branch), the phone
    // ends it, the BYE is answered and the phone is idle; after the test's
    // OPTIONS ("go") the callee goes on with `after`.
    void call_and_hang_up(qdtest::PtyPair& pty, const std::string& after) {
        set_hook(true);
        ASSERT_NO_FATAL_FAILURE(start_callee(
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"callee\">\n"
            "  <recv request=\"REGISTER\" optional=\"true\" next=\"register\" />\n" +
            callee_takes_invite("inv_") + callee_answer("180 Ringing", kCalleeTag, false) +
            callee_answer("200 OK", kCalleeTag, true) + "  <recv request=\"ACK\" />\n" + "  <recv request=\"BYE\" />\n" +
            callee_ok_to_last() + "  <recv request=\"OPTIONS\" />\n" + after +
            "  <pause milliseconds=\"0\" next=\"end\" />\n  <label id=\"register\" />\n" + callee_ok_to_last() +
            "  <label id=\"end\" />\n</scenario>\n"));
        size_t registrations = 0;
        ASSERT_TRUE(pty.open());
        ASSERT_NO_FATAL_FAILURE(start_registered(pty, &registrations));
        ASSERT_NO_FATAL_FAILURE(dial(pty));
        ASSERT_TRUE(wait_phone_sent("ACK ", "", 1)) << trace("callee") << read_text_file(work("stderr"));
        // The handset goes down: the call's BYE, answered; the call leaves the phone.
        set_hook(true);
        ASSERT_TRUE(wait_phone_sent("BYE ", "", 1)) << trace("callee");
        bool answered = false;
        for (int i = 0; i < 200 && !answered; ++i) {
            answered = callee_sent("SIP/2.0 200 OK", " BYE") > 0;
            if (!answered)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(answered) << trace("callee");
        ASSERT_TRUE(session_shows(pty, "S_State_Idle")) << trace("callee");
    }

    // One row: the callee started, the phone started and registered, the call
    // out brought to the row's state, the drop, what follows it, and what the
    // callee got.
    void run_row(const CalleeRow& row) {
        // A row that stops early leaves neither the phone nor the callee to the next.
        struct EndRow {
            OutgoingCallsDropped* test;
            ~EndRow() {
                test->kill_left_over();
                for (pid_t& pid : test->callers_)
                    qdtest::stop_peer(pid);
                test->callers_.clear();
            }
        } end_row{this};
        set_hook(true);
        ASSERT_NO_FATAL_FAILURE(start_callee(callee_scenario(row)));
        size_t registrations = 0;
        qdtest::PtyPair pty;
        ASSERT_TRUE(pty.open());
        ASSERT_NO_FATAL_FAILURE(start_registered(pty, &registrations));
        if (row.drop == "web") {
            ASSERT_TRUE(site_login(kPassword));
        }
        if (row.state == "encrypting")
            pty.type("emode 0\n"); // encrypted calls, a clear answer taken by a re-INVITE

        // The call out: the handset lifted, the number, the digit time-out.
        ASSERT_NO_FATAL_FAILURE(dial(pty));
        // The phone has taken the callee's last answer (the early-media state
        // has no name on the test terminal).
        if (row.provisional()) {
            ASSERT_TRUE(session_shows(pty, row.state == "183" ? "Unknown" : "S_State_Trying")) << trace("callee");
        } else if (row.state == "connected") {
            ASSERT_TRUE(session_shows(pty, "S_State_In_Call")) << trace("callee");
        } else if (row.state == "held") {
            ASSERT_TRUE(session_shows(pty, "S_State_In_Call")) << trace("callee");
            pty.type("key Hold\n");
            ASSERT_TRUE(session_shows(pty, "S_State_On_Hold")) << trace("callee");
        } else if (row.state == "encrypting") {
            ASSERT_TRUE(session_shows(pty, "S_State_Encrypt_Trans")) << trace("callee") << read_text_file(work("stderr"));
        }

        // The drop.
        if (row.drop == "web") {
            site_curl("'http://127.0.0.1/qd7config?action=Reboot'");
        } else {
            pty.type(row.drop + "\n");
            if (row.drop == "s_force_idle") {
                const std::string said = pty.read_until("SIP is ", 15000);
                EXPECT_NE(std::string::npos, said.find("SIP is ")) << said;
            }
        }
        if (row.restarts()) {
            EXPECT_EQ(75, wait_exit()) << read_text_file(work("stderr"));
        }
        if (row.after == "late 180") {
            // Nothing goes before the far end's first answer; then the CANCEL.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(0u, phone_sent("CANCEL "));
            EXPECT_TRUE(go("callee", kCalleePort));
        }
        if (row.cancelled()) {
            EXPECT_TRUE(wait_phone_sent("CANCEL ", "", 1)) << trace("callee");
        }
        if (row.state == "encrypting" && !row.restarts()) {
            // The re-INVITE is answered: the BYE follows.
            EXPECT_TRUE(go("callee", kCalleePort));
        }
        if (row.answered()) {
            EXPECT_TRUE(wait_phone_sent("BYE ", "", 1, 20000)) << trace("callee") << read_text_file(work("stderr"));
        }
        if (row.after == "200") {
            qdtest::PtyPair again;
            if (row.restarts()) {
                // Back up (the restarted phone registers again).
                set_hook(true);
                ASSERT_TRUE(again.open());
                ASSERT_NO_FATAL_FAILURE(start_registered(again, &registrations));
            }
            EXPECT_TRUE(go("callee", kCalleePort));
            EXPECT_TRUE(wait_phone_sent("BYE ", "", 1)) << trace("callee") << read_text_file(work("stderr"));
            EXPECT_TRUE(wait_phone_sent("ACK ", "", 2)) << trace("callee");
            // Wait out a second BYE (there should be none).
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            if (row.restarts()) {
                again.type("quit\n");
                EXPECT_EQ(0, wait_exit());
            }
        }
        set_hook(true);
        if (!row.restarts()) {
            pty.type("quit\n");
            EXPECT_EQ(0, wait_exit());
        }
        for (pid_t& pid : callers_)
            qdtest::stop_peer(pid);
        callers_.clear();

        const std::string log = read_text_file(work("stderr"));
        EXPECT_EQ(std::string::npos, log.find("Sanitizer")) << log;
        EXPECT_EQ(row.cancelled() ? 1u : 0u, phone_sent("CANCEL ")) << trace("callee");
        const std::vector<std::string> byes = messages(true, "BYE ");
        if (row.after == "200" || row.answered()) {
            // One BYE, in the callee's dialog: to its Contact, CSeq above the INVITE's.
            ASSERT_EQ(1u, byes.size()) << trace("callee");
            EXPECT_EQ(0u, byes[0].find("BYE sip:2001@127.0.0.1:5070 SIP/2.0")) << byes[0];
            EXPECT_NE(std::string::npos, byes[0].find(std::string(";tag=") + kCalleeTag)) << byes[0];
            const std::vector<std::string> invites = messages(true, "INVITE ");
            ASSERT_FALSE(invites.empty());
            auto cseq = [](const std::string& m) {
                const size_t at = m.find("\nCSeq: ");
                return at == std::string::npos ? 0L : std::strtol(m.c_str() + at + 7, nullptr, 10);
            };
            EXPECT_GT(cseq(byes[0]), cseq(invites.back())) << byes[0];
        } else {
            EXPECT_TRUE(byes.empty()) << trace("callee");
        }
        if (row.after == "200") {
            EXPECT_GE(phone_sent("ACK "), 2u) << "every copy of the 200 is acknowledged\n" << trace("callee");
        }
    }
};

TEST_F(OutgoingCallsDropped, ACallOutWithAProvisionalAnswerIsCancelled) {
    const CalleeRow rows[] = {
        {"early media, the console's restart", "183", "reboot"},
        {"early media, the web site's Restart", "183", "web"},
        {"early media, s_force_idle", "183", "s_force_idle"},
        {"early media, the address lost", "183", "dhcp_cb UNAVAIL"},
        {"ringing, the console's reboot of the system", "180", "sysreboot"},
        {"trying (100), s_force_idle", "100", "s_force_idle"},
        {"no answer yet, s_force_idle: the CANCEL follows the late 180", "trying", "s_force_idle", "late 180"},
    };
    for (const CalleeRow& row : rows) {
        SCOPED_TRACE(row.name);
        run_row(row);
    }
}

TEST_F(OutgoingCallsDropped, AnAnsweredCallOutIsEndedWithABye) {
    const CalleeRow rows[] = {
        {"connected, the address lost", "connected", "dhcp_cb UNAVAIL"},
        {"held, the console's restart", "held", "reboot"},
        {"encryption change open, s_force_idle", "encrypting", "s_force_idle"},
        {"encryption change open, the web site's Restart", "encrypting", "web"},
    };
    for (const CalleeRow& row : rows) {
        SCOPED_TRACE(row.name);
        run_row(row);
    }
}

TEST_F(OutgoingCallsDropped, AnAnswerAfterTheDropIsAcknowledgedAndEndedWithOneBye) {
    const CalleeRow rows[] = {
        {"no answer yet, the console's restart: the 200 after it", "trying", "reboot", "200"},
        {"ringing, the console's restart: the 200 after it", "180", "reboot", "200"},
        {"early media, s_force_idle: the 200 crossing the CANCEL", "183", "s_force_idle", "200"},
    };
    for (const CalleeRow& row : rows) {
        SCOPED_TRACE(row.name);
        run_row(row);
    }
}

// The call out is answered (180 and 200 of one branch) and ended by the phone;
// then another branch's 200 comes, and a copy of the call's own 200: the other
// branch's dialog is acknowledged and ended with one BYE, the call's own 200 is
// only acknowledged again.
TEST_F(OutgoingCallsDropped, AnotherBranchsAnswerAfterTheCallEndedIsEndedWithOneBye) {
    qdtest::PtyPair pty;
    ASSERT_NO_FATAL_FAILURE(call_and_hang_up(pty, callee_answers_late(kOtherBranchTag, kCalleeTag)));
    EXPECT_TRUE(go("callee", kCalleePort));
    EXPECT_TRUE(wait_phone_sent("BYE ", kOtherBranchTag, 1)) << trace("callee") << read_text_file(work("stderr"));
    EXPECT_TRUE(wait_phone_sent("ACK ", "", 3)) << trace("callee");
    // Wait out a further BYE (there should be none).
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    pty.type("quit\n");
    EXPECT_EQ(0, wait_exit());
    for (pid_t& pid : callers_)
        qdtest::stop_peer(pid);
    callers_.clear();
    EXPECT_EQ(1u, phone_sent("BYE ", std::string(";tag=") + kOtherBranchTag)) << trace("callee");
    EXPECT_EQ(2u, phone_sent("BYE ")) << trace("callee");
    EXPECT_EQ(1u, phone_sent("ACK ", std::string(";tag=") + kOtherBranchTag)) << trace("callee");
    EXPECT_EQ(0u, phone_sent("CANCEL ")) << trace("callee");
    EXPECT_EQ(std::string::npos, read_text_file(work("stderr")).find("Sanitizer"));
}

// 200s that answer no INVITE of the phone, each come twice after the phone's own
// call has ended: made-up Call-IDs and tags, the shape of the phone's own with no
// valid check, the call's Call-ID with another From tag, and the call's From tag
// under another Call-ID. Their Contact and Record-Route name the callee, where
// an ACK or a BYE would go: the phone sends none and logs each 200 once. The
// callee then asks the phone for its OPTIONS, whose answer shows it has taken
// them all.
TEST_F(OutgoingCallsDropped, AnAnswerToNoInviteOfThePhoneGetsNoAckNorByeAndIsLoggedOnce) {
    const struct {
        const char* name;
        const char* call_id;
        const char* from; // with its tag
        const char* more; // header lines
    } forged[] = {
        {"a Call-ID, tags and branch the phone never used", "1f2e3d4c5b6a@forger.example",
         "<sip:3000@127.0.0.1>;tag=a1b2c3", "Record-Route: <sip:127.0.0.1:5070;lr>\n"},
        {"the shape of the phone's own Call-ID and tag, with no valid check",
         "0123456789abcdef0123456789abcdef@127.0.0.1", "<sip:3000@127.0.0.1>;tag=0123456789abcdef0123", ""},
        {"the call's Call-ID with another From tag", "[call_id]", "<sip:3000@127.0.0.1>;tag=00112233445566778899",
         ""},
        {"the call's From tag under another Call-ID", "fedcba9876543210fedcba9876543210@127.0.0.1", "[$inv_From]",
         "Record-Route: <sip:127.0.0.1:5070;lr>\n"},
    };
    std::string answers;
    for (const auto& f : forged) {
        const std::string text = std::string("  <send><![CDATA[\nSIP/2.0 200 OK\n"
                                             "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-forged\n"
                                             "From: ") +
                                 f.from + "\nTo: <sip:2001@127.0.0.1>;tag=forged\nCall-ID: " + f.call_id +
                                 "\nCSeq: 1 INVITE\nContact: <sip:2001@[local_ip]:[local_port]>\n" + f.more +
                                 "Content-Length: 0\n\n]]></send>\n";
        answers += text + text;
    }
    const std::string probe = "  <send><![CDATA[\nOPTIONS sip:3000@127.0.0.1:5060 SIP/2.0\n"
                              "Via: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
                              "From: <sip:probe@[local_ip]:[local_port]>;tag=probe\n"
                              "To: <sip:3000@127.0.0.1:5060>\nCall-ID: [call_id]\nCSeq: 9 OPTIONS\n"
                              "Max-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
                              "  <recv response=\"200\" />\n";
    qdtest::PtyPair pty;
    ASSERT_NO_FATAL_FAILURE(call_and_hang_up(pty, answers + probe));
    EXPECT_TRUE(go("callee", kCalleePort));
    EXPECT_TRUE(wait_phone_sent("SIP/2.0 200 OK", "tag=probe", 1)) << trace("callee") << read_text_file(work("stderr"));
    pty.type("quit\n");
    EXPECT_EQ(0, wait_exit());
    for (pid_t& pid : callers_)
        qdtest::stop_peer(pid);
    callers_.clear();
    // The call's own ACK and BYE, nothing more.
    EXPECT_EQ(1u, phone_sent("ACK ")) << trace("callee");
    EXPECT_EQ(1u, phone_sent("BYE ")) << trace("callee");
    const std::string log = read_text_file(work("stderr"));
    EXPECT_EQ(std::string::npos, log.find("Sanitizer")) << log;
    // One line for each 200, none for its copy.
    auto lines = [&log](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    const std::string dropped = "2xx to an INVITE the phone did not send (Call-ID ";
    EXPECT_EQ(sizeof forged / sizeof forged[0], lines(dropped)) << log;
    for (const auto& f : forged) {
        std::string call_id = f.call_id;
        if (call_id == "[call_id]") {
            const std::string invite = messages(true, "INVITE ").at(0);
            const size_t at = invite.find("\nCall-ID: ") + 10;
            call_id = invite.substr(at, invite.find_first_of("\r\n", at) - at);
        }
        EXPECT_EQ(1u, lines(dropped + call_id + ",")) << f.name << "\n" << log;
    }
}

} // namespace
