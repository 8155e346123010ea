// Two media streams talking to each other on 127.0.0.1 inside a network namespace
// of the test, driven in real time as the RTP manager drives them: 12 s of a
// 1004 Hz tone each way (PCMU, then PCMA), a digit each way, RTCP reports both
// ways; the received tone is measured with an independent decoder and filter, and
// the capture is read back by tshark.
// test-labels: netns slow
#include "rtp/rtp_session.h"

#include "config/config_fixture.h"
#include "support/recording_notify.h"
#include "support/rtp_stream_drive.h"
#include "support/netns.h"
#include "support/tone_measure.h"
#include "support/tshark_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

constexpr uint16_t kPlainBase = 33000;
constexpr int kSeconds = 12;

// One side: its stream, what it heard, and the samples it played.
struct Side {
    std::unique_ptr<RTP_Session> session;
    qdtest::RecordingNotify heard;
    std::vector<int16_t> played;
    size_t phase = 0;
};


class RtpSessionLoopbackTest : public configtest::ConfigTest {};

TEST_F(RtpSessionLoopbackTest, ToneDigitsAndReportsBothWays) {
    if (access(qdtest::kTsharkPath, X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed (scripts/debian-packages.txt)";
    auto body = [&] {
        qdtest::TsharkCapture capture(kPlainBase, kPlainBase + 3);
        ASSERT_TRUE(capture.ready()) << capture.log();
        QD::KoRTPSocketPool pool(kPlainBase, 34000, 3771, INADDR_LOOPBACK);
        const struct {
            int pt;
            int law;
        } codecs[] = {{0, 0}, {8, 1}};
        uint32_t ssrc = 0x1000;
        // Report intervals from a fixed seed, so that the two sides' first reports
        // fall in different seconds and the later one carries the earlier one's time.
        srand48(1);
        for (const auto& codec : codecs) {
            SCOPED_TRACE(codec.pt);
            Side a, b;
            a.session = std::make_unique<RTP_Session>(kPlainBase, RTP_Endpoint{INADDR_LOOPBACK, kPlainBase + 2},
                                                      codec.pt, &a.heard, 1, ++ssrc, 0, 0, nullptr, nullptr, &pool,
                                                      false, 0, 0, 101, false);
            b.session = std::make_unique<RTP_Session>(kPlainBase + 2, RTP_Endpoint{INADDR_LOOPBACK, kPlainBase},
                                                      codec.pt, &b.heard, 1, ++ssrc, 0, 0, nullptr, nullptr, &pool,
                                                      false, 0, 0, 101, false);
            for (Side* s : {&a, &b})
                s->session->SetSymmetricPolicy(1);
            ASSERT_NE(long(a.session->Rtcp().Timer().interval), long(b.session->Rtcp().Timer().interval));

            // Every 10 ms: drain RTP, idle call, tick, drain RTCP; every 20 ms a
            // frame each way (a digit step while one is sent) and a frame played.
            timespec due{};
            clock_gettime(CLOCK_MONOTONIC, &due);
            for (int slot = 0; slot < kSeconds * 100; ++slot) {
                for (Side* s : {&a, &b}) {
                    qdtest::drain_stream(*s->session, true);
                    s->session->Tick();
                    qdtest::drain_stream(*s->session, false);
                }
                if (slot % 2 == 0) {
                    if (slot == 1000)
                        for (Side* s : {&a, &b})
                            s->session->StartDtmf(5);
                    for (Side* s : {&a, &b}) {
                        RTP_Session& session = *s->session;
                        if (session.IsDtmfActive()) {
                            session.SendDtmfStep();
                        } else {
                            uint8_t frame[160];
                            for (uint8_t& x : frame) {
                                const double v = 8000.0 * std::sin(2.0 * M_PI * 1004.0 * double(s->phase++) / 8000.0);
                                x = codec.law == 0 ? linear_to_ulaw(int(std::lround(v)))
                                                   : linear_to_alaw(int(std::lround(v)));
                            }
                            uint8_t header[12] = {0x80, uint8_t(codec.pt)};
                            EXPECT_EQ(1, session.Write(frame, sizeof frame, header));
                        }
                        uint8_t got[400], header[12];
                        const int n = session.Read(got, sizeof got, header);
                        if (n > 0) {
                            std::vector<int16_t> pcm = qdtest::spandsp_decode(got, size_t(n), codec.law);
                            s->played.insert(s->played.end(), pcm.begin(), pcm.end());
                        }
                    }
                }
                due.tv_nsec += 10000000;
                if (due.tv_nsec >= 1000000000) {
                    due.tv_nsec -= 1000000000;
                    ++due.tv_sec;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
            }
            for (Side* s : {&a, &b}) {
                // The tone of the first 8 s played (before the digit): 1004 Hz, and
                // every other bin at least 40 dB below it.
                ASSERT_GE(s->played.size(), size_t(8 * 8000));
                std::vector<int16_t> tone(s->played.begin() + 8000, s->played.begin() + 8 * 8000);
                for (double other : {300.0, 500.0, 700.0, 1500.0, 2000.0, 2500.0, 3000.0, 3400.0})
                    EXPECT_LT(qdtest::power_ratio_db(tone, other, 1004.0), -40.0) << other << " Hz";
                const RTP_Receiver_Stats stats = s->session->Receiver().GetStats();
                EXPECT_EQ(stats.expected, stats.received);
                EXPECT_GT(stats.received, uint32_t(kSeconds * 50 - 20));
                EXPECT_EQ(std::vector<int>{5}, s->heard.digits);
                EXPECT_EQ(std::vector<bool>{true}, s->heard.streams);
            }
        }
        EXPECT_TRUE(capture.finish(4 * kSeconds * 50)) << capture.log();

        std::string decode;
        for (int p = kPlainBase; p <= kPlainBase + 2; p += 2)
            decode += " -d udp.port==" + std::to_string(p) + ",rtp -d udp.port==" + std::to_string(p + 1) + ",rtcp";
        // Four streams (two codecs, both ways), none lost, 20 ms apart on average.
        const std::string streams = capture.read(decode + " -q -z rtp,streams");
        int rows = 0;
        std::istringstream table(streams);
        for (std::string line; std::getline(table, line);) {
            if (line.find(" 0x0000100") == std::string::npos)
                continue;
            ++rows;
            EXPECT_NE(std::string::npos, line.find(" 0 (0.0%)")) << line;
            // Columns after the lost share: min, mean and max delta in ms.
            std::istringstream fields(line.substr(line.find("%)") + 2));
            double min_delta = 0, mean_delta = 0;
            fields >> min_delta >> mean_delta;
            EXPECT_NEAR(20.0, mean_delta, 1.0) << line;
        }
        EXPECT_EQ(4, rows) << streams;

        // Sender reports each way; one of them carries the other side's last SR.
        std::vector<std::string> reports =
            capture.read_lines(decode + " -Y rtcp.pt==200 -T fields -e udp.srcport -e rtcp.ssrc.lsr");
        int from_a = 0, from_b = 0, with_lsr = 0;
        for (const std::string& r : reports) {
            from_a += r.rfind(std::to_string(kPlainBase + 1) + "\t", 0) == 0;
            from_b += r.rfind(std::to_string(kPlainBase + 3) + "\t", 0) == 0;
            with_lsr += r.substr(r.find('\t') + 1) != "0";
        }
        EXPECT_GE(from_a, 2) << "one per codec";
        EXPECT_GE(from_b, 2);
        EXPECT_GE(with_lsr, 2);
        EXPECT_TRUE(capture.read_lines("-Y _ws.malformed" + decode).empty());
    };
    QD_RUN_IN_NETNS(body);
}

} // namespace
