// The jitter buffer engine's arrival and playout, scripted: packets put with
// their timestamps, sequence numbers, sizes and arrival times, frames asked for
// in 20 and 10 ms, and after each step the handles, the playout time, the state,
// the recommended delay, the counters and the event records. The owner tracks
// every packet, so each can be shown to leave the engine exactly once.
// test-labels: unit
#include "jitter_harness.h"

#include <algorithm>
#include <random>

namespace {

using jbtest::EngineTest;
using jbtest::Fate;
using jbtest::numbered;

constexpr uint32_t T = 10000; // first timestamp
constexpr uint32_t A = 50000; // its arrival: transit A - T

class PlayoutTest : public EngineTest {
protected:
    struct Frame {
        cJB_Handle first = 0, second = 0;
        int32_t result = 0;
    };
    Frame get20(cJB_Instance* jb) {
        Frame f;
        f.result = cJB_Get20ms(jb, &f.first, &f.second);
        owner_.played(f.first);
        if (f.second != f.first)
            owner_.played(f.second);
        return f;
    }
    Frame get10(cJB_Instance* jb) {
        Frame f;
        f.result = cJB_Get10ms(jb, &f.first);
        f.second = f.first;
        owner_.played(f.first);
        return f;
    }
    // A packet in step with the first: same transit time.
    cJB_Handle steady(cJB_Instance* jb, uint32_t ts, int seq, int32_t samples = 160) {
        return put(jb, ts, seq, samples, ts - T + A);
    }
    bool has_code(uint8_t code) const {
        std::vector<uint8_t> c = owner_.codes();
        return std::find(c.begin(), c.end(), code) != c.end();
    }
    void expect_clean() {
        EXPECT_TRUE(owner_.faults.empty()) << owner_.faults.front();
    }
};

constexpr cJB_Handle S = cJB_NO_PACKET; // silence

TEST_F(PlayoutTest, ASessionStartsAtTheFirstPacketAndRdlyDecaysAtFloorPackets) {
    cJB_Instance* jb = make();
    steady(jb, T, 1);
    EXPECT_EQ(cJB_ACCUMULATE, jb->state);
    EXPECT_EQ(T - 320, jb->nTc);
    EXPECT_EQ(320, jb->Rdly);
    EXPECT_EQ(0xFFFFu, jb->Rdly_fraction);
    EXPECT_TRUE(traced(numbered(jb, "New session started")));

    owner_.events.clear();
    steady(jb, T + 160, 2);
    EXPECT_EQ((std::vector<uint8_t>{cJB_EV_PUT, cJB_EV_FLOOR, cJB_EV_JAM, cJB_EV_RDLY}), owner_.codes());
    EXPECT_EQ(480u, owner_.events[1].c); // depth: T + 160 - nTc
    EXPECT_EQ(0u, owner_.events[2].c);   // no jam
    EXPECT_EQ(320u, owner_.events[3].c);
    EXPECT_EQ(21835u, jb->Rdly_fraction);
    EXPECT_EQ(320, jb->Rdly);
    steady(jb, T + 320, 3);
    EXPECT_EQ(319, jb->Rdly);
    EXPECT_EQ(43671u, jb->Rdly_fraction);
    expect_clean();
}

TEST_F(PlayoutTest, AJamSegmentRaisesRdlyBySmallOrBigSteps) {
    struct Case {
        uint32_t jam;
        int32_t rdly;
    } cases[] = {{100, 328}, {400, 480}, {0, 327}}; // 0: floors only; Rdly 319 - 320 < 0 steps up
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jam);
        cJB_Instance* jb = make();
        steady(jb, T, 1);
        steady(jb, T + 160, 2);
        put(jb, T + 320, 3, 160, T + 320 - T + A + c.jam); // late by the jam
        EXPECT_EQ(int32_t(c.jam), jb->jam_delay);
        steady(jb, T + 480, 4); // floor again
        EXPECT_EQ(c.rdly, jb->Rdly);
        EXPECT_EQ(0, jb->jam_delay);
    }
}

