// One media stream on real sockets of 127.0.0.1, driven as the RTP manager drives
// it: the socket it opens, the pair it takes, frames written and read, the DTMF
// event mode, the 20 ms receive clock on a driven clock, symmetric RTP, and giving
// the pair back.
// test-labels: unit
#include "rtp/rtp_session.h"

#include "config/config_fixture.h"
#include "core/manual_timer_clock.h"
#include "core/qd_exception.h"
#include "rtp/rtp_log.h"
#include "support/descriptors.h"
#include "support/rtp_stream_drive.h"
#include "support/recording_notify.h"
#include "support/udp_listener.h"
#include "support/fake_protector.h"
#include "system/home_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A UDP socket of the test on 127.0.0.1 that plays the far end.
struct Peer : qdtest::UdpListener {
    Peer() {
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(port());
    }
    // The next datagram (empty after wait_ms without one).
    Bytes next(int wait_ms = 1000) {
        std::string d;
        return receive(&d, wait_ms) ? Bytes(d.begin(), d.end()) : Bytes{};
    }
    int count_waiting() {
        int n = 0;
        while (!next(0).empty())
            ++n;
        return n;
    }
    void send_to(uint16_t to, const Bytes& b) { UdpListener::send_to(to, std::string(b.begin(), b.end())); }
    sockaddr_in at{};
};

Bytes voice(uint16_t seq, uint8_t pt = 0, uint32_t ssrc = 0x5151) {
    Bytes p(172, 0x33);
    p[0] = 0x80;
    p[1] = pt;
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    uint32_t ts = 160u * seq;
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = uint8_t(ts >> (24 - 8 * i));
        p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    }
    return p;
}

class RtpSessionTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("rtp", {true, 5, 35}, true);
        ESL_Debug_Manager::instance()->set_group_config("qd_rtp", {true, 5, 35}, true);
        {
            net_config_WA net;
            net->dscp_setting = 46;
        }
        pool = std::make_unique<QD::KoRTPSocketPool>(INADDR_LOOPBACK);
    }
    void TearDown() override {
        pool.reset();
        configtest::ConfigTest::TearDown();
    }
    std::unique_ptr<RTP_Session> make(uint16_t remote_port, int32_t pt = 0, const uint8_t* key = nullptr,
                                      bool paging = false, uint16_t local_port = 0) {
        static const uint8_t salt[14] = {2};
        return std::make_unique<RTP_Session>(local_port, RTP_Endpoint{INADDR_LOOPBACK, remote_port}, pt, &notify,
                                             100, 0xABCD, 0, 0x5151, key, key ? salt : nullptr, pool.get(), paging,
                                             0, 0, 101, true);
    }
    // A frame as the audio device hands it: header with the payload type, then the payload.
    int32_t write(RTP_Session& s, uint8_t pt = 0, int32_t length = 160) {
        Bytes data(size_t(length), 0x44);
        uint8_t header[12] = {0x80, pt};
        return s.Write(data.data(), length, header);
    }

    qdtest::ScopedManualClock clock;
    std::unique_ptr<QD::KoRTPSocketPool> pool;
    qdtest::RecordingNotify notify;
};

TEST_F(RtpSessionTest, OpeningASocket) {
    QD::RTP_Socket s;
    s.open(0, INADDR_LOOPBACK);
    EXPECT_GT(s.fd, 0);
    EXPECT_NE(0, fcntl(s.fd, F_GETFL) & O_NONBLOCK);
    int tos = 0;
    socklen_t n = sizeof tos;
    ASSERT_EQ(0, getsockopt(s.fd, IPPROTO_IP, IP_TOS, &tos, &n));
    EXPECT_EQ(184, tos);
    sockaddr_in at{};
    n = sizeof at;
    getsockname(s.fd, reinterpret_cast<sockaddr*>(&at), &n);
    EXPECT_EQ(s.port, ntohs(at.sin_port));
    EXPECT_EQ(INADDR_LOOPBACK, ntohl(at.sin_addr.s_addr));
    EXPECT_EQ(INADDR_LOOPBACK, s.address);
    EXPECT_EQ(s.port, s.public_port);
    EXPECT_EQ(s.address, s.public_address);

    // A taken port: the text, and the new socket closed again (a socket left
    // open would be one bound to no port).
    const std::set<int> before = qdtest::unbound_udp_sockets();
    QD::RTP_Socket taken;
    try {
        taken.open(uint16_t(s.port), INADDR_LOOPBACK);
        ADD_FAILURE() << "bound a taken port";
    } catch (const RTP_Exception& e) {
        EXPECT_EQ("RTP bind(port=" + std::to_string(s.port) + ") error code 98", std::string(e.text()));
    }
    EXPECT_EQ(before, qdtest::unbound_udp_sockets());
    s.close();
    EXPECT_EQ(-1, s.fd);

    // Any address is recorded as the phone's own.
    QD::RTP_Socket any;
    any.open(0, 0);
    EXPECT_EQ(GetLocalIpAddress(), any.address);
    any.close();

    // Descriptor 0 is never closed.
    QD::RTP_Socket zero;
    zero.close();
    EXPECT_EQ(-1, zero.fd);
    EXPECT_NE(-1, fcntl(0, F_GETFD));
}

