// test-labels: unit
// The backlight manager: on at a key or a ringing call, off 40 s after the last
// one on a timer service driven by a manual clock, one off timer at a time, and
// the off timer overtaken by a key.
#include "core/manual_timer_clock.h"
#include "core/qd_key_event.h"
#include "core/qd_telephony_event.h"
#include "core/qd_timer.h"
#include "support/fake_hardware.h"
#include "support/rtp_sender.h" // wait_until
#include "support/traced_sim_root.h"
#include "ui/backlight_manager.h"
#include "ui/ui_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs once on the timer service and marks that it ran.
class Probe : public QD::TimerEvent {
public:
    explicit Probe(std::atomic<bool>* ran) : QD::TimerEvent(0), ran_(ran) {}
    void execute() override { *ran_ = true; }

private:
    std::atomic<bool>* ran_;
};

class BacklightTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        timer.reset(new QD::Timer);
        timer->start(1, "BKL");
        ui.reset(new QD::UIManagerImpl);
        backlight.reset(new QD::BKL_Manager(ui.get(), timer.get()));
    }
    void TearDown() override {
        timer->stop();
        backlight.reset();
        ui.reset();
        timer.reset();
        TracedSimRootTest::TearDown();
    }

    // Moves the clock on and returns once the worker has run everything due by
    // then: a probe due now runs after every earlier event on the one worker.
    void advance(int64_t ms) {
        clock->advance_ms(ms);
        std::atomic<bool> ran{false};
        timer->add(new Probe(&ran));
        ASSERT_TRUE(qdtest::wait_until([&] { return ran.load(); }));
    }
    void notify(QDEvent* event) {
        backlight->notifyEvent(event);
        event->release();
    }
    void key() { notify(new QD::KeyEvent('5', BN_NONE)); }
    std::vector<std::string> switches() { return hardware.requests(); }

    qdtest::ScopedManualClock clock;
    qdtest::FakeHardware hardware;
    std::unique_ptr<QD::Timer> timer;
    std::unique_ptr<QD::UIManagerImpl> ui;
    std::unique_ptr<QD::BKL_Manager> backlight;
};

using Switches = std::vector<std::string>;

TEST_F(BacklightTest, KeysKeepItOnUntilFortySecondsAfterTheLast) {
    // Start: off, no timer.
    EXPECT_EQ(Switches{"SetBacklight 0"}, switches());
    EXPECT_EQ(0, backlight->GetOffTimerId());
    EXPECT_FALSE(backlight->IsOn());

    key();
    EXPECT_TRUE(backlight->IsOn());
    const long first = backlight->GetOffTimerId();
    EXPECT_NE(0, first);
    advance(30000);
    key(); // the first timer goes, a new one runs from here
    EXPECT_NE(first, backlight->GetOffTimerId());
    // The service runs what falls due within its 10 ms slice.
    advance(39980);
    EXPECT_TRUE(backlight->IsOn());
    EXPECT_EQ((Switches{"SetBacklight 0", "SetBacklight 1", "SetBacklight 1"}), switches());
    advance(20);
    EXPECT_FALSE(backlight->IsOn());
    EXPECT_EQ(0, backlight->GetOffTimerId());
    EXPECT_EQ((Switches{"SetBacklight 0", "SetBacklight 1", "SetBacklight 1", "SetBacklight 0"}), switches());
    // Nothing more is queued: much later, no further switch.
    advance(100000);
    EXPECT_EQ(4u, switches().size());
}

TEST_F(BacklightTest, RingingSwitchesOnOtherCallEventsDoNot) {
    for (int type : {QD_Tel_Connected_Ev_Type, QD_Tel_OnHold_Ev_Type, QD_Tel_Idle_Ev_Type})
        notify(new TelephonyEvent(type, nullptr, 0));
    EXPECT_FALSE(backlight->IsOn());
    notify(new TelephonyEvent(QD_Tel_Ringing_Ev_Type, nullptr, 0));
    EXPECT_TRUE(backlight->IsOn());
    advance(40000);
    EXPECT_FALSE(backlight->IsOn());
}

TEST_F(BacklightTest, KeysPressedWhileTheTimerIsDueLeaveItOnWithOneTimer) {
    for (int i = 0; i < 20; ++i) {
        key();
        advance(2000);
    }
    // One switch-off at the end, 40 s after the last key.
    advance(37980);
    EXPECT_TRUE(backlight->IsOn());
    advance(20);
    EXPECT_FALSE(backlight->IsOn());
    int offs = 0;
    for (const std::string& s : switches())
        offs += s == "SetBacklight 0";
    EXPECT_EQ(2, offs); // the start and the one time-out

    // A timer that had left the queue when a key came: the key's own switch-on
    // and timer stand.
    key();
    const long current = backlight->GetOffTimerId();
    key();
    backlight->backlightOff(0); // an older switch-on's timer runs late
    EXPECT_TRUE(backlight->IsOn());
    EXPECT_NE(0, backlight->GetOffTimerId());
    EXPECT_NE(current, backlight->GetOffTimerId());
}

// Made by the UI manager's Initialize and registered for exactly key and
// telephony events: a park event (a subclass) does not reach it.
TEST_F(BacklightTest, TheUIManagerRegistersItForKeysAndTelephonyEventsOnly) {
    backlight.reset();
    QD::UIManagerImpl manager;
    manager.Initialize(nullptr);
    QD::BKL_Manager* made = manager.GetBacklightManager();
    ASSERT_NE(nullptr, made);
    EXPECT_FALSE(made->IsOn());
    ParkEvent park(nullptr, "71", false, 0);
    manager.NotifyListeners(&park);
    EXPECT_FALSE(made->IsOn());
    QD::KeyEvent key('5', BN_NONE);
    manager.NotifyListeners(&key);
    EXPECT_TRUE(made->IsOn());
    manager.Shutdown();
}

} // namespace
