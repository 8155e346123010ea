#include "screens/idle_window.h"

#include "config/config_guards.h"
#include "core/qd_button.h"
#include "core/qd_key_event.h"
#include "screens/collect_window.h"
#include "screens/volume_window.h"
#include "ui/display_clock.h"
#include "ui/key_translator.h"
#include "ui/ui_manager.h"

#include <algorithm>

namespace QD {

namespace {

constexpr int kVolumeTimeoutMs = 2000;

// The column where a text ending in the last column starts (never left of 0).
int right_aligned(const String& text) { return std::max(0, int(Window::SCREEN_COLS) - int(text.length())); }

} // namespace

IdleWindow::IdleWindow(Screen* screen) : DialWindow<UIWindow>(screen) { diag("IdleWindow created"); }

IdleWindow::~IdleWindow() = default;

void IdleWindow::onCreate() {
    UIManagerImpl::current()->GetDateTimeText(date_, time_, 0);
    // Drawn at once rather than at the next tick.
    drawClock();
}

void IdleWindow::activate(Window* previous) {
    UIManagerImpl::current()->SetUIState(2);
    hideCursor();
    drawClock();
    DialWindow<UIWindow>::activate(previous);
    diag("IdleWindow activated");
}

void IdleWindow::deactivate() {
    DialWindow<UIWindow>::deactivate();
    diag("IdleWindow deactivated");
}

void IdleWindow::destroy() {}

void IdleWindow::onDestroy() {}

void IdleWindow::drawClock() {
    erase();
    String format;
    {
        general_info_RA general;
        format = general->GetTimeFormat();
    }
    const bool twenty_four = format == general_cfg::TIME_FMT_24H || format == "%H:%M:%S";
    print(right_aligned(date_), 0, date_.c_str());
    print(std::max(0, right_aligned(time_) - (twenty_four ? 1 : 0)), 1, time_.c_str());
    refresh(false);
}

bool IdleWindow::handleEvent(QDEvent* event) {
    if (DialWindow<UIWindow>::handleEvent(event))
        return true;
    if (auto* tick = dynamic_cast<TimeEvent*>(event)) {
        date_ = tick->GetDate();
        time_ = tick->GetTime();
        drawClock();
        return true;
    }
    auto* key = dynamic_cast<KeyEvent*>(event);
    if (!key)
        return false;
    const int func = key->GetFunction();
    const int tkey = key->GetTKey();
    if (func == BN_DOWN || func == BN_UP) {
        (new VolumeWindow(getScreen(), false, kVolumeTimeoutMs))->show();
        return true;
    }
    if (isDialDigit(tkey) || tkey == '#' || isTelephonyKey(func)) {
        if (func == BN_HOOK) {
            KeyTranslator* translator = UIManagerImpl::current()->GetKeyTranslator();
            if (translator && translator->getHookState())
                return false; // the handset was put down
        }
        (new CollectWindow(getScreen(), key))->show();
        return true;
    }
    drawClock();
    return false;
}

} // namespace QD
