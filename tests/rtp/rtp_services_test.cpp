// The services the media streams use of the RTP layer: the notification object
// between a stream and its listener, the socket-pool seam and the protector factory.
// test-labels: unit
#include "rtp/rtp_manager.h"
#include "rtp/rtp_notify.h"
#include "rtp/rtp_socket_pool.h"
#include "rtp/srtp_protector.h"

#include "config/config_fixture.h"
#include "core/qd_exception.h"
#include "support/fake_protector.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

class RecordingListener : public QD::RTPSessionListener {
public:
    void NotifyDtmf(char digit) override { seen.push_back(std::string("dtmf ") + digit); }
    void NotifySilence() override { seen.push_back("silence"); }
    void NotifyRtpStream(bool on) override { seen.push_back(on ? "stream on" : "stream off"); }
    std::vector<std::string> seen;
};

class RtpServicesTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("KoRTP", {true, 5, 35}, true);
    }
};

TEST_F(RtpServicesTest, NotificationForwardsDigitsAndStreamsAndDropsBadDigits) {
    const struct {
        int stream;         // -1: OnDtmf(digit), else OnRtpStream(stream == 1)
        int digit;
        const char* told;   // what the listener hears, "" nothing
        const char* traced; // the trace line
    } cases[] = {
        {-1, 5, "dtmf 5", "[DIAG] ( 53) OnDtmf('5')"},
        {-1, 0, "dtmf 0", "[DIAG] ( 48) OnDtmf('0')"},
        {-1, 10, "dtmf *", "[DIAG] ( 42) OnDtmf('*')"},
        {-1, 15, "dtmf D", "[DIAG] ( 68) OnDtmf('D')"},
        {-1, 16, "", "[ERR] ( 16) OnDtmf exception: unknown digit 16"},
        {-1, -7, "", "[ERR] ( -7) OnDtmf exception: unknown digit -7"},
        {-1, 1000, "", "[ERR] (1000) OnDtmf exception: unknown digit 1000"},
        {1, 0, "stream on", "[DIAG] RtpStream: on"},
        {0, 0, "stream off", "[DIAG] RtpStream: off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digit);
        RecordingListener listener;
        QD::KoRTPNotify notify(&listener);
        RTP_Notify& base = notify;
        if (c.stream >= 0)
            base.OnRtpStream(c.stream == 1);
        else
            EXPECT_NO_THROW(base.OnDtmf(c.digit));
        EXPECT_EQ(c.told[0] ? std::vector<std::string>{c.told} : std::vector<std::string>{}, listener.seen);
        EXPECT_TRUE(traced(c.traced)) << c.traced;
        // Without a listener the report is still traced and nobody is called.
        QD::KoRTPNotify lonely(nullptr);
        lonely.OnDtmf(3);
        lonely.OnRtpStream(true);
    }
}

// A pool that records what the stream layer asked of it.
class RecordingPool : public QD::KoRTPSocketPool {
public:
    bool GetPagingPair(QD::RTP_Socket& rtp, QD::RTP_Socket& rtcp) override { return take("paging", 0, rtp, rtcp); }
    bool GetEncryptedPairByPort(QD::RTP_Socket& rtp, QD::RTP_Socket& rtcp, uint16_t port) override {
        return take("encrypted by port", port, rtp, rtcp);
    }
    bool GetEncryptedPair(QD::RTP_Socket& rtp, QD::RTP_Socket& rtcp) override {
        return take("encrypted", 0, rtp, rtcp);
    }
    bool GetPairByPort(QD::RTP_Socket& rtp, QD::RTP_Socket& rtcp, uint16_t port) override {
        return take("by port", port, rtp, rtcp);
    }
    bool GetPair(QD::RTP_Socket& rtp, QD::RTP_Socket& rtcp) override { return take("plain", 0, rtp, rtcp); }
    bool Release(const QD::RTP_Socket& rtp, const QD::RTP_Socket& rtcp) override {
        calls.push_back("release " + std::to_string(rtp.fd) + "/" + std::to_string(rtcp.fd));
        return rtp.fd + 1 == rtcp.fd;
    }
    std::vector<std::string> calls;

private:
    bool take(const char* what, uint16_t port, QD::RTP_Socket& rtp, QD::RTP_Socket& rtcp) {
        calls.push_back(std::string(what) + " " + std::to_string(port));
        rtp.fd = 40;
        rtp.port = port;
        rtcp.fd = 41;
        rtcp.port = port + 1u;
        return port != 9;
    }
};

TEST_F(RtpServicesTest, SubstitutedPoolSeesEveryTakeAndRelease) {
    RecordingPool recording;
    QD::KoRTPSocketPool& pool = recording;
    QD::RTP_Socket rtp, rtcp;
    EXPECT_TRUE(pool.GetPagingPair(rtp, rtcp));
    EXPECT_TRUE(pool.GetEncryptedPairByPort(rtp, rtcp, 21000));
    EXPECT_TRUE(pool.GetEncryptedPair(rtp, rtcp));
    EXPECT_FALSE(pool.GetPairByPort(rtp, rtcp, 9));
    EXPECT_TRUE(pool.GetPair(rtp, rtcp));
    EXPECT_EQ(40, rtp.fd);
    EXPECT_EQ(41, rtcp.fd);
    EXPECT_TRUE(pool.Release(rtp, rtcp));
    EXPECT_FALSE(pool.Release(rtcp, rtp));
    EXPECT_EQ((std::vector<std::string>{"paging 0", "encrypted by port 21000", "encrypted 0", "by port 9", "plain 0",
                                        "release 40/41", "release 41/40"}),
              recording.calls);

    // The pool without sockets lends nothing; a cleared record is all zero.
    QD::KoRTPSocketPool empty;
    QD::RTP_Socket a, b;
    EXPECT_FALSE(empty.GetPair(a, b));
    EXPECT_FALSE(empty.GetPagingPair(a, b));
    EXPECT_FALSE(empty.Release(a, b));
    EXPECT_EQ(0, a.fd);
    EXPECT_EQ(0u, a.port + a.public_port + a.address + a.public_address);
}

std::vector<uint8_t> rtp_packet(uint32_t ssrc, size_t payload) {
    std::vector<uint8_t> p(12 + payload);
    p[0] = 0x80;
    p[1] = 0;
    p[3] = 7;
    for (int i = 0; i < 4; ++i)
        p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    for (size_t i = 12; i < p.size(); ++i)
        p[i] = uint8_t(i * 7);
    return p;
}

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kSalt[14] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34};

