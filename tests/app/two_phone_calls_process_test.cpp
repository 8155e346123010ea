// test-labels: netns peer slow
// Two whole phones calling each other through kamailio: qd7 A (2001, 10.99.0.1)
// and qd7 B (2002, 10.99.0.2), each in a network namespace of its own joined by a
// veth pair, both registered to kamailio beside A. Each row of the table is one
// call driven through the phones' hook files and keys; what the users hear is
// read from the sound files of their DSPs, A's microphone sending 1004 Hz and
// B's 697 Hz, baresip (3003, beside A) a 440 Hz sine when a third party is
// needed. Rows: the call heard both ways and its end; hold and retrieve (A's
// earpiece file keeping both halves of the call); DTMF
// digits of A arriving at B as events; the call encrypted (SRTP keyed by MIKEY)
// still heard while a capture of the link finds the tone no longer readable (in
// the clear it is); blind and attended transfer of B to baresip (which does not
// end A's call that B's call replaces: A ends it); a conference of
// A, B and baresip. One row has no kamailio and no B: SIPp in its place is A's
// PBX, which parks A's call at A's park key and answers the pick-up A dials.
// One row gives A's settings pages the extremes they take (and the values past
// them, which they refuse) and, after the restart, logs in with A's new
// password on its site and calls B from A's new user on its new RTP ports.
#include "app/two_phones.h"

#include "support/audio_signal.h"
#include "support/baresip_process.h"
#include "support/form_encode.h"
#include "support/kamailio_process.h"
#include "support/netns.h"
#include "support/peer_child.h"
#include "support/sipp_process.h"
#include "support/tone_measure.h"
#include "support/tshark_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

