// test-labels: netns peer slow
// Two whole phones calling each other through kamailio: qd7 A (2001, 10.99.0.1)
// and qd7 B (2002, 10.99.0.2), each in a network namespace of its own joined by a
// veth pair, both registered to kamailio beside A. Each row of the table is one
// call driven through the phones' hook files and keys; what the users hear is
// read from the sound files of their DSPs, A's microphone sending 1004 Hz and
// B's 697 Hz, baresip (3003, beside A) a 440 Hz sine when a third party is
// needed. Rows: the call heard both ways and its end; hold and retrieve; DTMF
// digits of A arriving at B as events; the call encrypted (SRTP keyed by MIKEY)
// still heard while a capture of the link finds the tone no longer readable (in
// the clear it is); blind and attended transfer of B to baresip; a conference of
// A, B and baresip.
#include "app/two_phones.h"

#include "support/audio_signal.h"
#include "support/baresip_process.h"
#include "support/kamailio_process.h"
#include "support/netns.h"
#include "support/peer_child.h"
#include "support/tone_measure.h"
#include "support/tshark_capture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <thread>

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
                                        const std::string& mic) {
        qdtest::PhoneOptions o;
        o.name = name;
        o.user = user;
        o.address = ns == 0 ? qdtest::kNetA : qdtest::kNetB;
        o.netns = net.path(ns);
        o.proxy = std::string(qdtest::kNetA) + ":" + std::to_string(kProxyPort);
        o.microphone = mic;
        o.sip_settings = GetParam().sip_settings;
        o.log_groups = "[SS]\nenabled = 1\nmax_level = 2\n";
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
    // Carries it now.
    static bool hears_now(const PhoneProcess& p, double hz) { return level(p, hz) > -30.0; }
    // ... or to lose it.
    static bool stops_hearing(const PhoneProcess& p, double hz) {
        return qdtest::eventually_true([&] { return level(p, hz) < -50.0; }, 10000);
    }
    // The third party: baresip as 3003 beside A, registered, answering by itself,
    // its microphone a 440 Hz sine.
    void start_c() {
        qdtest::BaresipOptions o;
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
    // Ends the capture, after two more seconds of the call; the payload bytes of
    // the RTP packets A sent, in order.
    std::vector<uint8_t> payloads_from_a() {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        qdtest::stop_peer(pid_);
        const std::string fields = qdtest::command_output(
            std::string(qdtest::kTsharkPath) + " -r " + dir_ + "/link.pcapng -o rtp.heuristic_rtp:TRUE -Y 'rtp && ip.src==" +
            qdtest::kNetA + "' -T fields -e rtp.payload 2>/dev/null");
        std::vector<uint8_t> bytes;
        int nibbles = 0, value = 0;
        for (char c : fields) {
            const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                                                                      : -1;
            if (v < 0) {
                nibbles = 0;
                continue;
            }
            value = value * 16 + v;
            if (++nibbles == 2) {
                bytes.push_back(uint8_t(value));
                nibbles = value = 0;
            }
        }
        return bytes;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The share of A's tone in the power of the last second the wire carried, read
// as u-law: near 1 in the clear; encrypted, the payload is noise that leaves the
// tone's frequency about 1/4000 of it.
double tone_share_on_wire(const std::vector<uint8_t>& payloads) {
    if (payloads.size() < 8000)
        return -1.0;
    const std::vector<int16_t> pcm = qdtest::spandsp_decode(payloads);
    const std::vector<int16_t> last(pcm.end() - 8000, pcm.end());
    double power = 0;
    for (int16_t x : last)
        power += double(x) * double(x);
    const double amplitude = qdtest::sine_amplitude(last, kToneA);
    return power > 0 ? amplitude * amplitude / 2.0 / (power / double(last.size())) : 0.0;
}

TEST_P(TwoPhoneCalls, Row) {
    ASSERT_NO_FATAL_FAILURE(start_both());
    GetParam().run(*this);
}

void basic_call(TwoPhoneCalls& t) {
    LinkCapture wire(t.net.path(1));
    ASSERT_TRUE(wire.ready());
    ASSERT_NO_FATAL_FAILURE(t.call_a_to_b());
    // In the clear, A's tone can be read off the wire.
    EXPECT_GT(tone_share_on_wire(wire.payloads_from_a()), 0.5);
    // B hangs up: A's call ends.
    t.b->hook(false);
    EXPECT_TRUE(t.stops_hearing(*t.a, kToneB)) << t.report();
}

void hold_and_retrieve(TwoPhoneCalls& t) {
    ASSERT_NO_FATAL_FAILURE(t.call_a_to_b());
    ASSERT_TRUE(t.a->key(qdtest::kKeyHold));
    EXPECT_TRUE(t.stops_hearing(*t.b, kToneA)) << t.report();
    ASSERT_TRUE(t.a->key(qdtest::kKeyCall1));
    EXPECT_TRUE(t.hears(*t.b, kToneA)) << t.report();
    EXPECT_TRUE(t.hears(*t.a, kToneB)) << t.report();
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
    const std::vector<uint8_t> payloads = wire.payloads_from_a();
    ASSERT_GE(payloads.size(), 8000u);
    EXPECT_LT(tone_share_on_wire(payloads), 0.05) << t.report();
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

// A asks baresip first: the transfer key, the number and # call 3003, which
// answers; the transfer key again joins B and baresip and leaves A out.
void attended_transfer(TwoPhoneCalls& t) {
    ASSERT_NO_FATAL_FAILURE(t.start_c());
    ASSERT_NO_FATAL_FAILURE(t.call_a_to_b());
    ASSERT_TRUE(t.a->key(qdtest::kKeyTransfer));
    ASSERT_TRUE(t.a->wait_log("Session 2 started tone")) << t.report(); // the dial tone: A may dial
    ASSERT_TRUE(t.a->type("3003#"));
    ASSERT_TRUE(t.c->wait_log("Call established", 15000)) << t.report();
    EXPECT_TRUE(t.hears(*t.a, kToneC)) << t.report(); // A talks to baresip
    EXPECT_FALSE(t.hears_now(*t.b, kToneA)) << t.report(); // B waits on hold
    ASSERT_TRUE(t.a->key(qdtest::kKeyTransfer));
    EXPECT_TRUE(t.hears(*t.b, kToneC)) << t.report();
    EXPECT_TRUE(t.stops_hearing(*t.a, kToneC)) << t.report();
    t.a->hook(false);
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

const Row kRows[] = {
    {"ACallsBAndEachHearsTheOther", "", basic_call},
    {"HoldSilencesTheCallAndRetrieveBringsItBack", "", hold_and_retrieve},
    {"DigitsOfAArriveAtBAsEvents", "", dtmf_digits},
    {"AnEncryptedCallIsHeardAndUnreadableOnTheWire", "", encrypted_call},
    {"BlindTransferHandsBToBaresip", "", blind_transfer},
    {"AttendedTransferJoinsBAndBaresip", "", attended_transfer},
    {"ConferenceOfThreeLetsBHearBoth", "", conference_of_three},
};

INSTANTIATE_TEST_SUITE_P(Calls, TwoPhoneCalls, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
