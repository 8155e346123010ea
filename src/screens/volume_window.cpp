#include "screens/volume_window.h"

#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "control/media_hook_controller.h"
#include "core/qd_button.h"
#include "core/qd_key_event.h"
#include "drivers/abstract_hardware.h"
#include "ui/ui_text.h"
#include "session/session.h"
#include "ui/screen.h"
#include "ui/ui_manager.h"

#include <algorithm>

namespace QD {

namespace {

int clamp_level(int level) { return std::min(std::max(level, 0), int(VolumeWindow::MAX_LEVEL)); }

} // namespace

VolumeWindow::VolumeWindow(Screen* screen, bool paging_override, int timeout_ms)
    : UIWindow(screen, 0, 0, SCREEN_COLS, 2), timer_(this), timeout_ms_(timeout_ms) {
    paging_ = paging_override || AudioManager::instance()->IsPagingActive();
    if (paging_) {
        hw_config_RA hw;
        level_ = clamp_level(hw->paging_volume);
    } else {
        // An audio mode without a level of its own reads -1: shown as 0.
        level_ = clamp_level(QDMediaHookController::instance()->GetVolume());
    }
    display();
    diag("VolumeWindow created");
}

VolumeWindow::~VolumeWindow() = default;

int VolumeWindow::BarLength(int level) {
    return static_cast<int>(double(SCREEN_COLS) * clamp_level(level) / double(MAX_LEVEL) + 0.5);
}

bool VolumeWindow::isPaging() { return paging_ || AudioManager::instance()->IsPagingActive(); }

void VolumeWindow::display() {
    erase();
    const char* label = nullptr;
    if (isPaging()) {
        label = "Pg        :%2d";
    } else {
        switch (QDMediaHookController::instance()->GetAudioMode()) {
        case AM_HANDSET:
            label = "HS        :%2d";
            break;
        case AM_SPEAKER:
            label = "SP        :%2d";
            break;
        case AM_RINGER:
            label = "rn        :%2d";
            break;
        default:
            break;
        }
    }
    if (label)
        printf(0, 0, translated_format(label).c_str(), level_);
    char bar[SCREEN_COLS + 1];
    const int marks = BarLength(level_);
    for (int i = 0; i < SCREEN_COLS; ++i)
        bar[i] = i < marks ? static_cast<char>(BAR_MARK) : ' ';
    bar[SCREEN_COLS] = '\0';
    print(0, 1, bar);
    refresh(false);
}

void VolumeWindow::apply() {
    AudioManager* audio = AudioManager::instance();
    if (!audio->IsConnected(ANALOG, 0))
        audio->PlayOnce(ANALOG, 0, RingInt);
    if (isPaging())
        TAbstractHardware::instance()->CodecVolume(PAGING_PATH, level_);
    else
        QDMediaHookController::instance()->SetVolume(level_);
}

void VolumeWindow::restoreRingVolume() {
    if (!paging_ || AudioManager::instance()->IsPagingActive())
        return;
    int ring;
    {
        hw_config_RA hw;
        ring = hw->ring_volume;
    }
    TAbstractHardware::instance()->CodecVolume(PAGING_PATH, ring);
}

void VolumeWindow::setLevel(int level) { level_ = clamp_level(level); }

void VolumeWindow::step(int delta) {
    setLevel(level_ + delta);
    display();
    apply();
    if (timeout_ms_ > 0) {
        timer_.Stop();
        timer_.Start(timeout_ms_);
    }
}

bool VolumeWindow::handleEvent(QDEvent* event) {
    if (auto* key = dynamic_cast<KeyEvent*>(event)) {
        switch (key->GetFunction()) {
        case BN_UP:
        case BN_UP2:
            step(+1);
            return true;
        case BN_DOWN:
        case BN_DOWN2:
            step(-1);
            return true;
        default:
            break;
        }
        // Any other key is meant for the window below.
        close();
        Screen* screen = getScreen();
        Window* below = screen ? screen->GetActiveWindow() : UIManagerImpl::current()->GetActiveWindow();
        if (!below || below == this)
            return false;
        return below->handleEvent(event);
    }
    if (event == static_cast<QDEvent*>(&timer_)) {
        setClosePending(true);
        diag("VolumeWindow: input timeout");
        if (isActive())
            close();
        return true;
    }
    return false;
}

void VolumeWindow::deactivate() {
    timer_.Stop();
    UIWindow::deactivate();
    QDMediaHookController::instance()->EndVolumeAdjust();
    diag("VolumeWindow deactivated");
}

void VolumeWindow::activate(Window* previous) {
    diag("VolumeWindow activated");
    if (isClosePending()) {
        close();
        return;
    }
    UIManagerImpl::current()->SetUIState(7);
    hideCursor();
    if (timeout_ms_ > 0)
        timer_.Start(timeout_ms_);
    (void)previous;
}

void VolumeWindow::onCreate() {
    writer_.reset(new VolumeWindowSettingsWriter());
    {
        audio_info_WA audio;
        saved_key_click_ = audio->GetKeyClick();
        audio->SetKeyClick(0);
    }
    click_saved_ = true;
    UIWindow::onCreate();
}

void VolumeWindow::onDestroy() {
    timer_.Stop();
    {
        audio_info_WA audio;
        if (click_saved_)
            audio->SetKeyClick(saved_key_click_);
        UIWindow::onDestroy();
        restoreRingVolume();
        if (isClosePending() && paging_) {
            hw_config_WA hw;
            hw->paging_volume = level_;
        }
    }
    // As the last writer, this lets the main settings be saved.
    writer_.reset();
}

} // namespace QD
