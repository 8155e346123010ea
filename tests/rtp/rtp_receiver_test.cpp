// The receiving half of an RTP stream on real packets: what is dropped and why,
// telephone events, voice and its payload type, RFC 3550 sequence and jitter
// statistics, voice activity on a driven clock, and playout reads.
// test-labels: unit
#include "rtp/rtp_receiver.h"

#include "core/manual_timer_clock.h"
#include "core/ut_log.h"
#include "esl/esl_debug_manager.h"
#include "rtp/rtp_buffer.h"
#include "support/recording_notify.h"
#include "support/fake_protector.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Packet {
    int version = 2;
    bool marker = false;
    int pt = 0;
    uint16_t seq = 1;
    uint32_t ts = 160;
    uint32_t ssrc = 0xABCD;
    int csrc = 0;
    int extension_words = -1; // -1: no extension
    int padding = 0;
    std::vector<uint8_t> payload = std::vector<uint8_t>(160, 0x55);

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> p = {uint8_t((version << 6) | (padding ? 0x20 : 0) | (extension_words >= 0 ? 0x10 : 0) |
                                          (csrc & 15)),
                                  uint8_t((marker ? 0x80 : 0) | (pt & 0x7F)), uint8_t(seq >> 8), uint8_t(seq),
                                  uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts),
                                  uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
        for (int i = 0; i < csrc; ++i)
            p.insert(p.end(), {0xC0, 0, 0, uint8_t(i)});
        if (extension_words >= 0) {
            p.insert(p.end(), {0xBE, 0xDE, 0, uint8_t(extension_words)});
            for (int i = 0; i < extension_words; ++i)
                p.insert(p.end(), {0xEE, 0xEE, 0xEE, 0xEE});
        }
        p.insert(p.end(), payload.begin(), payload.end());
        for (int i = 1; i < padding; ++i)
            p.push_back(0);
        if (padding)
            p.push_back(uint8_t(padding));
        return p;
    }
};

Packet event(int code, uint32_t ts, bool marker = false, int pt = 101) {
    Packet p;
    p.pt = pt;
    p.ts = ts;
    p.marker = marker;
    p.payload = {uint8_t(code), 0x0A, 0x01, 0x40};
    return p;
}

bool same_stats(const RTP_Receiver_Stats& a, const RTP_Receiver_Stats& b) {
    return a.remote_ssrc == b.remote_ssrc && a.last_seq == b.last_seq && a.cycles == b.cycles &&
           a.jitter == b.jitter && a.max_jitter == b.max_jitter && a.expected == b.expected &&
           a.received == b.received && a.refused == b.refused;
}

class RtpReceiverTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        qdtest::TracedSimRootTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("rtp", {true, 5, 35}, true);
        ESL_Debug_Manager::instance()->set_group_config("qd_rtp", {true, 5, 35}, true);
        from.sin_family = AF_INET;
        from.sin_port = htons(4000);
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    // A receiver on the simple buffer that plays at once (max_jitter 0).
    std::unique_ptr<RTP_Receiver> make(int32_t pt = 0, const uint8_t* key = nullptr, int32_t max_jitter = 0,
                                       int32_t jb_mode = 0) {
        static const uint8_t salt[14] = {};
        return std::make_unique<RTP_Receiver>(-1, RTP_Endpoint{}, pt, &notify, key, key ? salt : nullptr, 0,
                                              0xABCD, max_jitter, jb_mode, true);
    }
    bool feed(RTP_Receiver& r, const Packet& p) {
        std::vector<uint8_t> b = p.bytes();
        return r.Receive(b.data(), int(b.size()), &from);
    }
    sockaddr_in from{};
    qdtest::RecordingNotify notify;
};

