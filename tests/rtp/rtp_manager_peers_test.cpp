// The RTP manager against SIPp's RTP echo (in a network namespace of the test):
// line 1 aimed at the echo, a 1 kHz tone written every 20 ms as an audio device
// thread writes it comes back through the receive thread and the jitter buffer and
// is read on another thread, as the audio device thread reads it.
// test-labels: peer netns slow
#include "rtp/rtp_manager.h"

#include "rtp_manager_fixture.h"
#include "support/netns.h"
#include "support/peer_child.h"
#include "support/tone_measure.h"
#include "support/tshark_capture.h"
#include "support/udp_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using qdtest::MediaPeer;
using qdtest::RtpManagerTest;

constexpr const char* kSipp = "/usr/bin/sipp";
constexpr uint16_t kEchoPort = 6000;

// Sleeps until the next multiple of period_ms after *due and advances it.
void next_period(timespec* due, int period_ms) {
    due->tv_nsec += long(period_ms) * 1000000;
    if (due->tv_nsec >= 1000000000) {
        due->tv_nsec -= 1000000000;
        ++due->tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, due, nullptr);
}

TEST_F(RtpManagerTest, ToneWrittenOnALineComesBackThroughSippsEcho) {
    if (access(kSipp, X_OK) != 0) {
        if (getenv("CI"))
            FAIL() << "SIPp is missing (scripts/debian-packages.txt)";
        GTEST_SKIP() << "SIPp is not installed (scripts/debian-packages.txt)";
    }
    auto body = [&] {
        char dir[] = "/tmp/qd_rtp_echo_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        const std::string log = std::string(dir) + "/sipp.log";
        pid_t sipp = qdtest::spawn_peer({kSipp, "-sn", "uas", "-i", "127.0.0.1", "-p", "5099", "-mi", "127.0.0.1",
                                         "-mp", std::to_string(kEchoPort), "-rtp_echo", "-nostdin"},
                                        log);
        ASSERT_TRUE(qdtest::wait_peer_ready(sipp, 30000,
                                            [&] { return qdtest::process_udp_port_bound(sipp, kEchoPort); }))
            << qdtest::file_text(log);

        QD::KoRTPManager m;
        start(m);
        m.SetDestination(0, loopback(kEchoPort), 0, 1, 0x00C0FFEE, 0, 0, nullptr, nullptr, 101, false);

        // The audio device threads: one writes 2 s of tone, one reads every 20 ms
        // until half a second after the last frame was written.
        std::atomic<bool> written{false};
        std::vector<uint8_t> heard;
        std::thread reader([&] {
            timespec due{};
            clock_gettime(CLOCK_MONOTONIC, &due);
            int after = 0;
            for (int slot = 0; slot < 1000 && after < 25; ++slot) {
                uint8_t frame[400], header[12];
                const int32_t n = m.Read(0, frame, sizeof frame, header);
                if (n > 0 && header[1] == 0)
                    heard.insert(heard.end(), frame, frame + n);
                if (written)
                    ++after;
                next_period(&due, 20);
            }
        });
        timespec due{};
        clock_gettime(CLOCK_MONOTONIC, &due);
        size_t phase = 0;
        for (int slot = 0; slot < 100; ++slot) {
            uint8_t frame[160];
            for (uint8_t& x : frame)
                x = linear_to_ulaw(int(std::lround(8000.0 * std::sin(2.0 * M_PI * 1000.0 * double(phase++) / 8000.0))));
            EXPECT_EQ(1, m.Write(0, frame, sizeof frame, MediaPeer::header(0)));
            next_period(&due, 20);
        }
        written = true;
        reader.join();
        qdtest::stop_peer(sipp);

        EXPECT_EQ(true, line1.streams().empty() ? false : line1.streams().front()) << "the stream was reported on";
        ASSERT_GE(heard.size(), 160u * 50) << "at least one second came back";
        const std::vector<int16_t> samples = qdtest::spandsp_decode(heard);
        EXPECT_GT(qdtest::power_ratio_db(samples, 1000.0, 1500.0), 20.0);
        EXPECT_GT(qdtest::power_ratio_db(samples, 1000.0, 440.0), 20.0);
        m.Shutdown();
        unlink(log.c_str());
        rmdir(dir);
    };
    QD_RUN_IN_NETNS(body);
}

} // namespace
