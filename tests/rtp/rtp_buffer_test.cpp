// The receive buffer with the real jitter buffer engine: splitting of long
// packets, refusals, the engine's records in the capture log read over TCP, the
// clock, a jittery call played in order, and seeded bad input that never loses a
// slot.
// test-labels: unit
#include "rtp/rtp_buffer.h"

#include "config/config_fixture.h"
#include "core/manual_timer_clock.h"
#include "core/program_options.h"
#include "rtp/alog.h"
#include "rtp/rtp_jbuffer.h"
#include "alog_client.h"
#include "count_allocations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <new>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class ReceiveBufferTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        clock_.reset(new qdtest::ScopedManualClock);
    }
    void TearDown() override {
        clock_.reset();
        configtest::ConfigTest::TearDown();
    }
    void advance_samples(int64_t samples) { (*clock_)->advance_us(samples * 125); }

    std::unique_ptr<qdtest::ScopedManualClock> clock_;
};

TEST_F(ReceiveBufferTest, TheClockCountsSamplesFromConstruction) {
    (*clock_)->advance_ms(777);
    RTP_Buffer_Queue_Adv q;
    EXPECT_EQ(0u, q.GetTime());
    (*clock_)->advance_ms(2500);
    EXPECT_EQ(20000u, q.GetTime());
    (*clock_)->step_wall_ms(-3600 * 1000); // the wall clock set back: no effect
    EXPECT_EQ(20000u, q.GetTime());
}

std::vector<unsigned char> counting(int n) {
    std::vector<unsigned char> v(static_cast<size_t>(n));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<unsigned char>(i);
    return v;
}

std::vector<unsigned char> bytes_of(const RTP_Packet_Slot& s) {
    return std::vector<unsigned char>(s.GetData(), s.GetData() + s.GetLength());
}

TEST_F(ReceiveBufferTest, ExtractPacketSplitsOnFrameBoundsOrRefuses) {
    RTP_Buffer_Queue_Adv q;
    const std::vector<unsigned char> data = counting(240);
    ASSERT_TRUE(q.PutPacket(1, 1000, 0, data.data(), 240));
    const int count = q.Count();
    const uint32_t stats = q.Stats().count;
    cJB_Handle a = 0, b = 0;
    ASSERT_EQ(1, q.ExtractPacket(0, &a, &b, 160));
    EXPECT_EQ(std::vector<unsigned char>(data.begin(), data.begin() + 160), bytes_of(q.SlotAt(int32_t(a))));
    EXPECT_EQ(std::vector<unsigned char>(data.begin() + 160, data.end()), bytes_of(q.SlotAt(int32_t(b))));
    EXPECT_EQ(1u, q.SlotAt(int32_t(b)).GetSeq());
    EXPECT_TRUE(q.SlotAt(0).IsUsed()); // until the engine frees it
    EXPECT_EQ(97, q.FreeCount());
    EXPECT_EQ(count + 2, q.Count()) << "the count follows the slots in use";
    EXPECT_EQ(stats + 1, q.Stats().count);

    RTP_Buffer_Queue_Adv r;
    r.PutPacket(1, 1000, 0, data.data(), 160);
    EXPECT_EQ(0, r.ExtractPacket(0, &a, &b, 160)); // not longer than asked
    EXPECT_EQ(1u, r.NotSplitCount());
    r.PutPacket(2, 1160, 18, data.data(), 25);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(0, r.ExtractPacket(1, &a, &b, 160));
    EXPECT_EQ(11u, r.BadG729Count());
    EXPECT_EQ(10, traced_count("[ 1, 25] ExtractPacket 160 samples"));
    r.PutPacket(3, 1320, 18, data.data(), 30); // G.729 on 10-byte bounds
    ASSERT_EQ(1, r.ExtractPacket(2, &a, &b, 160));
    EXPECT_EQ(20, r.SlotAt(int32_t(a)).GetLength());
    EXPECT_EQ(10, r.SlotAt(int32_t(b)).GetLength());

    // Fewer than two free slots: no room.
    RTP_Buffer_Queue_Adv full;
    full.PutPacket(1, 1000, 0, data.data(), 240);
    int splits = 0;
    for (int i = 0; i < 100 && full.FreeCount() >= 2; ++i)
        splits += full.ExtractPacket(0, &a, &b, 160);
    EXPECT_EQ(49, splits);
    EXPECT_EQ(0, full.ExtractPacket(0, &a, &b, 160));
    EXPECT_EQ(1u, full.NoRoomCount());
}