TEST_F(RtpReceiverTest, BadDatagramsAreDroppedAndChangeNothing) {
    qdtest::FakeProtectorFactory fake;
    qdtest::ProtectorScope scope(&fake);
    const uint8_t key[16] = {1};
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool encrypted;
        const char* text;
    } cases[] = {
        {"11 bytes", [] { auto b = Packet().bytes(); b.resize(11); return b; }(), false,
         "get_next_ptr() error"},
        {"version 3", [] { Packet p; p.version = 3; return p.bytes(); }(), false, "unsupported RTP version 3"},
        {"version 0", [] { Packet p; p.version = 0; return p.bytes(); }(), false, "unsupported RTP version 0"},
        {"version 1", [] { Packet p; p.version = 1; return p.bytes(); }(), false, "unsupported RTP version 1"},
        {"payload type 9", [] { Packet p; p.pt = 9; return p.bytes(); }(), false, "unsupported payload type 9"},
        {"CC 15 in 20 bytes", [] { Packet p; p.csrc = 0; p.payload.assign(8, 0); auto b = p.bytes(); b[0] |= 15; return b; }(),
         false, "get_next_ptr() error"},
        {"padding 200", [] { Packet p; p.payload.assign(20, 0); p.padding = 1; auto b = p.bytes(); b.back() = 200; return b; }(),
         false, "get_next_ptr() error"},
        {"extension of 3 words with one", [] { Packet p; p.payload.clear(); p.extension_words = 1; auto b = p.bytes(); b[15] = 3; return b; }(),
         false, "get_next_ptr() error"},
        {"decrypt error", Packet().bytes(), true, "decrypt error: 7"},
    };
    static const uint8_t salt[14] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notify.seen.clear();
        // With no payload type negotiated, any voice type would be learned: the
        // stream then starts with events.
        const bool learning = std::string(c.name) == "payload type 9";
        auto r = make(learning ? -1 : 0, c.encrypted ? key : nullptr);
        auto sealer = fake.MakeSrtpEncryptor(key, salt, 3);
        // Two good packets first, so that every statistic has a value.
        for (uint16_t seq = 1; seq <= 2; ++seq) {
            Packet good = learning ? event(3, 160u * seq) : Packet();
            good.seq = seq;
            good.ts = 160u * seq;
            std::vector<uint8_t> b = good.bytes();
            if (c.encrypted) {
                uint8_t* out = nullptr;
                int n = 0;
                ASSERT_EQ(0, sealer->protect(b.data(), int(b.size()), &out, &n));
                b.assign(out, out + n);
            }
            ASSERT_TRUE(r->Receive(b.data(), int(b.size()), &from));
        }
        RTP_Receiver_Stats before = r->GetStats();
        int queued = r->Buffer().GetPacketCount();
        size_t heard = notify.seen.size();
        fake.forced = c.encrypted ? 7 : 0;
        EXPECT_FALSE(r->Receive(c.bytes.data(), int(c.bytes.size()), &from));
        fake.forced = 0;
        EXPECT_TRUE(traced(std::string("RTP packet dropped: ") + c.text + " [from: 127.0.0.1:4000]"));
        EXPECT_TRUE(same_stats(before, r->GetStats()));
        EXPECT_EQ(queued, r->Buffer().GetPacketCount());
        EXPECT_EQ(heard, notify.seen.size());
    }
}

