#include "drivers/led.h"

#include "core/call_blocking.h"
#include "core/qd_locale.h"
#include "core/ut_log.h"
#include "drivers/abstract_hardware.h"
#include "esl/esl_assert.h"
#include "esl/esl_singleton.h"

#include <cstdio>
#include <cstring>

namespace {

// Unit-test log channel of the LED patterns.
constexpr unsigned kUtChannelLeds = 52;
// LEDs 0-3 reach the hardware with both colours.
constexpr int kHardwareLeds = 4;
const char kLedsOff[] = "OOOO";
// The LEDs the test cycles through; from kRedOnlyLed on red only.
const int kTestLeds[] = {0, 1, 2, 3, 4};
constexpr int kRedOnlyLed = 4;

int colour_code(char letter) {
    switch (letter) {
    case 'O':
        return 0;
    case 'G':
        return 1;
    case 'R':
        return 16;
    case 'Y':
        return 17;
    default:
        return -1;
    }
}

} // namespace

TLed* TLed::instance() { return ESL_Singleton<TLed>::instance(); }

TLed::TLed() {
    for (char* text : patterns)
        std::memcpy(text, kLedsOff, sizeof kLedsOff);
}

TLed::~TLed() = default;

int TLed::PhasePattern(const char* pattern) {
    if (!pattern)
        return -1;
    int phases = 0;
    for (int p = 0; p < PATTERN_LETTERS; ++p) {
        // A terminating zero before the fourth letter is no colour either.
        const int code = colour_code(pattern[p]);
        if (code < 0)
            return -1;
        phases |= code << p;
    }
    return phases;
}

bool TLed::SetLed(int Led, const char* pattern) {
    ESL_ASSERT(Led >= 0 && Led < MAX_LED_INDEX);
    const int phases = PhasePattern(pattern);
    if (phases < 0) {
        std::fprintf(stderr, "Unexpected LED color %s\n", pattern ? pattern : "(null)");
        return false;
    }
    if (Led < kHardwareLeds)
        TAbstractHardware::instance()->SetLed(Led, static_cast<uint8_t>(phases));
    if (QD::UtIsConnected())
        QD::UtLog(kUtChannelLeds, "%d:%s", Led, pattern);
    std::lock_guard<std::mutex> guard(lock_);
    std::memcpy(patterns[Led], pattern, PATTERN_LETTERS);
    patterns[Led][PATTERN_LETTERS] = '\0';
    return true;
}

const char* TLed::GetLed(int Led) {
    ESL_ASSERT(Led >= 0 && Led < MAX_LED_INDEX);
    thread_local char copies[MAX_LED_INDEX][PATTERN_LETTERS + 1];
    std::lock_guard<std::mutex> guard(lock_);
    std::memcpy(copies[Led], patterns[Led], sizeof copies[Led]);
    return copies[Led];
}

void TLed::RunTest(QD::SelfTestUI* ui) {
    ui->clear();
    ui->print(0, 0, "%s", QD::Locale::translate("Test | LEDs").c_str());
    ui->print(0, 1, "%s", QD::Locale::translate("Press Menu, Esc,\nor Enter to exit").c_str());
    QD::ScopedCallBlock blocked;
    for (int led : kTestLeds)
        SetLed(led, kLedsOff);
    for (size_t i = 0;; i = (i + 1) % (sizeof kTestLeds / sizeof kTestLeds[0])) {
        const int led = kTestLeds[i];
        SetLed(led, "RRRR");
        QD::self_test_sleep(TEST_STEP_MS);
        if (led < kRedOnlyLed) {
            SetLed(led, "GGGG");
            QD::self_test_sleep(TEST_STEP_MS);
            SetLed(led, "YYYY");
            QD::self_test_sleep(TEST_STEP_MS);
        }
        SetLed(led, kLedsOff);
        if (ui->isStopping())
            break;
    }
    for (int led : kTestLeds)
        SetLed(led, kLedsOff);
}
