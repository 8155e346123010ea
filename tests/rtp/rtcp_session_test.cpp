// The RTCP part of a stream: the compound report on a real socket byte by byte,
// its reception block from the receiver's figures and the peer's last SR, report
// timing on a driven clock, the parser's trace of the peer's reports, and SRTCP and
// socket failures.
// test-labels: unit
#include "rtp/rtcp_session.h"

#include "core/manual_timer_clock.h"
#include "esl/esl_debug_manager.h"
#include "rtp/rtp_time.h"
#include "support/fake_protector.h"
#include "support/traced_sim_root.h"
#include "support/udp_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        b.push_back(uint8_t(v >> (8 * i)));
}

uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// RTCP packets of a peer, built field by field.
Bytes header(int count, int type, int words, bool padding = false) {
    return {uint8_t(0x80 | (padding ? 0x20 : 0) | count), uint8_t(type), uint8_t(words >> 8), uint8_t(words)};
}

Bytes block(uint32_t ssrc, uint32_t lost, uint32_t ext_seq) {
    Bytes b;
    for (uint32_t v : {ssrc, lost, ext_seq, 7u, 0u, 0u})
        put32(b, v);
    return b;
}

Bytes sr(uint32_t ssrc, uint32_t ntp_sec, uint32_t ntp_frac, std::vector<Bytes> blocks = {}) {
    Bytes b = header(int(blocks.size()), 200, 6 + 6 * int(blocks.size()));
    for (uint32_t v : {ssrc, ntp_sec, ntp_frac, 1234u, 10u, 1600u})
        put32(b, v);
    for (const Bytes& k : blocks)
        b.insert(b.end(), k.begin(), k.end());
    return b;
}

Bytes rr(uint32_t ssrc) {
    Bytes b = header(0, 201, 1);
    put32(b, ssrc);
    return b;
}

// One chunk per (SSRC, CNAME); each item list ends with its zero octets up to a word.
Bytes sdes(const std::vector<std::pair<uint32_t, std::string>>& chunks) {
    Bytes body;
    for (const auto& c : chunks) {
        put32(body, c.first);
        body.push_back(1);
        body.push_back(uint8_t(c.second.size()));
        body.insert(body.end(), c.second.begin(), c.second.end());
        do
            body.push_back(0);
        while (body.size() % 4);
    }
    Bytes b = header(int(chunks.size()), 202, int(body.size() / 4));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A STUN Binding Request as an ICE peer sends it to both ports of a stream as a
// connectivity check: header with the magic cookie, PRIORITY and ICE-CONTROLLED.
Bytes stun_binding_request() {
    Bytes b{0x00, 0x01, 0x00, 0x14};
    put32(b, 0x2112A442);
    for (uint32_t word : {0x0102A3A4u, 0xB1B2B3B4u, 0xC1C2C3C4u})
        put32(b, word);
    for (uint32_t word : {0x00240004u, 0x6E7F00FFu, 0x80290008u, 0x01234567u, 0x89ABCDEFu})
        put32(b, word);
    return b;
}

class RtcpSessionTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        qdtest::TracedSimRootTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("rtcp", {true, 5, 35}, true);
        ESL_Debug_Manager::instance()->set_group_config("qd_rtp", {true, 5, 35}, true);
        out_ = socket(AF_INET, SOCK_DGRAM, 0);
        // The sink is the remote RTP port + 1 (the port below it is never bound here).
        ASSERT_TRUE(sink_.ok());
        remote_ = RTP_Endpoint{INADDR_LOOPBACK, uint16_t(sink_.port() - 1)};
        from_.sin_family = AF_INET;
        from_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        from_.sin_port = htons(5001);
    }
    void TearDown() override {
        close(out_);
        qdtest::TracedSimRootTest::TearDown();
    }
    std::unique_ptr<RTCP_Session> make(const uint8_t* key = nullptr) {
        static const uint8_t salt[14] = {9};
        return std::make_unique<RTCP_Session>(out_, remote_, key, key ? salt : nullptr);
    }
    // The datagram that reached the sink, empty when none came.
    Bytes received() {
        std::string d;
        return sink_.receive(&d) ? Bytes(d.begin(), d.end()) : Bytes{};
    }
    bool nothing_received() {
        std::string d;
        return !sink_.receive(&d, 0);
    }
    bool feed(RTCP_Session& s, const Bytes& b) { return s.Receive(b.data(), int(b.size()), &from_); }
    // What was traced after offset `from`.
    std::string traced_since(size_t from) const { return trace_text().substr(std::min(from, trace_text().size())); }

    qdtest::ScopedManualClock clock_;
    qdtest::UdpListener sink_;
    int out_ = -1;
    RTP_Endpoint remote_;
    sockaddr_in from_{};
};

