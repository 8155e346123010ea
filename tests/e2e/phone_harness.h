// Harness of the end-to-end call tests: the phone runs inside the test process
// against real SIP peers on loopback.
//
// - E2ETest (fixture): a simulation root with the phone's settings (SIP on
//   127.0.0.1:5062, DEVICE_ID 1001, primary proxy 127.0.0.1:5070, backup proxy
//   127.0.0.1:5080, three transmissions of INVITE and other requests, RTP from
//   20000, forwarding to 3000, INT_CALL_DISCONNECT 2) and the traces of call
//   control ("SIP", "SS") in the root's trace file. A test body runs in its own
//   network namespace (QD_RUN_IN_NETNS), so the fixed ports never collide.
// - Phone: inside the body, call control as the program starts it (session
//   manager, session controller with its two line sessions, real audio and RTP
//   managers) with recording stand-ins for the screen (UI events), the unit-test
//   link, the hardware and the hook switch; keys and hooks are posted as
//   ButtonEvent/HookEvent to the manager's queue.
// - Peer / SippPeer: a far end as a child program in its own temporary folder,
//   stopped by its pid (SIGTERM, SIGKILL after 5 s); its logs are printed when the
//   test failed. A peer program that is not installed skips the test (fails it
//   when the environment variable CI is set): E2E_REQUIRE_PROGRAM.
#pragma once

#include "audio/audio_manager.h"
#include "config/config_fixture.h"
#include "control/media_hook_controller.h"
#include "control/proxy_registration.h"
#include "control/session_controller.h"
#include "control/session_manager.h"
#include "core/program_options.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_hook_state.h"
#include "core/qd_timer.h"
#include "esl/esl_singleton.h"
#include "core/ui_event_sink.h"
#include "core/ut_log.h"
#include "drivers/tov_inca_dsp_mgr.h"
#include "dsp/dsp_emulator.h"
#include "dsp/dsp_image.h"
#include "session/session.h"
#include "session/session_fixture.h"
#include "support/fake_hardware.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace e2e {

constexpr uint16_t kPhonePort = 5062;
constexpr uint16_t kProxyPort = 5070;
constexpr uint16_t kBackupPort = 5080;
constexpr uint16_t kFarPort = 5071;   // SIPp as the caller / party B
constexpr uint16_t kThirdPort = 5072; // party C
constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kSippPath = "/usr/bin/sipp";

// Whether a peer program is installed; the reason when not.
inline bool program_present(const char* path, std::string* why) {
    if (::access(path, X_OK) == 0)
        return true;
    *why = std::string(path) + " is not installed";
    return false;
}

// Skips the test when the peer program is missing (fails it when CI is set).
#define E2E_REQUIRE_PROGRAM(PATH)                                                                          \
    do {                                                                                                   \
        std::string e2e_why_;                                                                              \
        if (!::e2e::program_present(PATH, &e2e_why_)) {                                                    \
            if (std::getenv("CI"))                                                                         \
                FAIL() << e2e_why_;                                                                        \
            GTEST_SKIP() << e2e_why_;                                                                      \
        }                                                                                                  \
    } while (0)

