// What the keypad and LED drivers offer the user interface, and what they need
// of it for their self-test screens.
//
// Keyboard is the queue of key codes the user interface reads; LEDS the LED set
// it drives with four-letter patterns. SelfTestUI is the window of a self-test
// screen: the screens implement it and hand it to TKBD::RunTest / TLed::RunTest.
#pragma once

#include <cstdint>

namespace QD {

class SelfTestUI {
public:
    virtual ~SelfTestUI() = default;
    // Writes text at (column, row) of the window.
    virtual void print(int column, int row, const char* text) = 0;
    // Empties the window.
    virtual void clear() = 0;
    // The next key value of the window (a user-interface key value), or 0 or less
    // when none came within timeout_ms milliseconds.
    virtual int getKey(uint32_t timeout_ms) = 0;
    // True when the user asked to leave the test.
    virtual bool exitRequested() = 0;
};

class Keyboard {
public:
    virtual ~Keyboard() = default;
    // The next key code (1..255), or -1 when none came within timeout_ms
    // milliseconds; 0 does not wait, 0xFFFFFFFF waits without limit.
    virtual int GetKey(uint32_t timeout_ms) = 0;
};

class LEDS {
public:
    // Sets one LED (0..5) to a pattern of four letters, one per blink phase of
    // 250 ms: 'O' off, 'G' green, 'R' red, 'Y' both. False for any other letter.
    virtual bool SetLed(int led, const char* pattern) = 0;
    // The pattern last set on the LED.
    virtual const char* GetLed(int led) = 0;
    virtual ~LEDS() = default;
};

// The self-test screens' pauses. Tests replace the sleep so that time-outs and
// the exit path run without waiting; null restores the real one. Returns the
// sleep installed before.
using SelfTestSleep = void (*)(uint32_t ms);
SelfTestSleep SetSelfTestSleep(SelfTestSleep sleep);
void self_test_sleep(uint32_t ms);

} // namespace QD