TEST_F(RtpServicesTest, FactoryProtectorsRoundTripAndRefuseChangedOrForeignPackets) {
    qdtest::FakeProtectorFactory fake;
    qdtest::ProtectorScope scope(&fake);
    QD::StreamProtectors p = QD::MakeStreamProtectors(kKey, kSalt, 0x11223344);
    EXPECT_EQ(4, fake.made.load());

    std::vector<uint8_t> clear = rtp_packet(0x11223344, 160);
    uint8_t* sealed = nullptr;
    int sealed_length = 0;
    ASSERT_EQ(0, p.rtp_out->protect(clear.data(), int(clear.size()), &sealed, &sealed_length));
    ASSERT_EQ(int(clear.size()) + 4, sealed_length);
    EXPECT_NE(0, std::memcmp(clear.data() + 12, sealed + 12, 160));
    std::vector<uint8_t> wire(sealed, sealed + sealed_length);

    uint8_t* opened = nullptr;
    int opened_length = 0;
    ASSERT_EQ(0, p.rtp_in->unprotect(wire.data(), int(wire.size()), &opened, &opened_length, true));
    EXPECT_EQ(clear, std::vector<uint8_t>(opened, opened + opened_length));

    for (size_t at : {size_t(1), size_t(20), wire.size() - 1}) {
        std::vector<uint8_t> changed = wire;
        changed[at] ^= 0x40;
        EXPECT_NE(0, p.rtp_in->unprotect(changed.data(), int(changed.size()), &opened, &opened_length, false)) << at;
    }
    std::vector<uint8_t> foreign = rtp_packet(0x55667788, 160);
    ASSERT_EQ(0, p.rtp_out->protect(foreign.data(), int(foreign.size()), &sealed, &sealed_length));
    std::vector<uint8_t> foreign_wire(sealed, sealed + sealed_length);
    EXPECT_EQ(1, p.rtp_in->unprotect(foreign_wire.data(), int(foreign_wire.size()), &opened, &opened_length, true));
    EXPECT_EQ(0, p.rtp_in->unprotect(foreign_wire.data(), int(foreign_wire.size()), &opened, &opened_length, false));

    // RTCP keeps its first 8 octets clear.
    std::vector<uint8_t> report = rtp_packet(0x11223344, 40);
    ASSERT_EQ(0, p.rtcp_out->srtcp_protect(report.data(), int(report.size()), &sealed, &sealed_length));
    EXPECT_EQ(0, std::memcmp(report.data(), sealed, 8));
    std::vector<uint8_t> report_wire(sealed, sealed + sealed_length);
    ASSERT_EQ(0, p.rtcp_in->srtcp_unprotect(report_wire.data(), int(report_wire.size()), &opened, &opened_length));
    EXPECT_EQ(report, std::vector<uint8_t>(opened, opened + opened_length));

    fake.forced = 9;
    EXPECT_EQ(9, p.rtp_out->protect(clear.data(), int(clear.size()), &sealed, &sealed_length));
    EXPECT_EQ(9, p.rtcp_in->srtcp_unprotect(report_wire.data(), int(report_wire.size()), &opened, &opened_length));
}

} // namespace
