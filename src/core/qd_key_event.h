// Key events of the user interface, built below it.
//
// Every key reaches the UI as a QD::KeyEvent: the terminal key that the terminal
// layer read and the key function (a button code). Keys read from a terminal
// arrive with the key function BN_NONE (56), which means not translated yet; the
// UI thread's key translator fills it in. Call control posts key events of its
// own through QD::PostToUI: the soft hook (terminal key 0, BN_SOFT_HOOK), which
// opens the dialling screen, and line-key presses as untranslated terminal keys.
#pragma once

#include "core/qd_button.h"
#include "core/qd_event.h"

#include <cstdint>

namespace QD {

// Base of the UI's own events (category 3).
class UIEvent : public QDEvent {
public:
    UIEvent() : QDEvent(QD_UI_Event) {}
};

class KeyEvent : public UIEvent {
public:
    // A terminal key of 0 is none; a function of BN_NONE is not translated yet.
    KeyEvent(int tkey, int function) : tkey_(tkey), function_(function) {}

    int GetTKey() const { return tkey_; }
    void SetTKey(int tkey) { tkey_ = tkey; }
    int GetFunction() const { return function_; }
    void SetFunction(int function) { function_ = function; }
    bool IsTranslated() const { return function_ != BN_NONE; }

    // The same, as call control's code also names them.
    int GetRawKey() const { return tkey_; }
    int GetKeyFunction() const { return function_; }
    void SetKeyFunction(int function) { function_ = function; }

    // "KeyEvent: tkey=269"
    QD::String dump() const override;

private:
    std::int32_t tkey_;
    std::int32_t function_;
};

// An event that carries its own action: the UI thread offers it to the
// listeners, then runs execute, and never gives it to a window or the default
// handler (window push and destroy, window timers, menu commands).
class NonDispatchEvent : public UIEvent {
public:
    virtual void execute() = 0;
};

} // namespace QD
