// The RTP manager on the phone's own ports (in a network namespace of the test):
// the entries of both lines and paging with their first streams, destinations
// plain and encrypted, payloads and frame sizes, closing, DTMF in place of voice,
// streams that cannot be built, shut-down, a listener calling back while a
// writer waits, and frames read and written while streams are replaced.
// test-labels: unit netns
#include "rtp/rtp_manager.h"

#include "core/program_options.h"
#include "core/qd_exception.h"
#include "esl/esl_exception.h"
#include "net/stun.h"
#include "rtp/rtp_info.h"
#include "rtp/rtp_socket_pool.h"
#include "support/fake_protector.h"
#include "support/netns.h"
#include "rtp_manager_fixture.h"
#include "support/rtp_manager_peer.h"
#include "support/rtp_sender.h"
#include "support/stun_responder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qdtest::MediaPeer;
using qdtest::RecordingRtpListener;
using qdtest::RecordingObserver;
using qdtest::RtpManagerTest;
using qdtest::kKey;
using qdtest::kSalt;
using Kind = QD::RTPSessionListener::Kind;

TEST_F(RtpManagerTest, StartUpGivesBothLinesAndPagingTheirPortsAndFirstStreams) {
    auto body = [&] {
        RecordingObserver observer;
        MediaPeer own(QD::RTPManager::kPlaceholderPort);
        QD::KoRTPManager m;
        start(m);
        RecordingRtpListener other{Kind::kOtherListener};
        EXPECT_EQ(-1, m.CreateSession(&other));
        EXPECT_TRUE(traced("[ERR] Cannot create RTP session: not enough media"));
        EXPECT_EQ((std::vector<std::vector<int32_t>>{{6, 0, 0}, {7, 0, 0}, {8, -1, -1}, {5, -1, -1}}),
                  observer.seen());

        const struct {
            int32_t id;
            bool encrypted;
            uint16_t port;
        } ports[] = {{0, false, 33000}, {0, true, 34000}, {1, false, 33002}, {1, true, 34002},
                     {2, false, 3771},  {2, true, 0},     {3, false, 0},     {-1, true, 0}};
        for (const auto& p : ports)
            EXPECT_EQ(p.port, m.GetLocalPort(p.id, p.encrypted)) << p.id << p.encrypted;
        EXPECT_EQ(INADDR_LOOPBACK, m.GetLocalAddress(0));
        EXPECT_EQ(3771u, m.GetRtpInfo(2).local_port_);
        EXPECT_EQ(-1, m.GetPayload(2, false));
        EXPECT_EQ(-1, m.GetPayload(2, true));
        EXPECT_FALSE(m.GetDestination(0).set) << "the first stream waits for the call";

        // A line's first stream sends to the phone itself, payload 0, from its port.
        EXPECT_EQ(1, m.Write(0, MediaPeer::voice(), 160, MediaPeer::header(0)));
        MediaPeer::Datagram d;
        ASSERT_TRUE(own.receive(&d));
        EXPECT_EQ(172u, d.bytes.size());
        EXPECT_EQ(0, d.bytes[1] & 0x7F);
        EXPECT_EQ(33000, d.from_port);
        // The random source gave the first line's sequence number and SSRC.
        EXPECT_EQ(1000u & 0x1FFF, (unsigned(d.bytes[2]) << 8 | d.bytes[3]));
        EXPECT_EQ(1001u, MediaPeer::ssrc_of(d.bytes));
        m.Shutdown();
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(RtpManagerTest, StunGivesTheMappedAddressForTheSdp) {
    auto body = [&] {
        struct StunForRtp : QD::RtpStunPolicy {
            bool UseStunForRtp() override { return true; }
        } policy;
        QD::RtpStunPolicy* previous = QD::SetRtpStunPolicy(&policy);
        QD::StunImpl* service = qdtest::stun_service_on_free_port();
        qdtest::StunResponder responder;
        {
            net_config_WA net;
            net->stun_server = "127.0.0.1";
            net->stun_server_port = responder.port();
        }
        responder.mapped = 0xC6336407; // 198.51.100.7
        ASSERT_TRUE(service->Initialize());
        QD::KoRTPManager m;
        start(m);
        EXPECT_EQ(34000, m.GetLocalPort(0, true));
        EXPECT_EQ(33002, m.GetLocalPort(1, false));
        EXPECT_EQ(3771, m.GetLocalPort(2, false));
        EXPECT_EQ(0xC6336407u, m.GetLocalAddress(0));
        QD::SetRtpStunPolicy(previous);
        EXPECT_EQ(INADDR_LOOPBACK, m.GetLocalAddress(0));
        m.Shutdown();
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(RtpManagerTest, DestinationsTakeThePlainOrEncryptedPairAndSendThere) {
    auto body = [&] {
        QD::KoRTPManager m;
        start(m);
        MediaPeer peer;
        const struct {
            int32_t id;
            bool keyed;
            uint16_t from;   // the local port the stream sends from
            size_t length;   // of one 20 ms PCMU frame on the wire
            const char* log; // part of the SetDestination line
        } cases[] = {
            {0, true, 34000, 176, "local_port=34000 remote_host=127.0.0.1:"},
            {0, false, 33000, 172, "local_port=33000 remote_host=127.0.0.1:"},
            {1, true, 34002, 176, "local_port=34002 remote_host=127.0.0.1:"},
            {2, false, 3771, 172, "local_port=3771 remote_host=127.0.0.1:"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.log);
            const int policies = traced_count(">>> Set symmetric RTP policy to = 0");
            m.SetDestination(c.id, loopback(peer.port()), 0, 7, 0x0A0B0C0D, 9, 0x01020304, c.keyed ? kKey : nullptr,
                             c.keyed ? kSalt : nullptr, 101, false);
            EXPECT_TRUE(traced(c.log));
            EXPECT_TRUE(traced(std::string("encrypt=") + (c.keyed ? "yes" : "no") +
                               " seq=7 ssrc=168496141 peer_seq=9 peer_ssrc=16909060 dtmf_payload=101"));
            EXPECT_EQ(policies + 1, traced_count(">>> Set symmetric RTP policy to = 0"));
            QD::RtpDestination d = m.GetDestination(c.id);
            EXPECT_TRUE(d.set);
            EXPECT_EQ(c.keyed, d.keyed);
            EXPECT_EQ(peer.port(), ntohs(d.remote.sin_port));
            EXPECT_EQ(c.from, m.GetRtpInfo(c.id).local_port_);
            EXPECT_EQ(1, m.Write(c.id, MediaPeer::voice(), 160, MediaPeer::header(0)));
            MediaPeer::Datagram got;
            ASSERT_TRUE(peer.receive(&got));
            EXPECT_EQ(c.length, got.bytes.size());
            EXPECT_EQ(c.from, got.from_port);
            EXPECT_EQ(0x0A0B0C0Du, MediaPeer::ssrc_of(got.bytes));
        }
        m.Shutdown();
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(RtpManagerTest, PayloadsSetTheFrameSizeAndTheDtmfType) {
    auto body = [&] {
        QD::KoRTPManager m;
        start(m);
        MediaPeer peer;
        m.SetDestination(0, loopback(peer.port()), 0, 1, 2, 3, 4, nullptr, nullptr, 101, false);
        RecordingObserver observer;
        const struct {
            int32_t receive, send;
            int frame;     // octets written
            size_t sent;   // datagram length, 0: nothing sent
        } cases[] = {{-1, -1, 160, 0}, {0, 0, 160, 172}, {8, 8, 160, 172}, {18, 18, 20, 32}, {18, 18, 160, 0},
                     {8, 0, 160, 172}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.send);
            m.SetPayload(0, c.receive, c.send);
            EXPECT_EQ(c.receive, m.GetPayload(0, true));
            EXPECT_EQ(c.send, m.GetPayload(0, false));
            m.Write(0, MediaPeer::voice(), c.frame, MediaPeer::header(c.send));
            MediaPeer::Datagram got;
            if (c.sent) {
                ASSERT_TRUE(peer.receive(&got));
                EXPECT_EQ(c.sent, got.bytes.size());
                EXPECT_EQ(c.send, got.bytes[1] & 0x7F);
            } else {
                EXPECT_FALSE(peer.receive(&got, 100));
            }
        }
        ASSERT_EQ(std::size(cases), observer.seen().size());
        EXPECT_EQ((std::vector<int32_t>{6, 8, 0}), observer.seen().back());

        const struct {
            int32_t given, used;
        } dtmf[] = {{101, 101}, {96, 96}, {127, 127}, {50, 104}, {128, 104}, {-1, -1}}; // -1: none
        for (const auto& d : dtmf) {
            m.SetDtmfPayload(0, d.given);
            EXPECT_EQ(d.used, m.GetDtmfPayload(0)) << d.given;
        }
        m.SetPayload(7, 0, 0); // no such entry: nothing but the report
        EXPECT_EQ(-1, m.GetPayload(7, true));
        m.Shutdown();
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(RtpManagerTest, ClosedEntryHasNoStreamUntilTheNextDestination) {
    auto body = [&] {
        QD::KoRTPManager m;
        start(m);
        MediaPeer peer;
        m.SetDestination(1, loopback(peer.port()), 0, 1, 2, 3, 4, nullptr, nullptr, 101, false);
        m.CloseSession(1);
        uint8_t buffer[200];
        uint8_t header[12];
        EXPECT_EQ(0, m.Read(1, buffer, sizeof buffer, header));
        EXPECT_EQ(0, m.Write(1, MediaPeer::voice(), 160, MediaPeer::header(0)));
        EXPECT_EQ(-1, m.GetPayload(1, true));
        EXPECT_EQ(-1, m.GetPayload(1, false));
        EXPECT_EQ(-1, m.GetDtmfPayload(1));
        EXPECT_FALSE(m.GetDestination(1).set);
        EXPECT_NO_THROW(m.SendDTMF(1, '1'));
        try {
            m.GetRtpInfo(1);
            ADD_FAILURE() << "no exception";
        } catch (const QD::RTPException& e) {
            EXPECT_STREQ("GetRtpInfo(): invalid Id 1", e.message());
        }
        EXPECT_EQ(33002, m.GetLocalPort(1, false)) << "the entry stays";
        m.SetDestination(1, loopback(peer.port()), 0, 1, 2, 3, 4, nullptr, nullptr, 101, false);
        EXPECT_EQ(33002u, m.GetRtpInfo(1).local_port_);
        m.SetDestination(1, loopback(peer.port()), 0, 1, 2, 3, 4, kKey, kSalt, 101, false);
        EXPECT_EQ(34002u, m.GetRtpInfo(1).local_port_);
        // Out-of-range ids act as entries without a stream.
        for (int32_t id : {-1, 3, 1000}) {
            EXPECT_EQ(0, m.Read(id, buffer, sizeof buffer, header));
            EXPECT_EQ(0, m.Write(id, MediaPeer::voice(), 160, MediaPeer::header(0)));
            EXPECT_THROW(m.GetRtpInfo(id), QD::RTPException);
            m.CloseSession(id);
            m.SetDestination(id, loopback(peer.port()), 0, 1, 2, 3, 4, nullptr, nullptr, 101, false);
        }
        m.Shutdown();
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(RtpManagerTest, DigitReplacesTheNextEightFrames) {
    auto body = [&] {
        QD::KoRTPManager m;
        start(m);
        MediaPeer peer;
        m.SetDestination(0, loopback(peer.port()), 0, 1, 2, 3, 4, nullptr, nullptr, 101, false);
        m.SendDTMF(0, '5');
        EXPECT_TRUE(traced("KoRTPManager::SendDTMF Id=0 dtmf=53"));
        for (int n = 0; n < 8; ++n) {
            SCOPED_TRACE(n);
            EXPECT_EQ(1, m.Write(0, MediaPeer::voice(), 160, MediaPeer::header(0)));
            MediaPeer::Datagram got;
            ASSERT_TRUE(peer.receive(&got));
            ASSERT_EQ(16u, got.bytes.size());
            EXPECT_EQ(101, got.bytes[1] & 0x7F);
            EXPECT_EQ(n == 0, (got.bytes[1] & 0x80) != 0) << "marker on the first";
            EXPECT_EQ(5, got.bytes[12]);
            EXPECT_EQ(n >= 5, (got.bytes[13] & 0x80) != 0) << "end bit on the last three";
            EXPECT_EQ(160 * std::min(n, 5), got.bytes[14] << 8 | got.bytes[15]);
        }
        EXPECT_EQ(1, m.Write(0, MediaPeer::voice(), 160, MediaPeer::header(0)));
        MediaPeer::Datagram voice;
        ASSERT_TRUE(peer.receive(&voice));
        EXPECT_EQ(172u, voice.bytes.size());

        for (char bad : {'x', 'E', ' ', 'a'}) {
            try {
                m.SendDTMF(0, bad);
                ADD_FAILURE() << "no exception for " << int(bad);
            } catch (const ESL_Exception& e) {
                EXPECT_EQ(std::string("unknown dtmf '") + bad + "'", std::string(e.message()));
            }
        }
        EXPECT_EQ(1, m.Write(0, MediaPeer::voice(), 160, MediaPeer::header(0)));
        ASSERT_TRUE(peer.receive(&voice));
        EXPECT_EQ(172u, voice.bytes.size()) << "a refused digit sends no event";
        m.Shutdown();
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(RtpManagerTest, StreamThatCannotBeBuiltLeavesTheEntryWithoutOne) {
    auto body = [&] {
        RecordingObserver observer;
        QD::KoRTPManager m;
        start(m);
        MediaPeer peer;
        // Encrypted media without SRTP never falls back to clear.
        {
            qdtest::ProtectorScope none(nullptr);
            m.SetDestination(0, loopback(peer.port()), 0, 1, 2, 3, 4, kKey, kSalt, 101, false);
        }
        EXPECT_TRUE(traced("[ERR] Cannot create RTP session: no SRTP protector available"));
        EXPECT_FALSE(m.GetDestination(0).set);
        EXPECT_EQ(0, m.Write(0, MediaPeer::voice(), 160, MediaPeer::header(0)));
        MediaPeer::Datagram got;
        EXPECT_FALSE(peer.receive(&got, 100));
        EXPECT_EQ((std::vector<int32_t>{6, -1, -1}), observer.seen().back()) << "the audio manager is told";
        // The next destination works again (the lock was released).
        m.SetDestination(0, loopback(peer.port()), 0, 1, 2, 3, 4, kKey, kSalt, 101, false);
        EXPECT_TRUE(m.GetDestination(0).set);
        m.Shutdown();

        // Without Start there is no pool: entries without streams.
        QD::KoRTPManager idle;
        idle.SetBasePort(33000);
        EXPECT_EQ(0, idle.CreateSession(&line1));
        EXPECT_TRUE(traced("[ERR] Cannot create RTP session: Failed to get socket pair!"));
        EXPECT_EQ(33000, idle.GetLocalPort(0, false));
        EXPECT_EQ(-1, idle.GetPayload(0, false));
        idle.Shutdown();
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(RtpManagerTest, ShutdownJoinsTheThreadAndClosesThePool) {
    auto body = [&] {
        {
            QD::KoRTPManager m;
            start(m);
            EXPECT_TRUE(logged("KoRTPManager::execute() begin"));
            m.Shutdown();
            EXPECT_TRUE(logged("KoRTPManager::execute() end"));
            EXPECT_TRUE(traced("KoRTPManager::Shutdown() complete"));
            // Every port is free again, and a restart builds everything anew.
            for (uint16_t port : {33000, 33001, 34000, 3771}) {
                MediaPeer again(port);
                EXPECT_TRUE(again.ok()) << port;
            }
            start(m);
            EXPECT_EQ(33000, m.GetLocalPort(0, false));
            // Deleting an entry frees its slot for the next line listener.
            m.DeleteSession(0);
            EXPECT_EQ(0, m.GetLocalPort(0, false));
            EXPECT_EQ(0, m.CreateSession(&line1));
        }
        EXPECT_TRUE(traced("~KoRTPManager() done"));
        EXPECT_EQ(2, traced_count("KoRTPManager::Shutdown() complete")) << "the destructor shut the running one down";
    };
    QD_RUN_IN_NETNS(body);
}

// The paging receiver stops playing (and resets its payload) when its stream goes
// off, on the receive thread, while call control waits to close a stream.
TEST_F(RtpManagerTest, ListenerCallsBackWhileAWriterWaits) {
    auto body = [&] {
        QD::KoRTPManager m;
        std::promise<void> closed;
        std::future<void> closed_future = closed.get_future();
        std::thread closer;
        std::atomic<pid_t> closer_tid{0};
        pager.on_stream = [&](bool on) {
            if (on)
                return;
            closer = std::thread([&] {
                closer_tid = qdtest::current_tid();
                m.CloseSession(0);
                closed.set_value();
            });
            // Until the closer sleeps on the table lock (at most 5 s).
            for (int i = 0; i < 500 && !qdtest::thread_sleeps(closer_tid); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            m.SetPayload(2, -1, -1);
        };
        start(m);
        MediaPeer sender;
        sender.send_to(3771, MediaPeer::packet(0, 1, 160));
        ASSERT_TRUE(pager.wait_for({true, false}));
        EXPECT_EQ(std::future_status::ready, closed_future.wait_for(std::chrono::seconds(20)));
        closer.join();
        EXPECT_EQ(-1, m.GetPayload(2, true));
        m.Shutdown();
    };
    QD_RUN_IN_NETNS(body);
}

// Under a thread checker this shows the audio threads' frame calls, the receive
// thread and call control's stream replacement sharing the table.
TEST_F(RtpManagerTest, FramesFlowWhileStreamsAreReplaced) {
    auto body = [&] {
        QD::KoRTPManager m;
        start(m);
        MediaPeer peer;
        std::atomic<bool> done{false};
        auto audio = [&](int32_t id) {
            uint8_t buffer[200];
            uint8_t header[12];
            for (int i = 0; i < 2000 && !done; ++i) {
                m.Write(id, MediaPeer::voice(), 160, MediaPeer::header(0));
                m.Read(id, buffer, sizeof buffer, header);
                m.GetPayload(id, true);
            }
        };
        std::thread a(audio, 0), b(audio, 1);
        for (int i = 0; i < 100; ++i) {
            const int32_t id = i % 2;
            m.SetDestination(id, loopback(peer.port()), 0, uint32_t(i), 2, 3, 4, i % 4 < 2 ? kKey : nullptr,
                             i % 4 < 2 ? kSalt : nullptr, 101, false);
            m.SetPayload(id, 0, 0);
            m.SendDTMF(id, '1');
            if (i % 10 == 8)
                m.CloseSession(id);
        }
        done = true;
        a.join();
        b.join();
        EXPECT_TRUE(m.GetDestination(1).set);
        m.Shutdown();
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(RtpManagerTest, MonitorKeepsTheLatestHundredAndOneRecords) {
    QD::RTP_Monitor* monitor = QD::RTP_Monitor::instance();
    for (uint16_t i = 1; i <= 105; ++i) {
        RtpInfo record;
        record.line_ = i;
        monitor->AddRecord(record);
    }
    std::vector<RtpInfo> history = monitor->GetHistory();
    ASSERT_EQ(101u, history.size());
    EXPECT_EQ(5, history.front().line_);
    EXPECT_EQ(105, history.back().line_);
    monitor->ClearHistory();
    EXPECT_TRUE(monitor->GetHistory().empty());
}

} // namespace
