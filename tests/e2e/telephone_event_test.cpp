// test-labels: peer netns slow
// Digits and hold against far ends that offer another dynamic codec before
// telephone-event, with the phone's voice running on the emulated DSP (real-time
// frame clock, audio device thread, audio and RTP managers):
// - SIPp calls the phone (127.0.0.1:5062) from the proxy's port (5070, where the
//   phone sends the requests of the dialog) offering "96 0 101", opus at 96 and
//   telephone-event/8000 at 101, its media on a UDP port the test reads. The 200
//   answers "0 101" with the telephone-event map at 101; a digit pressed in the
//   call arrives there as telephone-event packets of payload type 101 (none of
//   96); the hold key's re-INVITE offers the port the call's RTP uses (the one of
//   the 200), not the SDP setting's default port.
// - linphonec (Debian's linphone-cli, a second independent user agent, in the
//   test's namespace with a default route so that it counts its network as up)
//   calls the phone offering opus first; the handset answers with the
//   telephone-event map at 101, a digit pressed on the phone is reported by
//   linphonec as a received tone, and linphonec's hang-up frees the line.
#include "e2e/phone_harness.h"

#include "e2e/e2e_scenarios.h"
#include "drivers/tov_inca_dsp_mgr.h"
#include "dsp/dsp_emulator.h"
#include "dsp/dsp_image.h"

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

using namespace e2e;

const char* const kPhone = "127.0.0.1:5062";
const char* const kLinphonecPath = "/usr/bin/linphonec";
constexpr uint16_t kFarMediaPort = 6100;
constexpr uint16_t kLinphoneSipPort = 5090;

class TelephoneEventE2E : public E2ETest {
protected:
};

// The media port of the first m= line of a message; -1 when none.
int media_port(const std::string& msg) {
    std::smatch m;
    if (std::regex_search(msg, m, std::regex("\nm=audio ([0-9]+) ")))
        return std::atoi(m[1].str().c_str());
    return -1;
}

// The far end's offer: opus first, then PCMU and telephone-event/8000.
std::string opus_first_sdp(int version, const std::string& direction) {
    return "v=0\no=far 7 " + std::to_string(version) + " IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
           "m=audio " + std::to_string(kFarMediaPort) + " RTP/AVP 96 0 101\na=rtpmap:96 opus/48000/2\n"
           "a=fmtp:96 useinbandfec=1\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n"
           "a=fmtp:101 0-15\na=" + direction + "\n";
}

