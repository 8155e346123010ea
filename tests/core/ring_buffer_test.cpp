// test-labels: unit
// The byte ring: it keeps the newest bytes in order across wrap-arounds, and one
// thread may write while another reads.
#include "core/qd_ring_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <cstdint>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace QD {
template <typename T>
struct RingBufferProbe {
    // The ring's invariant: the oldest element plus the count is where the next goes.
    static bool consistent(const RingBuffer<T>& r) {
        return r.content_ >= 0 && r.content_ <= r.size_ && r.head_ >= 0 && r.head_ < r.size_ && r.tail_ >= 0 &&
               r.tail_ < r.size_ && (r.tail_ + r.content_) % r.size_ == r.head_;
    }
};
} // namespace QD

namespace {

using Probe = QD::RingBufferProbe<unsigned char>;

std::vector<unsigned char> sequence(int from, int n) {
    std::vector<unsigned char> v;
    for (int i = 0; i < n; ++i)
        v.push_back(static_cast<unsigned char>((from + i) % 251));
    return v;
}

TEST(RingBuffer, FullRingKeepsTheNewestBytesInOrder) {
    QD::RingBuffer<unsigned char> ring(1600);
    unsigned char out[2000];
    EXPECT_EQ(0, ring.read(out, 10));
    ring.write(sequence(0, 1000).data(), 1000);
    EXPECT_EQ(1000, ring.size());
    EXPECT_EQ(600, ring.space());
    ring.write(sequence(1000, 1000).data(), 1000);
    EXPECT_EQ(1600, ring.size());
    EXPECT_EQ(0, ring.space());
    ASSERT_EQ(1600, ring.read(out, 2000));
    EXPECT_EQ(sequence(400, 1600), std::vector<unsigned char>(out, out + 1600));
    EXPECT_EQ(0, ring.size());

    // More than the capacity in one write: the last 1600 stay.
    ring.write(sequence(7, 5000).data(), 5000);
    ASSERT_EQ(1600, ring.read(out, 1600));
    EXPECT_EQ(sequence(7 + 3400, 1600), std::vector<unsigned char>(out, out + 1600));
}

TEST(RingBuffer, WrappedContentComesOutInOneRead) {
    QD::RingBuffer<char> ring(8);
    char out[8];
    ring.write("abcdef", 6);
    ASSERT_EQ(4, ring.read(out, 4)); // tail at 4
    ring.write("ghijk", 5);          // wraps: head at 3, head < tail
    EXPECT_EQ(7, ring.size());
    ASSERT_EQ(7, ring.read(out, 8));
    EXPECT_EQ(std::string("efghijk"), std::string(out, 7));
    ring.write("xy", 2);
    ring.clear();
    EXPECT_EQ(0, ring.size());
    EXPECT_EQ(8, ring.space());
    EXPECT_EQ(0, ring.read(out, 8));
}

TEST(RingBuffer, WriterAndReaderOnTwoThreadsLoseNothingWhileThereIsRoom) {
    QD::RingBuffer<unsigned char> ring(64);
    const int total = 20000;
    std::thread writer([&] {
        int sent = 0;
        while (sent < total) {
            QD::MonitorLock lock(&ring);
            if (ring.space() < 16) {
                lock.wait(10);
                continue;
            }
            std::vector<unsigned char> chunk = sequence(sent, 16);
            ring.write(chunk.data(), 16);
            sent += 16;
        }
    });
    std::vector<unsigned char> got;
    unsigned char buf[40];
    for (int rounds = 0; got.size() < static_cast<size_t>(total) && rounds < 2000000; ++rounds) {
        int n = ring.read(buf, sizeof buf);
        got.insert(got.end(), buf, buf + n);
        QD::MonitorLock lock(&ring);
        lock.notifyAll();
    }
    writer.join();
    EXPECT_EQ(sequence(0, total), got);
}

TEST(RingBuffer, RandomWritesReadsAndClearsMatchAQueueOfTheNewestBytes) {
    for (int32_t size : {1, 7, 64, 1600}) {
        SCOPED_TRACE(size);
        std::mt19937 rng(static_cast<uint32_t>(size) * 7919u);
        QD::RingBuffer<unsigned char> ring(size);
        std::deque<unsigned char> model;
        std::vector<unsigned char> out(static_cast<size_t>(3 * size + 10));
        unsigned counter = 0;
        for (int step = 0; step < 3000; ++step) {
            const int op = std::uniform_int_distribution<int>(0, 20)(rng);
            const int n = std::uniform_int_distribution<int>(-2, 2 * size + 3)(rng);
            if (op < 10) {
                std::vector<unsigned char> data;
                for (int i = 0; i < n; ++i)
                    data.push_back(static_cast<unsigned char>(counter++));
                ring.write(data.data(), n);
                for (unsigned char c : data)
                    model.push_back(c);
                while (model.size() > static_cast<size_t>(size))
                    model.pop_front();
            } else if (op < 20) {
                const int want = std::min<int>(n, int(out.size()));
                const int got = ring.read(out.data(), want);
                const int expect = std::max(0, std::min<int>(want, int(model.size())));
                ASSERT_EQ(expect, got) << "step " << step;
                for (int i = 0; i < got; ++i) {
                    ASSERT_EQ(model.front(), out[size_t(i)]) << "step " << step;
                    model.pop_front();
                }
            } else {
                ring.clear();
                model.clear();
            }
            ASSERT_TRUE(Probe::consistent(ring)) << "step " << step;
            ASSERT_EQ(int32_t(model.size()), ring.size());
            ASSERT_EQ(size - int32_t(model.size()), ring.space());
        }
    }
}

TEST(RingBuffer, AReaderSeesTheWritersCountInOrderWithGapsOnlyWhereItOverwrote) {
    // Four-byte counters into a ring of whole counters: an overwrite drops whole ones.
    QD::RingBuffer<unsigned char> ring(4 * 50);
    const uint32_t total = 200000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t i = 1; i <= total; ++i) {
            unsigned char b[4] = {static_cast<unsigned char>(i >> 24), static_cast<unsigned char>(i >> 16),
                                  static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
            ring.write(b, 4);
        }
        done = true;
    });
    uint32_t last = 0, seen = 0;
    unsigned char buf[4 * 16];
    bool in_order = true;
    for (int rounds = 0; rounds < 50000000 && (!done || ring.size() > 0); ++rounds) {
        const int got = ring.read(buf, sizeof buf);
        ASSERT_EQ(0, got % 4);
        for (int i = 0; i < got; i += 4) {
            const uint32_t v = uint32_t(buf[i]) << 24 | uint32_t(buf[i + 1]) << 16 | uint32_t(buf[i + 2]) << 8 | buf[i + 3];
            in_order = in_order && v > last;
            last = v;
            ++seen;
        }
    }
    writer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(total, last); // the newest always survives
    EXPECT_LE(seen, total);
}

} // namespace
