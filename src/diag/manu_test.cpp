#include "diag/manu_test.h"

#include "config/config_guards.h"
#include "core/call_blocking.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_monitor.h"
#include "core/qd_timer.h"
#include "diag/diag_phone.h"
#include "diag/manut_log.h"
#include "drivers/display.h"
#include "drivers/kbd.h"
#include "drivers/led.h"
#include "screens/test_window_provider.h"
#include "ui/key_translator.h"
#include "ui/ui_manager.h"

#include <atomic>

namespace {

constexpr int kTestLeds = 4;
constexpr uint32_t kPauseStepMs = 500;
constexpr uint8_t kGlyph = 0x89;

// The display test lines: the glyph and a blank, eight times, in both orders.
struct DisplayLines {
    char line[2][17];
    DisplayLines() {
        for (int i = 0; i < 16; ++i) {
            const bool glyph_first = (i % 2) == 0;
            line[0][i] = static_cast<char>(glyph_first ? kGlyph : ' ');
            line[1][i] = static_cast<char>(glyph_first ? ' ' : kGlyph);
        }
        line[0][16] = line[1][16] = '\0';
    }
};
const DisplayLines kDisplayLines;

// Each test keeps its own display phase for the process.
std::atomic<int> g_manu_phase{0};
std::atomic<int> g_plant_phase{0};

std::atomic<TKBD*> g_keypad{nullptr};

void set_test_leds(const char* pattern) {
    for (int led = 0; led < kTestLeds; ++led)
        TLed::instance()->SetLed(led, pattern);
}

class ManuTestWindows : public QD::TestWindowProvider {
public:
    QD::UIWindow* createManuTest(QD::UIWindow* parent) override { return new ManuTest(parent); }
    QD::UIWindow* createLcdPlantTest(QD::UIWindow* parent) override { return new LCD_PlantTest(parent); }
};

QD::Screen* screen_of(QD::UIWindow* parent) {
    ESL_ASSERT(parent);
    return parent->getScreen();
}

} // namespace

namespace QD {

const char* ManuTestDisplayLine(int phase) { return kDisplayLines.line[phase ? 1 : 0]; }

void InstallManuTestWindows() {
    static ManuTestWindows windows;
    InstallTestWindowProvider(&windows);
}

} // namespace QD

// ------------------------------------------------------------------ base

ManuTestBase::ManuTestBase(QD::UIWindow* parent)
    : QD::UIWindow(screen_of(parent), 0, 0, SCREEN_COLS, 2), parent_(parent) {
    test_ui_.reset(QD::SelfTestUI::create(this));
    QD::manut_trace(3, "ManuTest created\n");
}

ManuTestBase::~ManuTestBase() = default;

TKBD* ManuTestBase::SetKeypad(TKBD* keypad) { return g_keypad.exchange(keypad); }

TKBD* ManuTestBase::keypad() {
    TKBD* keypad = g_keypad.load();
    return keypad ? keypad : TKBD::instance();
}

void ManuTestBase::onCreate() {
    QD::UIManagerImpl* ui = QD::UIManagerImpl::current();
    saved_translator_ = ui->GetKeyTranslator();
    no_hooks_.reset(new QD::NoHooksKeyTranslator(saved_translator_));
    ui->SetKeyTranslator(no_hooks_.get());
    QD::Window::onCreate();
    // The sequence holds the window until it has posted its end.
    addRef();
    ui->GetTimer()->add(new QD::TimerEventT<ManuTestBase>(0, this, &ManuTestBase::runAndNotify));
}

void ManuTestBase::onDestroy() {
    if (saved_translator_) {
        QD::UIManagerImpl* ui = QD::UIManagerImpl::current();
        ui->SetKeyTranslator(saved_translator_);
        const int off_hook = saved_translator_->getHookState() ? 0 : 1;
        ui->GetCallOps()->PostToCallControl(new HookEvent(BN_HOOK, nullptr, off_hook));
        saved_translator_ = nullptr;
        no_hooks_.reset();
    }
    QD::Window::onDestroy();
}

bool ManuTestBase::handleEvent(QDEvent* event) {
    if (auto* key = dynamic_cast<QD::KeyEvent*>(event)) {
        const int code = key->GetRawKey();
        test_ui_->putKey(code);
        if (code == KEY_ESCAPE)
            escape_ = true;
        else if (code == KEY_F10)
            function_key_ = true;
        return true;
    }
    if (dynamic_cast<QD::TestStopped*>(event)) {
        close();
        if (QD::DiagPhoneProvider* phone = QD::GetDiagPhoneProvider())
            phone->RequestReboot(false);
        return true;
    }
    return true;
}

bool ManuTestBase::isStopRequested() { return escape_ || function_key_; }

void ManuTestBase::runAndNotify() {
    try {
        Run();
    } catch (const std::exception& e) {
        QD::manut_trace(0, "Test sequence failed: %s\n", e.what());
    } catch (...) {
        QD::manut_trace(0, "Test sequence failed\n");
    }
    postEvent(new QD::TestStopped);
    releaseRef();
}