TEST_F(RtpSessionTest, PairChoiceAndItsFailures) {
    const uint8_t key[16] = {1};
    qdtest::FakeProtectorFactory fake;
    qdtest::ProtectorScope scope(&fake);
    QD::KoRTPSocketPool empty;
    const struct {
        const char* name;
        bool paging;
        bool encrypted;
        uint16_t port;
        const char* text;
    } cases[] = {
        {"paging", true, false, 0, "Failed to get paging socket pair!"},
        {"encrypted by port", false, true, 30000, "Failed to get encrypted socket pair for port!"},
        {"encrypted", false, true, 0, "Failed to get encrypted socket pair!"},
        {"by port", false, false, 30000, "Failed to get socket pair for port!"},
        {"any", false, false, 0, "Failed to get socket pair!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            RTP_Session s(c.port, RTP_Endpoint{INADDR_LOOPBACK, 9}, 0, &notify, 1, 2, 3, 4, c.encrypted ? key : nullptr,
                          key, &empty, c.paging, 0, 0, 101, false);
            ADD_FAILURE() << "made without a pair";
        } catch (const RTP_Exception& e) {
            EXPECT_STREQ(c.text, e.text());
        }
        // The pool with pairs lends the matching kind.
        auto s = make(9, 0, c.encrypted ? key : nullptr, c.paging);
        EXPECT_EQ(c.paging, s->IsPaging());
        EXPECT_GT(s->LocalPort(), 0u);
        EXPECT_EQ(s->LocalPort() + 1, [&] {
            sockaddr_in at{};
            socklen_t n = sizeof at;
            getsockname(s->RtcpFd(), reinterpret_cast<sockaddr*>(&at), &n);
            return uint32_t(ntohs(at.sin_port));
        }());
    }
    // A part that cannot be built gives the pair back.
    {
        qdtest::ProtectorScope none(nullptr);
        EXPECT_THROW(make(9, 0, key), QD::SRTP_Exception);
    }
    // Pairs given back are lent by "any" again once they rested 16 s.
    clock->advance_ms(16000);
    std::vector<std::unique_ptr<RTP_Session>> all;
    for (int i = 0; i < QD::KoRTPSocketPool::kPairs; ++i)
        all.push_back(make(9, 0, key));
    EXPECT_THROW(make(9, 0, key), RTP_Exception) << "every encrypted pair is lent";
}

TEST_F(RtpSessionTest, WritingFrames) {
    Peer far;
    auto s = make(far.port());
    const struct {
        const char* name;
        int policy;
        uint8_t pt;
        int32_t length; // -1: null data
        int32_t result;
        size_t sent;    // octets of the datagram that arrives, 0: none
        const char* line;
    } cases[] = {
        {"a frame", 0, 0, 160, 1, 172, ""},
        {"empty", 0, 0, 0, 1, 0, ""},
        {"null", 0, 0, -1, 1, 0, ""},
        {"another payload type", 0, 8, 160, 0, 0, "payload mismatch: Write: current=8 expected=0"},
        {"3000 octets", 0, 0, 3000, 1, 0, "RTP_Sender::Process() error: transfer 2048 buffer"},
        {"policy 2 before the take-over", 2, 0, 160, 1, 0, "Lost packet for sending, because symmetric rtp policy=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s->SetSymmetricPolicy(c.policy);
        int32_t result;
        if (c.length < 0) {
            uint8_t header[12] = {0x80, 0};
            result = s->Write(nullptr, 160, header);
        } else {
            result = write(*s, c.pt, c.length);
        }
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.sent, far.next(c.sent ? 1000 : 50).size());
        if (*c.line) {
            EXPECT_TRUE(traced(c.line)) << c.line;
        }
    }
}

