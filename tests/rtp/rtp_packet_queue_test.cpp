// Received packets in slots of a fixed pool and the simple queue that plays them
// in 16-bit sequence order once its start threshold was reached.
// test-labels: unit
#include "rtp/rtp_packet_queue.h"

#include "support/strings_environment.h"
#include "count_allocations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

using PacketQueueTest = qdtest::StringsTest;

std::vector<unsigned char> bytes(int n, int seed = 0) {
    std::vector<unsigned char> v(static_cast<size_t>(std::max(n, 0)));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<unsigned char>(seed + int(i));
    return v;
}

TEST_F(PacketQueueTest, SlotsKeepAtMost320BytesAndMoveHeldBytesOnPrepend) {
    RTP_Packet_Slot slot;
    std::vector<unsigned char> big = bytes(400, 1);
    slot.Fill(7, 100, 8000, 0, big.data(), 400);
    EXPECT_EQ(320, slot.GetLength());
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + 320, slot.GetData()));
    EXPECT_EQ(7u, slot.GetIndex());
    slot.Clear();
    EXPECT_EQ(255u, slot.GetIndex());
    EXPECT_EQ(0, slot.GetLength());

    // Lengths 0 and negative store nothing.
    for (int n : {0, -1, -400}) {
        slot.Fill(1, 1, 1, 8, big.data(), n);
        EXPECT_EQ(0, slot.GetLength()) << n;
        slot.Clear();
    }

    std::vector<unsigned char> held = bytes(300, 50), front = bytes(80, 200);
    slot.Fill(3, 1, 1, 8, held.data(), 300);
    slot.Prepend(front.data(), 80);
    ASSERT_EQ(320, slot.GetLength());
    EXPECT_TRUE(std::equal(front.begin(), front.begin() + 20, slot.GetData()));
    EXPECT_TRUE(std::equal(held.begin(), held.end(), slot.GetData() + 20));
    slot.Clear();

    slot.Fill(3, 1, 1, 8, held.data(), 300);
    slot.Append(front.data(), 80);
    ASSERT_EQ(320, slot.GetLength());
    EXPECT_TRUE(std::equal(front.begin(), front.begin() + 20, slot.GetData() + 300));
    slot.Append(front.data(), 5); // full: nothing
    EXPECT_EQ(320, slot.GetLength());
}

TEST_F(PacketQueueTest, PoolHandsOutIndicesInOrderAndReusesThemInTheOrderFreed) {
    RTP_Packet_Pool pool;
    unsigned char b = 0;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(i, pool.Allocate(uint32_t(i), 0, 0, &b, 1));
    EXPECT_EQ(0, pool.FreeCount());
    EXPECT_EQ(-1, pool.Allocate(1, 0, 0, &b, 1));
    for (int i : {42, 7, 99}) {
        pool.Free(i);
        EXPECT_EQ(255u, pool[i].GetIndex());
    }
    EXPECT_EQ(3, pool.FreeCount());
    EXPECT_EQ(42, pool.Allocate(1, 0, 0, &b, 1));
    EXPECT_EQ(7, pool.Allocate(1, 0, 0, &b, 1));
    EXPECT_EQ(99, pool.Allocate(1, 0, 0, &b, 1));
    EXPECT_EQ(0, pool.FreeCount());
}

