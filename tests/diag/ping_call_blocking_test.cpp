// test-labels: netns root peer
// Calls are blocked while the ping self test runs: the session manager started
// in a network namespace of the test ignores SIPp's INVITE while Ping waits for
// a key, and takes the next INVITE once Ping has ended; Ping ended by an
// exception of its screen leaves calls unblocked too.
#include "diag/ping.h"

#include "control/session_manager_fixture.h"
#include "core/program_options.h"
#include "drivers/self_test_ui.h"
#include "support/netns.h"
#include "support/sipp_process.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// A screen whose key waits hold Ping until the test lets it go (then Return),
// or throw when asked to.
class HeldScreen : public QD::SelfTestUI {
public:
    explicit HeldScreen(bool throws = false) : throws_(throws) {}
    void print(int, int, const char*, ...) override {}
    void clear() override {}
    int32_t getKey(int32_t) override {
        std::unique_lock<std::mutex> guard(lock_);
        waiting_ = true;
        changed_.notify_all();
        if (throws_)
            throw std::runtime_error("screen gone");
        changed_.wait_for(guard, std::chrono::seconds(30), [&] { return released_; });
        return 13;
    }
    void putKey(int32_t) override {}
    bool isStopping() override { return false; }

    bool wait_waiting() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return waiting_; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool waiting_ = false;
    bool released_ = false;
    bool throws_;
};

class PingCallBlockingTest : public controltest::SessionManagerFixture {
protected:
    void SetUp() override {
        SessionManagerFixture::SetUp();
        home_address_overrides().ip_address = "127.0.0.1";
        sip_config_WA sip;
        sip->phone_sip_port = 5062;
        sip->device_id = "1001";
        sip->rtp_start_port = 20000;
        sip->proxy_addr = "127.0.0.1";
        sip->proxy_port = 5070;
    }
    void TearDown() override {
        owned_.reset();
        home_address_overrides().ip_address = "";
        SessionManagerFixture::TearDown();
    }

    // SIPp's one INVITE to the phone.
    static void run_sipp() {
        qdtest::SippProcess sipp({"-sn", "uac", "127.0.0.1:5062", "-m", "1", "-i", "127.0.0.1", "-p", "5070",
                                  "-timeout", "3s", "-nostdin"});
        ASSERT_TRUE(sipp.started());
        sipp.wait(6000);
    }
};

TEST_F(PingCallBlockingTest, InviteIgnoredWhilePingRunsAndTakenAfter) {
    auto body = [&] {
        make();
        ASSERT_TRUE(mgr().Start());
        ASSERT_TRUE(wait_traced("is listening to 127.0.0.1:5062"));

        HeldScreen screen;
        std::thread ping([&] { Ping(&screen, "127.0.0.1"); });
        ASSERT_TRUE(screen.wait_waiting());
        EXPECT_TRUE(mgr().AreCallsBlocked());
        run_sipp();
        EXPECT_TRUE(wait_traced("Ignoring SIP message: calls are blocked."));
        const int ignored = traced_count("Ignoring SIP message: calls are blocked."); // with resends
        const size_t before = record_.count();
        screen.release();
        ping.join();
        EXPECT_FALSE(mgr().AreCallsBlocked());

        run_sipp();
        ASSERT_TRUE(record_.wait_for(before + 1));
        EXPECT_EQ(0u, record_.seen()[before].find("DECODE INVITE sip:service@127.0.0"));
        EXPECT_EQ(ignored, traced_count("Ignoring SIP message: calls are blocked."));

        // An exception out of the test still unblocks.
        HeldScreen throwing(true);
        std::thread failing([&] { EXPECT_THROW(Ping(&throwing, "127.0.0.1"), std::runtime_error); });
        failing.join();
        EXPECT_FALSE(mgr().AreCallsBlocked());
        mgr().Shutdown();
    };
    QD_RUN_IN_NETNS(body);
}

} // namespace