TEST_F(ReceiveBufferTest, TheEnginesRecordsReachTheCaptureLogInNetworkOrder) {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(probe);
    const uint16_t port = ntohs(addr.sin_port);
    g_instance_numbers[0] = uint16_t(port - 9900);
    set_unit_test_mode(true);
    ALog* log = ALog::instance();
    ASSERT_TRUE(log->IsEnabled());
    log->Clear();

    advance_samples(0);
    RTP_Buffer_Queue_Adv q;
    advance_samples(4321);
    unsigned char b[160] = {};
    ASSERT_TRUE(q.PutPacket(0x10007, 0x01020304, 0, b, 160));

    alogtest::Client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(alogtest::take_client(*log));
    ASSERT_EQ(10u, client.receive(10).size());
    client.send(3);
    const long n = client.length();
    ASSERT_GT(n, 0);
    EXPECT_EQ(0, n % 12);
    std::vector<unsigned char> records = client.receive(size_t(n));
    ASSERT_EQ(size_t(n), records.size());
    // The put: code 0, sequence 7, the timestamp, the arrival time 4321.
    const std::vector<unsigned char> first(records.begin(), records.begin() + 12);
    EXPECT_EQ(0, first[0]);
    EXPECT_EQ((std::vector<unsigned char>{0x00, 0x07, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x10, 0xE1}),
              std::vector<unsigned char>(first.begin() + 2, first.end()));
}

TEST_F(ReceiveBufferTest, AJitteryCallIsPlayedOnceInOrderWithoutAllocating) {
    RTP_Buffer buffer(0, true);
    constexpr int kPackets = 500;
    struct Arrival {
        int64_t at;
        uint32_t seq;
    };
    std::vector<Arrival> arrivals;
    std::mt19937 rng(2026);
    for (int i = 0; i < kPackets; ++i)
        arrivals.push_back({int64_t(i) * 160 + 120 + int64_t(rng() % 241) - 120, uint32_t(60000 + i)});
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
    std::vector<uint32_t> played;
    played.reserve(kPackets + 10);
    std::vector<unsigned char> payload(160, 0x55);
    int64_t now = 0;
    size_t next = 0;
    const long before = alloctest::allocations();
    for (int64_t clock = 0; clock < int64_t(kPackets) * 160 + 2000; clock += 160) {
        while (next < arrivals.size() && arrivals[next].at <= clock) {
            advance_samples(arrivals[next].at - now);
            now = arrivals[next].at;
            QD::MonitorLock lock(&buffer);
            const uint32_t seq = arrivals[next].seq;
            buffer.PutPacket(seq, (seq - 60000) * 160 + 7, 0, payload.data(), 160);
            ++next;
        }
        advance_samples(clock - now);
        now = clock;
        QD::MonitorLock lock(&buffer);
        RTP_Packet_Interface* reader = buffer.GetPacketInterface();
        if (reader->HasPacket()) {
            ASSERT_EQ(160, reader->GetPacket()->GetLength());
            played.push_back(reader->GetPacket()->GetSeq() & 0xFFFF);
            reader->ReleasePacket();
        }
    }
    EXPECT_EQ(before, alloctest::allocations());
    ASSERT_EQ(size_t(kPackets), played.size());
    for (int i = 0; i < kPackets; ++i)
        EXPECT_EQ((60000u + uint32_t(i)) & 0xFFFF, played[size_t(i)]) << i;
    EXPECT_EQ(0, buffer.GetPacketCount());
}

