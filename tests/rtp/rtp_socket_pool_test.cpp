// The media socket pool on real sockets: its layout on the phone's ports (in a
// network namespace of the test), lending and giving back pairs on a driven clock,
// late datagrams drained, the NAT mapping through a STUN server of the test, and
// ports that cannot be opened.
// test-labels: unit netns
#include "rtp/rtp_socket_pool.h"

#include "config/config_fixture.h"
#include "core/manual_timer_clock.h"
#include "net/stun.h"
#include "rtp/rtp_log.h"
#include "support/descriptors.h"
#include "support/rtp_stream_drive.h"
#include "support/netns.h"
#include "support/stun_responder.h"
#include "support/udp_listener.h"
#include "system/home_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using QD::KoRTPSocketPool;
using QD::RTP_Socket;

class StunForRtp : public QD::RtpStunPolicy {
public:
    bool UseStunForRtp() override { return true; }
};

sockaddr_in bound_to(int fd) {
    sockaddr_in at{};
    socklen_t n = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &n);
    return at;
}

class RtpSocketPoolTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("rtp_sock_pool", {true, 5, 35}, true);
        net_config_WA net;
        net->dscp_setting = 46;
    }
    qdtest::ScopedManualClock clock;
};

TEST_F(RtpSocketPoolTest, LayoutOnThePhonesPorts) {
    auto body = [&] {
        const uint32_t own = GetLocalIpAddress();
        KoRTPSocketPool pool(33000, 34000, 3771, own);
        RTP_Socket rtp, rtcp;
        std::vector<int> ports;
        auto check = [&](uint16_t expected) {
            for (const RTP_Socket* s : {&rtp, &rtcp}) {
                const sockaddr_in at = bound_to(s->fd);
                ports.push_back(ntohs(at.sin_port));
                EXPECT_EQ(own, ntohl(at.sin_addr.s_addr));
                EXPECT_NE(0, fcntl(s->fd, F_GETFL) & O_NONBLOCK);
                int tos = 0;
                socklen_t n = sizeof tos;
                getsockopt(s->fd, IPPROTO_IP, IP_TOS, &tos, &n);
                EXPECT_EQ(184, tos);
            }
            EXPECT_EQ(expected, rtp.port);
        };
        std::vector<int> expected;
        for (uint16_t port = 33000; port < 33008; port += 2) {
            ASSERT_TRUE(pool.GetPairByPort(rtp, rtcp, port));
            check(port);
            EXPECT_EQ(port, pool.GetMappedPort(port));
            expected.insert(expected.end(), {port, port + 1});
        }
        for (uint16_t port = 34000; port < 34008; port += 2) {
            ASSERT_TRUE(pool.GetEncryptedPairByPort(rtp, rtcp, port));
            check(port);
            EXPECT_EQ(port, pool.GetMappedEncryptedPort(port));
            expected.insert(expected.end(), {port, port + 1});
        }
        ASSERT_TRUE(pool.GetPagingPair(rtp, rtcp));
        check(3771);
        expected.insert(expected.end(), {3771, 3772});
        EXPECT_EQ(expected, ports);
        EXPECT_EQ(0u, pool.GetMappedPort(34000)) << "not a plain pair";
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(RtpSocketPoolTest, PortsThatCannotBeOpened) {
    auto body = [&] {
        // The paging port held by another socket: logged, paging streams fail,
        // calls work.
        {
            qdtest::UdpListener holder(3771);
            ASSERT_TRUE(holder.ok());
            KoRTPSocketPool pool(33000, 34000, 3771, INADDR_LOOPBACK);
            RTP_Socket rtp, rtcp;
            EXPECT_FALSE(pool.GetPagingPair(rtp, rtcp));
            EXPECT_TRUE(pool.GetPairByPort(rtp, rtcp, 33000));
            EXPECT_TRUE(traced("Error creating paging socket: RTP bind(port=3771) error code 98"));
        }
        // A plain socket held: the pool is not built and leaks no socket.
        const std::set<int> before = qdtest::udp_sockets();
        {
            qdtest::UdpListener holder(33005);
            ASSERT_TRUE(holder.ok());
            try {
                KoRTPSocketPool pool(33000, 34000, 3771, INADDR_LOOPBACK);
                ADD_FAILURE() << "built on a taken port";
            } catch (const RTP_Exception& e) {
                EXPECT_STREQ("RTP bind(port=33005) error code 98", e.text());
            }
        }
        EXPECT_EQ(before, qdtest::udp_sockets());
        // Groups that would run past 65535 bind nothing.
        for (uint16_t base : {uint16_t(65530), uint16_t(0)}) {
            try {
                KoRTPSocketPool pool(base, 34000, 3771, INADDR_LOOPBACK);
                ADD_FAILURE() << base;
            } catch (const RTP_Exception& e) {
                EXPECT_EQ("RTP ports " + std::to_string(base) + " to " + std::to_string(base + 7) +
                              " do not fit below 65536",
                          std::string(e.text()));
            }
            EXPECT_EQ(before, qdtest::udp_sockets());
        }
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(RtpSocketPoolTest, LendingAndGivingBack) {
    KoRTPSocketPool pool(INADDR_LOOPBACK);
    RTP_Socket rtp, rtcp;
    // Every plain pair lent, then one given back.
    std::vector<RTP_Socket> lent;
    for (int i = 0; i < KoRTPSocketPool::kPairs; ++i) {
        ASSERT_TRUE(pool.GetPair(rtp, rtcp));
        EXPECT_EQ(rtp.port + 1, rtcp.port);
        lent.push_back(rtp);
        lent.push_back(rtcp);
    }
    EXPECT_FALSE(pool.GetPair(rtp, rtcp));
    const uint16_t port = uint16_t(lent[0].port);
    EXPECT_TRUE(pool.Release(lent[0], lent[1]));
    EXPECT_TRUE(traced("Released socket pair for rtp port " + std::to_string(port)));

    const struct {
        const char* name;
        int64_t after_ms;
        bool by_port;
        bool taken;
    } steps[] = {
        {"any pair, 10 s after", 10000, false, false},
        {"any pair, 16 s after", 6000, false, true},
        {"by port at once", 0, true, true},
        {"by port again without a release", 0, true, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        clock->advance_ms(step.after_ms);
        RTP_Socket a, b;
        const bool taken = step.by_port ? pool.GetPairByPort(a, b, port) : pool.GetPair(a, b);
        EXPECT_EQ(step.taken, taken);
        if (taken) {
            EXPECT_EQ(port, a.port);
            if (!step.by_port) {
                ASSERT_TRUE(pool.Release(a, b)); // for the next step, at once by port
            }
        }
    }

    // Encrypted by port traces each pair it looks at.
    ASSERT_TRUE(pool.GetEncryptedPair(rtp, rtcp));
    const uint16_t encrypted = uint16_t(rtp.port);
    RTP_Socket c, d;
    EXPECT_FALSE(pool.GetEncryptedPairByPort(c, d, encrypted));
    EXPECT_TRUE(traced("Getting encrypted socket pair by port: " + std::to_string(encrypted) + " (busy)"));
    EXPECT_TRUE(traced("Getting encrypted socket pair by port: " + std::to_string(encrypted) + " (free)"));
    EXPECT_TRUE(pool.Release(rtp, rtcp));
    EXPECT_TRUE(traced("Released encrypted socket pair for rtp port " + std::to_string(encrypted)));
    EXPECT_TRUE(pool.GetEncryptedPairByPort(c, d, encrypted));

    // The paging pair is lent to every paging stream.
    RTP_Socket p1, p2, q1, q2;
    EXPECT_TRUE(pool.GetPagingPair(p1, p2));
    EXPECT_TRUE(pool.GetPagingPair(q1, q2));
    EXPECT_EQ(p1.fd, q1.fd);
    EXPECT_TRUE(pool.Release(p1, p2));

    // Sockets of no pair, or a pair's sockets crossed.
    RTP_Socket stranger, other;
    stranger.fd = 999;
    other.fd = 1000;
    EXPECT_FALSE(pool.Release(stranger, other));
    EXPECT_FALSE(pool.Release(c, lent[3]));
    EXPECT_FALSE(KoRTPSocketPool().GetPagingPair(p1, p2)) << "a pool without a paging pair";
}

TEST_F(RtpSocketPoolTest, LateDatagramsAreGoneWhenAPairIsTaken) {
    KoRTPSocketPool pool(INADDR_LOOPBACK);
    RTP_Socket rtp, rtcp;
    ASSERT_TRUE(pool.GetPair(rtp, rtcp));
    ASSERT_TRUE(pool.Release(rtp, rtcp));
    qdtest::UdpListener late;
    for (size_t size : {1u, 172u, 2048u, 9000u}) {
        late.send_to(uint16_t(rtp.port), std::string(size, 'x'));
        late.send_to(uint16_t(rtcp.port), std::string(size, 'y'));
    }
    RTP_Socket again, again_rtcp;
    ASSERT_TRUE(pool.GetPairByPort(again, again_rtcp, uint16_t(rtp.port)));
    uint8_t b[16];
    EXPECT_LT(recv(again.fd, b, sizeof b, MSG_DONTWAIT), 0);
    EXPECT_LT(recv(again_rtcp.fd, b, sizeof b, MSG_DONTWAIT), 0);
}

// A STUN service on a free port asking the responder, which maps every socket
// to 198.51.100.7 (the phone behind a NAT).
static void start_stun_behind_a_nat(qdtest::StunResponder& responder, QD::StunImpl*& stun) {
    stun = qdtest::stun_service_on_free_port();
    {
        net_config_WA net;
        net->stun_server = "127.0.0.1";
        net->stun_server_port = responder.port();
    }
    responder.mapped = 0xC6336407;
    ASSERT_TRUE(stun->Initialize());
}

TEST_F(RtpSocketPoolTest, NatMappingThroughStun) {
    StunForRtp stun_for_rtp;
    QD::RtpStunPolicy* previous = QD::SetRtpStunPolicy(&stun_for_rtp);
    qdtest::StunResponder responder;
    QD::StunImpl* stun = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_stun_behind_a_nat(responder, stun));
    const int asked_before = responder.requests;
    {
        KoRTPSocketPool pool(INADDR_LOOPBACK);
        EXPECT_EQ(16, responder.requests - asked_before) << "every plain and encrypted socket, never paging";
        EXPECT_EQ(16u, stun->binding_count());
        RTP_Socket rtp, rtcp;
        ASSERT_TRUE(pool.GetPair(rtp, rtcp));
        EXPECT_EQ(0xC6336407u, rtp.public_address);
        EXPECT_EQ(0xC6336407u, rtcp.public_address);
        EXPECT_EQ(INADDR_LOOPBACK, rtp.address);
        EXPECT_EQ(rtp.port, pool.GetMappedPort(uint16_t(rtp.port)));
        ASSERT_TRUE(pool.GetEncryptedPair(rtp, rtcp));
        EXPECT_EQ(0xC6336407u, rtp.public_address);
        RTP_Socket paging, paging_rtcp;
        ASSERT_TRUE(pool.GetPagingPair(paging, paging_rtcp));
        EXPECT_EQ(INADDR_LOOPBACK, paging.public_address);
    }
    EXPECT_EQ(0u, stun->binding_count()) << "the pool removed its bindings";

    // A silent server: one socket waits for its mapping and for the NAT tests
    // that follow it, the rest are not asked; mapped = local.
    responder.silent = true;
    const int asked = responder.requests;
    {
        KoRTPSocketPool pool(INADDR_LOOPBACK);
        EXPECT_EQ(2 * QD::StunClient::WAITS, responder.requests - asked);
        RTP_Socket rtp, rtcp;
        ASSERT_TRUE(pool.GetPair(rtp, rtcp));
        EXPECT_EQ(rtp.address, rtp.public_address);
        EXPECT_EQ(rtp.port, rtp.public_port);
    }
    QD::SetRtpStunPolicy(previous);
}

// A server that refuses the mapping of one socket (a binding error response to
// its port) while it answers the others: every other socket is still asked and
// mapped, the refused one keeps its own address and port.
TEST_F(RtpSocketPoolTest, ASocketWhoseMappingFailsLeavesTheOthersMapped) {
    const uint16_t refused_ports[] = {33000, 33003, 34006};
    for (uint16_t refused : refused_ports) {
        SCOPED_TRACE(refused);
        auto body = [&] {
            StunForRtp stun_for_rtp;
            QD::RtpStunPolicy* previous = QD::SetRtpStunPolicy(&stun_for_rtp);
            qdtest::StunResponder responder;
            QD::StunImpl* stun = nullptr;
            ASSERT_NO_FATAL_FAILURE(start_stun_behind_a_nat(responder, stun));
            responder.refused_port = refused;
            {
                KoRTPSocketPool pool(33000, 34000, 3771, INADDR_LOOPBACK);
                std::set<uint16_t> asked;
                for (const qdtest::StunResponder::Request& r : responder.received())
                    asked.insert(r.from_port);
                RTP_Socket rtp, rtcp;
                for (uint16_t base : {uint16_t(33000), uint16_t(34000)})
                    for (uint16_t port = base; port < base + 8; port += 2) {
                        SCOPED_TRACE(port);
                        ASSERT_TRUE(base == 33000 ? pool.GetPairByPort(rtp, rtcp, port)
                                                  : pool.GetEncryptedPairByPort(rtp, rtcp, port));
                        for (const RTP_Socket* s : {&rtp, &rtcp}) {
                            EXPECT_EQ(1u, asked.count(uint16_t(s->port))) << s->port << " was asked";
                            const bool mapped = s->port != refused;
                            EXPECT_EQ(mapped ? 0xC6336407u : INADDR_LOOPBACK, s->public_address) << s->port;
                            EXPECT_EQ(s->port, s->public_port);
                        }
                    }
                EXPECT_EQ(15u, stun->binding_count()) << "all but the refused socket";
                EXPECT_TRUE(traced("Binding failed. Apparently stun server is down."));
            }
            EXPECT_EQ(0u, stun->binding_count());
            QD::SetRtpStunPolicy(previous);
        };
        QD_RUN_IN_NETNS(body);
    }
}

} // namespace
