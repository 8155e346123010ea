// The keypad and LED devices on their emulators: pressed keys and skipped
// releases, held keys, the blink cycle and its controls, device errors.
// test-labels: unit
#include "drivers/keypad_led_devices.h"

#include "devices/keypad_led_emulator.h"
#include "devices/keypad_led_ioctl.h"
#include "esl/esl_exception.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace {

using qd::devices::KeypadEmulator;
using qd::devices::LedEmulator;

class KeypadLedTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        qdtest::TracedSimRootTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("Hardware", {true, 4, 35}, true);
        keypad = qd::devices::install_keypad_emulator();
        leds = qd::devices::install_led_emulator();
        ASSERT_TRUE(keypad && leds);
    }
    void TearDown() override {
        Incaip_led::instance()->shutdown();
        Incaip_kbd::instance()->close();
        qd::dev::unregister_all_emulators();
        qdtest::TracedSimRootTest::TearDown();
    }
    std::shared_ptr<KeypadEmulator> keypad;
    std::shared_ptr<LedEmulator> leds;
};

TEST_F(KeypadLedTest, PressedKeysAreReadAndReleasesSkipped) {
    Incaip_kbd* kbd = Incaip_kbd::instance();
    kbd->open();
    EXPECT_TRUE(traced("Device /dev/keypad opened.\n"));
    EXPECT_LT(kbd->read_key(), 0); // nothing pending: never a positive value
    keypad->tap(5);
    keypad->tap(34);
    keypad->tap(-128);
    EXPECT_EQ(5, kbd->read_key());
    EXPECT_EQ(34, kbd->read_key()); // the release of 5 went by
    EXPECT_EQ(-128, kbd->read_key()); // sign-extended from 8 bits
    EXPECT_LT(kbd->read_key(), 0);
    EXPECT_TRUE(traced("key 34 pressed\n"));

    // A held key answers every read (auto-repeat), until released.
    keypad->press(7);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(7, kbd->read_key());
    keypad->release(7);
    EXPECT_LT(kbd->read_key(), 0);
    kbd->close();
    EXPECT_TRUE(traced("Incaip_kbd: after shutdown\n"));
}

TEST_F(KeypadLedTest, TheRootsPowerUpKeyIsHeldFromTheStartUntilReleased) {
    const struct {
        const char* file; // null: no file
        int held;         // raw code, -1 none
    } cases[] = {{"24\n", 23}, {"1\n", 0}, {"35", 34}, {"0\n", -1}, {"36\n", -1},
                 {"-3\n", -1}, {"2x\n", -1}, {"", -1},   {nullptr, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        const std::string file = path("/proc/sys/dev/kv/powerup_key");
        if (c.file)
            write_file("/proc/sys/dev/kv/powerup_key", c.file);
        else
            ::unlink(file.c_str());
        Incaip_kbd::instance()->close();
        qd::dev::unregister_all_emulators();
        keypad = qd::devices::install_keypad_emulator();
        Incaip_kbd* kbd = Incaip_kbd::instance();
        kbd->open();
        if (c.held < 0) {
            EXPECT_LT(kbd->read_key(), 0);
            continue;
        }
        EXPECT_EQ(c.held, kbd->read_key());
        EXPECT_EQ(c.held, kbd->read_key());
        keypad->release(static_cast<int8_t>(c.held));
        EXPECT_LT(kbd->read_key(), 0);
    }
}

TEST_F(KeypadLedTest, DevicesThatCannotBeOpenedThrow) {
    qd::dev::unregister_all_emulators();
    std::string thrown;
    try {
        Incaip_kbd::instance()->open();
    } catch (const ESL_Exception& e) {
        thrown = e.message();
    }
    EXPECT_EQ("Cannot open device /dev/keypad, 'No such file or directory'", thrown);
    EXPECT_TRUE(traced("open('/dev/keypad') failed, errno = 2 (No such file or directory)\n"));
    try {
        Incaip_led::instance()->open();
    } catch (const ESL_Exception& e) {
        thrown = e.message();
    }
    EXPECT_EQ("Cannot open device /dev/ledmatrix, 'No such file or directory'", thrown);
    EXPECT_TRUE(traced("open('/dev/ledmatrix') failed, errno = 2 (No such file or directory)\n"));
}

TEST_F(KeypadLedTest, PatternsGoIntoThePhaseMasks) {
    Incaip_led led;
    led.set(2, 0x50); // red in phases 0 and 2
    EXPECT_EQ(0x40u, led.mask(0));
    EXPECT_EQ(0u, led.mask(1));
    EXPECT_EQ(0x40u, led.mask(2));
    EXPECT_EQ(0u, led.mask(3));
    led.set(0, 0x0F);  // green always
    led.set(5, 0xA0);  // LED 5 has red only: phases 1 and 3
    led.set(6, 0xFF);  // no such LED
    led.set(-1, 0xFF);
    EXPECT_EQ((std::vector<uint32_t>{0x41, 0x201, 0x41, 0x201}),
              (std::vector<uint32_t>{led.mask(0), led.mask(1), led.mask(2), led.mask(3)}));
    led.set(2, 0); // off again
    EXPECT_EQ(0x1u, led.mask(0));
    // Threads setting different LEDs lose nothing.
    std::vector<std::thread> threads;
    for (int l = 0; l < 4; ++l)
        threads.emplace_back([&led, l] {
            for (int i = 0; i < 2000; ++i)
                led.set(l, i % 2 ? 0x0F : 0x00);
            led.set(l, 0x0F);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0xFu, led.mask(3) & 0xF);
}

TEST_F(KeypadLedTest, TheBlinkCycleSwitchesEachPhaseOffThenOn) {
    Incaip_led* led = Incaip_led::instance();
    led->set(2, 0x50);
    leds->fail_next(kv::LED_OFF, EIO);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    led->open();
    // Six phases (a cycle and a half), bounded.
    std::vector<LedEmulator::Control> h;
    for (int i = 0; i < 100 && (h = leds->history()).size() < 11; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    led->shutdown();
    EXPECT_EQ("Device /dev/ledmatrix opened.\n", testing::internal::GetCapturedStdout());
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("LED_OFF ioctl error: Input/output error"));
    ASSERT_GE(h.size(), 11u);
    // The first LED_OFF failed; the cycle went on with its LED_ON.
    EXPECT_EQ(kv::LED_ON, h[0].request);
    EXPECT_EQ(0x40u, h[0].mask);
    const uint32_t phase_masks[4] = {0x40, 0, 0x40, 0};
    for (size_t i = 1; i + 1 < h.size(); i += 2) {
        const uint32_t m = phase_masks[(i / 2 + 1) % 4];
        EXPECT_EQ(kv::LED_OFF, h[i].request) << i;
        EXPECT_EQ(~m & 0xFFu, h[i].mask) << i;
        EXPECT_EQ(kv::LED_ON, h[i + 1].request) << i;
        EXPECT_EQ(m, h[i + 1].mask) << i;
        EXPECT_GE(h[i + 1].time_ms - h[i - 1].time_ms, 200u) << i; // one phase apart
    }
    EXPECT_TRUE(traced("Incaip_led: after shutdown\n"));
    // Opened again after a shutdown, the cycle runs again.
    const size_t before = leds->history().size();
    led->open();
    for (int i = 0; i < 100 && leds->history().size() < before + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    led->shutdown();
    EXPECT_GE(leds->history().size(), before + 2);
}

} // namespace