void ManuTestBase::pause(uint32_t ms) {
    for (uint32_t done = 0; done < ms && !test_ui_->isStopping(); done += kPauseStepMs)
        QD::self_test_sleep(ms - done < kPauseStepMs ? ms - done : kPauseStepMs);
}

void ManuTestBase::showDisplayLine(std::atomic<int>& phase) {
    const char* line = QD::ManuTestDisplayLine(phase.load());
    test_ui_->print(0, 0, "%s", line);
    test_ui_->print(0, 1, "%s", line);
    phase = phase.load() ? 0 : 1;
}

// ------------------------------------------------------------------ ManuTest

const char* const ManuTest::kLedPatterns[] = {"RRRR", "GGGG", "YYYY", "OOOO", "RORO",
                                              "RORO", "GOGO", "GOGO", "YOYO", "YOYO"};
const int ManuTest::kKeypadOrder[KEYPAD_KEYS] = {1,  2,  3,  4,  22, 18, 13, 5, 21, 17, 12, 6,
                                                 20, 16, 11, 7,  19, 15, 10, 8, 24, 23, 14, 9};

ManuTest::ManuTest(QD::UIWindow* parent) : ManuTestBase(parent) {}

void ManuTest::Run() {
    QD::ScopedCallBlock blocked;
    QD::manut_trace(0, "Manufacturing tests started...\n");
    test_ui_->clear();
    while (!test_ui_->isStopping()) {
        if (test_ui_->getKey(0) != 0)
            break;
        led_cursor_ = (led_cursor_ + 1) % LED_PATTERNS;
        set_test_leds(kLedPatterns[led_cursor_]);
        showDisplayLine(g_manu_phase);
        QD::self_test_sleep(STEP_MS);
        if (isStopRequested())
            break;
    }
    set_test_leds("OOOO");
    if (lcd_driver)
        lcd_driver->Clear();
    keypadTest();
    QD::manut_trace(0, "Manufacturing tests completed\n");
    pause(RESULT_MS);
    test_ui_->clear();
}

bool ManuTest::keypadTest() {
    TKBD* kbd = keypad();
    QD::MonitorLock monitor(kbd);
    QD::manut_trace(2, "\tKeypad test...\n");
    test_ui_->print(0, 0, "PrESS EACh button");
    int position = 0;
    while (position < KEYPAD_KEYS) {
        // Looks without waiting inside the driver, whose wait would give up
        // the monitor to the terminal's key reader.
        int key = -1;
        for (uint32_t waited = 0; (key = kbd->GetKey(0)) < 0 && waited < KEY_WAIT_MS && !test_ui_->isStopping();
             waited += KEY_LOOK_MS)
            QD::self_test_sleep(KEY_LOOK_MS);
        if (key < 0)
            break;
        if (position == 0)
            test_ui_->clear();
        if (key == kKeypadOrder[position]) {
            test_ui_->print(position % 12, position / 12, "8");
            ++position;
        } else {
            QD::manut_trace(2, "\tKey %d where %d was expected\n", key, kKeypadOrder[position]);
            beep(BEEP_MS);
        }
    }
    test_ui_->clear();
    if (position == KEYPAD_KEYS) {
        test_ui_->print(4, 0, "donE");
        QD::manut_trace(2, "Keypad test successful\n");
        return true;
    }
    test_ui_->print(0, 0, "-cAncELLEd-");
    QD::manut_trace(2, "Keypad test timed out\n");
    return false;
}

// ------------------------------------------------------------------ LCD_PlantTest

LCD_PlantTest::LCD_PlantTest(QD::UIWindow* parent) : ManuTestBase(parent) {}

void LCD_PlantTest::Run() {
    QD::ScopedCallBlock blocked;
    QD::manut_trace(0, "LCD plant test started...\n");
    set_test_leds("OOOO");
    while (!test_ui_->isStopping()) {
        showDisplayLine(g_plant_phase);
        QD::self_test_sleep(STEP_MS);
        if (isStopRequested() && display_reset_)
            resetDisplay();
    }
}

void LCD_PlantTest::resetDisplay() {
    warning("Resetting LCD controller...");
    if (lcd_driver && lcd_driver->Reinitialize()) {
        warning("done\n");
        int contrast;
        {
            hw_config_RA hw;
            contrast = hw->lcd_contrast;
        }
        lcd_driver->set_contrast(static_cast<int16_t>(contrast));
    } else {
        warning("failed\n");
    }
    display_reset_ = false;
}

bool LCD_PlantTest::handleEvent(QDEvent* event) {
    if (auto* key = dynamic_cast<QD::KeyEvent*>(event)) {
        const int code = key->GetRawKey();
        test_ui_->putKey(code);
        if (code == KEY_ONE) {
            if (!display_reset_) {
                escape_ = true;
                display_reset_ = true;
            }
        } else if (code == KEY_ESCAPE) {
            escape_ = true;
        } else if (code == KEY_F10) {
            function_key_ = true;
        }
        return true;
    }
    if (dynamic_cast<QD::TestStopped*>(event)) {
        close();
        return true;
    }
    return true;
}

void LCD_PlantTest::onDestroy() {
    ManuTestBase::onDestroy();
    if (QD::DiagPhoneProvider* phone = QD::GetDiagPhoneProvider())
        phone->RequestReboot(false);
}