TEST_F(RtpReceiverTest, AcceptedShapesOfVoicePackets) {
    const struct {
        const char* name;
        Packet packet;
        size_t payload; // octets queued
    } cases[] = {
        {"header only", [] { Packet p; p.payload.clear(); return p; }(), 0},
        {"CSRC and extension", [] { Packet p; p.csrc = 3; p.extension_words = 2; return p; }(), 160},
        {"padding", [] { Packet p; p.padding = 4; return p; }(), 160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = make(0);
        ASSERT_TRUE(feed(*r, c.packet));
        ASSERT_EQ(1, r->Buffer().GetPacketCount());
        uint8_t frame[400], header[12];
        std::memset(frame, 0, sizeof frame);
        // The simple buffer plays once more than four are queued.
        for (int i = 1; i <= 4; ++i) {
            Packet more = c.packet;
            more.seq = uint16_t(c.packet.seq + i);
            ASSERT_TRUE(feed(*r, more));
        }
        EXPECT_EQ(int(c.payload), r->Read(frame, sizeof frame, header));
        if (c.payload) {
            EXPECT_EQ(0x55, frame[c.payload - 1]);
        }
    }
}

TEST_F(RtpReceiverTest, TelephoneEvents) {
    auto r = make(0);
    const struct {
        Packet packet;
        bool told;
    } steps[] = {
        {event(5, 1000), true},          {event(5, 1000), false}, {event(5, 1160), false},
        {event(5, 1160, true), true},    {event(6, 2000, false, 96), true},
        {event(6, 2000, false, 127), false}, {event(7, 5000, false, 127), true},
    };
    int n = 0;
    for (const auto& s : steps) {
        size_t before = notify.seen.size();
        Packet p = s.packet;
        p.seq = uint16_t(10 + n++);
        ASSERT_TRUE(feed(*r, p));
        EXPECT_EQ(before + (s.told ? 1 : 0), notify.seen.size()) << n;
    }
    EXPECT_EQ((std::vector<std::string>{"dtmf 5", "dtmf 5", "dtmf 6", "dtmf 7"}), notify.seen);
    EXPECT_FALSE(r->VoiceActive()) << "events never start voice";
    EXPECT_EQ(0, r->Buffer().GetPacketCount());
    EXPECT_TRUE(traced("rx dtmf 5/16 encr: no"));
    EXPECT_TRUE(traced("seq 13, ts 1160 [ev 5, e 0, dur 40]  M"));
    EXPECT_TRUE(traced("seq 10, ts 1000 [ev 5, e 0, dur 40] \n"));
}

TEST_F(RtpReceiverTest, VoicePayloadTypes) {
    {
        auto r = make(8);
        Packet pcmu;
        RTP_Receiver_Stats before = r->GetStats();
        EXPECT_TRUE(feed(*r, pcmu));
        EXPECT_TRUE(traced("unexpected payload: 0 ssrc=0 expected 8"));
        EXPECT_TRUE(same_stats(before, r->GetStats()));
        EXPECT_EQ(0, r->Buffer().GetPacketCount());
        EXPECT_TRUE(notify.seen.empty());
    }
    {
        auto r = make(-1);
        Packet g729;
        g729.pt = 18;
        g729.payload.assign(20, 1);
        g729.ssrc = 0x1234;
        ASSERT_TRUE(feed(*r, g729));
        EXPECT_EQ(18, r->ExpectedPayloadType());
        EXPECT_EQ(0x1234u, r->GetStats().remote_ssrc);
        Packet pcmu;
        pcmu.seq = 2;
        EXPECT_TRUE(feed(*r, pcmu));
        EXPECT_EQ(1, r->Buffer().GetPacketCount());
        EXPECT_TRUE(traced("rx 32 seq: 1 encr: no g729"));
    }
    {
        // A buffer that never plays: the 101st packet is refused.
        auto r = make(0, nullptr, 1000);
        for (int i = 0; i < 101; ++i) {
            Packet p;
            p.seq = uint16_t(i);
            ASSERT_TRUE(feed(*r, p));
        }
        EXPECT_EQ(1u, r->GetStats().refused);
    }
}

TEST_F(RtpReceiverTest, SequenceValidationAndCounts) {
    struct Step {
        uint16_t seq;
        uint32_t received, cycles, expected;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        const char* line;
    } cases[] = {
        {"probation, then in order", {{10, 0, 0, 1}, {11, 1, 0, 1}, {12, 2, 0, 2}, {14, 3, 0, 4}},
         "update_seq: in order, with permissible gap"},
        {"wrap counts once", {{65533, 0, 0, 1}, {65534, 1, 0, 1}, {65535, 2, 0, 2}, {0, 3, 1, 3}, {1, 4, 1, 4}},
         "update_seq: in order, with permissible gap"},
        {"jump of 5000, then restart", {{100, 0, 0, 1}, {101, 1, 0, 1}, {5101, 1, 0, 1}, {5102, 1, 0, 1}, {5103, 2, 0, 2}},
         "the sequence number made a very large jump"},
        {"duplicates and reordering count", {{20, 0, 0, 1}, {21, 1, 0, 1}, {21, 2, 0, 1}, {19, 3, 0, 1}},
         "duplicate or reordered packet"},
        {"no consecutive start", {{30, 0, 0, 1}, {32, 0, 0, 3}, {33, 1, 0, 1}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = make(0);
        for (const Step& s : c.steps) {
            Packet p;
            p.seq = s.seq;
            ASSERT_TRUE(feed(*r, p));
            RTP_Receiver_Stats st = r->GetStats();
            EXPECT_EQ(s.received, st.received) << s.seq;
            EXPECT_EQ(s.cycles, st.cycles) << s.seq;
            EXPECT_EQ(s.expected, st.expected) << s.seq;
            EXPECT_EQ(s.seq, st.last_seq);
        }
        if (*c.line) {
            EXPECT_TRUE(traced(c.line)) << c.line;
        }
    }
}

class RecordingUtSink : public QD::UnitTestLogSink {
public:
    bool IsConnected() override { return connected; }
    void Send(unsigned channel, const char* text) override { lines.push_back(std::to_string(channel) + " " + text); }
    bool connected = true;
    std::vector<std::string> lines;
};

TEST_F(RtpReceiverTest, SequenceGapsGoToTheTestLinkWhileConnected) {
    RecordingUtSink sink;
    QD::UnitTestLogSink* previous = QD::SetUnitTestLogSink(&sink);
    auto r = make(0);
    for (uint16_t seq : {10, 11, 13, 14, 13}) {
        Packet p;
        p.seq = seq;
        ASSERT_TRUE(feed(*r, p));
    }
    sink.connected = false;
    Packet p;
    p.seq = 20;
    ASSERT_TRUE(feed(*r, p));
    QD::SetUnitTestLogSink(previous);
    EXPECT_EQ((std::vector<std::string>{"77 13,12", "77 13,15"}), sink.lines);
}

TEST_F(RtpReceiverTest, InterarrivalJitter) {
    struct Step {
        uint32_t ts;
        int ticks; // receive clock ticks before the packet
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"steady", {{0, 0}, {160, 1}, {320, 1}, {480, 1}}},
        {"late packets", {{0, 0}, {160, 2}, {320, 1}, {480, 3}, {640, 0}}},
        {"across the wrap", {{4294967200u, 0}, {64, 1}, {224, 2}, {384, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = make(0);
        double jitter = 0, max_jitter = 0;
        uint32_t clock = 0, transit = 0;
        bool first = true;
        uint16_t seq = 1;
        for (const Step& s : c.steps) {
            for (int i = 0; i < s.ticks; ++i)
                r->ClockTick();
            clock += uint32_t(s.ticks);
            Packet p;
            p.seq = seq++;
            p.ts = s.ts;
            ASSERT_TRUE(feed(*r, p));
            uint32_t t = s.ts - 160 * clock;
            double d = std::fabs(double(int32_t(t - transit)));
            transit = t;
            if (!first)
                jitter += (d - jitter) / 16;
            max_jitter = std::max(max_jitter, jitter);
            first = false;
            EXPECT_EQ(uint32_t(jitter), r->GetStats().jitter);
            EXPECT_EQ(uint32_t(max_jitter), r->GetStats().max_jitter);
        }
    }
}

TEST_F(RtpReceiverTest, VoiceActivityOnADrivenClock) {
    qdtest::ScopedManualClock clock;
    auto r = make(0);
    r->Receive(nullptr, 0, nullptr); // idle before any voice: nothing
    Packet p;
    ASSERT_TRUE(feed(*r, p));
    EXPECT_EQ((std::vector<std::string>{"on"}), notify.seen);
    r->Receive(nullptr, 0, nullptr); // the timing starts
    clock->advance_ms(400);
    r->Receive(nullptr, 0, nullptr);
    p.seq = 2;
    ASSERT_TRUE(feed(*r, p)); // restarts it
    r->Receive(nullptr, 0, nullptr);
    clock->advance_ms(499);
    r->Receive(nullptr, 0, nullptr);
    EXPECT_EQ((std::vector<std::string>{"on"}), notify.seen);
    clock->advance_ms(1);
    r->Receive(nullptr, 0, nullptr);
    EXPECT_EQ((std::vector<std::string>{"on", "off"}), notify.seen);
    clock->advance_ms(1000);
    r->Receive(nullptr, 0, nullptr);
    p.seq = 3;
    ASSERT_TRUE(feed(*r, p));
    EXPECT_EQ((std::vector<std::string>{"on", "off", "on"}), notify.seen);
}

TEST_F(RtpReceiverTest, PlayoutReads) {
    auto r = make(0);
    uint8_t frame[400], header[12];
    for (uint16_t seq = 1; seq <= 4; ++seq) {
        Packet p;
        p.seq = seq;
        p.ts = 160u * seq;
        p.marker = true;
        ASSERT_TRUE(feed(*r, p));
        EXPECT_EQ(0, r->Read(frame, sizeof frame, header)) << seq;
    }
    Packet fifth;
    fifth.seq = 5;
    fifth.payload.assign(200, 7);
    ASSERT_TRUE(feed(*r, fifth));
    ASSERT_EQ(160, r->Read(frame, sizeof frame, header));
    const uint8_t expected_header[12] = {0, 0, 0, 1, 0, 0, 0, 160, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(expected_header, header, 12));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(160, r->Read(frame, sizeof frame, nullptr));
    // A frame larger than the buffer is cut and still taken.
    EXPECT_EQ(100, r->Read(frame, 100, header));
    EXPECT_EQ(7, frame[99]);
    EXPECT_EQ(0, r->Buffer().GetPacketCount());
    // Empty: playout waits for five again.
    EXPECT_EQ(0, r->Read(frame, sizeof frame, header));
    for (uint16_t seq = 6; seq <= 9; ++seq) {
        Packet p;
        p.seq = seq;
        ASSERT_TRUE(feed(*r, p));
        EXPECT_EQ(0, r->Read(frame, sizeof frame, header));
    }
}

TEST_F(RtpReceiverTest, AdaptivePlayoutTakesOneFramePerRead) {
    auto r = make(0, nullptr, 0, 1);
    for (uint16_t seq = 1; seq <= 3; ++seq) {
        Packet p;
        p.seq = seq;
        p.ts = 160u * seq;
        p.payload.assign(160, uint8_t(seq));
        ASSERT_TRUE(feed(*r, p));
    }
    // No start threshold: three queued packets play, in order, one per call.
    std::vector<int> played;
    uint8_t frame[400], header[12];
    for (int call = 0; call < 20 && played.size() < 3; ++call) {
        int n = r->Read(frame, sizeof frame, header);
        if (n == 0)
            continue;
        ASSERT_EQ(160, n);
        EXPECT_EQ(frame[0], header[3]);
        played.push_back(header[3]);
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3}), played);
}

} // namespace
