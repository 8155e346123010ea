// What the sender puts on the wire, as an independent dissector reads it: 50 PCMU
// frames and one digit sent to a socket of the test inside a network namespace of
// its own, captured on its loopback by tshark and read back field by field; and the
// same stream echoed by SIPp's RTP echo back into our receiver.
// test-labels: netns peer
#include "rtp/rtp_sender.h"

#include "rtp/rtp_receiver.h"

#include "esl/esl_object_manager.h"
#include "support/recording_notify.h"
#include "support/netns.h"
#include "support/peer_child.h"
#include "support/tshark_capture.h"
#include "support/udp_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kSipp = "/usr/bin/sipp";

class RtpSenderWireTest : public ::testing::Test {
protected:
    void SetUp() override { ESL_Object_Manager::initialize(); }
    void TearDown() override { ESL_Object_Manager::finalize(); }
};

TEST_F(RtpSenderWireTest, FramesAndADigitAsTsharkReadsThem) {
    if (access(qdtest::kTsharkPath, X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed (scripts/debian-packages.txt)";
    auto body = [&] {
        qdtest::UdpListener sink;
        ASSERT_TRUE(sink.ok());
        const uint16_t port = sink.port();
        qdtest::TsharkCapture capture(port);
        ASSERT_TRUE(capture.ready()) << capture.log();

        int out = socket(AF_INET, SOCK_DGRAM, 0);
        RTP_Sender sender(out, -1, RTP_Endpoint{INADDR_LOOPBACK, port}, 0, 1000, 0x00C0FFEE, nullptr, nullptr, 101);
        for (int i = 0; i < 50; ++i) {
            std::vector<uint8_t> frame(172, uint8_t(i));
            sender.Process(frame.data(), int(frame.size()));
        }
        const uint32_t steps[] = {0, 1, 2, 3, 4, 5, 5, 5};
        for (int k = 0; k < 8; ++k)
            sender.SendDtmf(5, steps[k], k >= 5);
        int got = 0;
        for (std::string datagram; got < 58 && sink.receive(&datagram); ++got) {
        }
        EXPECT_EQ(58, got);
        EXPECT_TRUE(capture.finish(58)) << capture.log();
        close(out);

        const std::string as_rtp = "-d udp.port==" + std::to_string(port) + ",rtp";
        std::vector<std::string> lines = capture.read_lines(
            "-Y udp.dstport==" + std::to_string(port) + " " + as_rtp +
            " -d rtp.pt==101,rtpevent -T fields -e rtp.seq -e rtp.timestamp -e rtp.marker -e rtp.p_type"
            " -e rtpevent.event_id -e rtpevent.end_of_event -e rtpevent.duration");
        std::vector<std::string> expected;
        for (int i = 0; i < 50; ++i)
            expected.push_back(std::to_string(1000 + i) + "\t" + std::to_string(160 * i) + "\t0\t0\t\t\t");
        const int durations[] = {0, 160, 320, 480, 640, 800, 800, 800};
        for (int k = 0; k < 8; ++k)
            expected.push_back(std::to_string(1050 + k) + "\t8000\t" + (k == 0 ? "1" : "0") + "\t101\t5\t" +
                               (k >= 5 ? "1" : "0") + "\t" + std::to_string(durations[k]));
        EXPECT_EQ(expected, lines) << capture.log();

        std::string streams = capture.read(as_rtp + " -q -z rtp,streams");
        size_t row = streams.find("0x00C0FFEE");
        if (row == std::string::npos)
            row = streams.find("0x00c0ffee");
        ASSERT_NE(std::string::npos, row) << streams;
        std::string line = streams.substr(row, streams.find('\n', row) - row);
        EXPECT_NE(std::string::npos, line.find(" 0 (0.0%)")) << line;
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(RtpSenderWireTest, FramesAndADigitComeBackThroughSippsEcho) {
    if (access(kSipp, X_OK) != 0)
        GTEST_SKIP() << "SIPp is not installed (scripts/debian-packages.txt)";
    auto body = [&] {
        char dir[] = "/tmp/qd_rtp_echo_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        const std::string log = std::string(dir) + "/sipp.log";
        // The namespace is the test's own, so SIPp's fixed ports are free.
        pid_t sipp = qdtest::spawn_peer({kSipp, "-sn", "uas", "-i", "127.0.0.1", "-p", "5090", "-mi", "127.0.0.1",
                                         "-mp", "6000", "-rtp_echo", "-nostdin"},
                                        log);
        sockaddr_in echo{};
        echo.sin_family = AF_INET;
        echo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        echo.sin_port = htons(6000);
        auto wait_datagram = [](int fd, uint8_t* b, size_t size, int timeout_ms) -> int {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0)
                return -1;
            return int(recv(fd, b, size, 0));
        };
        uint8_t b[2048];
        // Ready once a probe (no RTP) comes back from the echo port.
        int probe = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_TRUE(qdtest::wait_peer_ready(sipp, 30000, [&] {
            sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr*>(&echo), sizeof echo);
            return wait_datagram(probe, b, sizeof b, 100) == 5;
        })) << qdtest::file_text(log);
        close(probe);

        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local));
        qdtest::RecordingNotify notify;
        RTP_Sender sender(fd, -1, RTP_Endpoint{INADDR_LOOPBACK, 6000}, 0, 1000, 0x00C0FFEE, nullptr, nullptr, 101);
        RTP_Receiver receiver(fd, RTP_Endpoint{INADDR_LOOPBACK, 6000}, 0, &notify, nullptr, nullptr, 0, 0, 0, 0,
                              false);
        // One datagram at a time, so that the echo's socket never overflows.
        int back = 0;
        auto pass = [&] {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                return;
            int n = int(recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len));
            if (receiver.Receive(b, n, &from))
                ++back;
        };
        for (int i = 0; i < 50; ++i) {
            std::vector<uint8_t> frame(172, uint8_t(i));
            sender.Process(frame.data(), int(frame.size()));
            pass();
        }
        const uint32_t steps[] = {0, 1, 2, 3, 4, 5, 5, 5};
        for (int k = 0; k < 8; ++k) {
            sender.SendDtmf(5, steps[k], k >= 5);
            pass();
        }
        qdtest::stop_peer(sipp);
        EXPECT_EQ(58, back);

        // RFC 3550 counts from the second packet: 57 of 57 expected, none lost.
        RTP_Receiver_Stats stats = receiver.GetStats();
        EXPECT_EQ(57u, stats.received);
        EXPECT_EQ(stats.expected, stats.received);
        EXPECT_EQ(0x00C0FFEEu, stats.remote_ssrc);
        EXPECT_EQ(1057u, stats.last_seq);
        EXPECT_EQ(std::vector<int>{5}, notify.digits);
        EXPECT_EQ(std::vector<bool>{true}, notify.streams);
        std::vector<int> frames;
        uint8_t frame[400], header[12];
        for (int i = 0; i < 60; ++i) {
            int n = receiver.Read(frame, sizeof frame, header);
            if (n == 0)
                break;
            EXPECT_EQ(160, n);
            frames.push_back(frame[0]);
        }
        std::vector<int> sent;
        for (int i = 0; i < 50; ++i)
            sent.push_back(i);
        EXPECT_EQ(sent, frames);
        close(fd);
        unlink(log.c_str());
        rmdir(dir);
    };
    QD_RUN_IN_NETNS(body);
}

} // namespace
