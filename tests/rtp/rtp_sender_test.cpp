// The sending half of an RTP stream on real sockets of 127.0.0.1: frame sizes and
// the length check, the header, SRTP through the stand-in protector, send errors,
// and the packets of one RFC 2833 digit.
// test-labels: unit
#include "rtp/rtp_sender.h"

#include "config/config_fixture.h"
#include "rtp/srtp_context.h"
#include "support/fake_protector.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// A UDP socket of the test on 127.0.0.1 that the sender sends to.
class Catcher {
public:
    Catcher() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~Catcher() { close(fd_); }
    uint16_t port() const { return port_; }
    // The next datagram within a second; empty when none came.
    std::vector<uint8_t> next(int wait_ms = 1000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return {};
        std::vector<uint8_t> b(2048);
        ssize_t n = recv(fd_, b.data(), b.size(), 0);
        b.resize(n > 0 ? size_t(n) : 0);
        return b;
    }
    bool quiet() { return next(50).empty(); }

private:
    int fd_;
    uint16_t port_ = 0;
};

uint16_t seq_of(const std::vector<uint8_t>& p) { return uint16_t((p[2] << 8) | p[3]); }
uint32_t ts_of(const std::vector<uint8_t>& p) {
    return (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
}

class RtpSenderTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("rtp", {true, 5, 35}, true);
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        {
            sip_config_WA sip;
            sip->SetDtmfPayload(110);
        }
    }
    void TearDown() override {
        close(fd);
        configtest::ConfigTest::TearDown();
    }
    std::unique_ptr<RTP_Sender> make(int32_t pt, uint16_t seq = 100, const uint8_t* key = nullptr) {
        static const uint8_t salt[14] = {};
        return std::make_unique<RTP_Sender>(fd, -1, RTP_Endpoint{INADDR_LOOPBACK, catcher.port()}, pt, seq,
                                            0x11223344, key, key ? salt : nullptr, 101);
    }
    static std::vector<uint8_t> frame(int length, int pt = 0) {
        std::vector<uint8_t> f(size_t(length < 0 ? 0 : length), 0x5A);
        if (length >= 2)
            f[1] = uint8_t(pt);
        return f;
    }
    int fd = -1;
    Catcher catcher;
};

TEST_F(RtpSenderTest, ConstructionFrameSizesAndDtmfPayload) {
    const struct {
        int32_t pt;
        uint32_t bytes;
    } sizes[] = {{18, 20}, {-1, 0}, {0, 160}, {8, 160}, {3, 160}};
    for (const auto& s : sizes)
        EXPECT_EQ(s.bytes, RTP_Sender::FrameBytes(s.pt)) << s.pt;

    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    auto sender = make(0, 0xFFFF);
    gettimeofday(&after, nullptr);
    RTP_Sender_Stats st = sender->GetStats();
    EXPECT_EQ(0x1FFF, st.seq);
    EXPECT_EQ(0u, st.timestamp);
    EXPECT_EQ(0x11223344u, st.ssrc);
    EXPECT_GE(sender->StartTime().tv_sec, before.tv_sec);
    EXPECT_LE(sender->StartTime().tv_sec, after.tv_sec);
    EXPECT_EQ(101, sender->DtmfPayload());
    for (int32_t pt : {0, 200, 95, 128}) {
        sender->SetDtmfPayload(pt);
        EXPECT_EQ(110, sender->DtmfPayload()) << pt;
    }
    sender->SetDtmfPayload(96);
    EXPECT_EQ(96, sender->DtmfPayload());
}