// RTP datagrams that reached a UDP port of 127.0.0.1.
class RtpListener {
public:
    explicit RtpListener(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    ~RtpListener() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return ok_; }
    // Reads the datagrams already queued, without waiting; how many.
    int read_queued(const std::function<void(const std::vector<uint8_t>&)>& seen) {
        int n = 0;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return n;
            uint8_t buffer[2048];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got < 12)
                continue;
            ++n;
            seen(std::vector<uint8_t>(buffer, buffer + got));
        }
    }
    // Reads datagrams until done says so or timeout_ms passed; true when done.
    bool read_until(const std::function<bool(const std::vector<uint8_t>&)>& done, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0)
                continue;
            uint8_t buffer[2048];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 12)
                continue;
            if (done(std::vector<uint8_t>(buffer, buffer + n)))
                return true;
        }
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST_F(TelephoneEventE2E, DigitGoesAsTheOfferedTelephoneEventAndHoldOffersTheCallsPort) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    QD_RUN_IN_NETNS([&] {
        ASSERT_NO_FATAL_FAILURE(start_dsp());
        {
            Phone phone;
            RtpListener media(kFarMediaPort);
            ASSERT_TRUE(media.ok());
            const std::string body =
                far_invite("", "", opus_first_sdp(1, "sendrecv")) + recv_response("100", " optional=\"true\"") +
                recv_response("180") +
                "  <recv response=\"200\" rrs=\"true\">\n    <action>\n"
                "      <ereg regexp=\"m=audio [0-9]+ RTP/AVP 0 101\" search_in=\"msg\" check_it=\"true\" assign_to=\"m\"/>\n"
                "      <ereg regexp=\"a=rtpmap:101 telephone-event/8000\" search_in=\"msg\" check_it=\"true\" assign_to=\"t\"/>\n"
                "    </action>\n  </recv>\n  <Reference variables=\"m,t\" />\n" +
                far_ack() + recv_request("INVITE", {"a=sendonly"}) +
                send_response("200 OK", "", opus_first_sdp(2, "recvonly"), false) + recv_request("ACK") +
                pause_ms(300) + far_in_dialog("BYE", 2) + recv_response("200");
            // From the proxy's port, where the phone sends its requests of the dialog.
            SippPeer caller("caller", scenario("caller", body + reference_all(body)), kProxyPort, kPhone);
            ASSERT_TRUE(caller.started());
            ASSERT_TRUE(phone.wait_state(1, S_State_Ringing));
            phone.off_hook();
            ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
            const uint16_t call_port = phone.session(1)->GetLocalRtpPort();
            EXPECT_NE(0, call_port);

            // The digit: telephone-event packets of payload type 101 for event 5
            // up to the one that ends it; the voice before goes as PCMU.
            std::set<int> types;
            bool event_seen = false;
            phone.press(BN_FIVE);
            EXPECT_TRUE(media.read_until(
                [&](const std::vector<uint8_t>& d) {
                    const int type = d[1] & 0x7F;
                    types.insert(type);
                    if (type != 101 || d.size() < 16)
                        return false;
                    event_seen = true;
                    EXPECT_EQ(5, d[12]) << "event code";
                    return (d[13] & 0x80) != 0; // end of the event
                },
                10000))
                << "no end of a telephone event";
            EXPECT_TRUE(event_seen);
            EXPECT_EQ(0u, types.count(96)) << "a digit went out as the far end's opus";
            EXPECT_TRUE(wait_traced("dtmf_payload=101"));

            phone.press(BN_HOLD);
            ASSERT_TRUE(phone.wait_state(1, S_State_On_Hold));
            EXPECT_EQ(0, caller.finish()) << caller.errors();
            EXPECT_TRUE(eventually([&] { return phone.state(1) == S_State_Idle; }));

            const std::string trace = caller.messages();
            const std::vector<std::string> oks = sipp_messages_starting(trace, "SIP/2.0 200");
            const std::vector<std::string> offers = sipp_requests_starting(trace, "INVITE ");
            ASSERT_FALSE(oks.empty());
            ASSERT_FALSE(offers.empty()) << trace;
            EXPECT_EQ(int(call_port), media_port(oks[0])) << oks[0];
            // The hold offer names the port the call's RTP uses.
            EXPECT_EQ(int(call_port), media_port(offers.back())) << offers.back();
            phone.on_hook();
        }
        stop_dsp();
    });
}