TEST_F(PacketQueueTest, MisusesAreAssertions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unsigned char b = 0;
    struct Case {
        const char* what;
        void (*misuse)(unsigned char*);
        const char* condition;
    } cases[] = {
        {"index 100", [](unsigned char*) { RTP_Packet_Pool pool; pool[100]; }, "i < N"},
        {"index -1", [](unsigned char*) { RTP_Packet_Pool pool; pool[-1]; }, "i >= 0"},
        {"fill a used slot",
         [](unsigned char* d) {
             RTP_Packet_Slot s;
             s.Fill(0, 0, 0, 0, d, 1);
             s.Fill(0, 0, 0, 0, d, 1);
         },
         "!m_used"},
        {"free a free slot",
         [](unsigned char*) {
             RTP_Packet_Pool pool;
             pool.Free(3);
         },
         "m_used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.misuse(&b), c.condition);
    }
}

TEST_F(PacketQueueTest, DepthStatsStartTheMinimumAtTheFirstValue) {
    RTP_Depth_Stats s;
    EXPECT_FALSE(s.initialised);
    s.Add(5);
    s.Add(3);
    s.Add(9);
    EXPECT_TRUE(s.initialised);
    EXPECT_EQ(3, s.min);
    EXPECT_EQ(9, s.max);
    EXPECT_EQ(17, s.sum);
    EXPECT_EQ(3u, s.count);
    RTP_Depth_Stats negative;
    negative.Add(-4);
    EXPECT_EQ(-4, negative.min);
    EXPECT_EQ(0, negative.max); // max starts at 0
}

TEST_F(PacketQueueTest, TheDepthSumOfALongCallDoesNotOverflow) {
    RTP_Depth_Stats s;
    constexpr uint32_t kAdds = 3000000; // 3 x 10^6 depths of 1000: past 2^31
    for (uint32_t i = 0; i < kAdds; ++i)
        s.Add(1000);
    EXPECT_EQ(int64_t(kAdds) * 1000, s.sum);
    EXPECT_EQ(kAdds, s.count);
}

// Puts the numbers, then reads everything ready; the numbers read.
std::vector<uint32_t> drain(RTP_Buffer_Queue_Old& q) {
    std::vector<uint32_t> out;
    for (int i = 0; i < 200 && q.HasPacket(); ++i) {
        out.push_back(q.GetPacket()->GetSeq());
        q.ReleasePacket();
    }
    return out;
}

TEST_F(PacketQueueTest, SimpleQueuePlaysInSerialOrderOnceStarted) {
    struct Case {
        const char* what;
        int threshold;
        std::vector<uint32_t> puts;
        std::vector<size_t> ready_after; // HasPacket true from this many puts on
        std::vector<uint32_t> order;
    } cases[] = {
        {"threshold 0", 0, {9}, {1}, {9}},
        {"threshold 3", 3, {4, 2, 3, 1}, {4}, {1, 2, 3, 4}},
        {"7 5 6", 0, {7, 5, 6}, {1}, {5, 6, 7}},
        {"wrap", 0, {0, 65535, 1, 65534}, {1}, {65534, 65535, 0, 1}},
        {"wrap reversed", 0, {1, 0, 65535, 65534}, {1}, {65534, 65535, 0, 1}},
        {"equal numbers", 0, {5, 5, 4}, {1}, {4, 5, 5}},
        {"high bits ignored", 0, {0x10005, 0x20003}, {1}, {0x20003, 0x10005}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RTP_Buffer_Queue_Old q(c.threshold);
        for (size_t i = 0; i < c.puts.size(); ++i) {
            unsigned char b = static_cast<unsigned char>(i);
            ASSERT_TRUE(q.PutPacket(c.puts[i], 160 * uint32_t(i), 0, &b, 1));
            EXPECT_EQ(i + 1 >= c.ready_after[0], q.HasPacket()) << "after " << i + 1;
        }
        EXPECT_EQ(c.order, drain(q));
    }

    // Equal numbers leave in arrival order.
    RTP_Buffer_Queue_Old q(0);
    for (unsigned char tag : {1, 2, 3})
        q.PutPacket(8, 0, 0, &tag, 1);
    for (unsigned char tag : {1, 2, 3}) {
        EXPECT_EQ(tag, q.GetPacket()->GetData()[0]);
        q.ReleasePacket();
    }
}

TEST_F(PacketQueueTest, SimpleQueueRefusesThe101stAndStaysStarted) {
    RTP_Buffer_Queue_Old q(3);
    unsigned char b = 0;
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_TRUE(q.PutPacket(i, 0, 0, &b, 1));
    EXPECT_FALSE(q.PutPacket(100, 0, 0, &b, 1));
    EXPECT_EQ(100, q.Size());
    EXPECT_EQ(0u, q.GetPacket()->GetSeq());
    const uint32_t freed = q.GetPacket()->GetIndex();
    q.ReleasePacket();
    ASSERT_TRUE(q.PutPacket(100, 0, 0, &b, 1));
    EXPECT_EQ(1u, drain(q).front());
    EXPECT_EQ(100, q.FreeCount());
    EXPECT_EQ(100, q.Stats().max);
    (void)freed;

    // Started for good: a packet after running empty is ready at once, and one
    // earlier than those played comes next.
    ASSERT_TRUE(q.PutPacket(500, 0, 0, &b, 1));
    EXPECT_TRUE(q.HasPacket());
    ASSERT_TRUE(q.PutPacket(3, 0, 0, &b, 1));
    EXPECT_EQ(3u, q.GetPacket()->GetSeq());
}

TEST_F(PacketQueueTest, AnyOrderOfNumbersAndLengthsLosesNoSlot) {
    std::mt19937 rng(99);
    std::vector<unsigned char> data = bytes(400);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        {
            RTP_Buffer_Queue_Old q(int(rng() % 5));
            for (int i = 0; i < 300; ++i) {
                // The whole circle on even rounds: no transitive order exists.
                const uint32_t seq = round % 2 ? 1000 + rng() % 50 : rng() % 65536;
                const int32_t length = int32_t(rng() % 800) - 200;
                q.PutPacket(seq, 0, 0, data.data(), length);
                if (rng() % 3 == 0 && q.HasPacket()) {
                    RTP_Packet_Slot* s = q.GetPacket();
                    ASSERT_LE(s->GetLength(), 320);
                    ASSERT_GE(s->GetLength(), 0);
                    q.ReleasePacket();
                }
                ASSERT_EQ(100, q.Size() + q.FreeCount());
            }
        }
    }

    // Numbers spread over the whole circle: the first arrived leaves first.
    RTP_Buffer_Queue_Old q(0);
    unsigned char b = 0;
    for (uint32_t seq : {0u, 21845u, 43690u})
        q.PutPacket(seq, 0, 0, &b, 1);
    EXPECT_EQ(0u, q.GetPacket()->GetSeq());
}

TEST_F(PacketQueueTest, PuttingAndReadingAllocatesNothing) {
    RTP_Buffer_Queue_Old q(2);
    std::vector<unsigned char> data = bytes(160);
    const long before = alloctest::allocations();
    for (uint32_t i = 0; i < 1000; ++i) {
        q.PutPacket(i ^ 1, i * 160, 0, data.data(), 160);
        if (i % 2 && q.HasPacket()) {
            q.ReleasePacket();
            q.ReleasePacket();
        }
    }
    EXPECT_EQ(before, alloctest::allocations());
}

} // namespace
