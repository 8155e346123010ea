// test-labels: unit pty
// Key translation: the terminal-key table, the Func toggle and its timer on a
// manual clock, the hook flag as hook events read it, the no-hooks wrapper, the
// key groups, and keypad keys through the phone's terminal to translated events.
#include "config/config_fixture.h"
#include "core/manual_timer_clock.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_hook_state.h"
#include "core/qd_key_event.h"
#include "core/qd_timer.h"
#include "drivers/display.h"
#include "drivers/kbd.h"
#include "esl/esl_debug_manager.h"
#include "support/rtp_sender.h" // wait_until
#include "support/terminfo.h"
#include "ui/key_translator.h"
#include "ui/terminal.h"
#include "ui/ui_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <curses.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> expiries{0};

// Counts the expiries of its Func-key timer.
class CountingTranslator : public QD::DefKeyTranslator {
public:
    explicit CountingTranslator(QD::Timer* timer) : QD::DefKeyTranslator(timer) {}
    void onFuncKeyTimeout() override {
        ++expiries;
        QD::DefKeyTranslator::onFuncKeyTimeout();
    }
};

class KeyTranslatorTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        expiries = 0;
        timer_.reset(new QD::Timer);
        timer_->start(1, "KT");
    }
    void TearDown() override {
        timer_.reset();
        configtest::ConfigTest::TearDown();
    }
    static void trace_ui() { ESL_Debug_Manager::instance()->set_group_config("UI", {true, 5, 35}, true); }

    // Translates one terminal key; returns the key function.
    static int translate(QD::KeyTranslator& t, int tkey, int function = BN_NONE, bool* result = nullptr) {
        QD::KeyEvent event(tkey, function);
        bool r = t.TranslateKey(event);
        if (result)
            *result = r;
        return event.GetFunction();
    }
    // Lets the timer's worker run what is due after ms more.
    void advance(int ms) {
        clock_->advance_ms(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }

    qdtest::ScopedManualClock clock_;
    std::unique_ptr<QD::Timer> timer_; // made once the library runs
};

TEST_F(KeyTranslatorTest, TerminalKeysMapToKeyFunctions) {
    struct Case {
        int tkey;
        int function;
    };
    const Case cases[] = {
        {'1', BN_ONE},        {'2', BN_TWO},      {'3', BN_THREE},   {'4', BN_FOUR},      {'5', BN_FIVE},
        {'6', BN_SIX},        {'7', BN_SEVEN},    {'8', BN_EIGHT},   {'9', BN_NINE},      {'0', BN_ZERO},
        {'*', BN_STAR},       {'.', BN_STAR},     {'#', BN_POUND},   {KEY_HOME, BN_HOOK}, {'+', BN_REDIAL},
        {'=', BN_SPEAKER},    {KEY_F(5), BN_CALL1}, {KEY_F(6), BN_CALL2}, {KEY_DOWN, BN_DOWN},
        {KEY_BACKSPACE, BN_DOWN}, {KEY_UP, BN_UP}, {'/', BN_HOLD},   {'&', BN_TRANS},     {'-', BN_CONF},
        {KEY_F(15), BN_MSG},  {KEY_F(17), BN_DND}, {KEY_IC, BN_FUNC}, {'x', BN_NONE},     {0, BN_NONE},
        {-1, BN_NONE},        {999, BN_NONE},     {512, BN_NONE},
    };
    for (const Case& c : cases) {
        QD::DefKeyTranslator t(timer_.get());
        bool result = false;
        EXPECT_EQ(c.function, translate(t, c.tkey, BN_NONE, &result)) << c.tkey;
        EXPECT_EQ(c.function != BN_NONE, result) << c.tkey;
        EXPECT_EQ(c.tkey != KEY_HOME, t.getHookState()) << c.tkey;
    }
}

TEST_F(KeyTranslatorTest, TranslatedEventsKeepTheirFunctionExceptTheFuncKey) {
    QD::DefKeyTranslator t(timer_.get());
    translate(t, KEY_IC);
    ASSERT_TRUE(t.getFuncState());
    // Already translated: kept, true, the Func state untouched.
    QD::KeyEvent soft(0, BN_SOFT_HOOK);
    EXPECT_TRUE(t.TranslateKey(soft));
    EXPECT_EQ(BN_SOFT_HOOK, soft.GetFunction());
    EXPECT_EQ(0, soft.GetTKey());
    QD::KeyEvent hold('x', BN_HOLD);
    EXPECT_TRUE(t.TranslateKey(hold));
    EXPECT_EQ(BN_HOLD, hold.GetFunction());
    EXPECT_EQ('x', hold.GetTKey());
    EXPECT_TRUE(t.getFuncState());
    // KEY_IC is Func whatever it carried.
    QD::KeyEvent func(KEY_IC, BN_FIVE);
    EXPECT_TRUE(t.TranslateKey(func));
    EXPECT_EQ(BN_FUNC, func.GetFunction());
    EXPECT_FALSE(t.getFuncState());
}