TEST_F(RtpSessionTest, ReportsGoOutFromWritesWhenDue) {
    Peer far_rtcp;
    // RTCP goes to the RTP port + 1: the test's RTCP socket sits there.
    auto s = make(uint16_t(far_rtcp.port() - 1));
    clock->advance_ms(30000);
    // An empty frame does not look at the time.
    EXPECT_EQ(1, s->Write(nullptr, 0, nullptr));
    EXPECT_TRUE(far_rtcp.next(50).empty());
    EXPECT_EQ(1, write(*s));
    Bytes report = far_rtcp.next();
    ASSERT_EQ(76u, report.size());
    EXPECT_EQ(200, report[1]);
    EXPECT_TRUE(far_rtcp.next(50).empty()) << "the next report is not due yet";

    // Under RTCP policy 2 nothing is reported before the peer's first report.
    s->SetSymmetricPolicy(2);
    clock->advance_ms(30000);
    EXPECT_EQ(1, write(*s));
    EXPECT_TRUE(far_rtcp.next(50).empty());
}

TEST_F(RtpSessionTest, ReadMissesAreCounted) {
    auto s = make(9);
    uint8_t frame[200];
    EXPECT_EQ(0, s->Read(frame, sizeof frame, nullptr));
    EXPECT_EQ(0, s->Read(frame, sizeof frame, nullptr));
    EXPECT_EQ(2u, s->ReadMisses());
    sockaddr_in from{};
    from.sin_family = AF_INET;
    for (uint16_t seq = 1; seq <= 5; ++seq) {
        Bytes p = voice(seq);
        EXPECT_TRUE(s->RecvRtp(p.data(), int(p.size()), &from));
    }
    EXPECT_EQ(160, s->Read(frame, sizeof frame, nullptr));
    EXPECT_EQ(2u, s->ReadMisses());
}

// The audio thread counts its misses while call control reads the count for the
// line's statistics (both under the RTP manager's shared lock): every count read
// is one the audio thread reached, and a thread checker sees no race.
TEST_F(RtpSessionTest, ReadMissesAreReadWhileTheAudioThreadCountsThem) {
    auto s = make(9);
    constexpr uint32_t kFrames = 3000;
    std::atomic<bool> done{false};
    std::thread audio([&] {
        uint8_t frame[200];
        for (uint32_t i = 0; i < kFrames; ++i)
            s->Read(frame, sizeof frame, nullptr);
        done = true;
    });
    uint32_t last = 0;
    bool rising = true;
    for (int reads = 0; rising && !done && reads < 10000000; ++reads) {
        const uint32_t now = s->ReadMisses();
        rising = now >= last && now <= kFrames;
        last = now;
    }
    audio.join();
    EXPECT_TRUE(rising) << last;
    EXPECT_EQ(kFrames, s->ReadMisses());
}