// Calls of 20 minutes whose packets are longer than a frame, each split by the
// queue: the count is always the number of slots in use and stays a few packets,
// and the depth figures stay those of a queue of a few packets.
TEST_F(ReceiveBufferTest, LongCallsWithPacketsLongerThanAFrameKeepTheirCount) {
    const struct {
        int packet_ms;
        uint32_t payload_type;
    } calls[] = {{40, 0}, {30, 0}, {40, 8}, {30, 8}};
    constexpr int64_t kCallMs = 20 * 60 * 1000;
    constexpr int32_t kFew = 6; // packets the queue may hold at once
    for (const auto& c : calls) {
        SCOPED_TRACE(testing::Message() << c.packet_ms << " ms, payload type " << c.payload_type);
        RTP_Buffer buffer(0, true);
        const int32_t bytes = c.packet_ms * 8;
        const std::vector<unsigned char> payload(size_t(bytes), 0x55);
        uint32_t seq = 0, timestamp = 1000;
        int64_t played = 0, lowest = 0, highest = 0;
        for (int64_t ms = 0; ms < kCallMs; ms += 10) {
            advance_samples(80);
            QD::MonitorLock lock(&buffer);
            if (ms % c.packet_ms == 0) {
                ASSERT_TRUE(buffer.PutPacket(seq++, timestamp, c.payload_type, payload.data(), bytes));
                timestamp += uint32_t(bytes);
            }
            if (ms % 20 == 10) {
                RTP_Packet_Interface* reader = buffer.GetPacketInterface();
                if (reader->HasPacket()) {
                    played += reader->GetPacket()->GetLength();
                    reader->ReleasePacket();
                }
            }
            const int32_t count = buffer.GetPacketCount();
            lowest = std::min<int64_t>(lowest, count);
            highest = std::max<int64_t>(highest, count);
            ASSERT_GE(count, 0) << "at " << ms << " ms";
            ASSERT_LE(count, kFew) << "at " << ms << " ms";
        }
        EXPECT_GT(played, kCallMs * 8 * 9 / 10) << "the call was heard";
        const RTP_Depth_Stats& stats = buffer.GetDepthStats();
        EXPECT_EQ(0, lowest);
        EXPECT_GE(stats.min, 0);
        // A split holds the long packet and its two parts until the engine frees
        // the long one: the figures may pass the count seen between calls.
        EXPECT_GE(stats.max, highest);
        EXPECT_LE(stats.max, kFew);
        ASSERT_GT(stats.count, 0u);
        const int64_t mean_x100 = stats.sum * 100 / int64_t(stats.count);
        EXPECT_GE(mean_x100, 0);
        EXPECT_LE(mean_x100, int64_t(stats.max) * 100);
    }
}

TEST_F(ReceiveBufferTest, SeededBadInputLosesNoSlot) {
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        RTP_Buffer_Queue_Adv q;
        std::vector<unsigned char> data(400, 0x33);
        uint32_t ts = rng(), seq = rng();
        const uint32_t types[] = {0, 8, 18};
        for (int i = 0; i < 1500; ++i) {
            advance_samples(int64_t(rng() % 320));
            const uint32_t pt = types[rng() % 3];
            const int32_t length = int32_t(rng() % 401) - (rng() % 20 == 0 ? 500 : 0);
            if (rng() % 10 == 0)
                ts += (rng() % 2 ? 1u : uint32_t(-1)) * (rng() % 100000);
            ts += 160;
            seq += rng() % 7 == 0 ? uint32_t(rng() % 40) : 1u;
            q.PutPacket(seq, ts, pt, data.data(), length);
            if (i % 2) {
                q.PrepareFrame();
                if (q.HasPacket()) {
                    ASSERT_LE(q.GetPacket()->GetLength(), 320);
                    q.ReleasePacket();
                }
            }
        }
        // Drained: everything played or given back.
        for (int i = 0; i < 400; ++i) {
            advance_samples(160);
            q.PrepareFrame();
            if (q.HasPacket())
                q.ReleasePacket();
        }
        EXPECT_EQ(100, q.FreeCount());
    }
}

TEST_F(ReceiveBufferTest, TheRtpFormOwnerHoldsPacketsUntilTheEngineLetsGo) {
    RTP_JBuffer jb;
    unsigned char packet[12 + 160] = {0x80, 0x00, 0x00, 0x05, 0x00, 0x00, 0x03, 0xE8};
    EXPECT_EQ(0, jb.PutPacket(packet, sizeof packet));
    EXPECT_EQ(1u, jb.Held());
    void *first = nullptr, *second = nullptr;
    int32_t l1 = 0, l2 = 0;
    int32_t last = 0;
    for (int i = 0; i < 3; ++i)
        last = jb.Get20ms(&first, &second, &l1, &l2);
    // It leaves GetSamplesNumber to the default (0 samples): the packet is given back.
    EXPECT_EQ(cJB_ERR_PACKET, last);
    EXPECT_EQ(0u, jb.Held());
}

} // namespace
