// The RTP manager's tests: a fixture whose settings put the lines on 33000 (in a
// network namespace of the test), the phone on 127.0.0.1 and the first sequence
// numbers and SSRCs on a counter from 1000; a payload observer that records.
#pragma once

#include "config/config_fixture.h"
#include "core/program_options.h"
#include "rtp/rtp_manager.h"
#include "support/rtp_manager_peer.h"
#include "support/rtp_sender.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <mutex>
#include <string>
#include <vector>

namespace qdtest {

using Kind = QD::RTPSessionListener::Kind;

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kSalt[14] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34};

class RecordingObserver : public QD::RtpPayloadObserver {
public:
    RecordingObserver() : previous_(QD::RTPManager::SetPayloadObserver(this)) {}
    ~RecordingObserver() override { QD::RTPManager::SetPayloadObserver(previous_); }
    void RtpPayloadChanged(int32_t port, int32_t receive_pt, int32_t send_pt) override {
        std::lock_guard<std::mutex> lock(mutex);
        changes.push_back({port, receive_pt, send_pt});
    }
    std::vector<std::vector<int32_t>> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return changes;
    }

private:
    std::mutex mutex;
    std::vector<std::vector<int32_t>> changes;
    QD::RtpPayloadObserver* previous_;
};

class RtpManagerTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        for (const char* group : {"KoRTP", "rtp"})
            ESL_Debug_Manager::instance()->set_group_config(group, {true, 5, 35}, true);
        {
            sip_config_WA sip;
            sip->rtp_start_port = 33000;
            sip->sym_rtp_policy = 0;
            sip->SetDtmfPayload(104);
        }
        home_address_overrides().ip_address = "127.0.0.1";
        uint32_t next = 1000;
        QD::KoRTPManager::SetRandomSource([next]() mutable { return next++; });
    }
    void TearDown() override {
        QD::KoRTPManager::SetRandomSource(nullptr);
        home_address_overrides().ip_address = "";
        configtest::ConfigTest::TearDown();
    }
    // A started manager with line 1, line 2 and paging (ids 0, 1, 2).
    void start(QD::KoRTPManager& m) { start(m, line1, line2, pager); }
    void start(QD::KoRTPManager& m, RecordingRtpListener& first, RecordingRtpListener& second,
               RecordingRtpListener& paging) {
        m.Start();
        m.SetBasePort(33000);
        ASSERT_EQ(0, m.CreateSession(&first));
        ASSERT_EQ(1, m.CreateSession(&second));
        ASSERT_EQ(2, m.CreateSession(&paging));
    }
    // The text is in the trace, or comes within 10 s (lines of the receive thread).
    bool logged(const std::string& text) {
        return qdtest::wait_until([&] { return traced(text); }, 10000);
    }
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    qdtest::RecordingRtpListener line1{Kind::kLineSession};
    qdtest::RecordingRtpListener line2{Kind::kLineSession};
    qdtest::RecordingRtpListener pager{Kind::kPagingReceiver};
};

} // namespace qdtest
