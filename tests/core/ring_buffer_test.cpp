// test-labels: unit
// The byte ring: it keeps the newest bytes in order across wrap-arounds, and one
// thread may write while another reads.
#include "core/qd_ring_buffer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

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

} // namespace
