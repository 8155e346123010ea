// F01 to F03 of the function menu (screens/main_menu.h): the display contrast,
// call forwarding on or off, and the number calls are forwarded to.
//
//   F01 Lcd   :10        F02 CALL F-d        F03 F-d to
//   ▮▮▮▮▮▮▮              On                  2001
//
// Each reads its setting when it is built and stores it when it goes away: the
// contrast however the window is left (each step reaches the display at once),
// the forwarding settings only when the menu left the window (its close is
// pending). Both forwarding windows tell call control with ButtonEvent(BN_FWD,
// -1) when they store. Keys go to the menu first; keys a window does not use
// are swallowed, except the call and line keys (isNonMenuKey). UI thread only.
#pragma once

#include "ui/form_window.h"
#include "ui/ui_window.h"

#include <cstdint>
#include <form.h>

namespace QD {

class LCDContrast : public UIWindow {
public:
    enum { MIN_LEVEL = 1, MAX_LEVEL = 20, BAR_MARK = 0x8B };

    // contrast: LCD_CONTRAST of the hardware settings.
    explicit LCDContrast(Screen* screen);

    bool handleEvent(QDEvent* event) override;
    void activate(Window* previous) override;
    // Stores LCD_CONTRAST.
    void onDestroy() override;
    virtual void display();

    int contrast() const { return contrast_; }
    // The bar's length for a level: level x 14 / 20 rounded, within 0..14.
    static int BarLength(int level);

private:
    int32_t contrast_ = 0;
};

class CallFwdOn : public UIWindow {
public:
    // enabled: FWD_CONDITION of the SIP settings is not 0.
    explicit CallFwdOn(Screen* screen);

    bool handleEvent(QDEvent* event) override;
    void activate(Window* previous) override;
    // Left through the menu after a change: FWD_CONDITION 0, or 1 when the
    // stored FWD_ADDRESS is a number (else unchanged), and BN_FWD to call control.
    void onDestroy() override;
    virtual bool isEnabled();
    virtual void display();

    bool changed() const { return changed_; }

private:
    bool enabled_ = false;
    bool changed_ = false;
};

class CallFwdNumber : public FormWindow {
public:
    enum { FIELD_COLUMNS = 14, MAX_DIGITS = 64 };

    // The field holds FWD_ADDRESS (its first 64 characters).
    explicit CallFwdNumber(Screen* screen);
    // Frees the form and its field.
    ~CallFwdNumber() override;

    bool handleEvent(QDEvent* event) override;
    void activate(Window* previous) override;
    // Left through the menu: FWD_CONDITION 1 and FWD_ADDRESS the number when it
    // is one, else FWD_CONDITION 0. Always BN_FWD to call control.
    void onDestroy() override;
    // The title, then the form.
    void refreshForm() override;
    // The field holds digits only, at least one.
    virtual bool isValid();

    bool edited() const { return edited_; }
    String number() { return getFieldText(0); }

private:
    FIELD* fields_[2] = {nullptr, nullptr};
    bool edited_ = false;
};

// "" ... : true when the text is not empty and holds the digits 0 to 9 only.
bool IsAllDigits(const char* text);

} // namespace QD
