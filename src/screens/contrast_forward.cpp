#include "screens/contrast_forward.h"

#include "config/config_guards.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_key_event.h"
#include "core/qd_locale.h"
#include "drivers/display.h"
#include "esl/esl_singleton.h"
#include "screens/main_menu.h"
#include "ui/curses_lock.h"
#include "ui/ui_manager.h"
#include "ui/ui_text.h"

#include <algorithm>
#include <cstring>

namespace QD {

namespace {

MainMenu* menu() { return ESL_Singleton<MainMenu>::instance(); }

KeyEvent* as_key(QDEvent* event) { return dynamic_cast<KeyEvent*>(event); }

bool is_up(int f) { return f == BN_UP || f == BN_UP2; }
bool is_down(int f) { return f == BN_DOWN || f == BN_DOWN2; }
bool is_digit(int f) { return f >= BN_ONE && f <= BN_ZERO; }

void tell_forwarding_changed() {
    UIManagerImpl::current()->GetCallOps()->PostToCallControl(new ButtonEvent(BN_FWD, -1));
}

} // namespace

bool IsAllDigits(const char* text) {
    if (!text || !*text)
        return false;
    for (const char* c = text; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

// ---------------------------------------------------------------- F01 contrast

LCDContrast::LCDContrast(Screen* screen) : UIWindow(screen, 0, 0, SCREEN_COLS, 2) {
    {
        hw_config_RA hw;
        contrast_ = hw->lcd_contrast;
    }
    diag("LCDContrast created");
}

int LCDContrast::BarLength(int level) {
    const int marks = static_cast<int>(level * SCREEN_COLS / 20.0 + 0.5);
    return std::max(0, std::min(static_cast<int>(SCREEN_COLS), marks));
}

void LCDContrast::activate(Window* previous) {
    if (!menu()->activate())
        return;
    diag("LCDContrast activated");
    UIWindow::activate(previous);
    hideCursor();
    display();
}

bool LCDContrast::handleEvent(QDEvent* event) {
    KeyEvent* key = as_key(event);
    if (!key)
        return false;
    if (menu()->onKey(key))
        return true;
    const int f = key->GetFunction();
    if (is_up(f) || is_down(f)) {
        contrast_ = is_up(f) ? std::min(contrast_ + 1, static_cast<int32_t>(MAX_LEVEL))
                             : std::max(contrast_ - 1, static_cast<int32_t>(MIN_LEVEL));
        if (lcd_driver)
            lcd_driver->set_contrast(static_cast<int16_t>(contrast_));
        display();
        return true;
    }
    return !isNonMenuKey(f);
}

void LCDContrast::display() {
    erase();
    printf(0, 0, translated_format("F%02d Lcd   :%2d").c_str(), menu()->getSelNum(), static_cast<int>(contrast_));
    char bar[SCREEN_COLS + 1];
    const int marks = BarLength(contrast_);
    for (int i = 0; i < SCREEN_COLS; ++i)
        bar[i] = i < marks ? static_cast<char>(BAR_MARK) : ' ';
    bar[SCREEN_COLS] = '\0';
    print(0, 1, bar);
    refresh(false);
}

void LCDContrast::onDestroy() {
    {
        hw_config_WA hw;
        hw->lcd_contrast = contrast_;
    }
    menu()->windowGone(this);
    UIWindow::onDestroy();
    diag("LCDContrast::onDestroy");
}

// ---------------------------------------------------------------- F02 forwarding on/off

CallFwdOn::CallFwdOn(Screen* screen) : UIWindow(screen, 0, 0, SCREEN_COLS, 2) {
    {
        sip_config_RA sip;
        enabled_ = sip->fwd_condition != 0;
    }
    diag("CallFwdOn created");
}

bool CallFwdOn::isEnabled() { return enabled_; }

void CallFwdOn::activate(Window* previous) {
    if (!menu()->activate())
        return;
    UIWindow::activate(previous);
    hideCursor();
    display();
    diag("CallFwdOn activated");
}

bool CallFwdOn::handleEvent(QDEvent* event) {
    KeyEvent* key = as_key(event);
    if (!key)
        return false;
    if (menu()->onKey(key))
        return true;
    const int f = key->GetFunction();
    if (is_up(f) || is_down(f)) {
        enabled_ = !enabled_;
        display();
        changed_ = true;
        return true;
    }
    return !isNonMenuKey(f);
}

void CallFwdOn::display() {
    erase();
    printf(0, 0, translated_format("F%02d CALL F-d").c_str(), menu()->getSelNum());
    print(0, 1, Locale::translate(enabled_ ? "On" : "OFF").c_str());
    refresh(false);
}

void CallFwdOn::onDestroy() {
    if (isClosePending() && changed_) {
        {
            sip_config_WA sip;
            if (!enabled_)
                sip->fwd_condition = 0;
            else if (IsAllDigits(sip->fwd_address.c_str()))
                sip->fwd_condition = 1;
        }
        tell_forwarding_changed();
    }
    menu()->windowGone(this);
    UIWindow::onDestroy();
    diag("CallFwdOn deactivated");
}

// ---------------------------------------------------------------- F03 forwarding number

CallFwdNumber::CallFwdNumber(Screen* screen) : FormWindow(screen, 0, 0, SCREEN_COLS, 2) {
    String stored;
    {
        sip_config_RA sip;
        stored = sip->fwd_address;
    }
    auto* area = new Window(this, 0, 1, FIELD_COLUMNS, 1); // deleted with this window
    {
        CursesGuard curses;
        fields_[0] = ::new_field(1, FIELD_COLUMNS, 0, 0, 0, 0);
        ::field_opts_off(fields_[0], O_AUTOSKIP | O_BLANK | O_STATIC);
        ::set_max_field(fields_[0], MAX_DIGITS);
        // Whatever the store holds, the field takes no more than it can keep.
        std::string text(stored.c_str(), std::min<size_t>(stored.length(), MAX_DIGITS));
        ::set_field_buffer(fields_[0], 0, text.c_str());
        FORM* form = ::new_form(fields_);
        ::set_form_win(form, static_cast<WINDOW*>(getCursesWindow()));
        ::set_form_sub(form, static_cast<WINDOW*>(area->getCursesWindow()));
        ::post_form(form);
        setForm(form);
    }
    refreshForm();
    edited_ = false;
    diag("CallFwdNumber created");
}

CallFwdNumber::~CallFwdNumber() {
    freeForm(fields_, 1);
}

void CallFwdNumber::activate(Window* previous) {
    if (!menu()->activate())
        return;
    diag("CallFwdNumber activated");
    FormWindow::activate(previous);
}

void CallFwdNumber::refreshForm() {
    printf(0, 0, translated_format("F%02d F-d to").c_str(), menu()->getSelNum());
    FormWindow::refreshForm();
}

bool CallFwdNumber::isValid() { return IsAllDigits(getFieldText(0).c_str()); }

bool CallFwdNumber::handleEvent(QDEvent* event) {
    KeyEvent* key = as_key(event);
    if (!key)
        return false;
    if (menu()->onKey(key))
        return true;
    const int f = key->GetFunction();
    if (is_digit(f)) {
        // The key's blank, opened at the cursor by the translator, goes again;
        // at the start of the field the old number goes as a whole.
        FORM* form = getForm();
        driveForm(form, form && form->curcol == 0 ? REQ_CLR_FIELD : REQ_DEL_CHAR);
        edited_ = true;
    } else if (is_down(f)) {
        if (!edited_)
            return true;
    } else if (is_up(f)) {
        return true;
    } else if (isNonMenuKey(f)) {
        return false;
    }
    return FormWindow::handleEvent(event);
}

void CallFwdNumber::onDestroy() {
    {
        sip_config_WA sip;
        if (isClosePending()) {
            if (isValid()) {
                sip->fwd_condition = 1;
                sip->fwd_address = getFieldText(0);
            } else {
                sip->fwd_condition = 0;
            }
        }
    }
    tell_forwarding_changed();
    menu()->windowGone(this);
    FormWindow::onDestroy();
}

} // namespace QD
