#include "screens/system_window.h"

#include "config/config_guards.h"
#include "core/call_blocking.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_key_event.h"
#include "core/qd_locale.h"
#include "core/qd_telephony_event.h"
#include "drivers/kbd.h"
#include "screens/test_window_provider.h"
#include "ui/key_translator.h"
#include "ui/screen_factory.h"
#include "ui/ui_manager.h"
#include "ui/ui_text.h"
#include "ui/window_events.h"

#include <atomic>
#include <typeinfo>

namespace QD {

namespace {

// The keypad's key numbers that, held at power-up, turn the start-up into the
// manufacturing start (the phone's start-up takes the same two).
constexpr int kManuTestKeyNumber = 24;
constexpr int kPlantTestKeyNumber = 15;

// The test chosen by the keypad's first key since its start, as the key function
// the tests are selected by. The test keys are taken by their key numbers, as the
// start-up takes them: through the key map they would read as other keys (the
// function key and "0"), and the manufacturing start would open no test.
int keypad_power_up_function() {
    switch (TKBD::instance()->GetFirstKey()) {
    case kManuTestKeyNumber: return BN_UP;
    case kPlantTestKeyNumber: return BN_SPEAKER;
    default: return BN_NONE;
    }
}

std::atomic<SystemWindow::PowerUpKeyFunction> power_up_function{nullptr};

int power_up_key_function() {
    SystemWindow::PowerUpKeyFunction function = power_up_function.load();
    return function ? function() : keypad_power_up_function();
}

SystemEvent* as_system_event(QDEvent* event) { return dynamic_cast<SystemEvent*>(event); }

bool is_func_key(QDEvent* event) {
    auto* key = dynamic_cast<KeyEvent*>(event);
    return key && key->GetFunction() == BN_FUNC;
}

// The fixed texts; null: the reason has its own handling.
const char* reason_text(int reason) {
    switch (reason) {
    case 1: return "dEF CFG";
    case 2: return "StAt IP";
    case 3: return "Err dHCP\nInit FAIL";
    case 4: return "not connctd";
    case 5: return "Err SIP\nAddr not Found";
    case 6: return "Err SIP\nInit FAIL";
    case 7:
    case 8: return "Err nEt\nInit FAIL";
    case 10: return "SIP";
    case 12: return "Err tFtP\nAddr not Found";
    case 13: return "Err tFtP\nFILE not Found";
    case 26: return "Stun Err";
    default: return nullptr;
    }
}

} // namespace

void ShowFunctionMenu(Screen* screen) {
    if (ScreenFactory* factory = GetScreenFactory())
        factory->ShowMainMenu(screen);
}

// ---------------------------------------------------------------- system window

SystemWindow::SystemWindow(Screen* screen, int reason)
    : UIWindow(screen, 0, 0, SCREEN_COLS, 2), reason_(reason), timer(this) {
    diag("SystemWindow created");
    UIManagerImpl::current()->SetUIState(12);
}

// Deleted without its destruction (the end of the UI): what it took is given back.
SystemWindow::~SystemWindow() {
    if (!created_)
        return;
    UIManagerImpl* ui = UIManagerImpl::current();
    if (keyTranslator && ui->GetKeyTranslator() == keyTranslator)
        ui->SetKeyTranslator(prevKeyTranslator);
    delete keyTranslator;
    UnblockCalls();
}

SystemWindow::PowerUpKeyFunction SystemWindow::SetPowerUpKeyFunction(PowerUpKeyFunction function) {
    return power_up_function.exchange(function);
}

void SystemWindow::onCreate() {
    created_ = true;
    postEvent(new SysWindowEvent(true), false);
    addListener(typeid(SystemEvent));
    UIManagerImpl* ui = UIManagerImpl::current();
    prevKeyTranslator = ui->GetKeyTranslator();
    if (prevKeyTranslator) {
        keyTranslator = new NoHooksKeyTranslator(prevKeyTranslator);
        ui->SetKeyTranslator(keyTranslator);
    }
    BlockCalls();
    // The reason that opened the window is acted on like any later one.
    SystemEvent opening(reason_);
    notifyEvent(&opening);
    handleEvent(&opening);
}

void SystemWindow::onDestroy() {
    if (created_) {
        created_ = false;
        postEvent(new SysWindowEvent(false), false);
        UIManagerImpl* ui = UIManagerImpl::current();
        if (keyTranslator)
            ui->SetKeyTranslator(prevKeyTranslator);
        UnblockCalls();
        // Call control learns the hook state that the ignored hook keys left.
        if (prevKeyTranslator) {
            const int on_hook = prevKeyTranslator->getHookState() ? 1 : 0;
            UIManagerImpl::current()->GetCallOps()->PostToCallControl(new HookEvent(BN_HOOK, nullptr, on_hook));
        }
        delete keyTranslator;
        keyTranslator = nullptr;
    }
    UIWindow::onDestroy();
}

void SystemWindow::activate(Window*) {
    diag("SystemWindow activated");
    hideCursor();
    if (isClosePending() && !timer.isPending())
        close();
    else
        UIManagerImpl::current()->SetUIState(1);
}

void SystemWindow::deactivate() {
    UIWindow::deactivate();
    timer.Stop();
    diag("SystemWindow deactivated");
}

void SystemWindow::notifyEvent(QDEvent* event) {
    SystemEvent* system = as_system_event(event);
    if (system && system->reason() == SYSTEM_READY)
        setClosePending(true);
}

bool SystemWindow::handleEvent(QDEvent* event) {
    if (event == static_cast<QDEvent*>(&timer) && isClosePending() && isActive())
        close();
    if (SystemEvent* system = as_system_event(event)) {
        reason_ = system->reason();
        diag("SystemWindow: %s", system->dump().c_str());
        switch (reason_) {
        case SIP_REGISTRATION:
            UIManagerImpl::current()->SetUIState(1);
            (new RegistrationProgress(this))->showAlt();
            display();
            break;
        case TFTP_LOOKUP:
            (new SysProgress(this, Locale::translate("tFtP").c_str(), false))->showAlt();
            break;
        case DHCP_LOOKUP:
            (new SysProgress(this, Locale::translate("dHCP").c_str(), true))->showAlt();
            break;
        case STUN_LOOKUP:
            (new SysProgress(this, Locale::translate("Stun").c_str(), true))->showAlt();
            break;
        case MANU_TEST:
            openTestWindow();
            break;
        case SYSTEM_READY:
            setClosePending(true);
            // Covered (or closed already by its activation): it closes when
            // it is shown again.
            if (!timer.isPending() && isActive())
                close();
            break;
        default:
            display();
            break;
        }
        return true;
    }
    if (is_func_key(event)) {
        ShowFunctionMenu(getScreen());
        return true;
    }
    return false;
}

void SystemWindow::openTestWindow() {
    const int key = power_up_key_function();
    if (key != BN_SPEAKER && key != BN_UP)
        return;
    TestWindowProvider* provider = GetTestWindowProvider();
    if (!provider) {
        warning("manu_test: no test window");
        return;
    }
    UIWindow* test = key == BN_SPEAKER ? provider->createLcdPlantTest(this) : provider->createManuTest(this);
    if (test)
        test->showAlt();
}

void SystemWindow::display() {
    switch (reason_) {
    case 11:
    case 16:
    case 25:
        break; // the text shown stays
    case 9:
        erase();
        break;
    case BOOT:
        erase();
        printf(0, 0, "%.14s", translated_format("StArting").c_str());
        break;
    default:
        erase();
        if (const char* text = reason_text(reason_)) {
            print(0, 0, Locale::translate(text).c_str());
        } else {
            error("Unknown System event reason: %d", static_cast<int>(reason_));
            printf(0, 0, translated_format("Err %d").c_str(), static_cast<int>(reason_));
        }
        if (reason_ == NO_TFTP || reason_ == NO_CFG) {
            // Held on screen: "System ready" meanwhile waits for the timer.
            int hold_ms;
            {
                general_info_RA general;
                hold_ms = general->display_events;
            }
            timer.Stop();
            timer.Start(hold_ms);
        }
        break;
    }
    refresh(false);
}

// ---------------------------------------------------------------- progress windows

SysProgress::SysProgress(SystemWindow* parent_window, const char* label, bool allow_menu)
    : ProgressWindow(parent_window->getScreen(), label), parent(parent_window), allowMenu(allow_menu) {}

void SysProgress::onCreate() {
    addListener(typeid(SystemEvent));
    ProgressWindow::onCreate();
}

void SysProgress::notifyEvent(QDEvent* event) {
    if (!isActive() && as_system_event(event)) {
        setClosePending(true);
        stop();
    }
}

bool SysProgress::handleEvent(QDEvent* event) {
    if (as_system_event(event)) {
        close();
        parent->handleEvent(event);
        return true;
    }
    if (allowMenu && is_func_key(event)) {
        ShowFunctionMenu(getScreen());
        return true;
    }
    return ProgressWindow::handleEvent(event);
}

RegistrationProgress::RegistrationProgress(SystemWindow* parent_window) : SysProgress(parent_window, Locale::translate("SIP").c_str(), true) {}

bool RegistrationProgress::handleEvent(QDEvent* event) {
    SystemEvent* system = as_system_event(event);
    if (system && system->reason() == 6) {
        setLabel(Locale::translate("SIP Err").c_str());
        display();
        return true;
    }
    return SysProgress::handleEvent(event);
}

void RegistrationProgress::notifyEvent(QDEvent* event) {
    SystemEvent* system = as_system_event(event);
    if (!isActive() && system && system->reason() == 6) {
        handleEvent(event);
        return;
    }
    SysProgress::notifyEvent(event);
}

} // namespace QD