TEST_F(RtcpSessionTest, CompoundReportOnTheWire) {
    auto s = make();
    RTCP_Report_Input report;
    report.remote_ssrc = 0x55667788;
    report.last_seq = 100;
    report.cycles = 2;
    report.jitter = 12;
    report.expected = 50;
    report.received = 48;
    const timeval now = RTCP_Session::Now();
    s->SendReports(now, report, 0x1122AABB, RTCP_Sender_Input{8000, 50, 8000});
    Bytes got = received();

    timeval wall{};
    clock_->wall_time(wall);
    uint32_t ntp_sec = 0, ntp_frac = 0;
    QD::TimevalToNtp(wall, ntp_sec, ntp_frac);
    Bytes expected = {0x81, 200, 0, 12};
    for (uint32_t v : {0x1122AABBu, ntp_sec, ntp_frac, 8000u, 50u, 8000u, 0x55667788u, (10u << 24) | 2u,
                       (2u << 16) + 100u, 12u, 0u, 0u})
        put32(expected, v);
    expected = expected + Bytes{0x81, 202, 0, 5};
    put32(expected, 0x1122AABB);
    const std::string cname = "1122AABB@qd7";
    expected.push_back(1);
    expected.push_back(uint8_t(cname.size()));
    expected.insert(expected.end(), cname.begin(), cname.end());
    expected.push_back(0);
    expected.push_back(0);
    ASSERT_EQ(76u, got.size());
    EXPECT_EQ(expected, got);
}

TEST_F(RtcpSessionTest, ReceptionBlockFromTheReceiverAndThePeersReports) {
    auto s = make();
    struct Step {
        const char* name;
        Bytes peer;       // a datagram of the peer before the report (empty: none)
        int64_t after_ms; // clock advance between that datagram and the report
        uint32_t expected, received;
        uint32_t fraction, cumulative, lsr, dlsr;
    };
    const Step steps[] = {
        {"no report seen", {}, 0, 4, 4, 0, 0, 0, 0},
        {"one lost of four", {}, 0, 8, 7, 64, 1, 0, 0},
        {"no new packets", {}, 0, 8, 7, 0, 1, 0, 0},
        {"RR without blocks", rr(0x99), 1500, 12, 13, 0, 0xFFFFFF, 0, 98304},
        {"an SR", sr(0x99, 0x00012345, 0x6789ABCD), 250, 16, 17, 0, 0xFFFFFF, 0x23456789, 16384},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (!step.peer.empty()) {
            ASSERT_TRUE(feed(*s, step.peer));
        }
        clock_->advance_ms(step.after_ms);
        RTCP_Report_Input report;
        report.remote_ssrc = 0x77;
        report.last_seq = 65535;
        report.cycles = 3;
        report.expected = step.expected;
        report.received = step.received;
        s->SendReports(RTCP_Session::Now(), report, 0x42, RTCP_Sender_Input{});
        Bytes got = received();
        ASSERT_EQ(76u, got.size());
        const uint8_t* b = got.data() + 28;
        EXPECT_EQ(0x77u, get32(b));
        EXPECT_EQ(step.fraction, b[4]);
        EXPECT_EQ(step.cumulative, get32(b + 4) & 0xFFFFFF);
        EXPECT_EQ((3u << 16) + 65535u, get32(b + 8));
        EXPECT_EQ(step.lsr, get32(b + 16));
        EXPECT_EQ(step.dlsr, get32(b + 20));
    }
}

