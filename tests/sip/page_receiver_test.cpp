// The paging receiver on the RTP manager's paging pair: RTP sent by the test to
// 127.0.0.1 on that pair's port (a free one, not the phone's 3771, so that a
// phone running beside the tests is not paged) is played on the analog path at
// the paging volume and released 500 ms after the last packet; the active-call
// rule, restarts, payload types of successive pages and the paging-server
// restriction.
// test-labels: unit
#include "sip/page_receiver.h"

#include "audio/audio_manager.h"
#include "config/config_fixture.h"
#include "support/fake_hardware.h"
#include "support/rtp_manager_pool.h"
#include "support/rtp_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

using Calls = std::vector<std::pair<int32_t, int32_t>>;
using qdtest::wait_until;

constexpr int32_t kRingVolume = 4;
constexpr int32_t kPagingVolume = 9;

class FakeActiveLine : public QD::ActiveLineProvider {
public:
    FakeActiveLine() : previous_(install(this)) {}
    ~FakeActiveLine() override { install(previous_); }
    int32_t GetActiveLine() override { return line.load(); }
    std::atomic<int32_t> line{0};

private:
    QD::ActiveLineProvider* previous_;
};

class PageReceiverTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        for (const char* group : {"page", "KoRTP", "rtp", "am"})
            ESL_Debug_Manager::instance()->set_group_config(group, {true, 5, 35}, true);
        {
            hw_config_WA hw;
            hw->ring_volume = kRingVolume;
            hw->paging_volume = kPagingVolume;
        }
        audio = AudioManager::instance();
        audio->Initialize();
        rtp_manager = std::make_unique<qdtest::StartedRtpManager>();
        paging_port = rtp_manager->paging_port();
        ASSERT_NE(0, paging_port) << "no paging pair";
        receiver = std::make_unique<QDPageReceiver>();
    }
    void TearDown() override {
        // The receive thread ends before its listener goes.
        rtp_manager.reset();
        receiver.reset();
        configtest::ConfigTest::TearDown();
    }

    void set_sip(int32_t page_mode, const char* server) {
        sip_config_WA sip;
        sip->page_mode = page_mode;
        sip->page_server_addr = server;
    }
    bool analog_fed_by(int32_t port) {
        return wait_until([&] { return audio->GetSource(ANALOG).port == port; });
    }
    bool traced(const char* text) {
        return wait_until([&] { return trace_text().find(text) != std::string::npos; });
    }
    size_t count(const std::string& text) {
        std::string trace = trace_text();
        size_t n = 0;
        for (size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1))
            ++n;
        return n;
    }

    qdtest::FakeHardware hardware;
    FakeActiveLine call;
    AudioManager* audio = nullptr;
    std::unique_ptr<qdtest::StartedRtpManager> rtp_manager;
    uint16_t paging_port = 0;
    std::unique_ptr<QDPageReceiver> receiver;
};

TEST_F(PageReceiverTest, IdlePhonePlaysThePageAndReleasesThePathAfterIt) {
    EXPECT_EQ(2, receiver->session_id());
    EXPECT_NE(std::string::npos, trace_text().find("Pager created; id=2"));
    qdtest::RtpSender sender;
    sender.send(paging_port, 0, 10);
    ASSERT_TRUE(traced("Paging stopped."));
    EXPECT_FALSE(audio->IsConnected(ANALOG, 0));
    EXPECT_EQ((Calls{{3, kPagingVolume}, {3, kRingVolume}}), hardware.calls());
    EXPECT_EQ(-1, QD::RTPManager::instance()->GetPayload(2, true));
    ASSERT_TRUE(wait_until([&] { return traced("RtpStream: off"); }));
    std::string trace = trace_text();
    size_t on = trace.find("RtpStream: on"), started = trace.find("Paging started."),
           connected = trace.find("AudioManager::Connect Src:<RTP_PAGE> Dst <ANALOG>"),
           off = trace.find("RtpStream: off"), stopped = trace.find("Paging stopped.");
    ASSERT_NE(std::string::npos, off);
    // Each stream report is traced once the listener has acted on it.
    EXPECT_LT(connected, started);
    EXPECT_LT(started, on);
    EXPECT_LT(on, stopped);
    EXPECT_LT(stopped, off);
    EXPECT_EQ(1u, count("RtpStream: on"));
}

