// The RTP manager's line sessions on real sockets: ids and socket pairs, stream
// reports on the receive thread, payload types, and the failure to create one.
// test-labels: unit
#include "rtp/rtp_manager.h"

#include "config/config_fixture.h"
#include "core/qd_exception.h"
#include "support/rtp_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using qdtest::wait_until;

class RecordingListener : public QD::RTPSessionListener {
public:
    void NotifyDtmf(char) override {}
    void NotifySilence(bool) override {}
    void NotifyStream(bool on) override {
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

// The first of four consecutive UDP ports that are free on this host now.
uint16_t free_port_quad() {
    std::mt19937 random{uint32_t(getpid())};
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint16_t base = uint16_t(20000 + 2 * (random() % 10000));
        bool free = true;
        std::vector<int> fds;
        for (uint16_t p = base; p < base + 4 && free; ++p) {
            int fd = socket(AF_INET6, SOCK_DGRAM, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(p);
            a.sin6_addr = in6addr_any;
            free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            fds.push_back(fd);
        }
        for (int fd : fds)
            close(fd);
        if (free)
            return base;
    }
    return 0;
}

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
    EXPECT_EQ(18, rtp->ReceivePayloadType(1));
    EXPECT_EQ(-1, rtp->ReceivePayloadType(0));

    // A known receive payload type stays; a packet stream keeps the stream on.
    rtp->SetPayloadTypes(0, 8, 8);
    sender.send(start_port, 0, 30);
    ASSERT_TRUE(wait_until([&] { return first.seen().size() == 2; }));
    EXPECT_EQ((std::vector<bool>{true, false}), first.seen());
    EXPECT_EQ(8, rtp->ReceivePayloadType(0));
    // Unknown sessions are ignored.
    rtp->SetPayloadTypes(7, 0, 0);
    EXPECT_EQ(-1, rtp->ReceivePayloadType(7));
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

} // namespace