inline std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits (bounded) until the predicate holds; true when it did.
inline bool eventually(const std::function<bool()>& done, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Whether a UDP socket is bound to the local port (this namespace).
inline bool udp_port_bound(int port) {
    char needle[16];
    std::snprintf(needle, sizeof needle, ":%04X ", unsigned(port));
    std::ifstream udp("/proc/net/udp");
    std::string line;
    while (std::getline(udp, line)) {
        const size_t at = line.find(needle);
        if (at != std::string::npos && at < 20)
            return true;
    }
    return false;
}

// A far end: a child program in its own temporary folder (its working folder),
// standard output and error in "out.log" there.
class Peer {
public:
    Peer(std::string name, std::string program) : name_(std::move(name)), program_(std::move(program)) {
        char tmpl[] = "/tmp/qd7e2e-XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        dir_ = dir ? dir : "/tmp";
    }
    virtual ~Peer() {
        stop();
        if (::testing::Test::HasFailure())
            print_logs();
        if (dir_ != "/tmp")
            ::system(("rm -rf '" + dir_ + "'").c_str());
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const std::string& dir() const { return dir_; }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    pid_t pid() const { return pid_; }

    // Starts the program with the arguments; false when it could not be started.
    bool start(const std::vector<std::string>& args) {
        std::vector<std::string> all = args;
        all.insert(all.begin(), program_);
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const std::string out = file("out.log");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
        if (posix_spawn(&pid_, program_.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        command_ = "";
        for (const auto& a : all)
            command_ += a + " ";
        return pid_ > 0;
    }
    // Exit code once the program ended (within timeout_ms; 0 looks once), -1 when it
    // is still running or ended by a signal.
    int wait(int timeout_ms) {
        if (done_)
            return code_;
        if (pid_ <= 0)
            return -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        do {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                done_ = true;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return code_;
            }
            if (timeout_ms > 0)
                ::usleep(20000);
        } while (std::chrono::steady_clock::now() < end);
        return -1;
    }
    bool running() { return pid_ > 0 && wait(0) < 0 && !done_; }
    // SIGTERM, SIGKILL after 5 s; reaped.
    void stop() {
        if (pid_ <= 0 || done_)
            return;
        ::kill(pid_, SIGTERM);
        if (wait(5000) < 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            done_ = true;
        }
    }
    // The logs of the folder, for a failed test.
    virtual void print_logs() const {
        std::printf("==== peer %s: %s\n", name_.c_str(), command_.c_str());
        for (const char* f : {"out.log", "err.log", "msg.log"}) {
            const std::string text = read_all(file(f));
            if (!text.empty())
                std::printf("---- %s\n%s\n", f, text.c_str());
        }
        std::fflush(stdout);
    }

protected:
    std::string name_;
    std::string program_;
    std::string dir_;
    std::string command_;
    pid_t pid_ = -1;
    bool done_ = false;
    int code_ = -1;
};

// SIPp with a scenario, its errors in "err.log" and its messages in "msg.log"
// (exact bytes: LF line ends as the phone sent them, Content-Length). Exit code 0:
// every call of the scenario passed and every check_it matched.
class SippPeer : public Peer {
public:
    // remote: the phone ("127.0.0.1:5062") for a caller, empty for a server (UAS).
    SippPeer(const std::string& name, const std::string& scenario, uint16_t port, const std::string& remote = "",
             const std::vector<std::string>& extra = {}, int calls = 1)
        : Peer(name, kSippPath), port_(port) {
        std::ofstream(file("s.xml")) << scenario;
        std::vector<std::string> args = {"-sf", file("s.xml"), "-i", kLoopback, "-p", std::to_string(port), "-m",
                                         std::to_string(calls),
                                         "-timeout", "30s", "-timeout_error", "-nostdin", "-key", "lb", "[",
                                         "-trace_err", "-error_file", file("err.log"), "-trace_msg", "-message_file",
                                         file("msg.log")};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!remote.empty())
            args.push_back(remote);
        started_ = start(args);
        // A request sent before SIPp bound its port would be lost.
        if (started_)
            eventually([&] { return udp_port_bound(port_) || !running(); }, 10000);
    }
    bool started() const { return started_; }
    // Messages sent and received so far.
    std::string messages() const { return read_all(file("msg.log")); }
    std::string errors() const { return read_all(file("err.log")); }
    // Waits for the end of the scenario; its exit code (-1: still running).
    int finish(int timeout_ms = 40000) { return wait(timeout_ms); }

private:
    uint16_t port_;
    bool started_ = false;
};

// The messages of a SIPp trace ("msg.log") that start with the text (request line
// or status line), each up to its separator.
inline std::vector<std::string> sipp_messages_starting(const std::string& trace, const std::string& start) {
    std::vector<std::string> out;
    for (size_t pos = trace.find("\n" + start); pos != std::string::npos; pos = trace.find("\n" + start, pos + 1)) {
        const size_t end = trace.find("\n-----", pos + 1);
        out.push_back(trace.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1));
    }
    return out;
}

// Times (seconds of the day) of the messages of a SIPp trace that start with the
// text.
inline std::vector<double> message_times(const std::string& trace, const std::string& start) {
    std::vector<double> out;
    for (size_t pos = trace.find("\n" + start); pos != std::string::npos; pos = trace.find("\n" + start, pos + 1)) {
        const size_t sep = trace.rfind("-----------------------------------------------", pos);
        if (sep == std::string::npos)
            continue;
        const size_t eol = trace.find('\n', sep);
        const std::string line = trace.substr(sep, eol - sep);
        // "... 2026-12-15 00:25:53.410476": seconds of the day.
        const size_t last = line.find_last_of(" \t");
        int h = 0, m = 0;
        double sec = 0;
        if (std::sscanf(line.c_str() + last + 1, "%d:%d:%lf", &h, &m, &sec) == 3)
            out.push_back(h * 3600.0 + m * 60.0 + sec);
    }
    return out;
}

// The value of a header ("Expires") of one message; empty when absent.
inline std::string header_of(const std::string& msg, const std::string& name) {
    std::smatch m;
    if (std::regex_search(msg, m, std::regex("\n" + name + ": *([^\r\n]*)", std::regex::icase)))
        return m[1];
    return "";
}

// The requests, each once: a retransmission (the same top Via and CSeq as an
// earlier one), which a slow answer draws and a trace holds as well, is left out.
inline std::vector<std::string> once_each(const std::vector<std::string>& requests) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string& msg : requests)
        if (seen.insert(header_of(msg, "Via") + "\n" + header_of(msg, "CSeq")).second)
            out.push_back(msg);
    return out;
}

