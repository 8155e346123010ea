// The function menu: the phone's local set-up sequence F01 to F13.
//
// It is not a window. Show opens it on a screen at F01 (the idle window's Func
// key through the UI manager's default handler, the system window and the
// start-up progress windows); Func steps to the next function (F13 wraps to
// F01; F03 only while F02's choice is on, F05 only while the time service finds
// no usable time server), Pound leaves it, and so do ten seconds without a key.
// One setting window exists at a time: the first is shown with showAlt over the
// window the menu was opened from, each later one replaces the one before with
// show, and leaving closes it so that the opener is active again.
//
// The setting windows call activate at the start of their activation (false:
// the menu was left meanwhile, do not draw), hand every key to onKey first
// (true: the menu took it) and print getSelNum as "F%02d". A setting window that
// goes away by other means than the menu (replaced by a call window) tells the
// menu with windowGone, which then counts as closed.
//
// The inactivity timer runs on the UI manager's timer service; its expiry ends
// in the UI queue, so onTimeout runs on the UI thread like everything else
// here. Each start gives the timer a new generation, and an expiry of an older
// generation, or of a stopped timer, is only logged. Every operation holds the
// menu's (recursive) lock.
#pragma once

#include "core/qd_log.h"
#include "core/qd_monitor.h"

#include <cstdint>

namespace QD {

class Screen;
class UIWindow;
class KeyEvent;

class MainMenu : public KLog, public Monitor {
public:
    enum { ST_NONE = 0, FIRST = 1, LAST = 13, TIMEOUT_MS = 10000 };

    // Logs "*** Menu: C-tor".
    MainMenu();
    ~MainMenu() override;

    // Opens the menu at F01 on the screen; while it is open: only a log line.
    void Show(Screen* screen);
    // From a setting window's activation: true, the window goes on; false, the
    // menu has been left (the window was closed) and the window must not draw.
    bool activate();
    // From a setting window with each key before it looks at it: true when the
    // menu took the key (Func, Pound).
    bool onKey(KeyEvent* event);
    // The function number on display; ST_NONE while closed.
    int getSelNum();

    // The menu's own steps.
    void ShowWindow();
    void Hide();
    void startTimer(int ms);
    void stopTimer();
    // An expiry of the timer of that generation, on the UI thread.
    void onTimeout(uint32_t generation);

    // A setting window is going away (its onDestroy): when it is the current
    // one, the menu forgets it and counts as closed.
    void windowGone(UIWindow* window);

    // For tests: the current setting window (null while closed), whether the
    // inactivity timer is recorded as running.
    UIWindow* currentWindow();
    bool timerRunning();

private:
    class Expiry;

    int sel_num_ = ST_NONE;
    bool first_show_ = false;
    UIWindow* current_ = nullptr;
    Screen* screen_ = nullptr;
    long timer_id_ = 0;
    uint32_t generation_ = 0;
};

} // namespace QD
