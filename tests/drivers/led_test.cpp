// The LED set on the LED device's emulator: patterns into blink phases, refused
// letters, the LEDs kept in the table only, the unit-test log, the LED
// self-test screen.
// test-labels: unit
#include "drivers/led.h"

#include "core/call_blocking.h"
#include "core/ut_log.h"
#include "devices/keypad_led_emulator.h"
#include "devices/keypad_led_ioctl.h"
#include "drivers/keypad_led_devices.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every line of the unit-test link, and the pauses of the self-test screen, in order.
std::vector<std::string>& events() {
    static std::vector<std::string> lines;
    return lines;
}

class RecordingLink : public QD::UnitTestLogSink {
public:
    bool IsConnected() override { return connected; }
    void Send(unsigned channel, const char* text) override {
        events().push_back(std::to_string(channel) + " " + text + (calls_blocked ? "" : " (calls not blocked)"));
    }
    bool connected = true;
    bool calls_blocked = false;
};

class RecordingBlocker : public QD::CallBlocker {
public:
    explicit RecordingBlocker(RecordingLink& link) : link_(link) {}
    void BlockCalls() override {
        ++blocks;
        link_.calls_blocked = true;
    }
    void UnblockCalls() override {
        ++unblocks;
        link_.calls_blocked = false;
    }
    int blocks = 0;
    int unblocks = 0;

private:
    RecordingLink& link_;
};

void record_sleep(uint32_t ms) { events().push_back("sleep " + std::to_string(ms)); }

class LedTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        qdtest::TracedSimRootTest::SetUp();
        leds = qd::devices::install_led_emulator();
        ASSERT_TRUE(leds);
        events().clear();
    }
    void TearDown() override {
        QD::SetUnitTestLogSink(nullptr);
        Incaip_led::instance()->shutdown();
        qd::dev::unregister_all_emulators();
        qdtest::TracedSimRootTest::TearDown();
    }
    static std::vector<uint32_t> masks() {
        Incaip_led* d = Incaip_led::instance();
        return {d->mask(0), d->mask(1), d->mask(2), d->mask(3)};
    }
    // Waits (bounded) until the emulator saw `count` controls more than `from`.
    std::vector<qd::devices::LedEmulator::Control> controls_after(size_t from, size_t count) {
        std::vector<qd::devices::LedEmulator::Control> h;
        for (int i = 0; i < 200 && (h = leds->history()).size() < from + count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return h.size() > from ? std::vector<qd::devices::LedEmulator::Control>(h.begin() + long(from), h.end())
                               : std::vector<qd::devices::LedEmulator::Control>{};
    }

    std::shared_ptr<qd::devices::LedEmulator> leds;
    RecordingLink link;
};

TEST_F(LedTest, PatternsBecomePhaseMasks) {
    struct Case {
        const char* pattern;
        int phases;
    };
    const Case cases[] = {{"OOOO", 0x00}, {"RORO", 0x50}, {"GGGG", 0x0F}, {"YYYY", 0xFF},
                          {"GROY", 0xA9}, {"RRRRR", 0xF0}, {"RG", -1},    {"RXRR", -1},
                          {"", -1},       {"oooo", -1}};
    for (const Case& c : cases)
        EXPECT_EQ(c.phases, TLed::PhasePattern(c.pattern)) << c.pattern;

    TLed led;
    for (int i = 0; i < TLed::MAX_LED_INDEX; ++i)
        EXPECT_STREQ("OOOO", led.GetLed(i));
    EXPECT_TRUE(led.SetLed(2, "RORO"));
    // LED 2's red bit in phases 0 and 2, dark in 1 and 3.
    EXPECT_EQ((std::vector<uint32_t>{0x40, 0, 0x40, 0}), masks());
    EXPECT_STREQ("RORO", led.GetLed(2));
    // A longer pattern keeps its first four letters, terminated.
    EXPECT_TRUE(led.SetLed(1, "GGGGRRRR"));
    EXPECT_STREQ("GGGG", led.GetLed(1));
}

// The UI thread sets the LEDs while the test link reads them: every read is
// one whole pattern, never a mix of two (under ThreadSanitizer the unlocked
// table showed as a race).
TEST_F(LedTest, AReaderOnAnotherThreadSeesWholePatterns) {
    TLed led;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            led.SetLed(4, i % 2 ? "RRRR" : "GGGG");
        done = true;
    });
    int reads = 0;
    std::string mixed;
    while (!done || reads == 0) {
        const std::string seen = led.GetLed(4);
        if (seen != "OOOO" && seen != "RRRR" && seen != "GGGG")
            mixed = seen;
        ++reads;
    }
    writer.join();
    EXPECT_EQ("", mixed);
    EXPECT_STREQ("RRRR", led.GetLed(4));
}

TEST_F(LedTest, UnexpectedColourChangesNothing) {
    TLed led;
    ASSERT_TRUE(led.SetLed(2, "RORO"));
    for (const char* bad : {"RXRR", "RG", "rrrr"}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(led.SetLed(2, bad));
        EXPECT_EQ(std::string("Unexpected LED color ") + bad + "\n", testing::internal::GetCapturedStderr());
        EXPECT_STREQ("RORO", led.GetLed(2));
        EXPECT_EQ((std::vector<uint32_t>{0x40, 0, 0x40, 0}), masks());
    }
}

