// The terminal driver of the phone's display: reads what curses writes for an
// ANSI (VT100) terminal and puts it on the display (drivers/display.h).
//
// Understood: printable characters (written at the cursor, which then moves right;
// at the last column it waits there and the next character starts the next row),
// CR, LF, BS, TAB, the cursor movements ESC[nA/B/C/D, ESC[r;cH (and f), ESC[nG,
// ESC[nd, ESC7/ESC8 (save, restore), ESC D/E/M, the erase codes ESC[nJ (0 below,
// 1 above, 2 all) and ESC[nK (0 to the end of the row, 1 to its start, 2 the row),
// ESC[?25h/l (cursor on/off), ESC c (reset) and the cursor position report ESC[6n,
// answered through the reply function. Everything else (attributes, scroll
// regions, character sets, key-pad modes) is read and ignored. The cursor never
// leaves the screen; the display has no scrolling.
#pragma once

#include "drivers/display.h"

#include <cstddef>
#include <functional>
#include <string>

namespace QD {

class AnsiDriver {
public:
    typedef std::function<void(const std::string&)> Reply;

    // The display is not owned; a null display reads and drops everything.
    AnsiDriver(Display* display, Reply reply);

    void Write(const char* data, size_t length);

    int CursorX() const { return x_; }
    int CursorY() const { return y_; }

private:
    enum State { NORMAL, ESCAPE, CSI, CHARSET };
    enum { MAX_PARAMS = 8 };

    void normal(unsigned char c);
    void escape(unsigned char c);
    void csi(unsigned char c);
    void dispatch(unsigned char final_byte);
    int param(int i, int fallback) const;
    void move_to(int x, int y);
    void printable(unsigned char c);

    Display* display_;
    Reply reply_;
    State state_ = NORMAL;
    int params_[MAX_PARAMS];
    int param_count_ = 0;
    bool private_ = false;
    int x_ = 0;
    int y_ = 0;
    bool wrap_pending_ = false;
    int saved_x_ = 0;
    int saved_y_ = 0;
};

} // namespace QD