// The requests of a SIPp trace that start with the text, each once.
inline std::vector<std::string> sipp_requests_starting(const std::string& trace, const std::string& start) {
    return once_each(sipp_messages_starting(trace, start));
}

// ---- SIPp scenario pieces.

inline std::string scenario(const std::string& name, const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"" + name + "\">\n" + body +
           "</scenario>\n";
}

// Receives a request (or a response) with optional regular-expression checks
// that fail the scenario when they do not match (check_it).
inline std::string recv_request(const std::string& method, const std::vector<std::string>& checks = {},
                                const std::string& attrs = "") {
    std::string x = "  <recv request=\"" + method + "\"" + attrs;
    if (checks.empty())
        return x + " />\n";
    x += ">\n    <action>\n";
    int i = 0;
    for (const std::string& c : checks) {
        std::string re;
        for (char ch : c)
            re += ch == '<' ? std::string("&lt;") : ch == '>' ? std::string("&gt;") : ch == '"' ? std::string("&quot;")
                  : ch == '&' ? std::string("&amp;") : std::string(1, ch);
        x += "      <ereg regexp=\"" + re + "\" search_in=\"msg\" check_it=\"true\" assign_to=\"" + method.substr(0, 3) +
             std::to_string(i++) + "\"/>\n";
    }
    return x + "    </action>\n  </recv>\n";
}
inline std::string recv_response(const std::string& code, const std::string& attrs = "") {
    return "  <recv response=\"" + code + "\"" + attrs + " />\n";
}
inline std::string pause_ms(int ms) { return "  <pause milliseconds=\"" + std::to_string(ms) + "\" />\n"; }

// Names the ereg variables of the recv checks so that SIPp does not warn about
// unused ones.
inline std::string reference_all(const std::string& body) {
    std::regex var("assign_to=\"([A-Za-z0-9_]+)\"");
    std::string names;
    for (std::sregex_iterator it(body.begin(), body.end(), var), end; it != end; ++it)
        names += (names.empty() ? "" : ",") + (*it)[1].str();
    return names.empty() ? "" : "  <Reference variables=\"" + names + "\" />\n";
}

