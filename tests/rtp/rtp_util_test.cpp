// The small shared pieces of the RTP code: media slots and their handles, the
// "qd_rtp" log with its exception, and the RTP time helpers on a driven clock.
// test-labels: unit
#include "rtp/media_allocator.h"
#include "rtp/rtp_log.h"
#include "rtp/rtp_time.h"

#include "core/manual_timer_clock.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_debug_manager.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

class RtpUtilTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        qdtest::TracedSimRootTest::SetUp();
        uint32_t next = 0x100;
        Media_Allocator::SetCheckSource([next]() mutable { return next++; });
    }
    void TearDown() override {
        Media_Allocator::SetCheckSource(nullptr);
        qdtest::TracedSimRootTest::TearDown();
    }
};

std::string thrown_by(const std::function<void()>& f) {
    try {
        f();
    } catch (const ESL_Exception& e) {
        return e.message();
    }
    return "(nothing thrown)";
}

TEST_F(RtpUtilTest, SlotsHavePortsInFreeQueueOrderAndRunOut) {
    Media_Allocator slots(3);
    std::vector<Media_Handle> h;
    for (int i = 0; i < 3; ++i)
        h.push_back(slots.Allocate());
    const uint16_t rtp[] = {20000, 20002, 20004};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(i, h[size_t(i)].index);
        EXPECT_EQ(rtp[i], slots.GetRtpPort(h[size_t(i)]));
        EXPECT_EQ(rtp[i] + 1, slots.GetRtcpPort(h[size_t(i)]));
        EXPECT_EQ(13000 + i, slots.GetAuxPort(h[size_t(i)]));
    }
    EXPECT_EQ("not enough media", thrown_by([&] { slots.Allocate(); }));
    EXPECT_EQ(3, slots.Allocated());

    const struct {
        uint16_t base;
        uint16_t rtp[3], rtcp[3];
    } bases[] = {{16384, {16384, 16386, 16388}, {16385, 16387, 16389}}, {65534, {65534, 0, 2}, {65535, 1, 3}}};
    for (const auto& b : bases) {
        SCOPED_TRACE(b.base);
        slots.SetBasePort(b.base);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(b.rtp[i], slots.GetRtpPort(h[size_t(i)]));
            EXPECT_EQ(b.rtcp[i], slots.GetRtcpPort(h[size_t(i)]));
            EXPECT_EQ(13000 + i, slots.GetAuxPort(h[size_t(i)]));
        }
        EXPECT_TRUE(slots.FreeIndices().empty());
        EXPECT_EQ(3, slots.Allocated());
    }

    slots.Release(h[1]);
    EXPECT_EQ(2, slots.Allocated());
    Media_Handle again = slots.Allocate();
    EXPECT_EQ(1, again.index);
    EXPECT_NE(h[1].check, again.check);
    EXPECT_THROW(slots.Validate(h[1]), ESL_Exception); // the old handle is stale
    EXPECT_NO_THROW(slots.Validate(again));
}

TEST_F(RtpUtilTest, ForgedHandlesAreRefusedAndChangeNothing) {
    Media_Allocator slots(3);
    Media_Handle first = slots.Allocate(); // index 0, check 0x100
    ASSERT_EQ(0x100u, first.check);
    const struct {
        Media_Handle handle;
        const char* validate; // Validate and the port getters
        const char* release;
    } cases[] = {
        {{3, 0x100}, "out of bound media 3 (total 3)", "out of bound media 3 (total 3)"},
        {{-1, 0x100}, "out of bound media -1 (total 3)", "out of bound media -1 (total 3)"},
        {{INT32_MIN, 0}, "out of bound media -2147483648 (total 3)", "out of bound media -2147483648 (total 3)"},
        {{2, 0}, "media 2 does not allocated", "media 2 already released"},
        {{0, 0x5}, "media 0 not valid [hash 0x5, expected 0x100]", "media 0 not valid [hash 0x5, expected 0x100]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.validate);
        EXPECT_EQ(c.validate, thrown_by([&] { slots.Validate(c.handle); }));
        EXPECT_EQ(c.validate, thrown_by([&] { slots.GetRtpPort(c.handle); }));
        EXPECT_EQ(c.validate, thrown_by([&] { slots.GetRtcpPort(c.handle); }));
        EXPECT_EQ(c.validate, thrown_by([&] { slots.GetAuxPort(c.handle); }));
        EXPECT_EQ(c.release, thrown_by([&] { slots.Release(c.handle); }));
        EXPECT_EQ(1, slots.Allocated());
        EXPECT_EQ((std::vector<int32_t>{1, 2}), slots.FreeIndices());
        EXPECT_TRUE(slots.InUse(0));
        EXPECT_FALSE(slots.InUse(1));
        EXPECT_FALSE(slots.InUse(2));
    }
    // The check value the messages print, as the Part's example gives it.
    Media_Allocator::SetCheckSource([] { return 7u; });
    Media_Allocator other(1);
    other.Allocate();
    EXPECT_EQ("media 0 not valid [hash 0x5, expected 0x7]", thrown_by([&] { other.Validate({0, 5}); }));
}

TEST_F(RtpUtilTest, ConcurrentUsersNeverShareAHandle) {
    Media_Allocator::SetCheckSource(nullptr); // the real generator
    Media_Allocator slots(3);
    std::atomic<int> held[3] = {};
    std::atomic<int> clashes{0}, refused{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t)
        users.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                Media_Handle h;
                try {
                    h = slots.Allocate();
                } catch (const ESL_Exception&) {
                    ++refused;
                    continue;
                }
                if (held[h.index].fetch_add(1) != 0)
                    ++clashes;
                slots.Validate(h);
                held[h.index].fetch_sub(1);
                slots.Release(h);
            }
        });
    for (auto& u : users)
        u.join();
    EXPECT_EQ(0, clashes.load());
    EXPECT_EQ(0, slots.Allocated());
    std::vector<int32_t> free = slots.FreeIndices();
    EXPECT_EQ((std::set<int32_t>{0, 1, 2}), std::set<int32_t>(free.begin(), free.end()));
    EXPECT_EQ(3u, free.size());
}

