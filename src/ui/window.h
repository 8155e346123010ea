// The base of every window: a curses window on the screen (or inside a parent
// window), a lock, a cursor-state stack, child windows and a reference count,
// with the operations through which activation, drawing and events run.
//
// show replaces the shown window (which is then destroyed), showAlt suspends it
// on the UI manager's window stack, close returns to the window the stack gives
// back. All activation, drawing and event handling run on the UI thread; every
// curses call holds the curses lock (ui/curses_lock.h). Coordinates are column
// first, then row, from 0 at the top left; top-level windows are 14 x 2.
//
// Window events, window timers and the window stack hold a reference while they
// keep a pointer to a window; the garbage collector deletes a closed window only
// once none is left.
#pragma once

#include "core/qd_event.h"
#include "core/qd_monitor.h"
#include "core/qd_object.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <typeinfo>
#include <vector>

class QDEvent;

namespace QD {

class Screen;
class Window;

// The child windows of a window, in the order they were made; not owned.
class Windows : public Monitor {
public:
    ~Windows() override;
    void add(Window* window);
    std::vector<Window*> list();

private:
    std::vector<Window*> windows_;
};

class Window : public Monitor, public virtual Object, public EventListener {
public:
    enum { SCREEN_COLS = 14, LAST_COLUMN = 13 };

    // A window without a curses window: it draws nothing (windows made before
    // any screen, tests of the window protocol).
    Window();
    // A top-level window on the screen. Throws QD::UIException "Cannot create
    // curses window." + the source position when curses refuses it.
    Window(Screen* screen, int column, int row, int columns, int rows);
    // A child inside the parent's curses window, at a position relative to it;
    // deleted with its parent.
    Window(Window* parent, int column, int row, int columns, int rows);
    // Deletes the children, then the curses window.
    ~Window() override;

    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    virtual void refresh(bool redraw_all);
    virtual void erase();
    // True when the window took the event.
    virtual bool handleEvent(QDEvent* event);
    virtual int showCursor();
    virtual int hideCursor();
    // Whether the screen shows this window.
    virtual bool isActive();
    virtual void show();
    virtual void showAlt();
    virtual void close();
    // A plain window is deleted at once.
    virtual void destroy();
    virtual void saveCursor();
    // 0 on an empty stack; else the cursor mode that was in force.
    virtual int restoreCursor();
    virtual void deactivate();
    virtual void activate(Window* previous);
    virtual void onFirstActivate();
    virtual void onCreate();
    // Takes back every subscription of the window.
    virtual void onDestroy();
    void notifyEvent(QDEvent* event) override;
    virtual void doDeactivate();
    virtual void doActivate(Window* previous);

    // Writes the formatted text at the position (at the cursor when the position
    // is outside the window): a newline right after a character in the display's
    // last column is skipped (curses has wrapped already), codes 15..31 and from
    // 0x80 up (the display's own glyphs, such as the progress mark 0x8B) are
    // drawn from the alternate character set, code 27 as a blank; stops at the first
    // failing write. The cursor is put back.
    void printf(int column, int row, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void print(int column, int row, const char* text);
    // Curses's own formatter at the position; the cursor is put back.
    void vprintAt(int column, int row, const char* format, va_list args);
    void clearLine(int row);
    // -1 for both without a curses window.
    void getCursor(int* column, int* row);
    int readKey(int timeout);
    // The curses window (WINDOW*), null for none.
    void* getCursesWindow() { return win_; }
    Screen* getScreen() { return screen_; }
    Window* getParent() { return parent_; }
    // The result of the last curses call that drew or read (0 or -1).
    int32_t lastResult() const { return result_; }

    // To the UI queue (front: its head).
    static void postEvent(QDEvent* event, bool front = false);
    void addListener(const std::type_info& type);
    void removeListener();

    virtual void addRef();
    virtual void releaseRef();
    int refCount();

private:
    struct CursorState {
        int32_t mode;
        int32_t column;
        int32_t row;
    };

    void create_curses_window(int column, int row, int columns, int rows);

    void* win_ = nullptr;
    Screen* screen_ = nullptr;
    Window* parent_ = nullptr;
    int32_t result_ = 0;
    std::vector<CursorState> cursor_stack_;
    uint8_t created_ = 0;
    uint8_t first_activated_ = 0;
    std::atomic<int32_t> refs_{0};
    Windows children_;
};

} // namespace QD