// The SDP a SIPp far end offers or answers (version v of its origin, direction).
inline std::string far_sdp(int version = 1, const std::string& direction = "sendrecv",
                           const std::string& address = "[local_ip]") {
    return "v=0\no=sipp 1 " + std::to_string(version) + " IN IP4 [local_ip]\ns=-\nc=IN IP4 " + address +
           "\nt=0 0\nm=audio 6000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\na=" +
           direction + "\n";
}

// A response to the last request SIPp received; to_tag: SIPp's tag is added to
// the To (not for a request inside a dialog, whose To has it already). Its
// Contact is SIPp's own unless the extra lines give one (the target of a 3xx,
// which the phone takes from the first Contact).
inline std::string send_response(const std::string& status, const std::string& extra = "",
                                 const std::string& sdp = "", bool to_tag = true) {
    const bool own_contact = extra.rfind("Contact:", 0) != 0 && extra.find("\nContact:") == std::string::npos;
    return "  <send><![CDATA[\nSIP/2.0 " + status + "\n[last_Via:]\n[last_From:]\n[last_To:]" +
           (to_tag ? ";tag=[pid]SIPpTag[call_number]" : "") + "\n[last_Call-ID:]\n[last_CSeq:]\n" +
           (own_contact ? "Contact: <sip:sipp@[local_ip]:[local_port]>\n" : "") +
           extra + (sdp.empty() ? "Content-Length: 0\n\n" : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp) +
           "]]></send>\n";
}

// A request SIPp sends to the phone as caller: out of a dialog (new INVITE,
// CANCEL of it) or inside the dialog the phone's answer made.
struct FarRequest {
    std::string method;
    std::string cseq = "1";
    bool in_dialog = false;
    std::string from_name;         // display name of the From
    std::string extra;             // header lines, each ending in "\n"
    std::string body;              // SDP (or other content)
    std::string content_type = "application/sdp";
    bool same_branch = false;      // CANCEL: the branch of the INVITE
    std::string call_id = "[call_id]";
    // In a dialog through a proxy: to the phone's Contact along the route set the
    // proxy recorded (the 200 was received with rrs="true").
    bool routed = false;
};
inline std::string send_request(const FarRequest& r) {
    const std::string to = r.in_dialog ? "<sip:1001@[remote_ip]:[remote_port]>[peer_tag_param]"
                                       : "<sip:1001@[remote_ip]:[remote_port]>";
    const std::string from = (r.from_name.empty() ? "" : "\"" + r.from_name + "\" ") +
                             "<sip:2000@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]";
    // (SIPp's [next_url] would take the Contact's display name along.)
    const std::string target =
        r.routed ? "sip:1001@127.0.0.1:" + std::to_string(kPhonePort) : "sip:1001@[remote_ip]:[remote_port]";
    return std::string(r.method == "ACK" ? "  <send>" : "  <send retrans=\"500\">") + "<![CDATA[\n" + r.method +
           " " + target + " SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=" +
           (r.same_branch ? "[branch-1]" : "[branch]") +
           "\n"
           "From: " +
           from + "\nTo: " + to + "\nCall-ID: " + r.call_id + "\nCSeq: " + r.cseq + " " + r.method +
           "\nContact: <sip:2000@[local_ip]:[local_port]>\nMax-Forwards: 70\n" + (r.routed ? "[routes]\n" : "") + r.extra +
           (r.body.empty() ? "Content-Length: 0\n\n"
                           : "Content-Type: " + r.content_type + "\nContent-Length: [len]\n\n" + r.body) +
           "]]></send>\n";
}

