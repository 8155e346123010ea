// The production-line test windows, opened by the system window when the phone
// starts with a test key held:
//
// ManuTest cycles the four LEDs through their colour patterns and the display
// through a two-phase pattern until a key comes, then asks for the 24 keys of
// the keypad in a fixed order (20 s for each), shows the result for 20 s and
// restarts the phone. LCD_PlantTest alternates the display pattern every 800 ms
// for as long as the phone runs; the key "1" re-initialises the display
// controller in place and applies the configured contrast.
//
// While a test window exists, hook buttons are dropped by its key translator;
// while a test runs, incoming calls are blocked. The test sequences run on a
// worker of the UI manager's timer service and draw through the window's
// QD::SelfTestUI; the window's event handling (UI thread) queues the keys there
// and sets the request flags. Pauses go through QD::self_test_sleep. The
// keypad test holds the keypad driver's monitor and reads the driver without
// waiting inside it (its wait would hand the monitor, and so the keys, to the
// terminal's reader), pausing between looks.
#pragma once

#include "core/qd_key_event.h"
#include "drivers/self_test_ui.h"
#include "ui/ui_window.h"

#include <atomic>
#include <cstdint>
#include <memory>

class TKBD;

namespace QD {

class KeyTranslator;
class NoHooksKeyTranslator;

// A test window's sequence has returned (posted by the window to itself).
class TestStopped : public UIEvent {};

} // namespace QD

class ManuTestBase : public QD::UIWindow {
public:
    // Raw terminal key codes the tests watch.
    static constexpr int KEY_ESCAPE = 27;
    static constexpr int KEY_F10 = 274;
    static constexpr int KEY_ONE = '1';

    // The whole display of the parent's screen; the parent is required.
    explicit ManuTestBase(QD::UIWindow* parent);
    ~ManuTestBase() override;

    // Keeps the current key translator, puts the no-hooks translator around it
    // and queues runAndNotify on the UI manager's timer service.
    void onCreate() override;
    // Puts the kept translator back and tells call control its hook state.
    void onDestroy() override;
    // Every event is taken: keys are queued for the test, TestStopped closes
    // the window and asks for the restart.
    bool handleEvent(QDEvent* event) override;

    // The test sequence.
    virtual void Run() = 0;
    // Escape or function key 10 was pressed.
    virtual bool isStopRequested();
    // Run, then TestStopped to the UI queue.
    virtual void runAndNotify();

    QD::SelfTestUI* testUI() { return test_ui_.get(); }

    // The keypad driver the keypad test reads (null: the process-wide one).
    static TKBD* SetKeypad(TKBD* keypad);

protected:
    static TKBD* keypad();
    // Pauses ms milliseconds (in steps of 500 ms, ending early while the phone stops).
    void pause(uint32_t ms);
    // Shows the next display test line of the phase on both rows and switches it.
    void showDisplayLine(std::atomic<int>& phase);

    std::unique_ptr<QD::SelfTestUI> test_ui_;
    QD::UIWindow* parent_;
    QD::KeyTranslator* saved_translator_ = nullptr;
    std::unique_ptr<QD::NoHooksKeyTranslator> no_hooks_;
    std::atomic<bool> escape_{false};
    std::atomic<bool> function_key_{false};
    std::atomic<bool> display_reset_{false};
};

class ManuTest : public ManuTestBase {
public:
    // The LED patterns of the cycle, the display test lines and the keypad order.
    static const char* const kLedPatterns[];
    static constexpr int LED_PATTERNS = 10;
    static constexpr int KEYPAD_KEYS = 24;
    static const int kKeypadOrder[KEYPAD_KEYS];
    static constexpr uint32_t STEP_MS = 1000;
    static constexpr uint32_t KEY_WAIT_MS = 20000;
    static constexpr uint32_t RESULT_MS = 20000;
    static constexpr uint32_t KEY_LOOK_MS = 20;
    static constexpr int BEEP_MS = 250;

    explicit ManuTest(QD::UIWindow* parent);
    void Run() override;
    // True when the 24 keys came in order.
    bool keypadTest();

private:
    int led_cursor_ = 0;
};

class LCD_PlantTest : public ManuTestBase {
public:
    static constexpr uint32_t STEP_MS = 800;

    explicit LCD_PlantTest(QD::UIWindow* parent);
    void Run() override;
    // As the base, and "1" asks for the display reset (once until it is done).
    bool handleEvent(QDEvent* event) override;
    // As the base, then the restart.
    void onDestroy() override;

private:
    void resetDisplay();
};

namespace QD {

// The display test line of a phase (0 or 1): 16 characters of the glyph 0x89
// and blanks, in the other order for phase 1.
const char* ManuTestDisplayLine(int phase);

// Makes the test windows for the system window; installed at start.
void InstallManuTestWindows();

} // namespace QD