TEST_F(PlayoutTest, JumpsDropPacketsWhileOthersAreBufferedAndStartASessionWhenAlone) {
    struct Case {
        const char* what;
        uint32_t step; // timestamp after the buffered packet
        int seq_step;
        bool jump;
    } cases[] = {
        {"timestamp + 3201", 3201, 1, true}, {"timestamp + 3200", 3200, 1, false}, {"timestamp - 3521", uint32_t(-3521), 1, true},
        {"sequence + 21", 160, 21, true},   {"sequence + 20", 160, 20, false},   {"sequence - 21", 160, -21, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cJB_Instance* jb = make();
        steady(jb, T, 1);
        steady(jb, T + 160, 2);
        owner_.events.clear();
        const uint32_t ts = T + 160 + c.step;
        cJB_Handle h = steady(jb, ts, 2 + c.seq_step);
        if (c.jump) {
            EXPECT_TRUE(has_code(cJB_EV_JUMP));
            EXPECT_TRUE(has_code(cJB_EV_NEW_SESSION_DROP));
            EXPECT_EQ(Fate::Freed, owner_.fate[h]);
            EXPECT_EQ(1u, jb->stats[cJB_ST_NEW_SESSION_DROP]);
            EXPECT_EQ(2, cjb::ListSize(jb));
        } else {
            EXPECT_FALSE(has_code(cJB_EV_JUMP));
            EXPECT_EQ(Fate::InEngine, owner_.fate[h]);
        }
    }
    EXPECT_TRUE(traced("Packet from new session is dropped"));

    // Into an empty buffer the jumping packet starts a new session.
    cJB_Instance* jb = make();
    steady(jb, T, 1);
    for (int i = 0; i < 3; ++i)
        get20(jb);
    ASSERT_EQ(cJB_EMPTY, jb->state);
    owner_.events.clear();
    put(jb, T + 3361, 2, 160, A + 9000);
    EXPECT_TRUE(has_code(cJB_EV_JUMP));
    EXPECT_EQ(cJB_ACCUMULATE, jb->state);
    EXPECT_EQ(T + 3361 - 320, jb->nTc);
    EXPECT_EQ(0, jb->new_session);
    expect_clean();
}

TEST_F(PlayoutTest, OutOfOrderPacketsAreKeptUnlessAlreadyPassed) {
    cJB_Instance* jb = make();
    cJB_Handle h1 = steady(jb, T, 1);
    cJB_Handle h3 = steady(jb, T + 320, 3);
    cJB_Handle h2 = steady(jb, T + 160, 2); // late but not passed
    EXPECT_EQ(1u, jb->stats[cJB_ST_OUT_OF_ORDER]);
    EXPECT_EQ(T + 320, jb->last_in_order_ts); // an out-of-order packet changes no delay figure
    EXPECT_TRUE(traced("Packet came in wrong order"));
    // Two silences, then the three in timestamp order.
    get20(jb);
    get20(jb);
    EXPECT_EQ(h1, get20(jb).first);
    EXPECT_EQ(h2, get20(jb).first);
    EXPECT_EQ(h3, get20(jb).first);

    // A packet whose time has passed is dropped as late.
    cJB_Instance* late = make();
    steady(late, T, 1);
    steady(late, T + 160, 2);
    steady(late, T + 320, 3);
    for (int i = 0; i < 4; ++i)
        get20(late); // nTc now T + 160 + 160
    owner_.events.clear();
    cJB_Handle old = steady(late, T - 160, 0);
    EXPECT_TRUE(has_code(cJB_EV_LATE));
    EXPECT_EQ(Fate::Freed, owner_.fate[old]);
    EXPECT_EQ(1u, late->stats[cJB_ST_LATE_DROP]);
    EXPECT_TRUE(traced("Packet came in wrong order and was dropped"));
    expect_clean();
}

TEST_F(PlayoutTest, ReduceDelayStartsWhenTheDepthExceedsRdlyByTheGap) {
    struct Case {
        const char* what;
        uint32_t depth;
        int32_t disable;
        bool reduced;
    } cases[] = {{"641", 641, 0, true}, {"640", 640, 0, false}, {"641, disabled", 641, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cJB_Instance* jb = make();
        cJB_SetParameter(jb, 15, c.disable);
        std::vector<cJB_Handle> hs;
        for (int i = 0; i <= 4; ++i)
            hs.push_back(steady(jb, T + 160u * unsigned(i), 1 + i));
        for (int i = 0; i < 3; ++i)
            get20(jb);
        ASSERT_EQ(cJB_NORMAL, jb->state);
        ASSERT_EQ(T + 160, jb->nTc);
        // Rdly held at 320 through the next floor packet.
        const uint32_t ts = jb->nTc + c.depth;
        jb->Rdly = 320;
        jb->Rdly_fraction = 0xFFFF;
        jb->last_floor_ts = ts;
        owner_.events.clear();
        steady(jb, ts, 6);
        EXPECT_EQ(int32_t(c.depth), cJB_BufferDepth(jb));
        if (c.reduced) {
            // Target ts - 320 = T + 481: T + 480 is nearer than T + 640; T + 160 and T + 320 go.
            EXPECT_EQ(T + 480, jb->nTc);
            EXPECT_EQ(Fate::Freed, owner_.fate[hs[1]]);
            EXPECT_EQ(Fate::Freed, owner_.fate[hs[2]]);
            EXPECT_EQ(2u, jb->stats[cJB_ST_REDUCED]);
            const std::vector<uint8_t> codes = owner_.codes();
            EXPECT_EQ(2, std::count(codes.begin(), codes.end(), uint8_t(cJB_EV_REDUCED)));
            EXPECT_EQ(hs[3], get20(jb).first);
        } else {
            EXPECT_EQ(T + 160, jb->nTc);
            EXPECT_EQ(0u, jb->stats[cJB_ST_REDUCED]);
        }
    }
    EXPECT_TRUE(traced("Reduce delay: deleted packet #"));
    expect_clean();
}

TEST_F(PlayoutTest, ReduceDelayKeepsThePacketNearestTheTargetPreferringTheEarlier) {
    struct Case {
        int32_t before, after; // distances of the two packets around the target
        int32_t kept;
    } cases[] = {{-30, 50, -30}, {-50, 30, 30}, {-40, 40, -40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + "/" + std::to_string(c.after));
        cJB_Instance* jb = make();
        jb->Rdly = 1000;
        const uint32_t floor_ts = 20000, target = floor_ts - 1000;
        cJB_Handle oldest = owner_.add(80);
        cjb::InsertPacket(jb, oldest, target - 300, 1, 80, 0);
        cJB_Handle b = owner_.add(80), a = owner_.add(80), f = owner_.add(80);
        cjb::InsertPacket(jb, b, target + uint32_t(c.before), 2, 80, 0);
        cjb::InsertPacket(jb, a, target + uint32_t(c.after), 3, 80, 0);
        cJB_Node* floor = cjb::InsertPacket(jb, f, floor_ts, 4, 80, 0);
        cjb::ReduceDelay(jb, floor);
        EXPECT_EQ(target + uint32_t(c.kept), jb->nTc);
        EXPECT_EQ(target + uint32_t(c.kept), jb->first->timestamp);
        EXPECT_EQ(Fate::Freed, owner_.fate[oldest]);
        EXPECT_EQ(c.kept == c.before ? Fate::InEngine : Fate::Freed, owner_.fate[b]);
    }
    expect_clean();
}

TEST_F(PlayoutTest, TheTwentyFirstPacketOfTwentyDropsTheFirst) {
    cJB_Instance* jb = make(20);
    std::vector<cJB_Handle> hs;
    for (int i = 0; i < 20; ++i)
        hs.push_back(steady(jb, T + 160u * unsigned(i), i));
    cJB_Handle last = steady(jb, T + 160 * 20, 20);
    EXPECT_EQ(Fate::Freed, owner_.fate[hs[0]]);
    EXPECT_EQ(Fate::InEngine, owner_.fate[last]);
    EXPECT_EQ(T + 160, jb->nTc);
    EXPECT_EQ(20, cjb::ListSize(jb));
    EXPECT_TRUE(traced("Jitter Buffer Overflow, drop first packet #"));
    EXPECT_EQ(hs[1], get20(jb).first); // Accumulate with nTc on the first: played at once
    expect_clean();
}

TEST_F(PlayoutTest, EmptyAndAccumulatePlaySilenceUntilTheFirstPacketIsDue) {
    cJB_Instance* jb = make();
    for (uint32_t i = 1; i <= 3; ++i) {
        Frame f = get20(jb);
        EXPECT_EQ(S, f.first);
        EXPECT_EQ(S, f.second);
        EXPECT_EQ(160 * i, jb->nTc);
    }
    struct Case {
        int32_t initial;
        std::vector<uint32_t> nTc; // after each silent call
        bool back_time;
    } cases[] = {{320, {T - 160, T}, false}, {250, {T - 90, T}, true}, {0, {}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.initial);
        cJB_Instance* s = make();
        cJB_SetParameter(s, 1, c.initial);
        cJB_Handle h = steady(s, T, 1);
        for (uint32_t want : c.nTc) {
            Frame f = get20(s);
            EXPECT_EQ(S, f.first);
            EXPECT_EQ(want, s->nTc);
        }
        Frame f = get20(s);
        EXPECT_EQ(h, f.first);
        EXPECT_EQ(h, f.second);
        EXPECT_EQ(cJB_EMPTY, s->state); // the only packet went out
    }
    EXPECT_TRUE(traced("GetAudio: Back Time, new nTc 10000"));
    EXPECT_TRUE(traced("GetAudio: Switch to NORMAL state, nTc 10000"));
    expect_clean();
}

TEST_F(PlayoutTest, GapsInNormalStateGiveSilenceAndResynchronise) {
    struct Case {
        uint32_t gap;
        cJB_Handle second_is_packet; // 1: the packet completes the frame
        uint32_t nTc_after;          // relative to the gap packet's timestamp
        uint32_t resyncs;
    } cases[] = {{80, 1, 80, 0}, {40, 1, 80, 1}, {120, 0, 0, 1}, {400, 0, uint32_t(-240), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gap);
        cJB_Instance* jb = make();
        steady(jb, T, 1);
        const uint32_t ts = T + 160 + c.gap;
        cJB_Handle h = steady(jb, ts, 2, 80);
        for (int i = 0; i < 3; ++i)
            get20(jb);
        ASSERT_EQ(T + 160, jb->nTc);
        ASSERT_EQ(cJB_NORMAL, jb->state);
        Frame f = get20(jb);
        EXPECT_EQ(S, f.first);
        EXPECT_EQ(c.second_is_packet ? h : S, f.second);
        EXPECT_EQ(ts + c.nTc_after, jb->nTc);
        EXPECT_EQ(c.resyncs, jb->stats[cJB_ST_RESYNC]);
        EXPECT_EQ(1u, jb->stats[cJB_ST_SILENCE_NORMAL]);
    }
    expect_clean();
}

TEST_F(PlayoutTest, LongPacketsAreSplitAndWrongSizesGivenBack) {
    // 240 samples: 160 now, 80 stored for the next frame.
    cJB_Instance* jb = make();
    cJB_Handle h = steady(jb, T, 1, 240);
    get20(jb);
    get20(jb);
    Frame f = get20(jb);
    EXPECT_EQ(0, f.result);
    EXPECT_NE(h, f.first);
    EXPECT_EQ(f.first, f.second);
    EXPECT_EQ(160, owner_.samples[f.first]);
    EXPECT_EQ(Fate::Freed, owner_.fate[h]); // the split packet goes back
    EXPECT_TRUE(traced("Get20ms: Store Packet "));
    const cJB_Handle rest = jb->stored;
    EXPECT_EQ(80, owner_.samples[rest]);
    f = get20(jb);
    EXPECT_EQ(rest, f.first);
    EXPECT_EQ(S, f.second); // completed by Get10ms, from Empty
    EXPECT_EQ(S, jb->stored);

    // 120 samples: not a multiple of 80.
    cJB_Instance* odd = make();
    cJB_Handle o = steady(odd, T, 1, 120);
    get20(odd);
    get20(odd);
    f = get20(odd);
    EXPECT_EQ(cJB_ERR_PACKET, f.result);
    EXPECT_EQ(S, f.first);
    EXPECT_EQ(Fate::Freed, owner_.fate[o]);
    EXPECT_TRUE(traced("Get20ms: Wrong Packet, size 120 is not multiple to 80"));

    // 100 samples through Get10ms: 80 out, 20 stored, then -6.
    cJB_Instance* ten = make();
    cJB_Handle t = steady(ten, T, 1, 100);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(S, get10(ten).first);
    f = get10(ten);
    EXPECT_EQ(0, f.result);
    EXPECT_EQ(80, owner_.samples[f.first]);
    EXPECT_EQ(Fate::Freed, owner_.fate[t]);
    f = get10(ten);
    EXPECT_EQ(cJB_ERR_PACKET, f.result);
    EXPECT_TRUE(traced("Get10ms: Wrong Packet, size 20 is not multiple to 80"));

    // A refused split: the whole packet as a single part.
    owner_.refuse_split = true;
    cJB_Instance* whole = make();
    cJB_Handle w = steady(whole, T, 1, 320);
    get20(whole);
    get20(whole);
    f = get20(whole);
    EXPECT_EQ(w, f.first);
    EXPECT_EQ(w, f.second);
    EXPECT_TRUE(traced("Get20ms: Long Packet, Extract failed; Single Packet out"));
    expect_clean();
}

TEST_F(PlayoutTest, ZeroSamplePacketsAreGivenBackWithAnError) {
    cJB_Instance* jb = make();
    cJB_Handle z = steady(jb, T, 1, 0);
    cJB_Handle next = steady(jb, T + 160, 2);
    cJB_Handle h;
    int32_t size = 0;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(0, cJB_GetAudio(jb, &h, &size, 160));
    EXPECT_EQ(cJB_ERR_PACKET, cJB_GetAudio(jb, &h, &size, 160));
    EXPECT_EQ(S, h);
    EXPECT_EQ(0, size);
    EXPECT_EQ(Fate::Freed, owner_.fate[z]);
    EXPECT_EQ(T, jb->nTc); // it had no samples to move by
    // The next packet is not due yet (T + 160): silence, then it.
    EXPECT_EQ(0, cJB_GetAudio(jb, &h, &size, 160));
    EXPECT_EQ(S, h);
    EXPECT_EQ(0, cJB_GetAudio(jb, &h, &size, 160));
    EXPECT_EQ(next, h);
    owner_.played(h);
    expect_clean();
}

TEST_F(PlayoutTest, RtpFormReportsBytesAndNullForSilence) {
    cJB_Instance* jb = make();
    unsigned char packet[160] = {0x80, 0x00, 0x00, 0x07, 0x00, 0x00, 0x27, 0x10}; // seq 7, ts 10000
    const cJB_Handle h = reinterpret_cast<cJB_Handle>(packet);
    owner_.samples[h] = 160;
    owner_.fate[h] = Fate::InEngine;
    owner_.rtp_samples[h] = 160;
    owner_.now = A;
    EXPECT_EQ(0, cJB_PutPacketRTP(jb, packet, sizeof packet));
    EXPECT_EQ(T, jb->first->timestamp);
    EXPECT_EQ(7, jb->first->sequence);
    EXPECT_EQ(-160, jb->first->samples);

    void* p = reinterpret_cast<void*>(1);
    int32_t length = -1;
    EXPECT_EQ(0, cJB_Get10msRTP(jb, &p, &length));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0, length);
    int32_t size = 0;
    EXPECT_EQ(0, cJB_GetAudioRTP(jb, &p, &size, 160));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(160, size); // silence, in samples
    EXPECT_EQ(0, cJB_Get10msRTP(jb, &p, &length));
    EXPECT_EQ(T, jb->nTc);
    void *first = nullptr, *second = nullptr;
    int32_t l1 = 0, l2 = 0;
    EXPECT_EQ(0, cJB_Get20msRTP(jb, &first, &second, &l1, &l2));
    EXPECT_EQ(packet, first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(160, l1);
    owner_.played(h);

    // Too short for a header: given back unread.
    unsigned char stub[4] = {};
    const cJB_Handle sh = reinterpret_cast<cJB_Handle>(stub);
    owner_.samples[sh] = 4;
    owner_.fate[sh] = Fate::InEngine;
    EXPECT_EQ(0, cJB_PutPacketRTP(jb, stub, sizeof stub));
    EXPECT_EQ(Fate::Freed, owner_.fate[sh]);
    expect_clean();
}

TEST_F(PlayoutTest, DeleteGivesBackBufferedPacketsAndTheStoredRemainder) {
    cJB_Instance* jb = make();
    cJB_Handle first = steady(jb, T, 1, 240);
    std::vector<cJB_Handle> rest;
    for (int i = 1; i <= 3; ++i)
        rest.push_back(steady(jb, T + 80 + 160u * unsigned(i), 1 + i));
    for (int i = 0; i < 3; ++i)
        get20(jb); // the third splits the first packet and stores 80 samples
    ASSERT_NE(S, jb->stored);
    EXPECT_EQ(Fate::Freed, owner_.fate[first]);
    const int frees = owner_.frees;
    forget(jb);
    cJB_Delete(jb);
    EXPECT_EQ(frees + 4, owner_.frees);
    EXPECT_EQ(0, owner_.count(Fate::InEngine));
    expect_clean();
}

// Seeded streams with jitter, loss, reordering, duplicates and packets of
// several 80-sample multiples (and some wrong sizes), across both wraps.
TEST_F(PlayoutTest, SeededStreamsNeverLoseOrHoldAPacket) {
    ESL_Debug_Manager::instance()->set_group_config("jbuf", {true, 1, 35}, true);
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto chance = [&](int percent) { return int(rng() % 100) < percent; };
        cJB_Instance* jb = make(20, seed % 2 == 0);
        const uint32_t ts0 = seed % 3 == 0 ? 0xFFFFF000u : 1000 * seed;
        const int seq0 = seed % 4 == 0 ? 65500 : int(seed);
        struct Pending {
            uint32_t ts, at;
            int seq;
            int32_t samples;
        };
        std::vector<Pending> arrivals;
        uint32_t ts = ts0;
        for (int i = 0; i < 600; ++i) {
            int32_t samples = 160;
            if (seed > 6) {
                static const int32_t sizes[] = {80, 160, 240, 320, 160, 120, 0, 160};
                samples = sizes[rng() % 8];
            }
            const uint32_t send = uint32_t(i) * 160;
            const uint32_t jitter = rng() % (seed % 3 == 1 ? 400 : 120);
            if (!chance(5))
                arrivals.push_back({ts, send + jitter, seq0 + i, samples});
            if (chance(3))
                arrivals.push_back({ts, send + jitter + 40, seq0 + i, samples});
            if (chance(1)) // a jump of the sender
                ts += 8000;
            ts += uint32_t(samples > 0 ? samples : 160);
        }
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const Pending& a, const Pending& b) { return a.at < b.at; });
        size_t next = 0;
        uint32_t puts = 0;
        for (uint32_t clock = 0; clock < 600 * 160 + 4000; clock += 160) {
            while (next < arrivals.size() && arrivals[next].at <= clock) {
                const Pending& p = arrivals[next++];
                int32_t r = 0;
                cJB_Handle h = put(jb, p.ts, p.seq, p.samples, p.at, &r);
                ASSERT_EQ(0, r);
                ++puts;
                (void)h;
            }
            Frame f = get20(jb);
            ASSERT_TRUE(f.result == 0 || f.result == cJB_ERR_PACKET);
            ASSERT_LE(cjb::ListSize(jb), 20);
        }
        EXPECT_EQ(puts, jb->stats[cJB_ST_PUT]);
        // Whatever is still in the engine is in its list or stored.
        EXPECT_EQ(owner_.count(Fate::InEngine), cjb::ListSize(jb) + (jb->stored != S ? 1 : 0));
        forget(jb);
        cJB_Delete(jb);
        EXPECT_EQ(0, owner_.count(Fate::InEngine));
        expect_clean();
        if (!owner_.faults.empty())
            return;
    }
}

} // namespace
