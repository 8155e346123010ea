// test-labels: unit pty
// The production-line test windows on the UI thread of the phone's terminal:
// the manufacturing test's LED and display cycle (each step seen at its pause),
// its end by a key, the keypad test fed through the keypad driver (a wrong key
// beeps and waits, the 24 keys in order fill both rows, no key ends it
// cancelled), the result pause, the window closed and the restart asked; hook
// keys dropped while the window exists and the hook state told to call control
// when it goes. The plant test's display reset on "1" (controller commands and
// the configured contrast on the segment LCD emulator), Escape and function key
// 10 changing nothing, a second "1" before the reset ignored. Pauses go through
// the test's sleep, so no step waits for real.
#include "diag/manu_test.h"

#include "config/config_guards.h"
#include "config/config_phone.h"
#include "core/call_blocking.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "devices/lcd_emulator.h"
#include "diag/diag_phone.h"
#include "drivers/kbd.h"
#include "drivers/led.h"
#include "esl/esl_debug_manager.h"
#include "screens/screens_rig.h"
#include "screens/test_window_provider.h"
#include "ui/quiet_call_ops.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curses.h>

namespace {

using qdtest::wait_until;
using screenstest::ScreensTest;

// Call control as the test window sees it: the hook events it is given.
class HookRecorder : public uitest::QuietCallOps {
public:
    void PostToCallControl(QDEvent* event) override {
        if (auto* hook = dynamic_cast<HookEvent*>(event)) {
            std::lock_guard<std::mutex> guard(lock);
            hooks.emplace_back(hook->GetType(), hook->GetState());
        }
        delete event;
    }
    std::vector<std::pair<int, int>> seen() {
        std::lock_guard<std::mutex> guard(lock);
        return hooks;
    }
    void PostButton(int function) override {
        std::lock_guard<std::mutex> guard(lock);
        buttons.push_back(function);
    }
    std::mutex lock;
    std::vector<std::pair<int, int>> hooks;
    std::vector<int> buttons;
};

class RebootRecorder : public QD::DiagPhoneProvider {
public:
    void RebootSystem() override {}
    void RequestReboot(bool wait) override {
        requests++;
        waited = wait;
    }
    void ReportDhcpStatus(int) override {}
    bool IsStopRequested() override { return false; }
    std::atomic<int> requests{0};
    std::atomic<bool> waited{false};
};

// The phone's stop flag, which ends the test loops.
class StoppingPhone : public QD::ConfigPhoneProvider {
public:
    int32_t GetPhoneState() override { return 9; }
    bool IsStopRequested() override { return stop; }
    void SetSystemRebootFlag(bool) override {}
    void RequestReboot(bool) override {}
    std::atomic<bool> stop{false};
};

class CountingBlocker : public QD::CallBlocker {
public:
    void BlockCalls() override { blocked = true, ++blocks; }
    void UnblockCalls() override { blocked = false, ++unblocks; }
    std::atomic<bool> blocked{false};
    std::atomic<int> blocks{0}, unblocks{0};
};

// One pause of a test sequence and what the phone showed then.
struct Step {
    uint32_t ms;
    std::string leds;
    std::string row0, row1;
};

class ManuTestWindowTest : public ScreensTest {
protected:
    void SetUp() override {
        ScreensTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("manut", {true, 5, 35}, true);
        ESL_Debug_Manager::instance()->set_group_config("am", {true, 3, 35}, true);
        previous_ops_ = ui->SetCallOps(&ops_);
        previous_blocker_ = QD::SetCallBlocker(&blocker_);
        previous_phone_ = QD::SetDiagPhoneProvider(&phone_);
        previous_keypad_ = ManuTestBase::SetKeypad(keypad.get());
        previous_display_ = lcd_driver;
        lcd_driver = display.get();
        self_ = this;
        previous_sleep_ = QD::SetSelfTestSleep(&ManuTestWindowTest::sleep);
        previous_config_phone_ = QD::SetConfigPhoneProvider(&stopping_);
        QD::InstallManuTestWindows();
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        stop_sequence();
        stop_ui();
        QD::SetConfigPhoneProvider(previous_config_phone_);
        QD::InstallTestWindowProvider(nullptr);
        QD::SetSelfTestSleep(previous_sleep_);
        lcd_driver = previous_display_;
        ManuTestBase::SetKeypad(previous_keypad_);
        QD::SetDiagPhoneProvider(previous_phone_);
        QD::SetCallBlocker(previous_blocker_);
        ScreensTest::TearDown();
    }

