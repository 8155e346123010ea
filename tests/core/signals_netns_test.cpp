// test-labels: netns
#include "signal_test_support.h"

#include "support/netns.h"
#include "support/udp_listener.h"

using namespace sigtest;

// The crash collector's own port, 7011, inside a private network namespace.
TEST_F(SignalTest, CrashReportReachesTheCollectorPort) {
    QD_RUN_IN_NETNS([&] {
        qdtest::UdpListener collector(QD::kCrashReportPort);
        ASSERT_TRUE(collector.ok());
        qdtest::ChildResult r = qdtest::run_in_child([] {
            start_child();
            QD::CrashReportInfo::setFirmwareVersion("7.7");
            QD::CrashReportInfo::setTarget("127.0.0.1", false);
            fault_here();
        });
        ASSERT_TRUE(r.signaled) << r.err;
        EXPECT_EQ(SIGSEGV, r.signal);
        std::string header;
        ASSERT_TRUE(collector.receive(&header));
        ASSERT_EQ(600u, header.size());
        std::string text = header.substr(0, header.find('\0'));
        EXPECT_EQ(0u, text.find("--------------- QD7." + std::to_string(child_pid(r)) + " time: ")) << text;
        EXPECT_NE(std::string::npos, text.find("---------------\nKorvan TOVB2 - 7.7\n")) << text;
        EXPECT_EQ(std::string(600 - text.size(), '\0'), header.substr(text.size()));
        std::string frame;
        ASSERT_TRUE(collector.receive(&frame));
        std::vector<unsigned> frames;
        EXPECT_TRUE(parse_frames(frame, &frames)) << frame;
    });
}
