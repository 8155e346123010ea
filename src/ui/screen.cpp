#include "ui/screen.h"

#include "core/qd_exception.h"
#include "esl/esl_assert.h"
#include "ui/curses_lock.h"
#include "ui/terminal.h"
#include "ui/ui_manager.h"
#include "ui/window.h"
#include "ui/window_events.h"

#define NCURSES_NOMACROS
#include <curses.h>

namespace QD {

Screen::Screen(Terminal* terminal, UIManagerImpl* owner) : terminal_(terminal), owner_(owner) {
    CursesGuard curses;
    SCREEN* screen = nullptr;
    if (terminal_ && terminal_->outputFile() && terminal_->inputFile()) {
        // The description's size holds, whatever LINES and COLUMNS say.
        ::use_env(FALSE);
        screen = ::newterm(terminal_->termName(), terminal_->outputFile(), terminal_->inputFile());
    }
    if (!screen)
        throw UIException("Cannot initialize screen.");
    screen_ = screen;
    ::set_term(screen);
    ::def_prog_mode();
    ::set_escdelay(200);
    ::keypad(stdscr, TRUE);
    terminal_->addKeys();
    ::nonl();
    if (terminal_->useCbreak())
        ::cbreak();
    else
        ::raw();
    ::noecho();
    ::erase();
    ::refresh();
}

Screen::~Screen() {
    CursesGuard curses;
    SCREEN* screen = static_cast<SCREEN*>(screen_);
    ::set_term(screen);
    terminal_->setCursorVisibility(1);
    ::endwin();
    ::delscreen(screen);
}

Window* Screen::setActiveWindow(Window* window, bool keep_previous) {
    if (!window)
        esl_assertion_failed(__FILE__, __LINE__, "new_win != NULL");
    Window* previous;
    {
        MonitorLock guard(this);
        if (active_ == window)
            return window;
        previous = active_;
        active_ = window;
    }
    if (owner_)
        owner_->SetActiveWindow(window);
    Window::postEvent(new WindowChangedEvent(previous, window));
    if (previous) {
        if (!keep_previous)
            Window::postEvent(new DestroyWindowEvent(previous));
        else
            UIManagerImpl::current()->PushWindow(previous, nullptr);
        previous->doDeactivate();
        if (!keep_previous)
            previous->onDestroy();
    }
    if (isActive(window))
        window->doActivate(previous);
    return previous;
}

Window* Screen::GetActiveWindow() {
    MonitorLock guard(this);
    return active_;
}

void Screen::forgetWindow(Window* window) {
    MonitorLock guard(this);
    if (active_ == window)
        active_ = nullptr;
}

bool Screen::isActive(Window* window) {
    MonitorLock guard(this);
    return window && active_ == window;
}

int Screen::setCursor(int mode) {
    return terminal_->setCursorVisibility(mode);
}

int Screen::readKey(int timeout) {
    Window* window = GetActiveWindow();
    CursesGuard curses;
    WINDOW* w = window && window->getCursesWindow() ? static_cast<WINDOW*>(window->getCursesWindow()) : stdscr;
    ::wtimeout(w, timeout);
    return ::wgetch(w);
}

} // namespace QD