TEST_F(RtpSenderTest, FrameLengthsDecideWhatIsSent) {
    const struct {
        int32_t pt;
        int length;
        bool sent;
        uint32_t step;
        const char* line;
    } cases[] = {
        {0, 172, true, 160, ""},
        {0, 92, false, 160, "RTP_Sender::Process() error: transfer 92 buffer, payload=0, data payload=0"},
        {8, 173, false, 160, "RTP_Sender::Process() error: transfer 173 buffer, payload=8, data payload=0"},
        {18, 12, true, 160, ""},
        {18, 22, true, 160, ""},
        {18, 32, true, 160, ""},
        {18, 0, false, 160, "RTP_Sender::Process() error: G.729 transfer 0 buffer, payload=18, data payload=-1"},
        {18, 11, false, 160, "RTP_Sender::Process() error: G.729 transfer 11 buffer, payload=18, data payload=0"},
        {18, 33, false, 160, "RTP_Sender::Process() error: G.729 transfer 33 buffer, payload=18, data payload=0"},
        {-1, 12, true, 0, ""},
        {-1, 172, false, 0, "RTP_Sender::Process() error: transfer 172 buffer, payload=-1, data payload=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pt) + "/" + std::to_string(c.length));
        auto sender = make(c.pt);
        std::vector<uint8_t> f = frame(c.length);
        sender->Process(f.empty() ? nullptr : f.data(), c.length);
        RTP_Sender_Stats st = sender->GetStats();
        EXPECT_EQ(c.step, st.timestamp);
        EXPECT_EQ(c.sent ? 101 : 100, st.seq);
        EXPECT_EQ(c.sent ? 1u : 0u, st.packets);
        if (c.sent) {
            std::vector<uint8_t> p = catcher.next();
            ASSERT_EQ(size_t(c.length), p.size());
            EXPECT_EQ(0x80, p[0]);
            EXPECT_EQ(uint8_t(c.pt & 0x7F), p[1]);
            EXPECT_EQ(100, seq_of(p));
            EXPECT_EQ(0u, ts_of(p));
            EXPECT_EQ(0x11223344u, (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11]);
            EXPECT_TRUE(traced("tx " + std::to_string(c.length) + " seq: 100 encr: no"));
        } else {
            EXPECT_TRUE(traced(c.line)) << c.line;
            EXPECT_TRUE(catcher.quiet());
        }
    }
}

TEST_F(RtpSenderTest, HeaderAndCountsOverAStream) {
    auto sender = make(8, 65534 & 0x1FFF);
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> f = frame(172, 0); // the caller's type is not sent
        sender->Process(f.data(), int(f.size()));
        std::vector<uint8_t> p = catcher.next();
        ASSERT_EQ(172u, p.size());
        EXPECT_EQ(8, p[1]) << "marker clear, the session's type";
        EXPECT_EQ(uint16_t((65534 & 0x1FFF) + i), seq_of(p));
        EXPECT_EQ(160u * uint32_t(i), ts_of(p));
        EXPECT_EQ(0x5A, p[171]);
    }
    RTP_Sender_Stats st = sender->GetStats();
    EXPECT_EQ(3u, st.packets);
    EXPECT_EQ(480u, st.octets);
    EXPECT_EQ(480u, st.timestamp);
}

TEST_F(RtpSenderTest, ProtectedFramesAndSendErrors) {
    qdtest::FakeProtectorFactory fake;
    qdtest::ProtectorScope scope(&fake);
    uint8_t key[16];
    std::memset(key, 0x33, sizeof key);
    auto sender = make(0, 5, key);
    std::vector<uint8_t> f = frame(172);
    sender->Process(f.data(), int(f.size()));
    std::vector<uint8_t> p = catcher.next();
    ASSERT_EQ(176u, p.size()) << "the stand-in's 4-octet tag";
    EXPECT_NE(0x5A, p[100]);
    EXPECT_TRUE(traced("tx 176 seq: 5 encr: yes"));

    fake.forced = 7;
    f = frame(172);
    sender->Process(f.data(), int(f.size()));
    EXPECT_TRUE(traced("encrypt error 7"));
    EXPECT_TRUE(catcher.quiet());
    EXPECT_EQ(7, sender->GetStats().seq) << "the number stays used";
    sender->SendDtmf(5, 0, false);
    EXPECT_TRUE(traced("encrypt error: 7"));
    EXPECT_TRUE(catcher.quiet());
    fake.forced = 0;

    // A socket that is gone: logged, not retried, and the next frame goes out.
    RTP_Sender broken(-1, -1, RTP_Endpoint{INADDR_LOOPBACK, catcher.port()}, 0, 1, 2, nullptr, nullptr, 101);
    f = frame(172);
    broken.Process(f.data(), int(f.size()));
    EXPECT_TRUE(traced("sendto() error 9("));
    f = frame(172);
    sender->Process(f.data(), int(f.size()));
    EXPECT_EQ(176u, catcher.next().size());
}

