// An encrypted line's stream rebuilt under the same key (a new destination, or
// media closed and opened again) goes on where the stream before stopped: the
// same SSRC, the next sequence number and SRTCP index, so that no (SSRC, packet
// index) pair, RTP or RTCP, goes on the wire twice under one key. On the phone's
// own ports in a network namespace of the test; RTCP reports are made due on a
// manual clock.
// test-labels: unit netns
#include "rtp/rtp_manager.h"

#include "../core/manual_timer_clock.h"
#include "rtp_manager_fixture.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using qdtest::kKey;
using qdtest::kSalt;
using qdtest::MediaPeer;
using qdtest::RtpManagerTest;

constexpr uint32_t kOwnSsrc = 0x0C0FFEE0;
constexpr uint32_t kPeerSsrc = 0x51C0FFEE;
constexpr uint16_t kPeerPort = 41000; // RTCP one above

class RtpKeyContinuityTest : public RtpManagerTest {};

TEST_F(RtpKeyContinuityTest, OneKeyNeverSeesAPacketIndexTwice) {
    auto body = [&] {
        qdtest::ScopedManualClock clock;
        QD::KoRTPManager m;
        start(m);
        MediaPeer rtp(kPeerPort), rtcp(kPeerPort + 1);
        ASSERT_TRUE(rtp.ok() && rtcp.ok());
        uint8_t other_salt[14];
        std::copy(kSalt, kSalt + 14, other_salt);
        other_salt[0] ^= 1;

        // Three frames and one report on the wire: their (SSRC, sequence number)
        // and the report's SRTCP index.
        struct Sent {
            std::vector<std::pair<uint32_t, uint16_t>> packets;
            uint32_t rtcp_index = 0xFFFFFFFF;
        };
        auto send = [&]() {
            Sent s;
            for (int i = 0; i < 3; ++i) {
                if (i == 2)
                    clock->advance_ms(20000); // the report is due with this frame
                m.Write(0, MediaPeer::voice(), 160, MediaPeer::header(0));
                MediaPeer::Datagram d;
                EXPECT_TRUE(rtp.receive(&d, 3000));
                EXPECT_EQ(172u + 4u, d.bytes.size()) << "SRTP: the frame and its tag";
                if (d.bytes.size() >= 12)
                    s.packets.push_back({MediaPeer::ssrc_of(d.bytes), uint16_t(d.bytes[2] << 8 | d.bytes[3])});
            }
            MediaPeer::Datagram report;
            EXPECT_TRUE(rtcp.receive(&report, 3000));
            const size_t n = report.bytes.size();
            if (n >= 16) {
                const uint32_t word = uint32_t(report.bytes[n - 8]) << 24 | uint32_t(report.bytes[n - 7]) << 16 |
                                      uint32_t(report.bytes[n - 6]) << 8 | report.bytes[n - 5];
                EXPECT_NE(0u, word & 0x80000000u) << "the E flag";
                s.rtcp_index = word & 0x7FFFFFFFu;
            }
            return s;
        };
        auto aim = [&](uint32_t ssrc, const uint8_t* salt) {
            m.SetDestination(0, loopback(kPeerPort), 0, 100, ssrc, 1, kPeerSsrc, kKey, salt, 101, false);
        };

        const struct {
            const char* step;
            bool close_first;
            uint32_t ssrc;
            const uint8_t* salt;
            uint16_t first_seq;
            uint32_t rtcp_index;
        } steps[] = {
            {"first stream", false, kOwnSsrc, kSalt, 100, 0},
            {"new destination, same key", false, kOwnSsrc, kSalt, 103, 1},
            {"media closed and opened again", true, kOwnSsrc, kSalt, 106, 2},
            {"another key", false, kOwnSsrc, other_salt, 100, 0},
            {"the first key again, another SSRC", false, kOwnSsrc + 1, kSalt, 100, 0},
        };
        std::set<std::pair<uint32_t, uint16_t>> under_first_key;
        for (const auto& step : steps) {
            SCOPED_TRACE(step.step);
            if (step.close_first)
                m.CloseSession(0);
            aim(step.ssrc, step.salt);
            const Sent s = send();
            ASSERT_EQ(3u, s.packets.size());
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(step.ssrc, s.packets[i].first);
                EXPECT_EQ(uint16_t(step.first_seq + i), s.packets[i].second);
                if (step.salt == kSalt) {
                    EXPECT_TRUE(under_first_key.insert(s.packets[i]).second) << "index used twice";
                }
            }
            EXPECT_EQ(step.rtcp_index, s.rtcp_index);
        }
        m.Shutdown();
    };
    QD_RUN_IN_NETNS(body);
}

} // namespace