namespace {

using qdtest::PhoneProcess;

constexpr double kToneA = 1004.0;
constexpr double kToneB = 697.0;
constexpr double kToneC = 440.0; // baresip's sine
constexpr int kProxyPort = 5070;

// A row of the table: what is done once both phones are registered.
struct Row {
    const char* name;
    const char* sip_settings; // more lines of both phones' SIP section
    void (*run)(class TwoPhoneCalls& t);
    bool two_phones = true; // false: the row starts what it needs itself
    const char* log_groups = ""; // more sections of both phones' qd7.ini
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class TwoPhoneCalls : public ::testing::TestWithParam<Row> {
public:
    void SetUp() override {
        std::string why;
        if (!qdtest::netns_available(&why))
            GTEST_SKIP() << why;
        if (::access(qdtest::kKamailioPath, X_OK) != 0)
            GTEST_SKIP() << "no kamailio";
        ASSERT_TRUE(net.create(&why)) << why;
        if (!GetParam().two_phones)
            return;
        qdtest::KamailioOptions k;
        k.address = qdtest::kNetA;
        k.port = kProxyPort;
        k.netns = net.path(0);
        proxy = std::make_unique<qdtest::KamailioProcess>(k);
        ASSERT_TRUE(proxy->start()) << proxy->log();
    }
    void TearDown() override {
        c.reset();
        b.reset();
        a.reset();
        proxy.reset();
    }

    std::unique_ptr<PhoneProcess> phone(const std::string& name, const std::string& user, int ns,
                                        const std::string& mic, bool display = false) {
        qdtest::PhoneOptions o;
        o.name = name;
        o.user = user;
        o.address = ns == 0 ? qdtest::kNetA : qdtest::kNetB;
        o.netns = net.path(ns);
        o.proxy = std::string(qdtest::kNetA) + ":" + std::to_string(kProxyPort);
        o.microphone = mic;
        o.sip_settings = GetParam().sip_settings;
        o.log_groups = std::string("[SS]\nenabled = 1\nmax_level = 2\n") + GetParam().log_groups;
        o.display = display;
        return std::make_unique<PhoneProcess>(o);
    }
    // Both phones started and registered.
    void start_both() {
        a = phone("A", "2001", 0, "tone 1004 -10");
        b = phone("B", "2002", 1, "tone 697 -10");
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(b->start());
        ASSERT_TRUE(proxy->wait_saved(2, 30000)) << proxy->log() << a->log() << b->log();
        ASSERT_TRUE(a->wait_log("Startup complete.")) << a->log();
        ASSERT_TRUE(b->wait_log("Startup complete.")) << b->log();
    }
    // A lifts the handset and dials B, B's line rings, B lifts its handset: each
    // hears the other's microphone.
    void call_a_to_b() {
        a->hook(true);
        ASSERT_TRUE(a->wait_log("Session 1 started tone")) << a->log(); // the dial tone
        ASSERT_TRUE(a->type("2002#"));
        ASSERT_TRUE(b->wait_log("SetDestination: " + std::string(qdtest::kNetA))) << a->log() << b->log();
        b->hook(true);
        ASSERT_TRUE(hears(*b, kToneA)) << report();
        ASSERT_TRUE(hears(*a, kToneB)) << report();
    }

    // The level (dBm0) of a tone over the last half second of a phone's earpiece.
    static double level(const PhoneProcess& p, double hz) {
        const qdtest::SoundRecording r = p.sound("earpiece");
        if (r.samples.size() < 4000)
            return -200.0;
        return qdtest::level_dbm0(r.last(0.5), hz);
    }
    // The earpiece comes to carry the tone (within 10 s)...
    static bool hears(const PhoneProcess& p, double hz) {
        return qdtest::eventually_true([&] { return level(p, hz) > -30.0; }, 10000);
    }
    // The phone's DSP makes the seconds of frames more (waited for at most 20 s),
    // read off its microphone's recording: a frame clock starved on a loaded
    // machine skips the steps it missed, so the time alone may give fewer.
    static bool runs_on(const PhoneProcess& p, double seconds) {
        const size_t wanted = p.sound("microphone").samples.size() + size_t(seconds * 8000.0);
        return qdtest::eventually_true([&] { return p.sound("microphone").samples.size() >= wanted; }, 20000);
    }
    // Carries it now.
    static bool hears_now(const PhoneProcess& p, double hz) { return level(p, hz) > -30.0; }
    // ... or to lose it.
    static bool stops_hearing(const PhoneProcess& p, double hz) {
        return qdtest::eventually_true([&] { return level(p, hz) < -50.0; }, 10000);
    }
    // The third party: baresip as 3003 beside A, registered, answering by itself
    // (or when told to: its command "accept"), its microphone a 440 Hz sine.
    void start_c(bool auto_answer = true) {
        qdtest::BaresipOptions o;
        o.auto_answer = auto_answer;
        o.address = qdtest::kNetA;
        o.port = 5090;
        o.user = "3003";
        o.registrar = std::string(qdtest::kNetA) + ":" + std::to_string(kProxyPort);
        o.net_interface = qdtest::kNetA;
        o.netns = net.path(0);
        o.audio_source = "ausine,440";
        o.audio_player = "alsa,null";
        o.modules = {"ausine", "alsa"};
        o.extra_config = "ausrc_srate\t\t48000\nausrc_channels\t\t2\n"; // all its sine source makes
        c = std::make_unique<qdtest::BaresipProcess>(o);
        ASSERT_TRUE(c->start()) << c->log();
    }
    std::string report() const {
        std::string out = "A: " + std::to_string(level(*a, kToneB)) + " dBm0 of B's tone, B: " +
                          std::to_string(level(*b, kToneA)) + " dBm0 of A's tone\n";
        out += "--- A\n" + a->log() + "--- B\n" + b->log();
        return c ? out + "--- C\n" + c->log() : out;
    }

    qdtest::NamespacePair net;
    std::unique_ptr<qdtest::KamailioProcess> proxy;
    std::unique_ptr<PhoneProcess> a, b;
    std::unique_ptr<qdtest::BaresipProcess> c;
};

// tshark on B's side of the link, capturing the UDP between the phones (SIP to
// and from the proxy left out) into a file; payloads() reads back the payloads of
// what it dissects as RTP from A.
class LinkCapture {
public:
    explicit LinkCapture(const std::string& netns) : dir_(qdtest::make_temp_dir("qd_link")) {
        pid_ = qdtest::spawn_peer({qdtest::kTsharkPath, "-i", "eth0", "-w", dir_ + "/link.pcapng", "-f",
                                   "udp and not port " + std::to_string(kProxyPort)},
                                  dir_ + "/tshark.log", netns);
        ready_ = qdtest::wait_peer_ready(pid_, 30000, [&] {
            return qdtest::read_text_file(dir_ + "/tshark.log").find("Capturing on") != std::string::npos;
        });
    }
    ~LinkCapture() {
        qdtest::stop_peer(pid_);
        qdtest::remove_tree(dir_);
    }
    bool ready() const { return ready_; }
    // Ends the capture; the payload bytes of each RTP packet A sent, in order.
    std::vector<std::vector<uint8_t>> packets_from_a() {
        qdtest::stop_peer(pid_);
        const std::string fields = qdtest::command_output(
            std::string(qdtest::kTsharkPath) + " -r " + dir_ + "/link.pcapng -o rtp.heuristic_rtp:TRUE -Y 'rtp && ip.src==" +
            qdtest::kNetA + "' -T fields -e rtp.payload 2>/dev/null");
        std::vector<std::vector<uint8_t>> packets(1);
        int nibbles = 0, value = 0;
        for (char c : fields) {
            if (c == '\n') {
                if (!packets.back().empty())
                    packets.emplace_back();
                nibbles = value = 0;
                continue;
            }
            const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                                                                      : -1;
            if (v < 0) {
                nibbles = 0;
                continue;
            }
            value = value * 16 + v;
            if (++nibbles == 2) {
                packets.back().push_back(uint8_t(value));
                nibbles = value = 0;
            }
        }
        if (packets.back().empty())
            packets.pop_back();
        return packets;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The share of A's tone in the power of the last second A sent (its last 50
// packets of 20 ms), each packet's payload read as u-law on its own and the
// shares averaged: near 1 in the clear; encrypted, the payload is noise that
// leaves the tone's frequency about 1/160 of a packet's power. The packets are
// not read as one stream: a frame that never reached the wire shifts the tone's
// phase in all that follows, and on a loaded machine frames go missing (the
// emulated DSP's clock wakes late and makes the steps it missed at once, and the
// phone's voice clock sends only the newest of the frames it finds waiting), so
// that a tone read across a second that lost a few frames looked like noise.
// -1 with fewer than 50 packets.
double tone_share_on_wire(const std::vector<std::vector<uint8_t>>& packets) {
    const size_t second = 50;
    if (packets.size() < second)
        return -1.0;
    double sum = 0;
    for (auto p = packets.end() - std::ptrdiff_t(second); p != packets.end(); ++p) {
        const std::vector<int16_t> pcm = qdtest::spandsp_decode(*p);
        double power = 0;
        for (int16_t x : pcm)
            power += double(x) * double(x);
        const double amplitude = pcm.empty() ? 0.0 : qdtest::sine_amplitude(pcm, kToneA);
        sum += power > 0 ? amplitude * amplitude / 2.0 / (power / double(pcm.size())) : 0.0;
    }
    return sum / double(second);
}

TEST_P(TwoPhoneCalls, Row) {
    if (GetParam().two_phones) {
        ASSERT_NO_FATAL_FAILURE(start_both());
    }
    GetParam().run(*this);
}

void basic_call(TwoPhoneCalls& t) {
    LinkCapture wire(t.net.path(1));
    ASSERT_TRUE(wire.ready());
    ASSERT_NO_FATAL_FAILURE(t.call_a_to_b());
    // In the clear, A's tone can be read off the wire.
    ASSERT_TRUE(t.runs_on(*t.a, 1.5)) << t.report();
    EXPECT_GT(tone_share_on_wire(wire.packets_from_a()), 0.5) << t.report();
    // B hangs up: A's call ends.
    t.b->hook(false);
    EXPECT_TRUE(t.stops_hearing(*t.a, kToneB)) << t.report();
}

void hold_and_retrieve(TwoPhoneCalls& t) {
    ASSERT_NO_FATAL_FAILURE(t.call_a_to_b());
    const qdtest::SoundRecording before = t.a->sound("earpiece");
    ASSERT_GE(before.samples.size(), 4000u);
    ASSERT_TRUE(t.a->key(qdtest::kKeyHold));
    EXPECT_TRUE(t.stops_hearing(*t.b, kToneA)) << t.report();
    ASSERT_TRUE(t.a->key(qdtest::kKeyCall1));
    EXPECT_TRUE(t.hears(*t.b, kToneA)) << t.report();
    EXPECT_TRUE(t.hears(*t.a, kToneB)) << t.report();
    // A's earpiece file holds the whole call: B before the hold, in the same file
    // that now carries B again.
    const qdtest::SoundRecording call = t.a->sound("earpiece");
    EXPECT_EQ(before.start, call.start) << t.report();
    ASSERT_GT(call.samples.size(), before.samples.size());
    const std::vector<int16_t> first_half(call.samples.begin() + std::ptrdiff_t(before.samples.size() - 4000),
                                          call.samples.begin() + std::ptrdiff_t(before.samples.size()));
    EXPECT_GT(qdtest::level_dbm0(first_half, kToneB), -30.0) << t.report();
}

void dtmf_digits(TwoPhoneCalls& t) {
    ASSERT_NO_FATAL_FAILURE(t.call_a_to_b());
    // Half a second apart, as a person keys them: a digit keyed while the one
    // before is still being sent takes over that one's remaining packets.
    ASSERT_TRUE(t.a->type("159#", 500));
    for (const char* digit : {"1", "5", "9", "#"})
        EXPECT_TRUE(t.b->wait_log(std::string("DTMF notification: ") + digit)) << t.report();
}

// Both phones encrypt every call: SRTP keyed by MIKEY, the tone still heard,
// nothing of it readable on the wire.
void encrypted_call(TwoPhoneCalls& t) {
    for (PhoneProcess* p : {t.a.get(), t.b.get()})
        ASSERT_TRUE(p->shell("emode 2")) << p->log();
    LinkCapture wire(t.net.path(1));
    ASSERT_TRUE(wire.ready());
    ASSERT_NO_FATAL_FAILURE(t.call_a_to_b());
    EXPECT_TRUE(t.a->wait_log("encrypted=yes")) << t.report();
    EXPECT_TRUE(t.b->wait_log("encrypted=yes")) << t.report();
    EXPECT_NE(std::string::npos, t.b->log().find("mikey=")) << t.report();
    ASSERT_TRUE(t.runs_on(*t.a, 1.5)) << t.report();
    const std::vector<std::vector<uint8_t>> packets = wire.packets_from_a();
    ASSERT_GE(packets.size(), 50u);
    EXPECT_LT(tone_share_on_wire(packets), 0.05) << t.report();
}

// A hands B over to baresip without asking: the transfer key puts B on hold, the
// number and the transfer key again send B to 3003. B and baresip talk.
void blind_transfer(TwoPhoneCalls& t) {
    ASSERT_NO_FATAL_FAILURE(t.start_c());
    ASSERT_NO_FATAL_FAILURE(t.call_a_to_b());
    ASSERT_TRUE(t.a->key(qdtest::kKeyTransfer));
    EXPECT_TRUE(t.stops_hearing(*t.b, kToneA)) << t.report();
    ASSERT_TRUE(t.a->wait_log("Session 2 started tone")) << t.report(); // the dial tone: A may dial
    ASSERT_TRUE(t.a->type("3003"));
    ASSERT_TRUE(t.a->key(qdtest::kKeyTransfer));
    EXPECT_TRUE(t.c->wait_log("Call established", 15000)) << t.report();
    EXPECT_TRUE(t.hears(*t.b, kToneC)) << t.report();
    t.a->hook(false);
}

// A calls B, then presses the transfer key and dials baresip (3003), which
// answers: the consultation call of an attended transfer.
void consult_baresip(TwoPhoneCalls& t) {
    ASSERT_NO_FATAL_FAILURE(t.start_c());
    ASSERT_NO_FATAL_FAILURE(t.call_a_to_b());
    ASSERT_TRUE(t.a->key(qdtest::kKeyTransfer));
    ASSERT_TRUE(t.a->wait_log("Session 2 started tone")) << t.report(); // the dial tone: A may dial
    ASSERT_TRUE(t.a->type("3003#"));
    ASSERT_TRUE(t.c->wait_log("Call established", 15000)) << t.report();
}

// A asks baresip first: the transfer key, the number and # call 3003, which
// answers; the transfer key again joins B and baresip and leaves A out.
void attended_transfer(TwoPhoneCalls& t) {
    ASSERT_NO_FATAL_FAILURE(consult_baresip(t));
    EXPECT_TRUE(t.hears(*t.a, kToneC)) << t.report(); // A talks to baresip
    EXPECT_FALSE(t.hears_now(*t.b, kToneA)) << t.report(); // B waits on hold
    ASSERT_TRUE(t.a->key(qdtest::kKeyTransfer));
    EXPECT_TRUE(t.hears(*t.b, kToneC)) << t.report();
    EXPECT_TRUE(t.stops_hearing(*t.a, kToneC)) << t.report();
    t.a->hook(false);
}

// What the phone's terminal prints of its line table ("Line 2: IDLE ...").
std::string line_table(const PhoneProcess& p) {
    const size_t from = p.log().size();
    if (!p.shell("s_hook_print"))
        return "(no prompt)";
    return p.log().substr(from);
}

// The values of a header of the messages the phone's log shows it sent
// ("Sending message to ..."), in order: of each such message that starts with
// start and has the header.
std::vector<std::string> sent_headers(const PhoneProcess& p, const std::string& start, const std::string& name) {
    std::vector<std::string> values;
    const std::string log = p.log();
    for (size_t at = log.find("Sending message to "); at != std::string::npos;
         at = log.find("Sending message to ", at + 1)) {
        const size_t msg = log.find_first_not_of(' ', log.find('\n', at) + 1);
        if (msg == std::string::npos || log.compare(msg, start.size(), start) != 0)
            continue;
        const size_t end = log.find("Sending message to ", msg);
        const std::string text = log.substr(msg, end == std::string::npos ? std::string::npos : end - msg);
        const size_t h = text.find("\n" + name + ":");
        if (h == std::string::npos)
            continue;
        const size_t from = text.find_first_not_of(" \t", h + name.size() + 2);
        values.push_back(text.substr(from, text.find_first_of("\r\n", from) - from));
    }
    return values;
}
// The first of them, empty when there is none.
std::string sent_header(const PhoneProcess& p, const std::string& start, const std::string& name) {
    const std::vector<std::string> values = sent_headers(p, start, name);
    return values.empty() ? "" : values.front();
}
std::string tag_param(const std::string& value) {
    const size_t at = value.find(";tag=");
    return at == std::string::npos ? "" : value.substr(at + 5, value.find_first_of(";> ", at + 5) - at - 5);
}

// baresip (3003) as the transferor of an attended transfer: it calls A, then B
// (the consultation), and refers A to B with the Replaces of its call with B in
// the Refer-To, escaped as another make writes it. A calls B with that Replaces
// unescaped; B's new call takes the consultation call's place: A and B talk, and
// B's second line never rings.
void attended_transfer_by_baresip(TwoPhoneCalls& t) {
    ASSERT_NO_FATAL_FAILURE(t.start_c());
    const std::string proxy = std::string(qdtest::kNetA) + ":" + std::to_string(kProxyPort);
    bool ok = false;
    t.c->command("dial", "sip:2001@" + proxy, &ok);
    ASSERT_TRUE(ok) << t.report();
    ASSERT_TRUE(t.a->wait_log("SetDestination: " + std::string(qdtest::kNetA))) << t.report();
    t.a->hook(true);
    ASSERT_TRUE(t.hears(*t.a, kToneC)) << t.report();
    t.c->command("dial", "sip:2002@" + proxy, &ok);
    ASSERT_TRUE(ok) << t.report();
    ASSERT_TRUE(t.b->wait_log("SetDestination: " + std::string(qdtest::kNetA))) << t.report();
    t.b->hook(true);
    ASSERT_TRUE(t.hears(*t.b, kToneC)) << t.report();
    // The consultation dialog as B answered it: its Call-ID, B's tag, baresip's.
    const std::string call_id = sent_header(*t.b, "SIP/2.0 200", "Call-ID");
    const std::string to_tag = tag_param(sent_header(*t.b, "SIP/2.0 200", "To"));
    const std::string from_tag = tag_param(sent_header(*t.b, "SIP/2.0 200", "From"));
    ASSERT_FALSE(call_id.empty() || to_tag.empty() || from_tag.empty()) << t.report();
    std::string escaped;
    for (char ch : call_id)
        escaped += ch == '@' ? std::string("%40") : std::string(1, ch);
    t.c->command("line", "1", &ok);
    ASSERT_TRUE(ok) << t.report();
    t.c->command("transfer",
                 "<sip:2002@" + proxy + "?Replaces=" + escaped + "%3Bto-tag%3D" + to_tag + "%3Bfrom-tag%3D" + from_tag +
                     ">",
                 &ok);
    ASSERT_TRUE(ok) << t.report();
    EXPECT_TRUE(t.hears(*t.a, kToneB)) << t.report();
    EXPECT_TRUE(t.hears(*t.b, kToneA)) << t.report();
    // A's INVITE named the consultation dialog as B knows it; B ended that call.
    EXPECT_EQ(call_id + ";to-tag=" + to_tag + ";from-tag=" + from_tag,
              sent_header(*t.a, "INVITE sip:2002@", "Replaces"))
        << t.report();
    EXPECT_TRUE(qdtest::eventually_true([&] { return sent_header(*t.b, "BYE ", "Call-ID") == call_id; })) << t.report();
    t.a->hook(false);
}

// As the attended transfer above, but A puts the handset down to complete it,
// and leaves. B calls baresip with the Replaces of A's call with it, which
// baresip, knowing nothing of Replaces, takes as a new call: B and baresip talk,
// and baresip keeps A's call too. After B's NOTIFY of the success, A ends that
// call itself with a BYE in its dialog, and A's line 2 goes idle.
void attended_transfer_to_a_target_without_replaces(TwoPhoneCalls& t) {
    ASSERT_NO_FATAL_FAILURE(consult_baresip(t));
    ASSERT_TRUE(t.hears(*t.a, kToneC)) << t.report(); // A talks to baresip
    t.a->hook(false);
    EXPECT_TRUE(t.hears(*t.b, kToneC)) << t.report();
    // B's NOTIFY of the success, answered by A.
    ASSERT_TRUE(qdtest::eventually_true([&] {
        for (const std::string& cseq : sent_headers(*t.a, "SIP/2.0 200", "CSeq"))
            if (cseq.find(" NOTIFY") != std::string::npos)
                return true;
        return false;
    })) << t.report();
    const std::string consultation = sent_header(*t.a, "INVITE sip:3003@", "Call-ID");
    ASSERT_FALSE(consultation.empty()) << t.report();
    EXPECT_TRUE(qdtest::eventually_true([&] { return sent_header(*t.a, "BYE sip:3003", "Call-ID") == consultation; }))
        << t.report();
    std::string table;
    EXPECT_TRUE(qdtest::eventually_true([&] {
        table = line_table(*t.a);
        return table.find("Line 2: IDLE") != std::string::npos;
    }))
        << table << t.report();
}

// A holds B, the conference key opens the second line, A calls baresip there,
// and the conference key joins all three: B hears both A and baresip.
void conference_of_three(TwoPhoneCalls& t) {
    ASSERT_NO_FATAL_FAILURE(t.start_c());
    ASSERT_NO_FATAL_FAILURE(t.call_a_to_b());
    ASSERT_TRUE(t.a->key(qdtest::kKeyHold));
    EXPECT_TRUE(t.stops_hearing(*t.b, kToneA)) << t.report();
    ASSERT_TRUE(t.a->key(qdtest::kKeyConference));
    ASSERT_TRUE(t.a->wait_log("Session 2 started tone")) << t.report(); // the dial tone: A may dial
    ASSERT_TRUE(t.a->type("3003#"));
    ASSERT_TRUE(t.c->wait_log("Call established", 15000)) << t.report();
    EXPECT_TRUE(t.hears(*t.a, kToneC)) << t.report();
    ASSERT_TRUE(t.a->key(qdtest::kKeyConference));
    EXPECT_TRUE(t.hears(*t.b, kToneA)) << t.report();
    EXPECT_TRUE(t.hears(*t.b, kToneC)) << t.report();
    EXPECT_TRUE(t.hears(*t.a, kToneB)) << t.report();
}

// What a forked child finds inside the network namespace at netns: true when
// body returns true there.
bool in_netns(const std::string& netns, const std::function<bool()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int ns = ::open(netns.c_str(), O_RDONLY);
        ::_exit(ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0 && body() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
sockaddr_in udp_address(const char* address, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address, &to.sin_addr);
    return to;
}
// Someone has the UDP port of the address bound.
bool udp_port_taken(const std::string& netns, const char* address, int port) {
    return in_netns(netns, [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in at = udp_address(address, port);
        const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 && errno == EADDRINUSE;
        ::close(fd);
        return taken;
    });
}
bool send_datagram(const std::string& netns, const char* address, int port, const std::string& text) {
    return in_netns(netns, [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in to = udp_address(address, port);
        const ssize_t n = ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        const bool sent = n == ssize_t(text.size());
        ::close(fd);
        return sent;
    });
}

// SIPp as the PBX of the phone beside it (where kamailio would be): the scenario
// "scenarios/park_pbx.xml", its trace and its end.
class SippPbx {
public:
    explicit SippPbx(const std::string& netns) : dir_(qdtest::make_temp_dir("qd_pbx")), netns_(netns) {
        const std::string scenario = std::string(QD_SOURCE_DIR) + "/tests/app/scenarios/park_pbx.xml";
        pid_ = qdtest::spawn_peer({qdtest::kSippPath, "-sf", scenario, "-i", qdtest::kNetA, "-p",
                                   std::to_string(kProxyPort), "-mi", qdtest::kNetA, "-rtp_echo", "-m", "4", "-aa",
                                   "-timeout", "90s", "-timeout_error", "-nostdin", "-key", "lb", "[", "-trace_msg",
                                   "-message_file", dir_ + "/msg.log", "-trace_err", "-error_file", dir_ + "/err.log"},
                                  dir_ + "/sipp.log", netns);
        ready_ = qdtest::wait_peer_ready(pid_, 10000,
                                         [&] { return udp_port_taken(netns_, qdtest::kNetA, kProxyPort); });
    }
    ~SippPbx() {
        qdtest::stop_peer(pid_);
        if (!std::getenv("QD_KEEP_PHONE_ROOTS"))
            qdtest::remove_tree(dir_);
    }
    bool ready() const { return ready_; }
    std::string messages() const { return qdtest::read_text_file(dir_ + "/msg.log"); }
    std::string report() const {
        return "--- PBX\n" + messages() + qdtest::read_text_file(dir_ + "/err.log") +
               qdtest::read_text_file(dir_ + "/sipp.log");
    }
    // The messages of the trace that start with the text (a request line or a
    // status line), each up to the next separator line.
    std::vector<std::string> starting(const std::string& start) const {
        const std::string trace = messages();
        std::vector<std::string> out;
        for (size_t at = trace.find("\n" + start); at != std::string::npos; at = trace.find("\n" + start, at + 1))
            out.push_back(trace.substr(at + 1, trace.find("\n----", at + 1) - at - 1));
        return out;
    }
    // Lets the subscription's part of the scenario go on: an OPTIONS on its
    // Call-ID, sent from inside the PBX's namespace.
    bool go_on() const {
        const std::vector<std::string> subscribes = starting("SUBSCRIBE ");
        if (subscribes.empty())
            return false;
        const std::string call_id = header(subscribes[0], "Call-ID");
        const std::string text = "OPTIONS sip:go@" + std::string(qdtest::kNetA) +
                                 " SIP/2.0\r\nVia: SIP/2.0/UDP " + qdtest::kNetA +
                                 ":9;branch=z9hG4bK-go\r\nFrom: <sip:test@" + qdtest::kNetA +
                                 ":9>;tag=go\r\nTo: <sip:pbx@" + qdtest::kNetA + ">\r\nCall-ID: " + call_id +
                                 "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        return send_datagram(netns_, qdtest::kNetA, kProxyPort, text);
    }
    // The end of the scenario (at most 30 s): SIPp's exit code, -1 when it runs on.
    int finish() {
        for (int i = 0; i < 600 && pid_ > 0; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    // The value of a header of a message ("" when it has none).
    static std::string header(const std::string& message, const std::string& name) {
        const size_t at = message.find("\n" + name + ":");
        if (at == std::string::npos)
            return "";
        const size_t from = message.find_first_not_of(" \t", at + name.size() + 2);
        const size_t end = message.find_first_of("\r\n", from);
        return message.substr(from, end == std::string::npos ? std::string::npos : end - from);
    }

private:
    std::string dir_;
    std::string netns_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// A's PBX parks A's call when asked to press A's park key: the phone refers the
// far end to the park extension "*7", the PBX's NOTIFY names the parking place,
// which A's display shows while A leaves the call. A then dials the park
// extension with the parking place and talks again. The PBX echoes A's voice, so
// A hears its own tone whenever it has the call.
void park_and_pick_up(TwoPhoneCalls& t) {
    if (::access(qdtest::kSippPath, X_OK) != 0)
        GTEST_SKIP() << "no SIPp";
    SippPbx pbx(t.net.path(0));
    ASSERT_TRUE(pbx.ready()) << pbx.report();
    t.a = t.phone("A", "2001", 0, "tone 1004 -10", true);
    ASSERT_TRUE(t.a->start());
    ASSERT_TRUE(t.a->wait_log("Startup complete.")) << t.a->log();
    // Registered with the PBX and subscribed to its events: the status report.
    ASSERT_TRUE(qdtest::eventually_true(
        [&] { return pbx.messages().find("name=korvan.event.phone.status") != std::string::npos; }))
        << pbx.report() << t.a->log();

    t.a->hook(true);
    ASSERT_TRUE(t.a->wait_log("Session 1 started tone")) << t.a->log(); // the dial tone
    ASSERT_TRUE(t.a->type("3000#"));
    ASSERT_TRUE(t.hears(*t.a, kToneA)) << pbx.report() << t.a->log();

    // The PBX presses the park key. The glass's segments read "Pr Id: 4711" so.
    ASSERT_TRUE(pbx.go_on());
    EXPECT_TRUE(qdtest::eventually_true([&] { return t.a->ask("lcd").find("[Pr 1d  4711 ") != std::string::npos; }))
        << t.a->ask("lcd") << pbx.report() << t.a->log();
    // A has left the call: its BYE is answered.
    EXPECT_TRUE(qdtest::eventually_true([&] { return !pbx.starting("BYE ").empty(); })) << pbx.report();
    const std::vector<std::string> refers = pbx.starting("REFER "); // a slow answer may draw it twice
    ASSERT_FALSE(refers.empty()) << pbx.report();
    EXPECT_EQ(0u, SippPbx::header(refers[0], "Refer-To").find("sip:*7@")) << refers[0];

    // The pick-up: the park extension and the parking place.
    t.a->hook(false);
    ASSERT_TRUE(qdtest::eventually_true([&] { return t.a->ask("lcd").find("4711") == std::string::npos; }))
        << t.a->ask("lcd");
    t.a->hook(true);
    ASSERT_TRUE(t.a->wait_log("Session 1 started tone", 2)) << t.a->log();
    // The earpiece's file stopped with the parked call; the pick-up adds to it.
    const size_t parked_at = t.a->sound("earpiece").samples.size();
    ASSERT_TRUE(t.a->type("*74711#"));
    EXPECT_TRUE(qdtest::eventually_true([&] {
        return t.a->sound("earpiece").samples.size() > parked_at + 4000 && t.hears_now(*t.a, kToneA);
    })) << pbx.report() << t.a->log();
    EXPECT_FALSE(pbx.starting("INVITE sip:*74711@").empty()) << pbx.report();
    t.a->hook(false);
    EXPECT_EQ(0, pbx.finish()) << pbx.report() << t.a->log();
}

// A phone with a proxy set that it does not register with (REGISTER_W_PROXY=No)
// has no proxy in use: the number it dials has no host and is never read as an
// address ("2002" would be 0.0.7.210). Nothing is sent; the person on the line
// hears the fast busy tone at once instead of silence.
void number_without_a_proxy_in_use(TwoPhoneCalls& t) {
    t.a = t.phone("A", "2001", 0, "");
    ASSERT_TRUE(t.a->start());
    ASSERT_TRUE(t.a->wait_log("Startup complete.")) << t.a->log();
    t.a->hook(true);
    ASSERT_TRUE(t.a->wait_log("Session 1 started tone")) << t.a->log(); // the dial tone
    ASSERT_TRUE(t.a->type("2002#"));
    EXPECT_TRUE(t.a->wait_log("Can not make call: 2002 names no host to send it to.")) << t.a->log();
    EXPECT_TRUE(t.a->wait_log("Session 1 started tone 6.")) << t.a->log(); // the fast busy tone
    EXPECT_EQ(0, t.a->count_log("Sending message to 0.0.7.210")) << t.a->log();
    EXPECT_EQ(0, t.a->count_log("INVITE sip:2002")) << t.a->log();
    t.a->hook(false);
}

// A's web site, reached from A's namespace as a browser there would: the
// session's cookie once logged in.
class Site {
public:
    explicit Site(const PhoneProcess& phone) : phone_(phone) {}
    bool login(const std::string& password) {
        cookie_.clear();
        const std::string answer =
            curl("--data-raw 'form=Login&nextAction=Login&Save=Login&password=" + password + "' " + url(""));
        const size_t at = answer.find("Set-Cookie: ");
        if (at != std::string::npos)
            cookie_ = answer.substr(at + 12, answer.find_first_of(";\r\n", at) - at - 12);
        return !cookie_.empty();
    }
    std::string page(const std::string& action) { return curl(url("?action=" + action)); }
    // Posts the page's form with these fields (name, value) and the form token.
    void post(const std::string& form, const std::vector<std::pair<std::string, std::string>>& fields) {
        const std::string shown = page(form);
        const size_t at = shown.find("name='csrf' value='");
        std::string data = "form=" + form + "&nextAction=" + form + "&Save=Update&csrf=" +
                           (at == std::string::npos ? std::string() : shown.substr(at + 19, 32));
        for (const auto& field : fields)
            data += "&" + field.first + "=" + qdtest::form_encode(field.second);
        curl("--data-raw '" + data + "' " + url(""));
    }
    // The page's message (the element "message").
    std::string message(const std::string& action) {
        const std::string shown = page(action);
        size_t at = shown.find("id=\"message\">");
        if (at == std::string::npos)
            return "(no message element)";
        at += 13;
        return shown.substr(at, shown.find("</p>", at) - at);
    }

private:
    static std::string url(const std::string& query) {
        return "'http://" + std::string(qdtest::kNetA) + "/qd7config" + query + "'";
    }
    std::string curl(const std::string& arguments) const {
        return phone_.curl((cookie_.empty() ? std::string() : "-H 'Cookie: " + cookie_ + "' ") + arguments);
    }
    const PhoneProcess& phone_;
    std::string cookie_;
};

// A's settings pages are given the extremes they take: the longest Device ID
// (every mark a SIP user name carries as it is), the highest RTP start port and
// the longest password; then the values just past them, which the pages refuse
// with what to write. After the restart asked for on the site, the phone logs in
// with that password, registers with that user and calls B with voice both ways
// on those RTP ports.
void extremes_taken_on_the_pages(TwoPhoneCalls& t) {
    const std::string user = "2001-_.!~*'()&=+$,;?/" + std::string(43, 'x');
    const std::string password(16, '7');
    ASSERT_EQ(64u, user.size());
    // The SIP page's fields as A was set up, the RTP start port given.
    const auto sip = [](const std::string& rtp_start_port) {
        return std::vector<std::pair<std::string, std::string>>{
            {"proxy_addr", qdtest::kNetA}, {"proxy_port", std::to_string(kProxyPort)}, {"register_w_proxy", "Yes"},
            {"registration_expires", "3600"}, {"subscription_expires", "3600"}, {"backup_proxy_addr", ""},
            {"rtp_start_port", rtp_start_port}, {"dtmf_payload", "101"}};
    };
    const auto names = [](const std::string& device_id) {
        return std::vector<std::pair<std::string, std::string>>{
            {"device_id", device_id}, {"normal_mode", "0"}, {"domain", ""}, {"voice_mail", "*86"}};
    };
    Site site(*t.a);
    ASSERT_TRUE(site.login("418263")) << t.a->log();
    site.post("PSettings_Names", names(user));
    site.post("PSettings_SIP", sip("64528"));
    site.post("Maint_ChangePwd", {{"old_password", "418263"}, {"password1", password}, {"password2", password}});
    EXPECT_EQ("Password changed", site.message("Maint_ChangePwd"));
    // Past the ends: refused, each with what to write.
    site.post("PSettings_Names", names("Desk 7"));
    EXPECT_EQ(0u, site.message("PSettings_Names").find("Device ID: write ")) << t.a->log();
    site.post("PSettings_SIP", sip("65535"));
    EXPECT_EQ(0u, site.message("PSettings_SIP").find("RTP start port: write a port from 1 to 64528")) << t.a->log();
    const std::string longer(20, '7');
    site.post("Maint_ChangePwd", {{"old_password", password}, {"password1", longer}, {"password2", longer}});
    EXPECT_EQ(0u, site.message("Maint_ChangePwd").find("Password should be at most 16 digits long"));

    // The restart the site asks for ends the program with 75; it starts again on
    // what it saved.
    site.page("Reboot");
    ASSERT_EQ(75, t.a->wait_exit(30000)) << t.a->log();
    const std::string saved = qdtest::read_text_file(t.a->path("/work/TOVB2.cfg"));
    EXPECT_NE(std::string::npos, saved.find("\nDEVICE_ID=" + user + "\n")) << saved;
    EXPECT_NE(std::string::npos, saved.find("\nRTP_START_PORT=64528\n")) << saved;
    ASSERT_TRUE(t.a->start(false));
    ASSERT_TRUE(t.a->wait_log("Startup complete.", 1, 30000)) << t.a->log();
    EXPECT_EQ(std::string::npos, t.a->log().find("Call control did not start")) << t.a->log();
    EXPECT_TRUE(qdtest::eventually_true([&] { return !t.proxy->bindings(user).empty(); }, 15000))
        << t.proxy->log() << t.a->log();
    EXPECT_FALSE(site.login("418263"));
    EXPECT_TRUE(site.login(password)) << t.a->log();

    ASSERT_NO_FATAL_FAILURE(t.call_a_to_b());
    // A's RTP is on its group from 64528.
    const std::string sockets = qdtest::command_output("nsenter --net=" + t.net.path(0) + " ss -uan 2>&1");
    EXPECT_NE(std::string::npos, sockets.find(":64528 ")) << sockets;
    t.b->hook(false);
    EXPECT_TRUE(t.stops_hearing(*t.a, kToneB)) << t.report();
}

// A asks baresip first, as in the attended transfer above, and puts the handset
// down to complete the transfer; B calls baresip, which turns that call away
// (486), and B tells A so. A puts baresip's call on its speaker and keeps B held.
// Baresip then hangs up: nobody is left on A's line 2, so it is free at once (no
// busy tone, the speaker off). A's line 1 key takes B back, the speaker key ends
// that call, and A lifts the handset and calls baresip again.
void attended_transfer_refused_after_the_hang_up(TwoPhoneCalls& t) {
    ASSERT_NO_FATAL_FAILURE(t.start_c(false));
    ASSERT_NO_FATAL_FAILURE(t.call_a_to_b());
    ASSERT_TRUE(t.a->key(qdtest::kKeyTransfer));
    ASSERT_TRUE(t.a->wait_log("Session 2 started tone")) << t.report(); // the dial tone: A may dial
    ASSERT_TRUE(t.a->type("3003#"));
    ASSERT_TRUE(t.c->wait_log("Incoming call", 15000)) << t.report();
    bool ok = false;
    t.c->command("accept", "", &ok);
    ASSERT_TRUE(ok) << t.report();
    ASSERT_TRUE(t.hears(*t.a, kToneC)) << t.report();
    t.a->hook(false);

    // B's call to baresip is turned away; A has baresip on its speaker.
    ASSERT_TRUE(t.c->wait_log("Incoming call", 15000, 2)) << t.report();
    t.c->command("hangup", "", &ok);
    ASSERT_TRUE(ok) << t.report();
    ASSERT_TRUE(t.a->wait_log("transfer refused by the far end (486)")) << t.report();
    const auto speaker_level = [&](double hz) {
        const qdtest::SoundRecording r = t.a->sound("speaker");
        return r.samples.size() < 4000 ? -200.0 : qdtest::level_dbm0(r.last(0.5), hz);
    };
    EXPECT_TRUE(qdtest::eventually_true([&] { return speaker_level(kToneC) > -30.0; }, 10000)) << t.report();

    // Baresip hangs up: A's line 2 is free, the speaker off.
    t.c->command("hangup", "", &ok);
    ASSERT_TRUE(ok) << t.report();
    std::string table;
    ASSERT_TRUE(qdtest::eventually_true([&] {
        table = line_table(*t.a);
        return table.find("SPKR: on\nLine 1: ON_HOLD (Special State Idle)\nLine 2: IDLE (Special State Idle)") !=
               std::string::npos;
    })) << table << t.report();

    // B back on A's speaker, then ended with the speaker key.
    ASSERT_TRUE(t.a->key(qdtest::kKeyCall1));
    EXPECT_TRUE(t.hears(*t.b, kToneA)) << t.report();
    EXPECT_TRUE(qdtest::eventually_true([&] { return speaker_level(kToneB) > -30.0; }, 10000)) << t.report();
    ASSERT_TRUE(t.a->key(qdtest::kKeySpeaker));
    EXPECT_TRUE(t.stops_hearing(*t.b, kToneA)) << t.report();

    // A new call to baresip from the handset.
    const int tones = t.a->count_log("Session 1 started tone");
    t.a->hook(true);
    ASSERT_TRUE(t.a->wait_log("Session 1 started tone", tones + 1)) << t.report(); // the dial tone
    ASSERT_TRUE(t.a->type("3003#"));
    ASSERT_TRUE(t.c->wait_log("Incoming call", 15000, 3)) << t.report();
    t.c->command("accept", "", &ok);
    EXPECT_TRUE(t.hears(*t.a, kToneC)) << t.report();
    t.a->hook(false);
    EXPECT_EQ(0, t.a->count_log("hook is ignored")) << t.report();
}

const Row kRows[] = {
    {"ACallsBAndEachHearsTheOther", "", basic_call},
    {"HoldSilencesTheCallAndRetrieveBringsItBack", "", hold_and_retrieve},
    {"DigitsOfAArriveAtBAsEvents", "", dtmf_digits},
    {"AnEncryptedCallIsHeardAndUnreadableOnTheWire", "", encrypted_call},
    {"BlindTransferHandsBToBaresip", "", blind_transfer},
    {"AttendedTransferJoinsBAndBaresip", "", attended_transfer},
    {"AttendedTransferCompletedOnHookEndsTheCallBaresipKeeps", "",
     attended_transfer_to_a_target_without_replaces, true, "[SIP]\nenabled = 1\nmax_level = 7\n"},
    {"AttendedTransferRefusedAfterTheHangUpLeavesNoDeadLine", "", attended_transfer_refused_after_the_hang_up, true,
     "[SIP]\nenabled = 1\nmax_level = 7\n"},
    {"AttendedTransferByBaresipJoinsAAndB", "", attended_transfer_by_baresip, true,
     "[SIP]\nenabled = 1\nmax_level = 7\n"},
    {"ConferenceOfThreeLetsBHearBoth", "", conference_of_three},
    {"TheParkedCallIsPickedUpByItsParkingPlace", "", park_and_pick_up, false},
    {"ANumberDialledWithoutAProxyInUseIsNeverSentToAnAddress", "REGISTER_W_PROXY=No\n",
     number_without_a_proxy_in_use, false, "[SIP]\nenabled = 1\nmax_level = 7\n"},
    {"ExtremesTakenOnThePagesStillLogInRegisterAndCall", "", extremes_taken_on_the_pages},
};

INSTANTIATE_TEST_SUITE_P(Calls, TwoPhoneCalls, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