TEST_F(RtpSenderTest, RealSrtpPacketsOpenOnTheFarSide) {
    uint8_t key[16], salt[14];
    std::memset(key, 0x21, sizeof key);
    std::memset(salt, 0x43, sizeof salt);
    RTP_Sender sender(fd, -1, RTP_Endpoint{INADDR_LOOPBACK, catcher.port()}, 0, 300, 0x0A0B0C0D, key, salt, 101);
    QD::SRTP_Decryptor far(key, salt, 0x0A0B0C0D, 3);
    for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> f = frame(172);
        sender.Process(f.data(), int(f.size()));
        std::vector<uint8_t> p = catcher.next();
        ASSERT_EQ(176u, p.size());
        uint8_t* out = nullptr;
        int n = 0;
        ASSERT_EQ(0, far.unprotect(p.data(), int(p.size()), &out, &n, true));
        ASSERT_EQ(172, n);
        EXPECT_EQ(uint16_t(300 + i), uint16_t((out[2] << 8) | out[3]));
        EXPECT_EQ(0x5A, out[171]);
    }
    sender.SendDtmf(3, 0, false);
    std::vector<uint8_t> event = catcher.next();
    ASSERT_EQ(20u, event.size());
    uint8_t* out = nullptr;
    int n = 0;
    ASSERT_EQ(0, far.unprotect(event.data(), int(event.size()), &out, &n, true));
    EXPECT_EQ(3, out[12]);
}

TEST_F(RtpSenderTest, OneDigitAsEightEventPackets) {
    auto sender = make(0, 40);
    std::vector<uint8_t> f = frame(172);
    sender->Process(f.data(), int(f.size())); // voice at 0
    catcher.next();
    const struct {
        uint32_t step;
        bool end;
        uint16_t duration;
    } steps[] = {{0, false, 0},   {1, false, 160}, {2, false, 320}, {3, false, 480},
                 {4, false, 640}, {5, true, 800},  {5, true, 800},  {5, true, 800}};
    uint16_t seq = 41;
    for (const auto& s : steps) {
        sender->SendDtmf(5, s.step, s.end);
        std::vector<uint8_t> p = catcher.next();
        ASSERT_EQ(16u, p.size());
        EXPECT_EQ(0x80, p[0]);
        EXPECT_EQ((s.step == 0 ? 0x80 : 0) | 101, p[1]) << s.step;
        EXPECT_EQ(seq++, seq_of(p));
        EXPECT_EQ(160u, ts_of(p)) << "the media time when the digit began";
        EXPECT_EQ(5, p[12]);
        EXPECT_EQ((s.end ? 0x80 : 0) | 10, p[13]);
        EXPECT_EQ(s.duration, uint16_t((p[14] << 8) | p[15]));
    }
    EXPECT_TRUE(traced("tx dtmf 5/16 encr: no"));
    EXPECT_EQ(1u, sender->GetStats().packets);
    f = frame(172);
    sender->Process(f.data(), int(f.size()));
    std::vector<uint8_t> voice = catcher.next();
    ASSERT_EQ(172u, voice.size());
    EXPECT_EQ(160u + 8 * 160, ts_of(voice));
    EXPECT_EQ(seq, seq_of(voice));
}

} // namespace