// The first message of an incoming call as SIPp sends it: INVITE with SDP.
inline std::string far_invite(const std::string& from_name = "", const std::string& extra = "",
                              const std::string& sdp = far_sdp()) {
    FarRequest r;
    r.method = "INVITE";
    r.from_name = from_name;
    r.extra = extra;
    r.body = sdp;
    return send_request(r);
}
// ACK of the phone's 2xx, inside the dialog.
inline std::string far_ack(const std::string& cseq = "1", bool routed = false) {
    FarRequest r;
    r.method = "ACK";
    r.cseq = cseq;
    r.in_dialog = true;
    r.routed = routed;
    return send_request(r);
}
// ACK of a final failure of the INVITE n messages back (its branch, the phone's
// To tag).
inline std::string far_ack_failure(int back) {
    return "  <send><![CDATA[\nACK sip:1001@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch-" +
           std::to_string(back) +
           "]\nFrom: <sip:2000@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n[last_To:]\n"
           "Call-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
}
// A request inside the dialog the phone's answer made (BYE, re-INVITE, ...).
inline std::string far_in_dialog(const std::string& method, int cseq, const std::string& extra = "",
                                 const std::string& body = "", bool routed = false) {
    FarRequest r;
    r.method = method;
    r.cseq = std::to_string(cseq);
    r.in_dialog = true;
    r.extra = extra;
    r.body = body;
    r.routed = routed;
    return send_request(r);
}

// The body of a SIP message as the trace shows it (after the blank line).
inline std::string body_of(const std::string& msg) {
    size_t at = msg.find("\r\n\r\n");
    if (at != std::string::npos)
        return msg.substr(at + 4);
    at = msg.find("\n\n");
    return at == std::string::npos ? std::string() : msg.substr(at + 2);
}
// Whether the message's Content-Length counts its body exactly (the trace adds
// line ends after the message; a body ends with its last line end).
inline bool content_length_fits(const std::string& msg) {
    const std::string value = header_of(msg, "Content-Length");
    if (value.empty())
        return false;
    const size_t n = static_cast<size_t>(std::atoi(value.c_str()));
    std::string body = body_of(msg);
    while (body.size() > n && (body.back() == '\n' || body.back() == '\r'))
        body.pop_back();
    return body.size() == n;
}

// ---- The phone.

// Registration's hooks above call control: SIP up and down in the controller, the
// system events recorded, the network always up.
class HarnessRegistrationHooks : public RegistrationHooks {
public:
    explicit HarnessRegistrationHooks(QDSessionManager* manager) : manager_(manager) {}
    void BringSip(int mode) override {
        if (QDSessionController* c = manager_->GetSessionController())
            c->BringSip(mode);
    }
    void DropAllCalls(bool force) override {
        if (QDSessionController* c = manager_->GetSessionController())
            c->DropAllCalls(force);
    }
    void PostSystemEvent(int reason) override {
        std::lock_guard<std::mutex> lock(mutex);
        system_events.push_back(reason);
    }
    bool IsNetworkUp() override { return true; }
    void SetRegistrationTime() override {}
    bool HasSubscription() override { return manager_->HasSubscription(); }
    void SubscribeToPbxEvents() override { manager_->SubscribeToPbxEvents(); }
    void ResetSubscription() override { manager_->ResetSubscription(); }
    void Unsubscribe() override { manager_->Unsubscribe(); }
    void CheckReboot() override {}

    std::vector<int> events() {
        std::lock_guard<std::mutex> lock(mutex);
        return system_events;
    }

    std::mutex mutex;
    std::vector<int> system_events;

private:
    QDSessionManager* manager_;
};

// The phone inside the test process (build it inside the network namespace).
class Phone : public QD::HookStateProvider {
public:
    struct Options {
        // Bring SIP up at once, as a phone without registration does; otherwise
        // registration (start_registration) does it.
        bool sip_up = true;
        // With sip_up: the primary proxy counts as registered at 127.0.0.1, so
        // the PBX's indications ("Korvan-Data") of loopback peers are read.
        bool registered = true;
    };

