// The RTP manager's receive thread on the phone's own ports (in a network
// namespace of the test): symmetric RTP by policy, datagrams that must not move a
// destination, STUN messages on the media ports, the paging stream going off,
// closed entries, bursts and a flood on one line.
// test-labels: unit netns
#include "rtp/rtp_manager.h"

#include "net/stun.h"
#include "rtp/rtp_info.h"
#include "rtp/rtp_socket_pool.h"
#include "rtp/srtp_protector.h"
#include "rtp_manager_fixture.h"
#include "support/netns.h"
#include "support/stun_responder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using qdtest::kKey;
using qdtest::kSalt;
using qdtest::MediaPeer;
using qdtest::RecordingRtpListener;
using qdtest::RtpManagerTest;
using Kind = QD::RTPSessionListener::Kind;

constexpr uint32_t kPeerSsrc = 0x51C0FFEE;

std::string address_port(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A receiver report of one source, no blocks.
std::vector<uint8_t> receiver_report() { return {0x80, 0xC9, 0x00, 0x01, 0x51, 0xC0, 0xFF, 0xEE}; }

// A STUN binding response without attributes.
std::vector<uint8_t> stun_response() {
    std::vector<uint8_t> m(20, 0);
    m[0] = 0x01;
    m[1] = 0x01;
    m[4] = 0x21;
    m[5] = 0x12;
    m[6] = 0xA4;
    m[7] = 0x42;
    for (int i = 8; i < 20; ++i)
        m[size_t(i)] = uint8_t(i);
    return m;
}

class RtpReceiveTest : public RtpManagerTest {
protected:
    void set_policy(int policy) {
        sip_config_WA sip;
        sip->sym_rtp_policy = policy;
    }
    // Whether a frame written on the entry arrives at the peer.
    static bool frame_reaches(QD::KoRTPManager& m, int32_t id, MediaPeer& peer) {
        peer.drain();
        m.Write(id, MediaPeer::voice(), 160, MediaPeer::header(0));
        MediaPeer::Datagram d;
        return peer.receive(&d, 1000) && d.bytes.size() == 172;
    }
    static uint32_t received(QD::KoRTPManager& m, int32_t id) {
        try {
            return m.GetRtpInfo(id).received_;
        } catch (const ESL_Exception&) {
            return 0;
        }
    }
};

TEST_F(RtpReceiveTest, SymmetricRtpFollowsThePolicy) {
    auto body = [&] {
        const struct {
            int policy;
            bool latches;
            bool waits; // nothing leaves before the first datagram
        } cases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {5, true, false}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.policy);
            set_policy(c.policy);
            RecordingRtpListener first(Kind::kLineSession), second(Kind::kLineSession), paging(Kind::kPagingReceiver);
            QD::KoRTPManager m;
            start(m, first, second, paging);
            MediaPeer sdp, source;
            m.SetDestination(0, loopback(sdp.port()), 0, 1, 2, 3, kPeerSsrc, nullptr, nullptr, 101, false);
            const int lost = traced_count("Lost packet for sending, because symmetric rtp policy=2");
            EXPECT_EQ(!c.waits, frame_reaches(m, 0, sdp));
            EXPECT_EQ(lost + (c.waits ? 1 : 0),
                      traced_count("Lost packet for sending, because symmetric rtp policy=2"));
            m.SendDTMF(0, '1');
            MediaPeer::Datagram event;
            for (int i = 0; i < 8; ++i)
                m.Write(0, MediaPeer::voice(), 160, MediaPeer::header(0));
            EXPECT_EQ(!c.waits, sdp.receive(&event, 300)) << "no event before the latch under policy 2";
            if (c.waits) // the digit stays pending: its packets go once the latch happened
                m.SendDTMF(0, '1');

            const int moves = traced_count(">>> RecvRtp change from");
            ASSERT_TRUE(source.send_to(33000, MediaPeer::packet(0, 1, 160)));
            ASSERT_TRUE(first.wait_for({true}));
            const std::string change = ">>> RecvRtp change from " + address_port(sdp.port()) + " to " +
                                       address_port(source.port()) + " policy=" + std::to_string(c.policy);
            EXPECT_EQ(c.latches, c.latches ? logged(change) : traced(change)) << change;
            EXPECT_EQ(moves + (c.latches ? 1 : 0), traced_count(">>> RecvRtp change from"));
            MediaPeer& now = c.latches ? source : sdp;
            if (c.waits) {
                m.Write(0, MediaPeer::voice(), 160, MediaPeer::header(0));
                EXPECT_TRUE(source.receive(&event, 1000) && event.bytes.size() == 16) << "the pending digit";
                for (int i = 0; i < 7; ++i)
                    m.Write(0, MediaPeer::voice(), 160, MediaPeer::header(0));
            }
            EXPECT_TRUE(frame_reaches(m, 0, now));
            EXPECT_EQ(c.latches, m.GetDestination(0).remote.sin_port == htons(source.port()));

            // RTCP latches on its own.
            ASSERT_TRUE(source.send_to(33001, receiver_report()));
            const std::string rtcp_change = ">>> RecvRtcp change from " + address_port(uint16_t(sdp.port() + 1)) +
                                            " to " + address_port(source.port()) +
                                            " policy=" + std::to_string(c.policy);
            if (c.latches) {
                EXPECT_TRUE(logged(rtcp_change)) << rtcp_change;
            }
            m.Shutdown();
            if (!c.latches) {
                EXPECT_EQ(0, traced_count(">>> RecvRtcp change from"));
            }
        }
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(RtpReceiveTest, OnlyAcceptedDatagramsMoveTheDestination) {
    auto body = [&] {
        set_policy(1);
        QD::KoRTPManager m;
        start(m);
        MediaPeer sdp, stranger;
        m.SetDestination(0, loopback(sdp.port()), 0, 1, 2, 3, kPeerSsrc, nullptr, nullptr, 101, false);
        std::vector<uint8_t> version0 = MediaPeer::packet(0, 1, 160);
        version0[0] = 0x00;
        std::vector<uint8_t> oversize = MediaPeer::packet(0, 1, 3000);
        oversize[0] = 0x40; // version 1, cut to 2048 octets
        const std::vector<std::vector<uint8_t>> refused = {{0x80, 0x00, 0x00, 0x01, 0x02}, version0, oversize};
        for (const auto& bytes : refused)
            ASSERT_TRUE(stranger.send_to(33000, bytes));
        ASSERT_TRUE(qdtest::wait_until([&] { return traced_count("RTP packet dropped: ") >= 3; }, 10000));
        EXPECT_TRUE(traced("[from: 127.0.0.1:" + std::to_string(stranger.port()) + "]"));
        EXPECT_EQ(0, traced_count(">>> RecvRtp change from"));
        EXPECT_TRUE(frame_reaches(m, 0, sdp));
        ASSERT_TRUE(stranger.send_to(33000, MediaPeer::packet(0, 1, 160)));
        EXPECT_TRUE(logged(">>> RecvRtp change from " + address_port(sdp.port()) + " to " +
                           address_port(stranger.port()) + " policy=1"));
        EXPECT_TRUE(frame_reaches(m, 0, stranger));

        // Encrypted: a packet whose tag is wrong does not latch, the peer's own does.
        MediaPeer peer;
        m.SetDestination(1, loopback(sdp.port()), 0, 1, 2, 3, kPeerSsrc, kKey, kSalt, 101, false);
        std::vector<uint8_t> forged = MediaPeer::packet(0, 1, 160);
        forged.insert(forged.end(), {1, 2, 3, 4});
        ASSERT_TRUE(peer.send_to(34002, forged));
        ASSERT_TRUE(qdtest::wait_until([&] { return traced("decrypt error"); }, 10000));
        EXPECT_EQ(1, traced_count(">>> RecvRtp change from"));
        std::unique_ptr<QD::SrtpProtector> seal =
            QD::MakeSrtpEncryptor(kKey, kSalt, QD::kSrtpConfidentiality | QD::kSrtpAuthentication);
        const std::vector<uint8_t> clear = MediaPeer::packet(0, 2, 160);
        uint8_t* sealed = nullptr;
        int sealed_length = 0;
        ASSERT_EQ(0, seal->protect(clear.data(), int(clear.size()), &sealed, &sealed_length));
        ASSERT_TRUE(peer.send_to(34002, std::vector<uint8_t>(sealed, sealed + sealed_length)));
        EXPECT_TRUE(logged(">>> RecvRtp change from " + address_port(sdp.port()) + " to " +
                           address_port(peer.port()) + " policy=1"));

        // Pages only from the paging server: others neither play nor latch.
        m.SetSourceFilter(2, [](uint32_t ip, uint16_t) { return ip == 0x7F000002; });
        m.SetDestination(2, loopback(sdp.port()), -1, 1, 2, 3, kPeerSsrc, nullptr, nullptr, 101, false);
        qdtest::RtpSender outsider("127.0.0.1");
        outsider.send(3771, 0, 3);
        qdtest::RtpSender server("127.0.0.2");
        server.send(3771, 0, 3);
        ASSERT_TRUE(pager.wait_for({true}));
        EXPECT_TRUE(logged(">>> RecvRtp change from " + address_port(sdp.port()) + " to 127.0.0.2:"));
        EXPECT_EQ(3, traced_count(">>> RecvRtp change from"));
        m.Shutdown();
    };
    QD_RUN_IN_NETNS(body);
}

// A second sender on a line's port (a forking proxy's other branch that answered
// as well): once the far end is heard at the address it gave, the other sender's
// datagrams neither play nor move the destination while the far end sends, and a
// destination the other sender took over first goes back to the far end. Once
// the far end has been silent for the receiver's idle time, another sender is
// taken again (a far end that moved).
TEST_F(RtpReceiveTest, AStreamThatHearsItsFarEndTakesNoOtherSenderWhileTheFarEndSends) {
    auto body = [&] {
        for (int policy : {0, 1}) {
            SCOPED_TRACE(policy);
            set_policy(policy);
            RecordingRtpListener first(Kind::kLineSession), second(Kind::kLineSession), paging(Kind::kPagingReceiver);
            QD::KoRTPManager m;
            start(m, first, second, paging);
            MediaPeer far, other;
            m.SetDestination(0, loopback(far.port()), 0, 1, 2, 3, kPeerSsrc, nullptr, nullptr, 101, false);
            const std::string far_at = address_port(far.port()), other_at = address_port(other.port());
            const int moves = traced_count(">>> RecvRtp change from");
            const int rtcp_moves = traced_count(">>> RecvRtcp change from");
            if (policy == 1) {
                // The other sender comes first and takes the destination over.
                ASSERT_TRUE(other.send_to(33000, MediaPeer::packet(0, 500, 160, 0x0B0B0B0B)));
                ASSERT_TRUE(logged(">>> RecvRtp change from " + far_at + " to " + other_at + " policy=1"));
                EXPECT_TRUE(frame_reaches(m, 0, other));
            }
            ASSERT_TRUE(far.send_to(33000, MediaPeer::packet(0, 1, 160)));
            ASSERT_TRUE(other.send_to(33000, MediaPeer::packet(0, 501, 160, 0x0B0B0B0B)));
            const std::string refused = "RTP from " + other_at + " not taken: the far end sends from " + far_at;
            EXPECT_TRUE(logged(refused)) << refused;
            ASSERT_TRUE(other.send_to(33001, receiver_report()));
            const std::string refused_rtcp = "RTCP from " + other_at + " not taken: the far end sends from " +
                                             address_port(uint16_t(far.port() + 1));
            EXPECT_TRUE(logged(refused_rtcp)) << refused_rtcp;
            if (policy == 1) {
                EXPECT_TRUE(traced(">>> RecvRtp back from " + other_at + " to the far end " + far_at));
            }
            EXPECT_TRUE(first.wait_for({true}));
            EXPECT_TRUE(frame_reaches(m, 0, far));
            EXPECT_EQ(far.port(), ntohs(m.GetDestination(0).remote.sin_port));
            EXPECT_EQ(moves + (policy == 1 ? 1 : 0), traced_count(">>> RecvRtp change from"));
            EXPECT_EQ(rtcp_moves, traced_count(">>> RecvRtcp change from")) << "the other sender's report moved RTCP";

            // The far end falls silent: after the idle time, the other sender is
            // taken again.
            ASSERT_TRUE(first.wait_for({true, false}));
            ASSERT_TRUE(other.send_to(33000, MediaPeer::packet(0, 502, 160, 0x0B0B0B0B)));
            EXPECT_TRUE(first.wait_for({true, false, true}));
            m.Shutdown();
        }
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(RtpReceiveTest, StunMessagesOnTheMediaPortsAreSkippedWhileStunIsUsed) {
    auto body = [&] {
        struct Policy : QD::RtpStunPolicy {
            bool UseStunForRtp() override { return use; }
            std::atomic<bool> use{true};
        } policy;
        QD::RtpStunPolicy* previous = QD::SetRtpStunPolicy(&policy);
        QD::StunImpl* service = qdtest::stun_service_on_free_port();
        qdtest::StunResponder responder;
        {
            net_config_WA net;
            net->stun_server = "127.0.0.1";
            net->stun_server_port = responder.port();
        }
        ASSERT_TRUE(service->Initialize());
        set_policy(1);
        QD::KoRTPManager m;
        start(m);
        MediaPeer sdp, stun;
        m.SetDestination(0, loopback(sdp.port()), 0, 1, 2, 3, kPeerSsrc, nullptr, nullptr, 101, false);
        ASSERT_TRUE(stun.send_to(33000, stun_response()));
        ASSERT_TRUE(stun.send_to(33001, stun_response()));
        EXPECT_TRUE(logged("RTP: Skipped stun response"));
        EXPECT_TRUE(logged("RTCP: Skipped stun response"));
        EXPECT_FALSE(traced("RTP packet dropped"));

        // Without STUN the receiver gets it and drops it.
        policy.use = false;
        ASSERT_TRUE(stun.send_to(33000, stun_response()));
        EXPECT_TRUE(logged("RTP packet dropped: "));
        EXPECT_EQ(1, traced_count("RTP: Skipped stun response"));
        EXPECT_FALSE(traced(">>> RecvRtp change"));
        EXPECT_FALSE(traced(">>> RecvRtcp change"));
        EXPECT_TRUE(frame_reaches(m, 0, sdp));
        m.Shutdown();
        QD::SetRtpStunPolicy(previous);
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(RtpReceiveTest, PagingStreamGoesOffHalfASecondAfterItsLastPacket) {
    auto body = [&] {
        QD::KoRTPManager m;
        std::atomic<int64_t> off_at{0};
        pager.on_stream = [&](bool on) {
            if (!on)
                off_at = std::chrono::steady_clock::now().time_since_epoch().count();
        };
        start(m);
        qdtest::RtpSender sender;
        sender.send(3771, 0, 4);
        const int64_t last = std::chrono::steady_clock::now().time_since_epoch().count();
        sender.send(3771, 0, 1);
        ASSERT_TRUE(pager.wait_for({true, false}, 20000));
        const auto after = std::chrono::nanoseconds(off_at.load() - last);
        EXPECT_GE(after, std::chrono::milliseconds(499));
        EXPECT_LT(after, std::chrono::seconds(15));
        m.Shutdown();
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(RtpReceiveTest, ClosedEntryIsSkippedAndItsWaitingDatagramsAreDropped) {
    auto body = [&] {
        QD::KoRTPManager m;
        start(m);
        MediaPeer peer;
        m.SetDestination(1, loopback(peer.port()), 0, 1, 2, 3, kPeerSsrc, nullptr, nullptr, 101, false);
        m.CloseSession(1);
        for (uint16_t seq = 1; seq <= 5; ++seq)
            ASSERT_TRUE(peer.send_to(33002, MediaPeer::packet(0, seq, 160)));
        // Passes go on for the other entries meanwhile.
        ASSERT_TRUE(peer.send_to(33000, MediaPeer::packet(0, 1, 160)));
        ASSERT_TRUE(line1.wait_for({true}));
        EXPECT_TRUE(line2.streams().empty());
        m.SetDestination(1, loopback(peer.port()), 0, 1, 2, 3, kPeerSsrc, nullptr, nullptr, 101, false);
        ASSERT_TRUE(peer.send_to(33002, MediaPeer::packet(0, 100, 160)));
        ASSERT_TRUE(line2.wait_for({true}));
        for (int i = 0; i < 20; ++i) // a few passes more
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(0u, received(m, 1)) << "only the new packet: RFC 3550 counts from the second";
        m.Shutdown();
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(RtpReceiveTest, BurstIsTakenWholeAndAFloodStarvesNoOtherEntry) {
    auto body = [&] {
        // The flood's drops are not traced one by one.
        ESL_Debug_Manager::instance()->set_group_config("rtp", {true, 1, 35}, true);
        QD::KoRTPManager m;
        start(m);
        MediaPeer peer, far;
        m.SetDestination(0, loopback(peer.port()), 0, 1, 2, 3, kPeerSsrc, nullptr, nullptr, 101, false);
        for (uint16_t seq = 1; seq <= 50; ++seq)
            ASSERT_TRUE(peer.send_to(33000, MediaPeer::packet(0, seq, 160)));
        EXPECT_TRUE(qdtest::wait_until([&] { return received(m, 0) == 49; }, 10000)) << received(m, 0);

        // A bounded flood on line 1 while line 2 takes a call.
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            MediaPeer flooder;
            std::vector<uint8_t> junk(200, 0x00);
            for (int i = 0; i < 2000000 && !stop; ++i)
                flooder.send_to(33000, junk);
        });
        auto aimed = std::async(std::launch::async, [&] {
            m.SetDestination(1, loopback(far.port()), 0, 1, 2, 3, kPeerSsrc, nullptr, nullptr, 101, false);
        });
        EXPECT_EQ(std::future_status::ready, aimed.wait_for(std::chrono::seconds(30)));
        qdtest::RtpSender caller;
        caller.send(33002, 0, 10);
        EXPECT_TRUE(line2.wait_for({true}, 30000));
        EXPECT_TRUE(frame_reaches(m, 1, far));
        stop = true;
        flood.join();
        m.Shutdown();
    };
    QD_RUN_IN_NETNS(body);
}

} // namespace