TEST_F(KeyTranslatorTest, FuncThenADigitAndTheFuncTimer) {
    trace_ui();
    {
        CountingTranslator t(timer_.get());
        EXPECT_EQ(BN_FUNC, translate(t, KEY_IC));
        EXPECT_TRUE(traced("DefKeyTranslator::onFuncKey()"));
        EXPECT_TRUE(traced("DefKeyTranslator::startFuncKeyTimer(): time=2000"));
        EXPECT_EQ(BN_FIVE, translate(t, '5'));
        EXPECT_TRUE(traced("TranslateKey() begin: tkey=53  btn=BN_NONE func=1"));
        EXPECT_TRUE(traced("TranslateKey() done: tkey=53  btn=BN_FIVE func=0"));
        EXPECT_FALSE(t.getFuncState());
        advance(2500); // the key cancelled the timer
        EXPECT_EQ(0, expiries.load());

        // Left alone, the timer expires and changes nothing.
        translate(t, KEY_IC);
        advance(2500);
        EXPECT_TRUE(qdtest::wait_until([] { return expiries.load() == 1; }));
        EXPECT_TRUE(t.getFuncState());
        // Twice: off, and no timer left.
        translate(t, KEY_IC);
        EXPECT_FALSE(t.getFuncState());
        translate(t, KEY_IC);
        translate(t, KEY_IC);
        EXPECT_FALSE(t.getFuncState());
        advance(2500);
        EXPECT_EQ(1, expiries.load());

        // reset cancels the timer and puts Func off.
        translate(t, KEY_IC);
        t.reset();
        EXPECT_FALSE(t.getFuncState());
        advance(2500);
        EXPECT_EQ(1, expiries.load());
        // A pending timer is cancelled by the destructor.
        translate(t, KEY_IC);
    }
    advance(2500);
    EXPECT_EQ(1, expiries.load());
}

TEST_F(KeyTranslatorTest, TimeoutZeroMakesFuncAPlainToggleUntilAKeyOutsideTheTableIsTranslated) {
    trace_ui();
    CountingTranslator t(timer_.get());
    t.setFuncKeyTimeout(0);
    translate(t, KEY_IC);
    EXPECT_TRUE(t.getFuncState());
    EXPECT_FALSE(traced("startFuncKeyTimer"));
    EXPECT_EQ(BN_FIVE, translate(t, '5'));
    EXPECT_TRUE(t.getFuncState()); // keys do not clear it
    advance(2500);
    EXPECT_EQ(0, expiries.load());
    translate(t, KEY_IC);
    EXPECT_FALSE(t.getFuncState());

    // With a timeout: a key outside the table clears Func and restores 2000 ms.
    t.setFuncKeyTimeout(500);
    translate(t, KEY_IC);
    EXPECT_TRUE(traced("startFuncKeyTimer(): time=500"));
    bool result = true;
    EXPECT_EQ(BN_NONE, translate(t, 'x', BN_NONE, &result));
    EXPECT_FALSE(result);
    EXPECT_FALSE(t.getFuncState());
    translate(t, KEY_IC);
    EXPECT_TRUE(traced("startFuncKeyTimer(): time=2000"));
}

TEST_F(KeyTranslatorTest, TheHookFlagIsWhatHookEventsWithoutAStateTake) {
    EXPECT_EQ(-1, QD::CurrentHookState());
    {
        QD::UIManagerImpl ui;
        EXPECT_EQ(-1, QD::CurrentHookState()); // not initialised yet
        ui.Initialize(nullptr);
        QD::KeyTranslator* def = ui.GetDefKeyTranslator();
        ASSERT_NE(nullptr, def);
        EXPECT_EQ(def, ui.GetKeyTranslator());
        EXPECT_EQ(1, HookEvent(BN_HOOK, nullptr, -1).GetState());
        ui.Post(new QD::KeyEvent(KEY_HOME, BN_NONE));
        EXPECT_TRUE(qdtest::wait_until([] { return QD::CurrentHookState() == 0; }));
        EXPECT_EQ(0, HookEvent(BN_HOOK, nullptr, -1).GetState());
        EXPECT_EQ(-1, HookEvent(BN_SPEAKER, nullptr, -1).GetState());
        ui.Post(new QD::KeyEvent(KEY_HOME, BN_NONE));
        EXPECT_TRUE(qdtest::wait_until([] { return QD::CurrentHookState() == 1; }));
        ui.Shutdown();
        EXPECT_EQ(-1, QD::CurrentHookState());
        EXPECT_EQ(-1, HookEvent(BN_HOOK, nullptr, -1).GetState());
    }
    EXPECT_EQ(-1, QD::CurrentHookState());
}