    Phone() : Phone(Options()) {}
    explicit Phone(const Options& options) {
        home_address_overrides().ip_address = kLoopback;
        previous_sink_ = QD::SetUIEventSink(&ui);
        previous_ut_ = QD::SetUnitTestLogSink(&ut);
        previous_hook_ = QD::SetHookStateProvider(this);
        AudioManager::instance()->Initialize();
        // The global timer service "GTimer" (automatic answer, disconnect and dial
        // tone timers), as the program starts it.
        ESL_Singleton<QD::Timer>::instance()->start(2, ESL_String(""));
        manager_.reset(new QDSessionManager());
        hooks_.reset(new HarnessRegistrationHooks(manager_.get()));
        manager_->SetRegistrationHooks(hooks_.get());
        started_ = manager_->Start();
        EXPECT_TRUE(started_) << "call control did not start";
        EXPECT_TRUE(eventually([] { return udp_port_bound(kPhonePort); })) << "no SIP socket on 5062";
        if (started_ && options.sip_up) {
            if (options.registered)
                manager_->PrimaryRegistrationStatus().Set(SIP_REGISTRATION_OK, kLoopback);
            manager_->BringSipUp();
        }
    }
    ~Phone() {
        if (::testing::Test::HasFailure())
            print_trace();
        if (manager_) {
            manager_->Shutdown();
            manager_->SetRegistrationHooks(nullptr);
            manager_.reset();
        }
        // The audio manager's own timer thread works the hardware object: it stops
        // before that object, a member, goes.
        AudioManager::instance()->Shutdown();
        ESL_Singleton<QD::Timer>::instance()->stop();
        QD::SetHookStateProvider(previous_hook_);
        QD::SetUnitTestLogSink(previous_ut_);
        QD::SetUIEventSink(previous_sink_);
        home_address_overrides().ip_address = "";
    }
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    QDSessionManager& mgr() { return *manager_; }
    QDSessionController& ctl() { return *manager_->GetSessionController(); }
    QDSession* session(int line) { return ctl().GetSession(static_cast<uint8_t>(line)); }
    int state(int line) {
        QDSession* s = session(line);
        return s ? s->GetState() : -1;
    }
    // Waits until the line's session is in the state.
    bool wait_state(int line, int state, int timeout_ms = 10000) {
        return eventually([&] { return this->state(line) == state; }, timeout_ms);
    }
    HarnessRegistrationHooks& hooks() { return *hooks_; }

    // Starts the registration timers as the phone's start-up does (after 1000 ms).
    void start_registration(bool primary, bool backup, int delay_ms = 1000) {
        QDRegistrationState& reg = manager_->Registration();
        if (primary)
            reg.primaryTimer.Start(delay_ms);
        if (backup)
            reg.backupTimer.Start(delay_ms);
    }

    // The handset: lifted (with the number to dial, when given) or put down.
    void off_hook(const char* text = nullptr) {
        hook_state_ = 0;
        manager_->PostEvent(new HookEvent(BN_HOOK, text, 0));
    }
    void on_hook() {
        hook_state_ = 1;
        manager_->PostEvent(new HookEvent(BN_HOOK, nullptr, 1));
    }
    // A key press (pressed value 1 unless given).
    void press(int button, int value = -1) { manager_->PostEvent(new ButtonEvent(button, value)); }
    // Runs work on "SIP_dispatch" and waits for it.
    void on_dispatch(const std::function<void()>& work) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        manager_->RunOnDispatch([&] {
            work();
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) << "dispatch thread stuck";
    }

    int currentHookState() override { return hook_state_.load(); }

    // The last lines of call control's trace (the simulation root's trace file).
    static void print_trace(size_t lines = 400) {
        const char* root = std::getenv("QD_SIM_ROOT");
        if (!root)
            return;
        const std::string text = read_all(std::string(root) + "/trace.log");
        size_t at = text.size();
        for (size_t n = 0; n < lines && at != std::string::npos && at > 0; ++n)
            at = text.rfind('\n', at - 1);
        std::printf("==== call control trace (last %zu lines)\n%s\n", lines,
                    text.substr(at == std::string::npos ? 0 : at).c_str());
        std::fflush(stdout);
    }

    sessiontest::UiRecorder ui;
    sessiontest::UtRecorder ut;
    qdtest::FakeHardware hardware;

private:
    std::unique_ptr<QDSessionManager> manager_;
    std::unique_ptr<HarnessRegistrationHooks> hooks_;
    bool started_ = false;
    std::atomic<int> hook_state_{1};
    QD::UIEventSink* previous_sink_ = nullptr;
    QD::UnitTestLogSink* previous_ut_ = nullptr;
    QD::HookStateProvider* previous_hook_ = nullptr;
};