TEST_F(LedTest, TableOnlyLedsAndTheUnitTestLog) {
    TLed led;
    EXPECT_TRUE(led.SetLed(4, "RRRR")); // not connected: no line
    QD::SetUnitTestLogSink(&link);
    EXPECT_TRUE(led.SetLed(5, "RORO"));
    EXPECT_STREQ("RRRR", led.GetLed(4));
    EXPECT_STREQ("RORO", led.GetLed(5));
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0}), masks()); // no device change
    EXPECT_FALSE(led.SetLed(4, "RQ"));
    link.connected = false;
    EXPECT_TRUE(led.SetLed(0, "GGGG"));
    EXPECT_EQ((std::vector<std::string>{"52 5:RORO (calls not blocked)"}), events());
}

TEST_F(LedTest, BlinkCycleFollowsThePattern) {
    TLed led;
    ASSERT_TRUE(led.SetLed(0, "GGGG"));
    Incaip_led::instance()->open();
    // One cycle: four phases, each an LED_OFF and an LED_ON.
    const auto lit = controls_after(0, 8);
    ASSERT_GE(lit.size(), 8u);
    int ons = 0;
    for (const auto& c : lit)
        if (c.request == kv::LED_ON) {
            ++ons;
            EXPECT_EQ(1u, c.mask & 1u);
        }
    EXPECT_GE(ons, 4);
    ASSERT_TRUE(led.SetLed(0, "OOOO"));
    // From the next phase on every LED_OFF carries LED 0's bit.
    const size_t from = leds->history().size() + 2;
    const auto dark = controls_after(from, 8);
    ASSERT_GE(dark.size(), 8u);
    int offs = 0;
    for (const auto& c : dark)
        if (c.request == kv::LED_OFF) {
            ++offs;
            EXPECT_EQ(1u, c.mask & 1u);
        } else {
            EXPECT_EQ(0u, c.mask & 1u);
        }
    EXPECT_GE(offs, 4);
}

using LedDeathTest = LedTest;

TEST_F(LedDeathTest, LedOutsideTheSetIsAnAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TLed led;
    EXPECT_DEATH(led.SetLed(6, "RRRR"), "Led >= 0 && Led < MAX_LED_INDEX");
    EXPECT_DEATH(led.GetLed(-1), "Led >= 0 && Led < MAX_LED_INDEX");
}

class ExitingWindow : public QD::SelfTestUI {
public:
    explicit ExitingWindow(int exit_at) : exit_at_(exit_at) {}
    void print(int column, int row, const char* format, ...) override {
        char text[128];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        events().push_back("print " + std::to_string(column) + "," + std::to_string(row) + " " + text);
    }
    void clear() override { events().push_back("clear"); }
    int32_t getKey(int32_t) override { return 0; }
    void putKey(int32_t) override {}
    bool isStopping() override { return ++asked >= exit_at_; }
    int asked = 0;

private:
    int exit_at_;
};

class LedScreenTest : public LedTest {
protected:
    void SetUp() override {
        LedTest::SetUp();
        QD::SetUnitTestLogSink(&link);
        previous_blocker = QD::SetCallBlocker(&blocker);
        previous_sleep = QD::SetSelfTestSleep(record_sleep);
    }
    void TearDown() override {
        QD::SetSelfTestSleep(previous_sleep);
        QD::SetCallBlocker(previous_blocker);
        LedTest::TearDown();
    }
    RecordingBlocker blocker{link};
    QD::CallBlocker* previous_blocker = nullptr;
    QD::SelfTestSleep previous_sleep = nullptr;
};

TEST_F(LedScreenTest, EachLedShowsItsColoursUntilAnExitRequest) {
    TLed led;
    ExitingWindow window(5); // asked after each LED: the fifth is LED 4
    led.RunTest(&window);
    std::vector<std::string> expected = {"clear", "print 0,0 Test | LEDs",
                                         "print 0,1 Press Menu, Esc,\nor Enter to exit"};
    for (int l = 0; l < 5; ++l)
        expected.push_back("52 " + std::to_string(l) + ":OOOO");
    // LEDs 0-3 red, green and yellow, LED 4 red only, each dark again before the next.
    for (int l = 0; l < 5; ++l) {
        for (const char* colour : {"RRRR", "GGGG", "YYYY"}) {
            expected.push_back("52 " + std::to_string(l) + ":" + colour);
            expected.push_back("sleep 700");
            if (l == 4)
                break;
        }
        expected.push_back("52 " + std::to_string(l) + ":OOOO");
    }
    for (int l = 0; l < 5; ++l)
        expected.push_back("52 " + std::to_string(l) + ":OOOO");
    EXPECT_EQ(expected, events());
    EXPECT_EQ(1, blocker.blocks);
    EXPECT_EQ(1, blocker.unblocks);
    for (int l = 0; l < 5; ++l)
        EXPECT_STREQ("OOOO", led.GetLed(l));
}

TEST_F(LedScreenTest, AfterTheLastLedTheFirstComesAgain) {
    TLed led;
    ExitingWindow window(7);
    led.RunTest(&window);
    const std::vector<std::string>& e = events();
    ASSERT_GE(e.size(), 14u);
    // LED 0 and LED 1 again, then all dark.
    const std::vector<std::string> tail(e.end() - 14, e.end());
    EXPECT_EQ((std::vector<std::string>{"52 1:GGGG", "sleep 700", "52 1:YYYY", "sleep 700", "52 1:OOOO",
                                        "52 0:OOOO", "52 1:OOOO", "52 2:OOOO", "52 3:OOOO", "52 4:OOOO"}),
              std::vector<std::string>(tail.begin() + 4, tail.end()));
    EXPECT_EQ(7, window.asked);
    EXPECT_EQ(1, blocker.unblocks);
}

} // namespace
