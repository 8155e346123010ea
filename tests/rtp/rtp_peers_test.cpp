// A media stream against a real peer on loopback, inside a network namespace of the
// test: 30 s of PCMU and the digits "123#" through SIPp's RTP echo, driven in real
// time as the RTP manager drives a stream, and the capture read back by tshark.
// test-labels: peer netns slow
#include "rtp/rtp_session.h"

#include "config/config_fixture.h"
#include "support/netns.h"
#include "support/peer_child.h"
#include "support/recording_notify.h"
#include "support/rtp_stream_drive.h"
#include "support/tone_measure.h"
#include "support/tshark_capture.h"
#include "support/udp_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kSipp = "/usr/bin/sipp";
constexpr uint16_t kEchoPort = 6000;
constexpr int kSeconds = 30;

class RtpPeersTest : public configtest::ConfigTest {};


TEST_F(RtpPeersTest, VoiceAndDigitsComeBackThroughSippsEcho) {
    if (access(kSipp, X_OK) != 0 || access(qdtest::kTsharkPath, X_OK) != 0) {
        if (getenv("CI"))
            FAIL() << "SIPp or tshark is missing (scripts/debian-packages.txt)";
        GTEST_SKIP() << "SIPp or tshark is not installed (scripts/debian-packages.txt)";
    }
    auto body = [&] {
        qdtest::TsharkCapture capture(kEchoPort);
        ASSERT_TRUE(capture.ready()) << capture.log();
        char dir[] = "/tmp/qd_rtp_peers_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        const std::string log = std::string(dir) + "/sipp.log";
        // SIPp echoes RTP on 6000 (not RTCP on 6001); the namespace is the test's
        // own, so its fixed ports are free.
        pid_t sipp = qdtest::spawn_peer({kSipp, "-sn", "uas", "-i", "127.0.0.1", "-p", "5090", "-mi", "127.0.0.1",
                                         "-mp", std::to_string(kEchoPort), "-rtp_echo", "-nostdin"},
                                        log);
        ASSERT_TRUE(qdtest::wait_peer_ready(sipp, 30000, [&] { return qdtest::process_udp_port_bound(sipp, kEchoPort); }))
            << qdtest::file_text(log);

        QD::KoRTPSocketPool pool(33000, 34000, 3771, INADDR_LOOPBACK);
        qdtest::RecordingNotify heard;
        RTP_Session session(33000, RTP_Endpoint{INADDR_LOOPBACK, kEchoPort}, 0, &heard, 1, 0x00C0FFEE, 0, 0,
                            nullptr, nullptr, &pool, false, 0, 0, 101, false);
        session.SetSymmetricPolicy(1);
        const std::string digits = "123#";
        size_t next_digit = 0;
        size_t phase = 0;
        int sent = 0;
        timespec due{};
        clock_gettime(CLOCK_MONOTONIC, &due);
        // Every 10 ms: drain RTP, idle call, tick, drain RTCP; every 20 ms a frame
        // (a digit step while one is sent) and a frame played.
        for (int slot = 0; slot < kSeconds * 100; ++slot) {
            qdtest::drain_stream(session, true);
            session.Tick();
            qdtest::drain_stream(session, false);
            if (slot % 2 == 0) {
                if (slot % 500 == 0 && slot > 0 && next_digit < digits.size()) {
                    const char c = digits[next_digit++];
                    session.StartDtmf(c == '#' ? 11u : uint32_t(c - '0'));
                }
                if (session.IsDtmfActive()) {
                    session.SendDtmfStep();
                } else {
                    uint8_t frame[160];
                    for (uint8_t& x : frame)
                        x = linear_to_ulaw(int(std::lround(8000.0 * std::sin(2.0 * M_PI * 1004.0 * double(phase++) / 8000.0))));
                    uint8_t header[12] = {0x80, 0};
                    EXPECT_EQ(1, session.Write(frame, sizeof frame, header));
                }
                ++sent;
                uint8_t got[400], header[12];
                session.Read(got, sizeof got, header);
            }
            due.tv_nsec += 10000000;
            if (due.tv_nsec >= 1000000000) {
                due.tv_nsec -= 1000000000;
                ++due.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        }
        for (int i = 0; i < 10; ++i) {
            qdtest::drain_stream(session, true);
            usleep(10000);
        }
        qdtest::stop_peer(sipp);

        // Everything sent came back: RFC 3550 counts from the second packet.
        const RTP_Receiver_Stats stats = session.Receiver().GetStats();
        EXPECT_EQ(uint32_t(sent - 1), stats.received);
        EXPECT_EQ(stats.expected, stats.received);
        EXPECT_LT(stats.max_jitter, 160u);
        EXPECT_EQ((std::vector<int>{1, 2, 3, 11}), heard.digits);
        EXPECT_EQ(std::vector<bool>{true}, heard.streams);
        EXPECT_TRUE(capture.finish(sent)) << capture.log();

        // Both ways without loss, as tshark reads them; the digits' event packets.
        const std::string decode = "-d udp.port==6000,rtp -d rtp.pt==101,rtpevent";
        const std::string streams = capture.read(decode + " -q -z rtp,streams");
        int rows = 0;
        std::istringstream table(streams);
        for (std::string line; std::getline(table, line);) {
            if (line.find("0x00C0FFEE") == std::string::npos && line.find("0x00c0ffee") == std::string::npos)
                continue;
            ++rows;
            EXPECT_NE(std::string::npos, line.find(" 0 (0.0%)")) << line;
        }
        EXPECT_EQ(2, rows) << streams;
        std::vector<std::string> events = capture.read_lines(
            decode + " -Y \"udp.dstport==6000 && rtpevent\" -T fields -e rtp.marker -e rtpevent.event_id"
                     " -e rtpevent.end_of_event -e rtpevent.duration");
        std::vector<std::string> expected;
        const int durations[] = {0, 160, 320, 480, 640, 800, 800, 800};
        for (int code : {1, 2, 3, 11})
            for (int k = 0; k < 8; ++k)
                expected.push_back(std::string(k == 0 ? "1" : "0") + "\t" + std::to_string(code) + "\t" +
                                   (k >= 5 ? "1" : "0") + "\t" + std::to_string(durations[k]));
        EXPECT_EQ(expected, events);
        unlink(log.c_str());
        rmdir(dir);
    };
    QD_RUN_IN_NETNS(body);
}

} // namespace
