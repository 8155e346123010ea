// RTCP as a real peer sends it: datagrams baresip sent during a call on
// loopback (captured by scripts/capture-baresip-rtcp into data/baresip_rtcp.bin,
// each a 2-octet length and its octets), read by the phone's RTCP parser.
// test-labels: unit
#include "rtp/rtcp_session.h"

#include "esl/esl_debug_manager.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using RtcpBaresipDataTest = qdtest::TracedSimRootTest;

std::vector<std::string> captured() {
    std::ifstream in(QD_SOURCE_DIR "/tests/rtp/data/baresip_rtcp.bin", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> packets;
    for (size_t at = 0; at + 2 <= all.size();) {
        const size_t n = size_t(uint8_t(all[at])) << 8 | uint8_t(all[at + 1]);
        packets.push_back(all.substr(at + 2, n));
        at += 2 + n;
    }
    return packets;
}

TEST_F(RtcpBaresipDataTest, ReportsOfARealPeerAreReadWhole) {
    ESL_Debug_Manager::instance()->set_group_config("rtcp", {true, 2, 35}, true);
    const std::vector<std::string> packets = captured();
    // An APP packet, two compounds of a sender report and the CNAME, and the
    // compound of the BYE with the CNAME.
    ASSERT_EQ(4u, packets.size());
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(40001);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    RTCP_Session session(-1, RTP_Endpoint{}, nullptr, nullptr);
    EXPECT_FALSE(session.ReportReceived());
    for (const std::string& p : packets)
        EXPECT_TRUE(session.Receive(reinterpret_cast<const uint8_t*>(p.data()), int(p.size()), &from))
            << trace_text();
    EXPECT_TRUE(session.ReportReceived());

    // Sender reports of baresip's stream, with their figures.
    EXPECT_EQ(2, traced_count("[ SR ] SRC 0B80F38B"));
    EXPECT_TRUE(traced("  psent 248\n"));
    EXPECT_TRUE(traced("  osent 39680\n"));
    EXPECT_TRUE(traced("  psent 498\n"));
    // The reception block about the stream sent to it, the later one kept.
    const uint32_t* block = session.LastBlock();
    const uint32_t expected[6] = {0x63C1C548, 0, 0x167B, 7, 0, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(expected[i], block[i]) << i;
    EXPECT_EQ(2, traced_count("  SRC 63C1C548\n"));
    // SDES with the CNAME in every compound, and the BYE.
    EXPECT_EQ(3, traced_count("[ SDES ]"));
    EXPECT_EQ(3, traced_count("CNAME(\"sip:2002@127.0.0.1:"));
    EXPECT_EQ(1, traced_count("[ BYE ]"));
    EXPECT_EQ(1, traced_count("[ APP ]"));
    EXPECT_FALSE(traced("RTCP packet dropped"));
}

} // namespace