    // The phone stops, which ends the sequence (before the windows go).
    void stop_sequence() {
        stopping_.stop = true;
        EXPECT_TRUE(wait_until([&] { return !blocker_.blocked; }));
    }

    // The test's sleep: a key look (20 ms) sleeps 1 ms for real; any other pause
    // is recorded with what the LEDs and display show (once the display caught
    // up with the test line or text the sequence is expected to show), then the
    // step's hook runs.
    static void sleep(uint32_t ms) {
        if (ms == ManuTest::KEY_LOOK_MS) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        self_->record(ms);
    }
    void record(uint32_t ms) {
        Step step;
        step.ms = ms;
        for (int led = 0; led < 4; ++led)
            step.leds += std::string(TLed::instance()->GetLed(led)) + (led < 3 ? " " : "");
        const size_t n = steps_count();
        const std::string want0 = expect_row0_ ? expect_row0_(n) : std::string();
        const std::string want1 = expect_row1_ ? expect_row1_(n) : std::string();
        wait_until([&] { return (want0.empty() || row(0) == want0) && (want1.empty() || row(1) == want1); });
        step.row0 = row(0);
        step.row1 = row(1);
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> guard(lock_);
            steps_.push_back(step);
            hook = on_step_;
        }
        changed_.notify_all();
        if (hook)
            hook();
    }
    size_t steps_count() {
        std::lock_guard<std::mutex> guard(lock_);
        return steps_.size();
    }
    std::vector<Step> steps() {
        std::lock_guard<std::mutex> guard(lock_);
        return steps_;
    }
    bool wait_steps(size_t n) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return steps_.size() >= n || stop_; }) &&
               steps_.size() >= n;
    }

    // The display line of the test pattern as the display's 14 cells hold it.
    static std::string cells(int phase) { return std::string(QD::ManuTestDisplayLine(phase), 14); }

    // Opens the window the provider makes over the bottom window.
    template <typename Make>
    QD::UIWindow* open(Make make) {
        QD::UIWindow* window = nullptr;
        EXPECT_TRUE(run([&] {
            window = make(QD::GetTestWindowProvider(), below);
            window->showAlt();
        }));
        return window;
    }
    void key(int code) { ui->Post(new QD::KeyEvent(code, BN_NONE)); }
    int beeps() { return traced_count("AudioManager::ReplaceSrcByDst <ANALOG"); }

    HookRecorder ops_;
    RebootRecorder phone_;
    CountingBlocker blocker_;
    // What the display rows must show at pause n before it is recorded ("": any).
    std::function<std::string(size_t)> expect_row0_;
    std::function<std::string(size_t)> expect_row1_;
    std::function<void()> on_step_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Step> steps_;
    bool stop_ = false;

private:
    QD::UICallOps* previous_ops_ = nullptr;
    QD::CallBlocker* previous_blocker_ = nullptr;
    QD::DiagPhoneProvider* previous_phone_ = nullptr;
    TKBD* previous_keypad_ = nullptr;
    QD::Display* previous_display_ = nullptr;
    QD::SelfTestSleep previous_sleep_ = nullptr;
    QD::ConfigPhoneProvider* previous_config_phone_ = nullptr;
    StoppingPhone stopping_;
    static ManuTestWindowTest* self_;
};
ManuTestWindowTest* ManuTestWindowTest::self_ = nullptr;