TEST_F(RtpUtilTest, LogChannelAndExceptionText) {
    ESL_Debug_Group* group = RTPLog::group();
    EXPECT_STREQ("qd_rtp", group->name());
    ESL_Debug_Group_Config config = group->config();
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(1, config.max_level);
    EXPECT_EQ(35u, config.format);
    EXPECT_EQ(RTPLog::instance(), RTPLog::instance());

    RTP_Error("bad packet %d from %s", 7, "peer");
    RTP_Diag("not shown at level %d", 1);
    ESL_Debug_Manager::instance()->set_group_config("qd_rtp", {true, 5, 35}, true);
    RTP_Diag("shown at level %d", 3);
    EXPECT_TRUE(traced("[ERR] bad packet 7 from peer"));
    EXPECT_FALSE(traced("not shown"));
    EXPECT_TRUE(traced("[DIAG] shown at level 3"));

    std::string long_text(300, 'x');
    long_text[0] = 'a';
    try {
        throw RTP_Exception("%s", long_text.c_str());
    } catch (const ESL_Exception& e) {
        EXPECT_EQ(long_text.substr(0, 253), e.message());
    }
    RTP_Exception short_one("socket() failed, error code %d", 24);
    EXPECT_STREQ("socket() failed, error code 24", short_one.message());
    short_one.Log();
    EXPECT_TRUE(traced("[ERR] socket() failed, error code 24"));
}

TEST_F(RtpUtilTest, TimeArithmeticAndNtpForm) {
    const struct {
        long sec, usec;
        int64_t ms;
        long want_sec, want_usec;
    } adds[] = {
        {10, 300000, 5000, 15, 300000},
        {10, 950000, 60, 11, 10000},
        {10, 0, 10000000, 10010, 0},
        {0, 999999, 1, 1, 999},
    };
    for (const auto& a : adds) {
        timeval t{a.sec, a.usec};
        QD::AddMilliseconds(t, a.ms);
        EXPECT_EQ(a.want_sec, t.tv_sec) << a.ms;
        EXPECT_EQ(a.want_usec, t.tv_usec) << a.ms;
    }
    const struct {
        long sec, usec;
        uint32_t seconds, fraction;
    } ntps[] = {
        {0, 500000, 2208988800u, 2147484375u},
        {0, 999999, 2208988800u, 4294964456u},
        {0, 0, 2208988800u, 0},
        {2085978496, 0, 0, 0},
    };
    for (const auto& n : ntps) {
        timeval t{n.sec, n.usec};
        uint32_t s = 1, f = 1;
        QD::TimevalToNtp(t, s, f);
        EXPECT_EQ(n.seconds, s) << n.sec << "." << n.usec;
        EXPECT_EQ(n.fraction, f) << n.sec << "." << n.usec;
    }
}

TEST_F(RtpUtilTest, ClockDriftOnADrivenClock) {
    qdtest::ScopedManualClock clock;
    clock->advance_us(400000); // microseconds field 400000
    EXPECT_EQ(400000, QD::NowMicroseconds());
    int32_t drift = 0;
    QD::SetRtpSleep([&](uint32_t ms) {
        EXPECT_EQ(1000u, ms);
        clock->advance_us(int64_t(ms) * 1000 + drift);
    });
    const struct {
        int32_t drift; // what the clock gains over the one-second sleep
        int32_t kept;
    } measures[] = {{500, 500}, {-300, -300}, {700000, -300000}}; // the last one wraps
    for (const auto& m : measures) {
        drift = m.drift;
        QD::MeasureClockDrift();
        EXPECT_EQ(m.kept, QD::KeptClockDrift()) << m.drift;
    }
    drift = 500;
    QD::MeasureClockDrift();
    const struct {
        int32_t a, b, rate;
    } rates[] = {{9, 9, 0}, {3, 4, 1000000 / -500}, {5, 3, 4000}, {1000, 0, 0}, {0, 250, 1000000 / -2}};
    for (const auto& r : rates)
        EXPECT_EQ(r.rate, QD::ClockDriftRate(r.a, r.b)) << r.a << " " << r.b;
    QD::SetRtpSleep(nullptr);
}

} // namespace