// The far end's offer decides the type the digits go under: its telephone-event
// map, under whatever number; without one the DTMF_PAYLOAD setting (101), but
// only when the offer gives 101 no codec of its own: with 101 as speex no
// telephone events go out at all (they would play as speex), the voice goes on
// as PCMU and one line says so.
TEST_F(TelephoneEventE2E, DigitsGoUnderTheOfferedEventTypeAndTheSettingOnlyWhereItIsFree) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    const struct {
        const char* name;
        const char* media; // the offer's media line and maps
        int events;        // payload type of the telephone events, -1 none
    } cases[] = {
        {"101 is speex", "RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 speex/8000\n", -1},
        {"telephone-event at 96", "RTP/AVP 0 96\na=rtpmap:0 PCMU/8000\na=rtpmap:96 telephone-event/8000\n"
                                  "a=fmtp:96 0-15\n", 96},
        {"no telephone-event, 101 left free", "RTP/AVP 0 97\na=rtpmap:0 PCMU/8000\na=rtpmap:97 speex/8000\n",
         101},
    };
    const std::string refused = "digits are not sent as RTP events for the session=1.";
    QD_RUN_IN_NETNS([&] {
        ASSERT_NO_FATAL_FAILURE(start_dsp());
        {
            Phone phone;
            RtpListener media(kFarMediaPort);
            ASSERT_TRUE(media.ok());
            int presses = 0;
            for (const auto& c : cases) {
                SCOPED_TRACE(c.name);
                const std::string sdp = "v=0\no=far 7 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
                                        "m=audio " + std::to_string(kFarMediaPort) + " " + c.media;
                const std::string body = far_invite("", "", sdp) + recv_response("100", " optional=\"true\"") +
                                         recv_response("180") + recv_response("200", " rrs=\"true\"") + far_ack() +
                                         recv_request("OPTIONS") + far_in_dialog("BYE", 2) + recv_response("200");
                const int refusals = traced_count(refused);
                SippPeer caller("caller", scenario("caller", body), kProxyPort, kPhone);
                ASSERT_TRUE(caller.started());
                ASSERT_TRUE(phone.wait_state(1, S_State_Ringing));
                phone.off_hook();
                ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));

                // Every packet from before the digit is read and left aside.
                std::vector<int> types(128); // packets of each payload type
                media.read_queued([](const std::vector<uint8_t>&) {});
                phone.press(BN_FIVE);
                ASSERT_TRUE(wait_traced("Session 1 send dtmf 5.", ++presses));
                auto count = [&](const std::vector<uint8_t>& d) { ++types[d[1] & 0x7F]; };
                if (c.events >= 0) {
                    EXPECT_TRUE(media.read_until(
                        [&](const std::vector<uint8_t>& d) {
                            count(d);
                            return (d[1] & 0x7F) == c.events && d.size() >= 16 && d[12] == 5 && (d[13] & 0x80);
                        },
                        10000))
                        << "no end of a telephone event of type " << c.events;
                } else {
                    // What was sent up to the digit, then the next 25 frames (half a
                    // second; the events would take the next eight).
                    media.read_queued(count);
                    int frames = 0;
                    EXPECT_TRUE(media.read_until(
                        [&](const std::vector<uint8_t>& d) {
                            count(d);
                            return ++frames >= 25;
                        },
                        10000));
                    EXPECT_EQ(refusals + 1, traced_count(refused));
                    EXPECT_LE(25, types[0]) << "the voice goes on";
                }
                for (int type = 1; type < 128; ++type)
                    EXPECT_TRUE(types[type] == 0 || type == c.events) << types[type] << " packets of type " << type;

                const std::vector<std::string> invites = sipp_requests_starting(caller.messages(), "INVITE ");
                ASSERT_EQ(1u, invites.size());
                ASSERT_TRUE(trigger_sipp(kProxyPort, header_of(invites[0], "Call-ID"), 1));
                EXPECT_EQ(0, caller.finish()) << caller.errors();
                EXPECT_TRUE(eventually([&] { return phone.state(1) == S_State_Idle; }));
                phone.on_hook();
            }
            EXPECT_EQ(1, traced_count(refused)) << "one line, for the call that offered 101 as speex";
        }
        stop_dsp();
    });
}

// Whether a UDP socket of this namespace is bound to the port, on IPv4 or on
// IPv6 (linphonec binds a dual-stack socket).
bool udp_port_bound_any(int port) {
    if (udp_port_bound(port))
        return true;
    char needle[16];
    std::snprintf(needle, sizeof needle, ":%04X ", unsigned(port));
    std::ifstream udp("/proc/net/udp6");
    for (std::string line; std::getline(udp, line);) {
        const size_t at = line.find(needle);
        if (at != std::string::npos && at < 48)
            return true;
    }
    return false;
}

