#include "drivers/display.h"

#include "core/ut_log.h"
#include "drivers/hw_log.h"
#include "drivers/lcd_seg.h"
#include "system/sys_utils.h"

#include <cstring>

namespace QD {

typedef std::lock_guard<std::recursive_mutex> DisplayGuard;

Display::Display() {
    std::memset(chars_, 0xFF, sizeof chars_);
    std::memset(dots_, 0, sizeof dots_);
}

void Display::GetCursor(int* x, int* y) {
    DisplayGuard guard(lock_);
    if (x)
        *x = cursor_x_;
    if (y)
        *y = cursor_y_;
}

void Display::SetCursor(int x, int y) {
    DisplayGuard guard(lock_);
    DrawCursor(false);
    cursor_x_ = x;
    cursor_y_ = y;
}

bool Display::SetCursorMode(int mode) {
    DisplayGuard guard(lock_);
    bool was = cursor_on_;
    DrawCursor(false);
    cursor_on_ = mode > 0;
    if (UtIsConnected())
        UtLog(55, "mode:%d", mode);
    return was;
}

void Display::clear_cells(int row, int from, int to) {
    if (row < 0 || row >= SCREEN_LINE)
        return;
    for (int x = from < 0 ? 0 : from; x < to && x < SCREEN_COL; ++x)
        PutCharAt(x, row, ' ');
}

void Display::Clear() {
    DisplayGuard guard(lock_);
    for (int y = 0; y < SCREEN_LINE; ++y)
        clear_cells(y, 0, SCREEN_COL);
}

void Display::ClearAbove() {
    DisplayGuard guard(lock_);
    for (int y = 0; y < cursor_y_ && y < SCREEN_LINE; ++y)
        clear_cells(y, 0, SCREEN_COL);
}

void Display::ClearBelow() {
    DisplayGuard guard(lock_);
    for (int y = cursor_y_ < 0 ? 0 : cursor_y_; y < SCREEN_LINE; ++y)
        clear_cells(y, 0, SCREEN_COL);
}

void Display::ClearLine() {
    DisplayGuard guard(lock_);
    clear_cells(cursor_y_, 0, SCREEN_COL);
}

void Display::ClearToEndOfLine() {
    DisplayGuard guard(lock_);
    clear_cells(cursor_y_, cursor_x_, SCREEN_COL);
}

void Display::ClearToStartOfLine() {
    DisplayGuard guard(lock_);
    clear_cells(cursor_y_, 0, cursor_x_);
}

bool Display::PutChar(uint8_t ch) {
    DisplayGuard guard(lock_);
    PutCharAt(cursor_x_, cursor_y_, ch);
    return true;
}

void Display::PutCharAt(int x, int y, uint8_t ch) {
    if (!inside(x, y)) {
        HW_LOG(WARNING, "display: cell %d,%d is outside the screen\n", x, y);
        return;
    }
    DrawChar(x, y, ch);
    if (ch == '.')
        return; // a point drawn over the cell, not stored
    chars_[y][x] = ch;
    if (dots_[y][x])
        DrawChar(x, y, '.'); // drawing the character took the point away
}

bool Display::SetDot(int x, int y, bool on) {
    if ((y != 0 && y != 1) || (x != 3 && x != 6 && x != 9))
        return false;
    DisplayGuard guard(lock_);
    bool was = dots_[y][x];
    DrawChar(x, y, on ? '.' : chars_[y][x]);
    dots_[y][x] = on;
    return was;
}

bool Display::Reinitialize() {
    DisplayGuard guard(lock_);
    if (!ResetController())
        return false;
    for (int y = 0; y < SCREEN_LINE; ++y)
        for (int x = 0; x < SCREEN_COL; ++x) {
            if (chars_[y][x] != 0xFF)
                DrawChar(x, y, chars_[y][x]);
            if (dots_[y][x])
                DrawChar(x, y, '.');
        }
    return true;
}

void Display::Lock(int ms) {
    DisplayGuard guard(lock_);
    lock_ms_ = ms;
    OnLock();
}

int Display::LockTime() {
    DisplayGuard guard(lock_);
    return lock_ms_;
}

uint8_t Display::CharAt(int x, int y) {
    DisplayGuard guard(lock_);
    return inside(x, y) ? chars_[y][x] : 0xFF;
}

bool Display::DotAt(int x, int y) {
    DisplayGuard guard(lock_);
    return inside(x, y) && dots_[y][x];
}

bool Display::CursorOn() {
    DisplayGuard guard(lock_);
    return cursor_on_;
}

void Display::RowText(int y, char* text, int size) {
    if (!text || size <= 0)
        return;
    DisplayGuard guard(lock_);
    int n = 0;
    for (int x = 0; x < SCREEN_COL && n < size - 1; ++x) {
        uint8_t c = inside(x, y) ? chars_[y][x] : 0xFF;
        text[n++] = static_cast<char>(c == 0xFF ? ' ' : c);
    }
    text[n] = '\0';
}

Display* Display::Create(int kind) {
    if (kind != 0)
        return new NullDisplay;
    return new LCD_SEG; // a throwing constructor releases the memory
}

} // namespace QD

QD::Display* lcd_driver = nullptr;