TEST_F(ManuTestWindowTest, LedAndDisplayCycleUntilAKeyThenTheKeypadInOrder) {
    // Step n (from 0) of the cycle shows the line of phase n % 2; at the
    // eleventh pause Escape ends the cycle.
    // The first pause after the keypad test is the result's.
    expect_row0_ = [](size_t n) {
        return n < 11 ? cells(static_cast<int>(n % 2)) : n == 11 ? std::string("    donE      ") : std::string();
    };
    expect_row1_ = [](size_t n) { return n < 11 ? cells(static_cast<int>(n % 2)) : std::string(); };
    QD::UIWindow* window = nullptr;
    on_step_ = [&] {
        if (steps_count() == 11) {
            key(ManuTestBase::KEY_ESCAPE);
            wait_until([&] { return static_cast<ManuTestBase*>(window)->isStopRequested(); });
        }
    };
    window = open([](QD::TestWindowProvider* p, QD::UIWindow* parent) { return p->createManuTest(parent); });
    ASSERT_NE(nullptr, window);
    ASSERT_TRUE(shows(0, "PrESS EACh but"));
    std::vector<Step> cycle = steps();
    ASSERT_EQ(11u, cycle.size());
    const char* leds[] = {"GGGG", "YYYY", "OOOO", "RORO", "RORO", "GOGO", "GOGO", "YOYO", "YOYO", "RRRR", "GGGG"};
    for (size_t i = 0; i < cycle.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(1000u, cycle[i].ms);
        const std::string l = leds[i];
        EXPECT_EQ(l + " " + l + " " + l + " " + l, cycle[i].leds);
        EXPECT_EQ(cells(static_cast<int>(i % 2)), cycle[i].row0);
        EXPECT_EQ(cells(static_cast<int>(i % 2)), cycle[i].row1);
    }
    EXPECT_STREQ("OOOO", TLed::instance()->GetLed(0));
    EXPECT_TRUE(blocker_.blocked);
    EXPECT_TRUE(traced("Manufacturing tests started..."));

    // A wrong key first: a beep, and the test still waits for the first key.
    const int before = beeps();
    keypad->Push(2);
    ASSERT_TRUE(wait_until([&] { return beeps() == before + 1; }));
    EXPECT_TRUE(shows(0, "              "));
    EXPECT_TRUE(traced("Key 2 where 1 was expected"));
    for (int i = 0; i < ManuTest::KEYPAD_KEYS; ++i) {
        keypad->Push(static_cast<uint8_t>(ManuTest::kKeypadOrder[i]));
        const int marks = i + 1;
        if (marks == ManuTest::KEYPAD_KEYS)
            break; // the result replaces the marks at once
        const int top = std::min(marks, 12), bottom = marks - top;
        ASSERT_TRUE(shows(0, std::string(top, '8') + std::string(14 - top, ' '))) << i;
        ASSERT_TRUE(shows(1, std::string(bottom, '8') + std::string(14 - bottom, ' '))) << i;
    }
    EXPECT_TRUE(wait_until([&] { return traced("Manufacturing tests completed"); }));
    EXPECT_TRUE(traced("Keypad test successful"));
    EXPECT_EQ(before + 1, beeps());

    // The result pause, then the window closes and the restart is asked at once.
    ASSERT_TRUE(wait_until([&] { return phone_.requests == 1; }));
    EXPECT_FALSE(phone_.waited);
    ASSERT_GT(steps().size(), 11u);
    EXPECT_EQ("    donE      ", steps()[11].row0);
    uint32_t result = 0;
    for (const Step& s : steps())
        result += s.ms == 500 ? s.ms : 0;
    EXPECT_EQ(ManuTest::RESULT_MS, result);
    EXPECT_FALSE(blocker_.blocked);
    EXPECT_EQ(1, blocker_.unblocks.load());
}

TEST_F(ManuTestWindowTest, NoKeyForTwentySecondsCancelsTheKeypadTest) {
    on_step_ = [&] {
        if (steps_count() == 1) {
            key('x'); // any key ends the cycle
            settle();
        }
    };
    expect_row0_ = [](size_t n) { return n == 1 ? std::string("-cAncELLEd-   ") : std::string(); };
    QD::UIWindow* window =
        open([](QD::TestWindowProvider* p, QD::UIWindow* parent) { return p->createManuTest(parent); });
    ASSERT_NE(nullptr, window);
    ASSERT_TRUE(wait_until([&] { return phone_.requests == 1; }, 30000));
    EXPECT_TRUE(traced("Keypad test timed out"));
    ASSERT_GT(steps().size(), 1u);
    EXPECT_EQ("-cAncELLEd-   ", steps()[1].row0);
    EXPECT_FALSE(blocker_.blocked);
}

