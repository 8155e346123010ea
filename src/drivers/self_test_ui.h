// What the keypad and LED drivers offer the user interface, and what they need
// of it for their self-test screens.
//
// Keyboard is the queue of key codes the user interface reads; LEDS the LED set
// it drives with four-letter patterns. SelfTestUI is the window of a self-test
// screen: the screens implement it, the test windows hand it to TKBD::RunTest /
// TLed::RunTest.
#pragma once

#include <cstdint>

namespace QD {

class Window;

// The screens build it (screens/self_test_ui.h) for a test window; the keypad and
// LED self tests and the manufacturing tests talk to the user through it from
// their own thread.
class SelfTestUI {
public:
    // A test UI drawing into the window, which must outlive it; the caller owns
    // and deletes it. Built by the screens library.
    static SelfTestUI* create(Window* window);

    // printf-style text at (column, row) of the window ("\n" continues at column
    // 0 of the next row); the window's cursor stays where it was; then refreshed.
    virtual void print(int column, int row, const char* format, ...) __attribute__((format(printf, 4, 5))) = 0;
    // Empties the window and refreshes it.
    virtual void clear() = 0;
    // The oldest key code queued, or 0 for none: timeout_ms 0 does not wait, a
    // positive one waits once at most that long, a negative one waits once
    // without limit; a wake-up that brought no key gives 0.
    virtual int32_t getKey(int32_t timeout_ms) = 0;
    // Queues a key code (the window's key handling on the UI thread).
    virtual void putKey(int32_t key) = 0;
    // True while the program is stopping; test loops end early then.
    virtual bool isStopping() = 0;
    virtual ~SelfTestUI() = default;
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