// The fixture: settings and traces; bodies run in QD_RUN_IN_NETNS.
//
// What the fixture reads of the trace is what this process traced. A body that
// QD_RUN_IN_NETNS runs (a row of a table) is a process of its own that shares
// the simulation root, and so the trace file, with the test's process and with
// the processes of the earlier rows; its reads start where the file ended when
// its test started there, so that a wait for a line is met only by a line of
// its own row, never by one that an earlier row left.
class E2ETest : public configtest::ConfigTest {
protected:
    void before_library_start() override {
        configtest::ConfigTest::before_library_start();
        struct stat st {};
        trace_from_ = ::stat(trace_path().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    }
    // Everything this process traced so far.
    std::string trace_text() const {
        const std::string all = read_all(trace_path());
        return all.size() < trace_from_ ? all : all.substr(trace_from_);
    }
    bool traced(const std::string& text) const { return trace_text().find(text) != std::string::npos; }
    int traced_count(const std::string& text) const {
        const std::string all = trace_text();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }

    void SetUp() override {
        configtest::ConfigTest::SetUp();
        for (const char* group : {"SIP", "SS", "DnRes"})
            ESL_Debug_Manager::instance()->set_group_config(group, {true, 5, 35}, true);
        {
            sip_config_WA sip;
            sip->phone_sip_port = kPhonePort;
            sip->device_id = "1001";
            sip->proxy_addr = kLoopback;
            sip->backup_proxy_addr = kLoopback;
            sip->proxy_port = kProxyPort;
            sip->backup_proxy_port = kBackupPort;
            sip->register_w_proxy = false;
            sip->register_w_backup_proxy = false;
            // The proxy in use, as a registration with the primary proxy leaves it.
            sip->current_proxy_addr = kLoopback;
            sip->current_proxy_port = kProxyPort;
            sip->registration_expires = 3600;
            sip->backup_reg_expires = 3600;
            sip->sip_invite_retrans = 3;
            sip->sip_non_invite_retrans = 3;
            sip->rtp_start_port = 20000;
            sip->fwd_address = "3000";
            sip->encryption_mode = 3;
        }
        {
            audio_info_WA audio;
            audio->int_call_disconnect = 2;
        }
        configure();
    }
    // Settings of a test, before the phone starts.
    virtual void configure() {}

    // The emulated DSP on its real-time clock, its firmware image in the root: the
    // phone's voice leaves through the line as on the phone.
    void start_dsp() {
        ASSERT_EQ(0, ::chdir(root().c_str()));
        emu = std::make_shared<qd::dsp::DspEmulator>(qd::dsp::DspEmulator::Clock::RealTime);
        emu->attach();
        ASSERT_TRUE(qd::dsp::write_image_file(path("/inca_dsp.bin"), qd::dsp::default_image()));
        ASSERT_EQ(0, TovIncaDspMgr::instance()->Initialize());
    }
    void stop_dsp() {
        AudioManager::instance()->Shutdown();
        TovIncaDspMgr::instance()->Shutdown();
        if (emu)
            emu->detach();
    }
    std::shared_ptr<qd::dsp::DspEmulator> emu;
    // A second of what the earpiece plays from now on (the emulated DSP's clock
    // may lag under load: it is waited for, 20 s at most; less when it played
    // less by then).
    std::vector<int16_t> earpiece_second() {
        emu->clear_outputs();
        std::vector<int16_t> heard;
        eventually([&] {
            heard = emu->sink_output(qd::dsp::DspSink::Earpiece, 8000);
            return heard.size() >= 8000u;
        }, 20000);
        return heard;
    }

    // Waits (bounded) until this process's trace holds the text n times.
    bool wait_traced(const std::string& text, int n = 1, int timeout_ms = 10000) {
        return eventually([&] { return traced_count(text) >= n; }, timeout_ms);
    }

private:
    // The size of the trace file when this process's test started.
    size_t trace_from_ = 0;
};

} // namespace e2e