TEST_F(ManuTestWindowTest, HookKeysStartNoCallAndTheHookStateGoesToCallControlAtTheEnd) {
    QD::KeyTranslator* before = ui->GetKeyTranslator();
    std::atomic<bool> hold{true};
    on_step_ = [&] {
        for (int i = 0; i < 1000 && hold; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    QD::UIWindow* window =
        open([](QD::TestWindowProvider* p, QD::UIWindow* parent) { return p->createManuTest(parent); });
    ASSERT_NE(nullptr, window);
    ASSERT_TRUE(wait_steps(1));
    EXPECT_NE(before, ui->GetKeyTranslator());
    // The handset lifted (the hook key as the terminal gives it) and call keys.
    key(KEY_HOME);
    key(KEY_F(5));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(ops_.buttons.empty());
    EXPECT_TRUE(ops_.seen().empty());
    EXPECT_FALSE(before->getHookState()) << "the translator behind follows the handset";

    ASSERT_TRUE(run([&] { window->close(); }));
    hold = false;
    ASSERT_TRUE(settle());
    EXPECT_EQ(before, ui->GetKeyTranslator());
    const std::vector<std::pair<int, int>> hooks = ops_.seen();
    ASSERT_EQ(1u, hooks.size());
    EXPECT_EQ(BN_HOOK, hooks[0].first);
    EXPECT_EQ(1, hooks[0].second); // off hook, as the handset was left
}

class PlantTestWindowTest : public ManuTestWindowTest {
protected:
    void SetUp() override {
        ManuTestWindowTest::SetUp();
        lcd_ = qd::devices::install_lcd_emulator();
        glass_.reset(QD::Display::Create(0));
        lcd_driver = glass_.get();
        glass_->SetCursor(0, 0);
        glass_->PutChar('8'); // what the glass shows must come back after the reset
        hw_config_WA hw;
        hw->lcd_contrast = 12;
    }
    void TearDown() override {
        stop_sequence();
        lcd_driver = display.get();
        glass_.reset();
        ManuTestWindowTest::TearDown();
    }
    int commands() { return static_cast<int>(lcd_->commands().size()); }

    std::shared_ptr<qd::devices::LcdEmulator> lcd_;
    std::unique_ptr<QD::Display> glass_;
};

TEST_F(PlantTestWindowTest, OneResetsTheControllerEscapeAndF10ChangeNothing) {
    expect_row0_ = [](size_t n) { return cells(static_cast<int>(n % 2)); };
    const int started = commands(); // clear and on at the start
    std::atomic<int> step_keys{0};
    // Keys given at the pauses: Escape, F10, then "1" twice (the second before
    // the reset ran), then nothing.
    on_step_ = [&] {
        const size_t n = steps_count();
        if (n == 1)
            key(ManuTestBase::KEY_ESCAPE);
        else if (n == 2)
            key(ManuTestBase::KEY_F10);
        else if (n == 4) {
            key('1');
            key('1');
        } else
            return;
        ASSERT_TRUE(settle());
        ++step_keys;
    };
    QD::UIWindow* window =
        open([](QD::TestWindowProvider* p, QD::UIWindow* parent) { return p->createLcdPlantTest(parent); });
    ASSERT_NE(nullptr, window);
    ASSERT_TRUE(wait_steps(8));
    EXPECT_EQ(3, step_keys.load());
    for (const Step& s : steps())
        EXPECT_EQ(LCD_PlantTest::STEP_MS, s.ms);
    EXPECT_EQ("OOOO OOOO OOOO OOOO", steps()[0].leds);
    EXPECT_EQ(1, traced_count("Resetting LCD controller..."));
    EXPECT_EQ(1, traced_count("[WARN] done")) << trace_text();
    const std::vector<uint8_t> sent = lcd_->commands();
    EXPECT_EQ((std::vector<uint8_t>{1, 3}), std::vector<uint8_t>(sent.begin() + started, sent.end()));
    EXPECT_EQ(12, lcd_driver->contrast());
    EXPECT_EQ('8', lcd_->row_text(0).at(0)) << "the buffer drawn again on the cleared controller";
    EXPECT_TRUE(blocker_.blocked);
    // The pattern goes on after the reset, alternating.
    const std::vector<Step> all = steps();
    for (size_t i = 5; i + 1 < all.size(); ++i)
        EXPECT_NE(all[i].row0, all[i + 1].row0) << i;
}

} // namespace