// linphonec with its commands on standard input, its output in "out.log".
class Linphonec : public Peer {
public:
    Linphonec() : Peer("linphonec", kLinphonecPath) {}
    ~Linphonec() override {
        if (input_ >= 0) {
            command("quit");
            wait(3000);
            ::close(input_);
        }
    }
    bool start() {
        // Its own configuration: no video, no registration; the SIP port is set
        // by command once the core runs.
        std::ofstream(file("linphonerc")) << "[sip]\nsip_tcp_port=-1\nsip_tls_port=-1\nguess_hostname=0\n"
                                             "[rtp]\naudio_rtp_port=7078\n[video]\ndisplay=0\ncapture=0\n";
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0)
            return false;
        std::vector<std::string> all = {program_, "-c", file("linphonerc"), "-d", "4", "-l", file("linphone.log")};
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const std::string out = file("out.log");
        const std::string home = "HOME=" + dir();
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "HOME=", 5) != 0)
                env.push_back(*e);
        env.push_back(const_cast<char*>(home.c_str()));
        env.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pipe_fds[0], 0);
        posix_spawn_file_actions_addclose(&fa, pipe_fds[1]);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
        if (posix_spawn(&pid_, program_.c_str(), &fa, nullptr, argv.data(), env.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(pipe_fds[0]);
        input_ = pipe_fds[1];
        command_ = "linphonec -c linphonerc";
        if (pid_ <= 0)
            return false;
        // The core takes its SIP port by command (read once it runs); it is
        // ready once the port is bound.
        command("ports sip " + std::to_string(kLinphoneSipPort));
        return eventually([&] { return udp_port_bound_any(kLinphoneSipPort) || !running(); }, 20000) && running();
    }
    void command(const std::string& line) {
        const std::string text = line + "\n";
        if (input_ >= 0 && ::write(input_, text.data(), text.size()) != ssize_t(text.size()))
            std::printf("linphonec: command '%s' not written\n", line.c_str());
    }
    std::string output() const { return read_all(file("out.log")); }
    bool wait_output(const std::string& text, int timeout_ms) {
        return eventually([&] { return output().find(text) != std::string::npos; }, timeout_ms);
    }
    void print_logs() const override {
        Peer::print_logs();
        const std::string log = read_all(file("linphone.log"));
        std::printf("---- linphone.log (last part)\n%s\n",
                    log.substr(log.size() > 20000 ? log.size() - 20000 : 0).c_str());
        std::fflush(stdout);
    }

private:
    int input_ = -1;
};

TEST_F(TelephoneEventE2E, LinphonecCallsWithOpusFirstAndReceivesTheDigitAsATelephoneEvent) {
    E2E_REQUIRE_PROGRAM(kLinphonecPath);
    QD_RUN_IN_NETNS([&] {
        // linphonec counts its network as up only with a route beyond loopback:
        // the namespace's own eth0 (its media address; nothing leaves the namespace).
        ASSERT_EQ(0, std::system("ip route add default dev eth0 2>&1"));
        ASSERT_NO_FATAL_FAILURE(start_dsp());
        {
            Phone phone;
            Linphonec far;
            ASSERT_TRUE(far.start()) << far.output();
            far.command("call sip:1001@" + std::string(kPhone));
            ASSERT_TRUE(phone.wait_state(1, S_State_Ringing, 15000)) << far.output();
            phone.off_hook();
            ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
            ASSERT_TRUE(far.wait_output("connected.", 10000)) << far.output();

            const std::string sent = trace_text();
            const std::vector<std::string> answers = phone_sent(sent, "SIP/2.0 200");
            ASSERT_FALSE(answers.empty());
            EXPECT_NE(std::string::npos, answers[0].find("a=rtpmap:101 telephone-event/8000")) << answers[0];
            EXPECT_TRUE(wait_traced("dtmf_payload=101"));

            phone.press(BN_FIVE);
            EXPECT_TRUE(far.wait_output("Receiving tone 5", 10000)) << far.output();
            // linphonec hangs up (the phone's own requests of the dialog would go
            // to the proxy of its settings, which this test has not).
            far.command("terminate");
            EXPECT_TRUE(far.wait_output("ended", 10000)) << far.output();
            EXPECT_TRUE(phone.wait_state(1, S_State_Idle));
            phone.on_hook();
        }
        stop_dsp();
    });
}

} // namespace
