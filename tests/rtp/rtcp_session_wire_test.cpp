// Our RTCP report as an independent dissector reads it: sent inside a network
// namespace of the test, captured on its loopback by tshark and read back field by
// field, with no malformed mark.
// test-labels: netns peer
#include "rtp/rtcp_session.h"

#include "core/manual_timer_clock.h"
#include "esl/esl_object_manager.h"
#include "support/netns.h"
#include "support/tshark_capture.h"
#include "support/udp_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

class RtcpSessionWireTest : public ::testing::Test {
protected:
    void SetUp() override { ESL_Object_Manager::initialize(); }
    void TearDown() override { ESL_Object_Manager::finalize(); }
};

TEST_F(RtcpSessionWireTest, ReportAsTsharkReadsIt) {
    if (access(qdtest::kTsharkPath, X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed (scripts/debian-packages.txt)";
    auto body = [&] {
        qdtest::ScopedManualClock clock;
        qdtest::UdpListener sink;
        ASSERT_TRUE(sink.ok());
        const uint16_t port = sink.port();
        qdtest::TsharkCapture capture(port);
        ASSERT_TRUE(capture.ready()) << capture.log();

        int out = socket(AF_INET, SOCK_DGRAM, 0);
        RTCP_Session session(out, RTP_Endpoint{INADDR_LOOPBACK, uint16_t(port - 1)}, nullptr, nullptr);
        // The peer's SR (NTP 0x00012345.6789ABCD), 2 s before our report.
        const uint8_t peer_sr[] = {0x80, 200, 0, 6, 0, 0, 0, 9, 0, 1, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD,
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ASSERT_TRUE(session.Receive(peer_sr, sizeof peer_sr, &from));
        clock->advance_ms(2000);
        RTCP_Report_Input report;
        report.remote_ssrc = 9;
        report.last_seq = 300;
        report.jitter = 17;
        report.expected = 200;
        report.received = 150;
        session.SendReports(RTCP_Session::Now(), report, 0x1122AABB, RTCP_Sender_Input{48000, 300, 48000});
        std::string sent;
        ASSERT_TRUE(sink.receive(&sent, 5000));
        EXPECT_TRUE(capture.finish(1)) << capture.log();
        close(out);

        const std::string as_rtcp = "-d udp.port==" + std::to_string(port) + ",rtcp";
        // 50 of 200 lost: fraction 64; LSR the middle of the NTP time (0x23456789);
        // DLSR 2 s.
        std::vector<std::string> lines = capture.read_lines(
            "-Y udp.dstport==" + std::to_string(port) + " " + as_rtcp +
            " -T fields -e rtcp.pt -e rtcp.sender.packetcount -e rtcp.ssrc.fraction -e rtcp.ssrc.cum_nr"
            " -e rtcp.ssrc.lsr -e rtcp.ssrc.dlsr -e rtcp.sdes.text");
        EXPECT_EQ(std::vector<std::string>{"200,202\t300\t64\t50\t591751049\t131072\t1122AABB@qd7"}, lines)
            << capture.log();
        EXPECT_TRUE(capture.read_lines("-Y _ws.malformed " + as_rtcp).empty());
    };
    QD_RUN_IN_NETNS(body);
}

} // namespace