TEST_F(PageReceiverTest, PageDuringACallFollowsPageMode) {
    const struct {
        int32_t page_mode;
        bool played;
    } cases[] = {{0, false}, {1, true}, {7, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page_mode);
        set_sip(c.page_mode, "");
        call.line = 1;
        ASSERT_TRUE(audio->Connect(RTP0, 0, ANALOG, 0)); // the call's audio
        hardware.clear();
        size_t ignored = count("Ignoring paging... There is an active call...");
        size_t not_started = count("Ignore stop paging request. It's not started.");
        size_t stops = count("Paging stopped.");
        size_t offs = count("RtpStream: off");
        qdtest::RtpSender sender;
        sender.send(paging_port, 0, 3);
        if (c.played) {
            EXPECT_TRUE(analog_fed_by(RTP_PAGE));
        }
        ASSERT_TRUE(wait_until([&] { return count("RtpStream: off") > offs; }));
        if (c.played) {
            EXPECT_EQ(stops + 1, count("Paging stopped."));
            EXPECT_EQ((Calls{{3, kPagingVolume}, {3, kRingVolume}}), hardware.calls());
            // The page gives the analog path back to the call.
            EXPECT_EQ(RTP0, audio->GetSource(ANALOG).port);
            EXPECT_FALSE(audio->IsPagingActive());
            EXPECT_NE(std::string::npos, trace_text().find("AudioManager::ReplaceSrcByDst <ANALOG>, <RTP0> to <RTP_PAGE>"));
        } else {
            EXPECT_EQ(ignored + 1, count("Ignoring paging... There is an active call..."));
            EXPECT_EQ(not_started + 1, count("Ignore stop paging request. It's not started."));
            EXPECT_EQ(RTP0, audio->GetSource(ANALOG).port);
            EXPECT_TRUE(hardware.calls().empty());
        }
    }
}

TEST_F(PageReceiverTest, StreamOnWhileStartedRestartsThePage) {
    // Reports as the receive thread gives them, without packets.
    QD::RTPManager::instance()->SetPayload(2, 0, 0);
    receiver->NotifyRtpStream(true);
    EXPECT_TRUE(receiver->started());
    receiver->NotifyRtpStream(true);
    EXPECT_TRUE(receiver->started());
    EXPECT_NE(std::string::npos, trace_text().find("Restarting paging..."));
    EXPECT_EQ(-1, QD::RTPManager::instance()->GetPayload(2, true));
    EXPECT_EQ(RTP_PAGE, audio->GetSource(ANALOG).port);
    EXPECT_EQ((Calls{{3, kPagingVolume}, {3, kRingVolume}, {3, kPagingVolume}}), hardware.calls());
    receiver->NotifyRtpStream(false);
    EXPECT_FALSE(receiver->started());
    EXPECT_FALSE(audio->IsConnected(ANALOG, 0));
    // Ignored reports.
    receiver->NotifyDtmf('5');
    receiver->NotifySilence();
    EXPECT_FALSE(audio->IsConnected(ANALOG, 0));
}

TEST_F(PageReceiverTest, EachPageTakesThePayloadTypeOfItsFirstPacket) {
    QD::RTPManager* rtp = QD::RTPManager::instance();
    qdtest::RtpSender sender;
    // Packets every 20 ms (at most 10 s) until the page plays with their type.
    auto page_until = [&](int pt, int32_t played) {
        for (int i = 0; i < 500; ++i) {
            sender.send(paging_port, pt, 1);
            if (receiver->started() && rtp->GetPayload(2, true) == played)
                return true;
        }
        return false;
    };
    const size_t resets = count("payload of <RTP_PAGE> rx -1 tx -1");
    EXPECT_TRUE(page_until(8, 8));
    ASSERT_TRUE(wait_until([&] { return count("Paging stopped.") == 1; }));
    EXPECT_EQ(-1, rtp->GetPayload(2, true));
    // Dynamic payload types (telephone events) alone do not start a page.
    sender.send(paging_port, 101, 3);
    EXPECT_EQ(-1, rtp->GetPayload(2, true));
    EXPECT_TRUE(page_until(0, 0));
    ASSERT_TRUE(wait_until([&] { return count("Paging stopped.") == 2; }));
    EXPECT_EQ(2u, count("Paging started."));
    // The audio manager hears the reset after each page.
    EXPECT_EQ(resets + 2, count("payload of <RTP_PAGE> rx -1 tx -1"));
}

TEST_F(PageReceiverTest, PagesComeOnlyFromThePagingServerWhenOneIsSet) {
    set_sip(0, "127.0.0.2");
    {
        qdtest::RtpSender stranger("127.0.0.1");
        stranger.send(paging_port, 0, 5);
    }
    EXPECT_TRUE(traced("Page from 127.0.0.1 dropped: pages are taken only from 127.0.0.2"));
    EXPECT_EQ(1u, count("dropped"));
    EXPECT_EQ(0u, count("RtpStream: on"));
    EXPECT_FALSE(audio->IsConnected(ANALOG, 0));

    qdtest::RtpSender server("127.0.0.2");
    server.send(paging_port, 0, 5);
    EXPECT_TRUE(traced("Paging started."));
    EXPECT_TRUE(traced("Paging stopped."));
}

TEST_F(PageReceiverTest, RtpNoiseOnThePagingPortIsDropped) {
    qdtest::RtpSender sender;
    sender.send_raw(paging_port, {0x80, 0x00, 0x01});                          // short
    sender.send_raw(paging_port, std::vector<uint8_t>(40, 0x00));             // version 0
    sender.send_raw(paging_port, {});                                        // empty
    sender.send(paging_port, 0, 2);
    EXPECT_TRUE(traced("Paging stopped."));
    EXPECT_EQ(1u, count("RtpStream: on"));
    EXPECT_NE(std::string::npos, trace_text().find("RTP packet dropped: "));
}

} // namespace