TEST_F(KeyTranslatorTest, NoHooksWrapperDropsTelephonyButtons) {
    trace_ui();
    QD::DefKeyTranslator wrapped(timer_.get());
    {
        QD::NoHooksKeyTranslator t(&wrapped);
        for (int f = 0; f < BN_COUNT; ++f) {
            const bool dropped = (f >= 12 && f <= 20) || (f >= 25 && f <= 27) || (f >= 33 && f <= 47);
            QD::KeyEvent event(300, f);
            const bool result = t.TranslateKey(event);
            if (dropped) {
                EXPECT_EQ(BN_NONE, event.GetFunction()) << f;
                EXPECT_EQ(0, event.GetTKey()) << f;
                EXPECT_FALSE(result) << f;
                EXPECT_TRUE(traced(std::string("ignore button: ") + ButtonName(f))) << f;
            } else {
                EXPECT_EQ(f, event.GetFunction()) << f;
                EXPECT_EQ(300, event.GetTKey()) << f;
                EXPECT_EQ(f != BN_NONE, result) << f;
            }
        }
        // Terminal keys are translated by the wrapped one first.
        EXPECT_EQ(BN_NONE, translate(t, KEY_HOME));
        EXPECT_FALSE(wrapped.getHookState()); // the wrapped one saw the hook
        EXPECT_EQ(BN_FUNC, translate(t, KEY_IC));
        EXPECT_EQ(wrapped.getFuncState(), t.getFuncState());
        EXPECT_EQ(wrapped.getHookState(), t.getHookState());
        t.setFuncKeyTimeout(0);
        translate(t, '5');
        EXPECT_TRUE(wrapped.getFuncState()); // timeout 0 reached the wrapped one
        t.reset();
        EXPECT_FALSE(wrapped.getFuncState());
    }
    EXPECT_EQ(BN_FIVE, translate(wrapped, '5')); // still usable
}

TEST_F(KeyTranslatorTest, KeyGroupsAndNames) {
    for (int f = -2; f <= 58; ++f) {
        EXPECT_EQ(f >= 0 && f <= 11, isDialKey(f)) << f;
        const bool telephony = f == 12 || f == 13 || (f >= 15 && f <= 21);
        EXPECT_EQ(telephony, isTelephonyKey(f)) << f;
        const bool non_menu = telephony || f == 25 || f == 27 || f == 34 || f == 36 || f == 37 || f == 44 || f == 45 ||
                              f == 47;
        EXPECT_EQ(non_menu, isNonMenuKey(f)) << f;
        EXPECT_EQ(f >= 16 && f <= 19, isLineKey(f)) << f;
        EXPECT_EQ(f >= 38 && f <= 42, isMemoryKey(f)) << f;
    }
    EXPECT_TRUE(isDialChar('a'));
    EXPECT_TRUE(isDialChar('Z'));
    EXPECT_TRUE(isDialChar(0));
    EXPECT_TRUE(isDialChar('7'));
    EXPECT_TRUE(isDialChar('*'));
    EXPECT_FALSE(isDialChar('#'));
    EXPECT_FALSE(isDialChar(300));
    EXPECT_FALSE(isDialChar(-5));
    EXPECT_STREQ("UNKNOWN", ButtonName(-1));
    EXPECT_STREQ("UNKNOWN", ButtonName(57));
    EXPECT_STREQ("BN_NONE", ButtonName(56));
    EXPECT_STREQ("BN_FUNC", ButtonName(22));
}

class KeyRecorder : public QD::EventListener {
public:
    void notifyEvent(QDEvent* event) override {
        std::lock_guard<std::mutex> guard(lock);
        functions.push_back(static_cast<QD::KeyEvent*>(event)->GetFunction());
    }
    std::vector<int> seen() {
        std::lock_guard<std::mutex> guard(lock);
        return functions;
    }
    std::mutex lock;
    std::vector<int> functions;
};

TEST_F(KeyTranslatorTest, KeypadFuncThenFiveThroughThePhonesTerminal) {
    // The keypad's waits run on the timer clock: the terminal's input thread
    // must see its 200 ms pass, so this test runs on the system's clock.
    QD::TimerClock* manual = QD::TimerClock::install(nullptr);
    qdtest::use_phone_terminfo();
    std::unique_ptr<QD::Display> display(QD::Display::Create(1));
    TKBD keypad(false);
    QD::QD7Terminal term("qd7", display.get(), &keypad);
    {
        QD::UIManagerImpl ui;
        KeyRecorder recorder;
        ui.AddListener(&recorder, typeid(QD::KeyEvent));
        ui.Initialize(&term);
        ASSERT_TRUE(keypad.Push(24)); // Func
        ASSERT_TRUE(keypad.Push(17)); // 5
        EXPECT_TRUE(qdtest::wait_until([&] { return recorder.seen().size() == 2; }));
        EXPECT_EQ((std::vector<int>{BN_FUNC, BN_FIVE}), recorder.seen());
        ui.Shutdown();
        ui.RemoveListener(&recorder);
    }
    term.shutdown();
    QD::TimerClock::install(manual);
}

} // namespace