TEST_F(RtpSessionTest, DtmfEventMode) {
    Peer far;
    auto s = make(far.port());
    // Driven like the manager: one frame slot each, the step while the mode is on.
    auto slot = [&] {
        if (s->IsDtmfActive())
            s->SendDtmfStep();
        else
            write(*s);
    };
    auto event_of = [](const Bytes& p) { return p.size() == 16 ? int(p[12]) : -1; };

    s->StartDtmf(5);
    std::vector<int> events;
    for (int i = 0; i < 9; ++i) {
        slot();
        if (i == 0)
            s->StartDtmf(9); // a second digit after the first packet: the rest carry it
        events.push_back(event_of(far.next()));
    }
    EXPECT_EQ((std::vector<int>{5, 9, 9, 9, 9, 9, 9, 9, -1}), events);

    // Under policy 2 a started digit neither sends nor advances, and voice waits.
    s->SetSymmetricPolicy(2);
    s->StartDtmf(3);
    for (int i = 0; i < 4; ++i)
        slot();
    EXPECT_TRUE(far.next(50).empty());
    EXPECT_TRUE(s->IsDtmfActive());
    // The far end's first packet takes the destination over: the digit runs.
    Bytes p = voice(1);
    far.send_to(uint16_t(s->LocalPort()), p);
    pollfd wait{s->RtpFd(), POLLIN, 0};
    ASSERT_EQ(1, poll(&wait, 1, 1000));
    uint8_t b[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int n = int(recvfrom(s->RtpFd(), b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len));
    ASSERT_TRUE(s->RecvRtp(b, n, &from));
    for (int i = 0; i < 8; ++i)
        slot();
    for (int i = 0; i < 8; ++i) {
        Bytes got = far.next();
        ASSERT_EQ(16u, got.size()) << i;
        EXPECT_EQ(3, got[12]);
        EXPECT_EQ(i == 0 ? 0x80 + 101 : 101, got[1]);
    }
    EXPECT_FALSE(s->IsDtmfActive());
}

TEST_F(RtpSessionTest, DigitsStartedFromAnotherThreadDuringWrites) {
    Peer far;
    auto s = make(far.port());
    std::atomic<bool> done{false};
    std::thread dialer([&] {
        for (int i = 0; i < 200 && !done; ++i) {
            s->StartDtmf(uint32_t(i % 16));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    int events = 0, frames = 0;
    for (int slot = 0; slot < 400; ++slot) {
        if (s->IsDtmfActive())
            s->SendDtmfStep();
        else
            write(*s);
        Bytes got = far.next();
        ASSERT_FALSE(got.empty()) << slot;
        if (got.size() == 16) {
            ++events;
            EXPECT_LT(got[12], 16);
        } else {
            ++frames;
        }
    }
    done = true;
    dialer.join();
    EXPECT_EQ(400, events + frames);
    EXPECT_GT(events, 0);
    // A digit in progress always ends: at most one sequence is cut by the end.
    while (s->IsDtmfActive())
        s->SendDtmfStep();
    events += far.count_waiting();
    EXPECT_EQ(0, events % RTP_Session::kEventPackets);
}

TEST_F(RtpSessionTest, ReceiveClockTicks) {
    auto s = make(9);
    // Every tick moves the receiver's arrival time by 160 units: a packet stamped
    // 160 per tick therefore shows no transit change and no jitter.
    uint16_t seq = 1;
    uint32_t ticks = 0;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    auto packet_at = [&](uint32_t at_ticks) {
        Bytes p = voice(seq++);
        uint32_t ts = 160u * at_ticks;
        for (int i = 0; i < 4; ++i)
            p[4 + i] = uint8_t(ts >> (24 - 8 * i));
        return s->RecvRtp(p.data(), int(p.size()), &from);
    };
    const struct {
        const char* name;
        int64_t advance_us;
        int64_t wall_step_ms;
        uint32_t added;
    } steps[] = {
        {"the first tick", 0, 0, 1},
        {"95 ms later", 95000, 0, 4},
        {"15 ms more: the anchor moved by 80 ms", 15000, 0, 1},
        {"the wall clock steps back 10 s", 0, -10000, 0},
        {"9 ms: 19 ms since the anchor", 9000, 0, 0},
    };
    ASSERT_TRUE(packet_at(0));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        clock->advance_us(step.advance_us);
        clock->step_wall_ms(step.wall_step_ms);
        s->Tick();
        ticks += step.added;
        // Stamped at the expected clock: no jitter.
        ASSERT_TRUE(packet_at(ticks));
        EXPECT_EQ(0u, s->Receiver().GetStats().jitter);
        EXPECT_EQ(0u, s->Receiver().GetStats().max_jitter);
    }
    // A packet stamped sixteen ticks off does show: 2560 / 16.
    ASSERT_TRUE(packet_at(ticks + 16));
    EXPECT_EQ(160u, s->Receiver().GetStats().jitter);
}

TEST_F(RtpSessionTest, SymmetricRtp) {
    const uint8_t key[16] = {4, 4};
    qdtest::FakeProtectorFactory fake;
    qdtest::ProtectorScope scope(&fake);
    struct Case {
        const char* name;
        int policy;
        bool encrypted;
    };
    for (const Case& c : {Case{"policy 1", 1, false}, Case{"policy 0", 0, false}, Case{"policy 1, SRTP", 1, true}}) {
        SCOPED_TRACE(c.name);
        Peer signalled, real_rtp, real_rtcp, stranger;
        auto s = make(signalled.port(), 0, c.encrypted ? key : nullptr);
        s->SetSymmetricPolicy(c.policy);
        EXPECT_TRUE(traced(">>> Set symmetric RTP policy to = " + std::to_string(c.policy)));
        ASSERT_EQ(1, write(*s));
        EXPECT_FALSE(signalled.next().empty());

        // Garbage, version 0 and a wrong tag from a third socket: nothing moves.
        sockaddr_in from = stranger.at;
        Bytes garbage = {1, 2, 3};
        Bytes version0 = voice(1, 0, 0x9999);
        version0[0] = 0x00;
        Bytes wrong_tag = voice(2);
        wrong_tag.insert(wrong_tag.end(), {0, 0, 0, 0});
        EXPECT_FALSE(s->RecvRtp(garbage.data(), int(garbage.size()), &from));
        EXPECT_FALSE(s->RecvRtp(version0.data(), int(version0.size()), &from));
        if (c.encrypted) {
            EXPECT_FALSE(s->RecvRtp(wrong_tag.data(), int(wrong_tag.size()), &from));
            EXPECT_FALSE(s->RecvRtcp(garbage.data(), int(garbage.size()), &from));
            EXPECT_EQ(c.policy, s->RtpPolicy());
            EXPECT_EQ(c.policy, s->RtcpPolicy());
            ASSERT_EQ(1, write(*s));
            EXPECT_FALSE(signalled.next().empty()) << "still to the signalled port";
        } else {
            EXPECT_EQ(c.policy, s->RtpPolicy());
            EXPECT_FALSE(traced(" to 127.0.0.1:" + std::to_string(stranger.port()) + " policy="));
        }
        // The real far end's first packet.
        from = real_rtp.at;
        Bytes good = voice(3);
        if (c.encrypted) {
            const uint8_t salt[14] = {2};
            auto sealer = fake.MakeSrtpEncryptor(key, salt, 3);
            uint8_t* out;
            int n;
            ASSERT_EQ(0, sealer->protect(good.data(), int(good.size()), &out, &n));
            good.assign(out, out + n);
        }
        EXPECT_TRUE(s->RecvRtp(good.data(), int(good.size()), &from));
        ASSERT_EQ(1, write(*s));
        if (c.policy) {
            EXPECT_FALSE(real_rtp.next().empty());
            EXPECT_TRUE(signalled.next(50).empty());
            EXPECT_EQ(1, traced_count(">>> RecvRtp change from 127.0.0.1:" + std::to_string(signalled.port()) +
                                      " to 127.0.0.1:" + std::to_string(real_rtp.port()) + " policy=1"));
        } else {
            EXPECT_FALSE(signalled.next().empty());
            EXPECT_TRUE(real_rtp.next(50).empty());
        }
        EXPECT_EQ(0, s->RtpPolicy());
        EXPECT_EQ(c.policy, s->RtcpPolicy()) << "RTCP latches on its own";
    }
}

TEST_F(RtpSessionTest, RtcpLatchesOnItsOwn) {
    Peer signalled, real_rtcp;
    auto s = make(signalled.port());
    s->SetSymmetricPolicy(1);
    const Bytes rr = {0x80, 201, 0, 1, 0, 0, 0, 7};
    sockaddr_in from = real_rtcp.at;
    EXPECT_TRUE(s->RecvRtcp(rr.data(), int(rr.size()), &from));
    EXPECT_EQ(0, s->RtcpPolicy());
    EXPECT_EQ(1, s->RtpPolicy());
    EXPECT_TRUE(traced(">>> RecvRtcp change from 127.0.0.1:" + std::to_string(signalled.port() + 1) +
                       " to 127.0.0.1:" + std::to_string(real_rtcp.port()) + " policy=1"));
    clock->advance_ms(30000);
    ASSERT_EQ(1, write(*s));
    EXPECT_EQ(76u, real_rtcp.next().size());
}

TEST_F(RtpSessionTest, TheDestructorGivesThePairBack) {
    // Given back pairs are taken again by port (by any port only 16 s later).
    std::vector<uint32_t> ports;
    {
        std::vector<std::unique_ptr<RTP_Session>> all;
        for (int i = 0; i < QD::KoRTPSocketPool::kPairs; ++i) {
            all.push_back(make(9));
            ports.push_back(all.back()->LocalPort());
        }
        EXPECT_THROW(make(9), RTP_Exception);
    }
    for (uint32_t port : ports)
        EXPECT_EQ(port, make(9, 0, nullptr, false, uint16_t(port))->LocalPort());

    // A pool that does not know the pair: logged, nothing thrown.
    class ForgetfulPool : public QD::KoRTPSocketPool {
    public:
        bool GetPairByPort(QD::RTP_Socket& rtp, QD::RTP_Socket& rtcp, uint16_t) override {
            rtp.fd = 1000;
            rtcp.fd = 1001;
            return true;
        }
    } forgetful;
    EXPECT_NO_THROW({
        RTP_Session s(30000, RTP_Endpoint{INADDR_LOOPBACK, 9}, 0, &notify, 1, 2, 3, 4, nullptr, nullptr, &forgetful,
                      false, 0, 0, 101, false);
    });
    EXPECT_TRUE(traced("Failed to release pair!"));
}

} // namespace