TEST_F(RtcpSessionTest, ReportTimingOnADrivenClock) {
    for (long seed : {1L, 7L, 1234L, 99999L}) {
        SCOPED_TRACE(seed);
        srand48(seed);
        const double first_r = drand48(), second_r = drand48();
        srand48(seed);
        const timeval created = RTCP_Session::Now();
        auto s = make();
        const long first = long(7.5 * (first_r + 0.5));
        EXPECT_GE(first, 3);
        EXPECT_LE(first, 11);
        EXPECT_EQ(created.tv_sec + first, s->Timer().next.tv_sec);
        EXPECT_EQ(created.tv_usec, s->Timer().next.tv_usec);
        EXPECT_DOUBLE_EQ(120.0, s->Timer().avg_rtcp_size);

        clock_->advance_us(int64_t(first) * 1000000 - 1);
        EXPECT_FALSE(s->IsDue(RTCP_Session::Now()));
        clock_->advance_us(1);
        EXPECT_TRUE(s->IsDue(RTCP_Session::Now()));

        // 100 octets of the peer enter the average at the next report.
        // (an SR, then a packet of an unknown type filling the rest)
        Bytes peer = sr(1, 2, 3) + header(0, 0, (100 - 28) / 4 - 1) + Bytes(100 - 28 - 4, 0);
        ASSERT_TRUE(feed(*s, peer));
        EXPECT_EQ(100u, s->Timer().received_octets);
        const timeval sent = RTCP_Session::Now();
        s->SendReports(sent, RTCP_Report_Input{}, 1, RTCP_Sender_Input{});
        EXPECT_FALSE(received().empty());
        EXPECT_DOUBLE_EQ(118.75, s->Timer().avg_rtcp_size);
        EXPECT_EQ(0u, s->Timer().received_octets);
        const long second = long(15.0 * (second_r + 0.5));
        EXPECT_GE(second, 7);
        EXPECT_LE(second, 22);
        EXPECT_EQ(sent.tv_sec + second, s->Timer().next.tv_sec);
        EXPECT_FALSE(s->IsDue(sent));
    }
}

