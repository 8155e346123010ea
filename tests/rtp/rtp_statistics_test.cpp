// The statistics record of a line's live stream on the phone's own ports (in a
// network namespace of the test): what a peer sent, lost and reported, what the
// line sent, the latched destination; and the monitor's history under readers,
// writers and clearing.
// test-labels: unit netns
#include "rtp/rtp_info.h"

#include "rtp/rtp_manager.h"
#include "rtp_manager_fixture.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using qdtest::MediaPeer;
using qdtest::RtpManagerTest;

constexpr uint32_t kPeerSsrc = 0x51C0FFEE;
constexpr uint32_t kOwnSsrc = 0x00ABCDEF;
constexpr uint16_t kOwnSeq = 100;

// A receiver report of the peer with one block about our stream: the cumulative
// loss word as given (fraction in the top octet) and the jitter.
std::vector<uint8_t> receiver_report(uint32_t loss_word, uint32_t jitter) {
    std::vector<uint8_t> r = {0x81, 0xC9, 0x00, 0x07};
    auto put = [&r](uint32_t v) {
        for (int b = 3; b >= 0; --b)
            r.push_back(uint8_t(v >> (8 * b)));
    };
    put(kPeerSsrc);
    put(kOwnSsrc);
    put(loss_word);
    put(kOwnSeq + 30);
    put(jitter);
    put(0);
    put(0);
    return r;
}

RtpInfo record(QD::KoRTPManager& m) {
    try {
        return m.GetRtpInfo(0);
    } catch (const ESL_Exception&) {
        return RtpInfo();
    }
}

class RtpStatisticsTest : public RtpManagerTest {};

TEST_F(RtpStatisticsTest, RecordOfALiveStreamAndThePeersReports) {
    auto body = [&] {
        {
            sip_config_WA sip;
            sip->sym_rtp_policy = 1;
        }
        QD::KoRTPManager m;
        start(m);
        MediaPeer signalled, peer;
        m.SetDestination(0, loopback(signalled.port()), 8, kOwnSeq, kOwnSsrc, 1, kPeerSsrc, nullptr, nullptr, 101,
                         false);
        uint8_t frame[200];
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(0, m.Read(0, frame, sizeof frame, nullptr));

        // Nothing received and no report yet.
        RtpInfo r = m.GetRtpInfo(0);
        EXPECT_EQ(0, r.line_) << "the call session sets the line";
        EXPECT_EQ(0u, r.received_);
        EXPECT_EQ(0u, r.remote_ssrc_);
        EXPECT_EQ(0, r.remote_seq_);
        EXPECT_EQ(0u, r.remote_jitter_);
        EXPECT_EQ(0u, r.remote_lost_);
        EXPECT_EQ(0, r.lost_);
        EXPECT_EQ(3u, r.underflow_);
        EXPECT_EQ(33000u, r.local_port_);
        EXPECT_EQ(htons(signalled.port()), r.remote_addr_.sin_port);

        // 55 sequence numbers, 5 of them never sent; the line writes 30 frames.
        for (uint16_t seq = 1; seq <= 55; ++seq) {
            if (seq % 10 != 0) {
                ASSERT_TRUE(peer.send_to(33000, MediaPeer::packet(8, seq, 160)));
            }
        }
        // RFC 3550 counts from the second packet of a new source.
        ASSERT_TRUE(qdtest::wait_until([&] { return record(m).received_ == 49; }, 10000)) << record(m).received_;
        for (int i = 0; i < 30; ++i)
            EXPECT_EQ(1, m.Write(0, MediaPeer::voice(), 160, MediaPeer::header(8)));

        r = m.GetRtpInfo(0);
        EXPECT_EQ(5, r.lost_);
        EXPECT_EQ(kPeerSsrc, r.remote_ssrc_);
        EXPECT_EQ(55, r.remote_seq_);
        EXPECT_EQ(30u, r.sent_);
        EXPECT_EQ(kOwnSeq + 30, r.seq_);
        EXPECT_EQ(kOwnSsrc, r.ssrc_);
        EXPECT_EQ(33000u, r.local_port_);
        EXPECT_EQ(8, r.rx_payload_);
        EXPECT_EQ(8, r.tx_payload_);
        EXPECT_EQ(3u, r.underflow_) << "the reads before the packets came";
        EXPECT_TRUE(r.tv_start.tv_sec < r.tv_ts.tv_sec ||
                    (r.tv_start.tv_sec == r.tv_ts.tv_sec && r.tv_start.tv_usec <= r.tv_ts.tv_usec));
        EXPECT_NE(0u, r.tv_start.tv_sec);
        // Symmetric RTP moved the destination to where the voice came from.
        EXPECT_EQ(AF_INET, r.remote_addr_.sin_family);
        EXPECT_EQ(htons(peer.port()), r.remote_addr_.sin_port);
        EXPECT_EQ(htonl(INADDR_LOOPBACK), r.remote_addr_.sin_addr.s_addr);

        // Report blocks are kept as given: the loss is 24 bits, never sign-extended.
        const struct {
            uint32_t loss_word, jitter, lost;
        } reports[] = {{0x00FFFFFF, 1110, 16777215}, {0xFF800000, 0xFFFFFFFF, 0x800000}, {0x12000003, 0, 3}};
        for (const auto& c : reports) {
            SCOPED_TRACE(c.loss_word);
            ASSERT_TRUE(peer.send_to(33001, receiver_report(c.loss_word, c.jitter)));
            EXPECT_TRUE(qdtest::wait_until(
                [&] { return record(m).remote_lost_ == c.lost && record(m).remote_jitter_ == c.jitter; }, 10000))
                << record(m).remote_lost_ << " " << record(m).remote_jitter_;
        }
        m.Shutdown();
    };
    QD_RUN_IN_NETNS(body);
}

// A list handed out stays as it was; one thread adds while two read and clear.
TEST_F(RtpStatisticsTest, HistoryUnderReadersWritersAndClearing) {
    QD::RTP_Monitor* monitor = QD::RTP_Monitor::instance();
    monitor->ClearHistory();
    for (uint16_t i = 1; i <= 150; ++i) {
        RtpInfo r;
        r.line_ = i;
        monitor->AddRecord(r);
    }
    std::vector<RtpInfo> kept = monitor->GetHistory();
    ASSERT_EQ(101u, kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
        ASSERT_EQ(50 + i, kept[i].line_);
    RtpInfo later;
    later.line_ = 2;
    monitor->AddRecord(later);
    EXPECT_EQ(101u, kept.size());
    EXPECT_EQ(150, kept.back().line_);

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    auto reader = [&](bool clears) {
        for (int i = 0; i < 2000 && !done; ++i) {
            std::vector<RtpInfo> h = monitor->GetHistory();
            if (h.size() > QD::RTP_Monitor::kHistoryLimit)
                ++bad;
            for (size_t k = 1; k < h.size(); ++k)
                if (h[k].line_ != uint16_t(h[k - 1].line_ + 1))
                    ++bad;
            if (clears && i % 50 == 0)
                monitor->ClearHistory();
        }
    };
    monitor->ClearHistory();
    std::thread a(reader, false), b(reader, true);
    for (uint16_t i = 0; i < 5000; ++i) {
        RtpInfo r;
        r.line_ = i;
        monitor->AddRecord(r);
    }
    done = true;
    a.join();
    b.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_LE(monitor->GetHistory().size(), QD::RTP_Monitor::kHistoryLimit);
    monitor->ClearHistory();
    EXPECT_TRUE(monitor->GetHistory().empty());
}

} // namespace
