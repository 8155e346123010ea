// The phone's LEDs as the user interface sees them: each LED (0..5) shows a
// pattern of four letters, one per blink phase of 250 ms ('O' off, 'G' green,
// 'R' red, 'Y' red and green). TLed turns the letters into the phase pattern of
// the hardware interface; LEDs 4 and 5 are kept in the table only.
#pragma once

#include "drivers/self_test_ui.h"

#include <cstdint>
#include <mutex>

class TLed : public QD::LEDS {
public:
    static constexpr int MAX_LED_INDEX = 6;
    static constexpr int PATTERN_LETTERS = 4;
    static constexpr uint32_t TEST_STEP_MS = 700;

    // The process-wide LED set, created on first use.
    static TLed* instance();

    // All LEDs off ("OOOO").
    TLed();
    ~TLed() override;

    // False, with "Unexpected LED color <pattern>" on standard error and nothing
    // changed, when one of the first four letters is not O, G, R or Y (a shorter
    // pattern included). Letters after the fourth are ignored.
    bool SetLed(int Led, const char* pattern) override;
    // The LED's pattern as it is now: a copy of the calling thread's own, kept
    // until that thread asks for the same LED again (the UI thread sets the
    // LEDs while the test link and others read them).
    const char* GetLed(int Led) override;

    // The phase pattern of four letters (bit p green in phase p, bit 4 + p red),
    // or -1 when a letter is not a colour.
    static int PhasePattern(const char* pattern);

    // The LED self-test screen: LEDs 0-3 red, green and yellow, LED 4 red, 700 ms
    // each, over and over until an exit request; all LEDs end dark. Calls are
    // blocked meanwhile.
    void RunTest(QD::SelfTestUI* ui);

private:
    std::mutex lock_; // the patterns
    char patterns[MAX_LED_INDEX][PATTERN_LETTERS + 1];
};
