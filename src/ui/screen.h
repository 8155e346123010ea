// The curses screen on one terminal, and which window it shows.
//
// The constructor opens curses on the terminal's streams with its description
// (LINES and COLUMNS of the environment are not used): program mode saved, an
// escape delay of 200 ms, keypad keys, no newline mapping, cbreak or raw mode as
// the terminal asks, no echo, an erased screen. The destructor shows the cursor
// and leaves curses.
//
// setActiveWindow is the activation protocol of the user interface: the window
// that loses the display is told (WindowChangedEvent, then DestroyWindowEvent or
// the window stack, its deactivation, its onDestroy), then the new one activates.
// Its lock guards only the active window and is never held while windows run.
#pragma once

#include "core/qd_monitor.h"

namespace QD {

class Terminal;
class Window;
class UIManagerImpl;

class Screen : public Monitor {
public:
    // Throws QD::UIException "Cannot initialize screen." when curses cannot open
    // the terminal. The owner (null: none) hears of every change of the shown
    // window.
    explicit Screen(Terminal* terminal, UIManagerImpl* owner = nullptr);
    ~Screen() override;

    // Shows the window (not null): keep_previous puts the window shown so far on
    // the window stack, else it is destroyed. Returns the window shown before,
    // or the window itself when it already was.
    Window* setActiveWindow(Window* window, bool keep_previous);
    // Forgets the shown window when it is this one (the UI's end deletes it).
    void forgetWindow(Window* window);
    Window* GetActiveWindow();
    bool isActive(Window* window);
    // The terminal's cursor visibility; returns the mode before.
    int setCursor(int mode);
    // One key of the shown window (else of the standard screen), waiting at most
    // timeout ms (curses's time-out); the key or -1.
    int readKey(int timeout);

    Terminal* terminal() { return terminal_; }
    // The curses screen (SCREEN*).
    void* cursesScreen() { return screen_; }

private:
    Window* active_ = nullptr;
    void* screen_ = nullptr;
    Terminal* terminal_;
    UIManagerImpl* owner_;
};

} // namespace QD