TEST_F(RtcpSessionTest, ParsingThePeersReports) {
    const Bytes cname_then_three_zeros = [] {
        Bytes b = header(2, 202, 6);
        put32(b, 0xA1A2A3A4);
        b = b + Bytes{1, 3, 'a', 'b', 'c', 0, 0, 0};
        put32(b, 0xB1B2B3B4);
        return b + Bytes{1, 2, 'x', 'y', 0, 0, 0, 0};
    }();
    const struct {
        const char* name;
        Bytes datagram;
        bool kept;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    } cases[] = {
        {"SR, SDES and BYE to the end",
         sr(0x11223344, 3000000000u, 5, {block(0x42, 0x01000003, 0x20010)}) + sdes({{0x11223344, "peer@host"}}) +
             header(1, 203, 1) + Bytes{0x11, 0x22, 0x33, 0x44},
         true,
         {"[ SR ] SRC 11223344\n", "  NTP -1294967296 sec, 5 fr\n", "  rtp 1234\n", "  psent 10\n",
          "  osent 1600\n", "  SRC 00000042\n", "    Lost: frac 1, number 3\n",
          "    Last: seq  16, cycle 2, jitter 7, time 0, delay 0\n", "[ SDES ]\n", "  SRC 11223344\n",
          "    CNAME(\"peer@host\")\n", "[ BYE ] (4)\n"},
         {}},
        {"APP", header(0, 204, 2) + Bytes{'P', 'I', 'N', 'G', 0, 0, 0, 0}, true, {"[ APP ] (8)\n"}, {}},
        {"a padded packet is skipped", header(0, 201, 1, true) + Bytes{0xDE, 0xAD, 0xBE, 0xEF} + rr(0x12345678),
         true, {"[ RR ] SRC 12345678\n"}, {"DEADBEEF"}},
        {"a second chunk after three zero octets", cname_then_three_zeros, true,
         {"  SRC A1A2A3A4\n", "    CNAME(\"abc\")\n", "  SRC B1B2B3B4\n", "    CNAME(\"xy\")\n"}, {}},
        {"a 3-octet tail", rr(0x31) + Bytes{0x80, 0xC8, 0}, false,
         {"[ RR ] SRC 00000031\n", "RTCP packet dropped:  [from: 127.0.0.1:5001]\n"}, {}},
        {"an unknown type", header(0, 199, 1) + Bytes{1, 2, 3, 4} + rr(0x32), true,
         {"--- UNKNOWN 199 --- (12)\n", "[ RR ] SRC 00000032\n"}, {}},
        {"a short SR", header(0, 200, 6) + Bytes(20, 0), false,
         {"RTCP packet dropped: get_next_ptr(line ", ") remain 20 < required 24 bytes [from: 127.0.0.1:5001]\n"},
         {"[ SR ]"}},
        {"a STUN Binding Request", stun_binding_request(), false,
         {"RTCP packet dropped: unsupported RTCP version 0 [from: 127.0.0.1:5001]\n"}, {"UNKNOWN"}},
        {"an SDES item past the end", header(1, 202, 2) + Bytes{0, 0, 0, 9, 1, 200, 'a', 'b'}, false,
         {"remain 2 < required 200 bytes"}, {"CNAME"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = make();
        const size_t from = trace_text().size();
        EXPECT_EQ(c.kept, feed(*s, c.datagram));
        const std::string lines = traced_since(from);
        for (const std::string& line : c.lines)
            EXPECT_NE(std::string::npos, lines.find(line)) << line << "\nin:\n" << lines;
        for (const std::string& line : c.absent)
            EXPECT_EQ(std::string::npos, lines.find(line)) << line;
        EXPECT_EQ(c.kept ? c.datagram.size() : 0u, s->Timer().received_octets);
    }
}

// With the group at its shipping level (warnings), STUN checks at the RTCP port
// leave no line at all, and nothing of them counts as received RTCP.
TEST_F(RtcpSessionTest, StunChecksAtTheRtcpPortLeaveNoWarning) {
    ESL_Debug_Manager::instance()->set_group_config("rtcp", {true, ESL_Debug_Group::WARNING, 35}, true);
    auto s = make();
    const size_t from = trace_text().size();
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(feed(*s, stun_binding_request()));
    EXPECT_EQ("", traced_since(from));
    EXPECT_EQ(0u, s->Timer().received_octets);
    EXPECT_FALSE(s->ReportReceived());
    // A report after them is read as ever.
    ASSERT_TRUE(feed(*s, rr(0x33)));
    EXPECT_TRUE(s->ReportReceived());
}

TEST_F(RtcpSessionTest, ValuesReadBeforeADropStayAndTheLastBlockIsKept) {
    auto s = make();
    // Two blocks announced, one present: the SR's time and the first block stay.
    Bytes cut = sr(0x5, 0x00010002, 0x00030004, {block(0xA, 0x02000005, 77), block(0xB, 0, 0)});
    cut.resize(cut.size() - 24);
    EXPECT_FALSE(feed(*s, cut));
    EXPECT_TRUE(s->ReportReceived());
    EXPECT_EQ(0xAu, s->LastBlock()[0]);
    EXPECT_EQ(0x02000005u, s->LastBlock()[1]);
    s->SendReports(RTCP_Session::Now(), RTCP_Report_Input{}, 1, RTCP_Sender_Input{});
    Bytes got = received();
    ASSERT_EQ(76u, got.size());
    EXPECT_EQ(0x00020003u, get32(got.data() + 28 + 16));

    ASSERT_TRUE(feed(*s, sr(0x5, 1, 2, {block(0xC, 0, 1), block(0xD, 0x00FFFFFF, 2)})));
    EXPECT_EQ(0xDu, s->LastBlock()[0]);
    EXPECT_TRUE(traced("    Lost: frac 0, number -1\n"));
}

TEST_F(RtcpSessionTest, SrtcpAndSocketFailures) {
    qdtest::FakeProtectorFactory fake;
    qdtest::ProtectorScope scope(&fake);
    const uint8_t key[16] = {3, 1, 4};
    static const uint8_t salt[14] = {9};
    auto s = make(key);
    auto peer = fake.MakeSrtcpEncryptor(key, salt, 3);
    const Bytes report = rr(0x77);
    uint8_t* sealed = nullptr;
    int n = 0;
    ASSERT_EQ(0, peer->srtcp_protect(report.data(), int(report.size()), &sealed, &n));
    const Bytes datagram(sealed, sealed + n);
    ASSERT_TRUE(feed(*s, datagram));
    EXPECT_EQ(report.size(), s->Timer().received_octets);

    fake.forced = 7;
    EXPECT_FALSE(feed(*s, datagram));
    EXPECT_TRUE(traced("RTCP packet dropped: decryptor error: 7 [from: 127.0.0.1:5001]\n"));
    EXPECT_EQ(report.size(), s->Timer().received_octets);

    // A report that could not be protected is not sent; the next one is scheduled.
    clock_->advance_ms(30000);
    timeval now = RTCP_Session::Now();
    s->SendReports(now, RTCP_Report_Input{}, 1, RTCP_Sender_Input{});
    EXPECT_TRUE(traced("encrypt error 7\n"));
    EXPECT_TRUE(nothing_received());
    EXPECT_FALSE(s->IsDue(now));

    fake.forced = 0;
    clock_->advance_ms(30000);
    s->SendReports(RTCP_Session::Now(), RTCP_Report_Input{}, 1, RTCP_Sender_Input{});
    Bytes got = received();
    EXPECT_EQ(76u + 4u, got.size()) << "the fake's tag";

    // A closed socket: logged, no retry, the next report still scheduled.
    auto broken = std::make_unique<RTCP_Session>(-1, remote_, nullptr, nullptr);
    clock_->advance_ms(30000);
    now = RTCP_Session::Now();
    broken->SendReports(now, RTCP_Report_Input{}, 1, RTCP_Sender_Input{});
    EXPECT_TRUE(traced("SendReport: sendto(76) error 9\n"));
    EXPECT_FALSE(broken->IsDue(now));
}

} // namespace
