// The RTP manager's line sessions on real sockets: ids and socket pairs, stream
// reports on the receive thread, payload types, and the failure to create one.
// test-labels: unit
#include "rtp/rtp_manager.h"

#include "config/config_fixture.h"
#include "core/qd_exception.h"
#include "rtp/rtp_info.h"
#include "support/rtp_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using qdtest::free_port_quad;
using qdtest::wait_until;

class RecordingListener : public QD::RTPSessionListener {
public:
    void NotifyDtmf(char) override {}
    void NotifySilence() override {}
    void NotifyRtpStream(bool on) override {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(on);
    }
    std::vector<bool> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
    std::mutex mutex;
    std::vector<bool> reports;
};

class RtpManagerTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("RTP", {true, 5, 35}, true);
        start_port = free_port_quad();
        ASSERT_NE(0, start_port);
        sip_config_WA sip;
        sip->rtp_start_port = start_port;
    }
    void TearDown() override {
        QD::RTPManager::instance()->Shutdown();
        configtest::ConfigTest::TearDown();
    }
    uint16_t start_port = 0;
};

TEST_F(RtpManagerTest, LineSessionsTakeSocketPairsAndReportTheirStreams) {
    RecordingListener first, second, third;
    QD::RTPManager* rtp = QD::RTPManager::instance();
    EXPECT_EQ(0, rtp->CreateSession(&first));
    EXPECT_EQ(1, rtp->CreateSession(&second));
    EXPECT_EQ(start_port, rtp->LocalPort(0));
    EXPECT_EQ(start_port + 2, rtp->LocalPort(1));
    EXPECT_THROW(rtp->CreateSession(&third), QD::RTPException);
    EXPECT_NE(std::string::npos, trace_text().find("[ERR] Cannot create RTP session: no free session"));

    qdtest::RtpSender sender;
    // Telephone events alone do not start a stream.
    sender.send(start_port, 101, 3);
    sender.send(start_port + 2, 18, 3);
    ASSERT_TRUE(wait_until([&] { return second.seen().size() == 2; }));
    EXPECT_EQ((std::vector<bool>{true, false}), second.seen());
    EXPECT_TRUE(first.seen().empty());
    EXPECT_EQ(18, rtp->GetPayload(1, true));
    EXPECT_EQ(-1, rtp->GetPayload(0, true));

    // A known receive payload type stays; a packet stream keeps the stream on.
    rtp->SetPayload(0, 8, 8);
    sender.send(start_port, 0, 30);
    ASSERT_TRUE(wait_until([&] { return first.seen().size() == 2; }));
    EXPECT_EQ((std::vector<bool>{true, false}), first.seen());
    EXPECT_EQ(8, rtp->GetPayload(0, true));
    // Unknown sessions are ignored.
    rtp->SetPayload(7, 0, 0);
    EXPECT_EQ(-1, rtp->GetPayload(7, true));
}

TEST_F(RtpManagerTest, BusySocketPairIsAnRtpException) {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(start_port + 1);
    a.sin6_addr = in6addr_any;
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    RecordingListener listener;
    EXPECT_THROW(QD::RTPManager::instance()->CreateSession(&listener), QD::RTPException);
    close(fd);
    EXPECT_NE(std::string::npos, trace_text().find("[ERR] Cannot create RTP session: "));
}

TEST_F(RtpManagerTest, CallMediaEndsWhileTheSessionStaysAndDeletingFreesItsPorts) {
    RecordingListener first;
    QD::RTPManager* rtp = QD::RTPManager::instance();
    ASSERT_EQ(0, rtp->CreateSession(&first));
    EXPECT_EQ(start_port, rtp->GetMediaPort(0, false));
    EXPECT_EQ(start_port + 1000, rtp->GetMediaPort(0, true));
    EXPECT_EQ(0, rtp->GetMediaPort(1, false));

    // DTMF needs media running on the session.
    EXPECT_FALSE(rtp->SendDTMF(0, '5'));
    EXPECT_FALSE(rtp->SendDTMF(4, '5'));
    rtp->SetPayload(0, 0, 0);
    EXPECT_TRUE(rtp->SendDTMF(0, '#'));

    RtpInfo info = rtp->GetRtpInfo(0);
    EXPECT_EQ(0, info.line_);
    EXPECT_EQ(start_port, info.local_port_);
    EXPECT_EQ(0, info.tx_payload_);
    EXPECT_THROW(rtp->GetRtpInfo(3), QD::RTPException);

    rtp->StopSession(0);
    EXPECT_EQ(-1, rtp->GetPayload(0, true));
    EXPECT_EQ(start_port, rtp->LocalPort(0)); // the session stays
    EXPECT_FALSE(rtp->SendDTMF(0, '5'));

    // A deleted session hears nothing more and its ports can be bound at once.
    rtp->DeleteSession(0);
    qdtest::RtpSender sender;
    sender.send(start_port, 0, 3);
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(start_port);
    a.sin6_addr = in6addr_any;
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    close(fd);
    EXPECT_TRUE(first.seen().empty());
    EXPECT_EQ(0, rtp->CreateSession(&first));
}

class RecordingObserver : public QD::RtpPayloadObserver {
public:
    void RtpPayloadChanged(int32_t port, int32_t receive_pt, int32_t send_pt) override {
        changes.push_back({port, receive_pt, send_pt});
    }
    std::vector<std::vector<int32_t>> changes;
};

TEST_F(RtpManagerTest, FrameCallsAndPayloadsOfTheStandInManager) {
    RecordingListener listener;
    QD::RTPManager* rtp = QD::RTPManager::instance();
    ASSERT_EQ(0, rtp->CreateSession(&listener));
    RecordingObserver observer;
    QD::RtpPayloadObserver* previous = QD::RTPManager::SetPayloadObserver(&observer);
    rtp->SetPayload(0, 8, 18);
    rtp->SetPayload(5, 0, 0); // an unknown id stores nothing but is still told
    QD::RTPManager::SetPayloadObserver(previous);
    EXPECT_EQ((std::vector<std::vector<int32_t>>{{6, 8, 18}, {11, 0, 0}}), observer.changes);

    uint8_t buffer[200], header[12];
    std::memset(buffer, 0xAB, sizeof buffer);
    std::memset(header, 0xCD, sizeof header);
    const struct {
        int32_t id;
        int32_t receive, send; // GetPayload(id, true / false)
    } cases[] = {{0, 8, 18}, {1, -1, -1}, {2, -1, -1}, {-1, -1, -1}, {5, -1, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(0, rtp->Read(c.id, buffer, sizeof buffer, header));
        EXPECT_EQ(0, rtp->Read(c.id, buffer, sizeof buffer, nullptr));
        EXPECT_EQ(0, rtp->Write(c.id, buffer, 160, header));
        EXPECT_EQ(c.receive, rtp->GetPayload(c.id, true));
        EXPECT_EQ(c.send, rtp->GetPayload(c.id, false));
    }
    for (uint8_t b : buffer)
        ASSERT_EQ(0xAB, b);
    for (uint8_t b : header)
        ASSERT_EQ(0xCD, b);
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
