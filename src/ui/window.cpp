#include "ui/window.h"

#include "core/qd_exception.h"
#include "core/ui_event_sink.h"
#include "esl/esl_assert.h"
#include "esl/esl_string.h"
#include "ui/curses_lock.h"
#include "ui/screen.h"
#include "ui/ui_manager.h"

#define NCURSES_NOMACROS
#include <curses.h>

#include <cstdio>
#include <string>

namespace QD {

namespace {
WINDOW* cw(void* w) { return static_cast<WINDOW*>(w); }
} // namespace

Windows::~Windows() = default;

void Windows::add(Window* window) {
    MonitorLock guard(this);
    windows_.push_back(window);
}

std::vector<Window*> Windows::list() {
    MonitorLock guard(this);
    return windows_;
}

Window::Window() = default;

Window::Window(Screen* screen, int column, int row, int columns, int rows) : screen_(screen) {
    create_curses_window(column, row, columns, rows);
}

Window::Window(Window* parent, int column, int row, int columns, int rows)
    : screen_(parent ? parent->screen_ : nullptr), parent_(parent) {
    create_curses_window(column, row, columns, rows);
}

void Window::create_curses_window(int column, int row, int columns, int rows) {
    CursesGuard curses;
    WINDOW* w = nullptr;
    if (parent_) {
        if (parent_->win_)
            w = ::derwin(cw(parent_->win_), rows, columns, row, column);
    } else {
        w = ::newwin(rows, columns, row, column);
    }
    if (!w)
        throw UIException("Cannot create curses window.%s:%d", __FILE__, __LINE__);
    if (parent_)
        parent_->children_.add(this);
    win_ = w;
    ::keypad(w, TRUE);
}

Window::~Window() {
    for (Window* child : children_.list())
        delete child;
    if (win_) {
        CursesGuard curses;
        if (::delwin(cw(win_)) != OK)
            esl_assertion_failed(__FILE__, __LINE__, "!delwin(win_)");
        win_ = nullptr;
    }
}

void Window::refresh(bool redraw_all) {
    MonitorLock guard(this);
    if (!win_)
        return;
    CursesGuard curses;
    if (redraw_all) {
        ::touchwin(cw(win_));
        ::clearok(cw(win_), TRUE);
    }
    if (isActive())
        result_ = ::wrefresh(cw(win_));
}

void Window::erase() {
    if (!win_)
        return;
    CursesGuard curses;
    result_ = ::werase(cw(win_));
}

bool Window::handleEvent(QDEvent*) { return false; }

int Window::showCursor() { return screen_ ? screen_->setCursor(1) : 0; }

int Window::hideCursor() { return screen_ ? screen_->setCursor(0) : 0; }

bool Window::isActive() { return screen_ && screen_->isActive(this); }

void Window::show() {
    if (screen_)
        screen_->setActiveWindow(this, false);
}

void Window::showAlt() {
    if (screen_)
        screen_->setActiveWindow(this, true);
}

void Window::close() {
    Window* next = UIManagerImpl::current()->PopWindow(nullptr);
    if (next)
        next->show();
}

void Window::destroy() { delete this; }

void Window::saveCursor() {
    int mode = 0;
    if (screen_) {
        mode = screen_->setCursor(0);
        screen_->setCursor(mode);
    }
    int column = -1, row = -1;
    getCursor(&column, &row);
    cursor_stack_.push_back(CursorState{mode, column, row});
}

int Window::restoreCursor() {
    if (cursor_stack_.empty())
        return 0;
    const CursorState state = cursor_stack_.back();
    cursor_stack_.pop_back();
    if (win_) {
        CursesGuard curses;
        ::wmove(cw(win_), state.row, state.column);
    }
    return screen_ ? screen_->setCursor(state.mode) : 0;
}

void Window::deactivate() {}
void Window::activate(Window*) {}
void Window::onFirstActivate() {}
void Window::onCreate() {}

void Window::onDestroy() { removeListener(); }

void Window::notifyEvent(QDEvent*) {}

void Window::doDeactivate() {
    deactivate();
    restoreCursor();
}

void Window::doActivate(Window* previous) {
    MonitorLock guard(this);
    if (!first_activated_) {
        first_activated_ = 1;
        onFirstActivate();
    }
    saveCursor();
    activate(previous);
    if (isActive()) {
        if (!created_) {
            created_ = 1;
            onCreate();
        }
        refresh(true);
    }
}

void Window::printf(int column, int row, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ESL_String text;
    text.vformat(format, args);
    va_end(args);
    if (!win_)
        return;
    CursesGuard curses;
    WINDOW* w = cw(win_);
    const int saved_row = ::getcury(w);
    const int saved_column = ::getcurx(w);
    ::wmove(w, row, column); // outside the window: written at the cursor
    int last_column = column;
    const char* bytes = text.c_str();
    const size_t length = text.length();
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n' && last_column == LAST_COLUMN) {
            last_column = -1; // curses has wrapped to the next row already
            continue;
        }
        chtype ch = c;
        if (c == 27)
            ch = ' '; // would reach the terminal as ESC
        else if ((c >= 15 && c <= 31) || c >= 0x80)
            ch = c | A_ALTCHARSET; // the display's own glyphs, passed as they are
        last_column = ::getcurx(w);
        result_ = ::waddch(w, ch);
        if (result_ != OK)
            break;
    }
    ::wmove(w, saved_row, saved_column);
}

void Window::print(int column, int row, const char* text) { printf(column, row, "%s", text ? text : ""); }

void Window::vprintAt(int column, int row, const char* format, va_list args) {
    if (!win_)
        return;
    CursesGuard curses;
    WINDOW* w = cw(win_);
    const int saved_row = ::getcury(w);
    const int saved_column = ::getcurx(w);
    ::wmove(w, row, column);
    result_ = ::vw_printw(w, format, args);
    ::wmove(w, saved_row, saved_column);
}

void Window::clearLine(int row) {
    if (!win_)
        return;
    CursesGuard curses;
    WINDOW* w = cw(win_);
    const int saved_row = ::getcury(w);
    const int saved_column = ::getcurx(w);
    ::wmove(w, row, 0);
    result_ = ::wclrtoeol(w);
    ::wmove(w, saved_row, saved_column);
}

void Window::getCursor(int* column, int* row) {
    int x = -1, y = -1;
    if (win_) {
        CursesGuard curses;
        x = ::getcurx(cw(win_));
        y = ::getcury(cw(win_));
    }
    if (column)
        *column = x;
    if (row)
        *row = y;
}

int Window::readKey(int timeout) {
    if (!win_)
        return -1;
    CursesGuard curses;
    ::wtimeout(cw(win_), timeout);
    result_ = ::wgetch(cw(win_));
    return result_;
}

void Window::postEvent(QDEvent* event, bool front) { PostToUI(event, front); }

void Window::addListener(const std::type_info& type) { UIManagerImpl::current()->AddListener(this, &type); }

void Window::removeListener() { UIManagerImpl::current()->RemoveListener(this); }

// The count is an atomic word, not under the window's lock: a window being
// activated holds its own lock and gives back its reference on another
// (PopWindow), and that other one may be activated later while this one's
// reference is given back.
void Window::addRef() { refs_.fetch_add(1); }

void Window::releaseRef() { refs_.fetch_sub(1); }

int Window::refCount() { return refs_.load(); }

} // namespace QD
