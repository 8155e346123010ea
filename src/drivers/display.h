// The display driver: the phone's character screen of 2 rows of 14 characters,
// or a display that discards everything.
//
// QD::Display keeps a copy of what is shown (characters, the decimal points that
// can be lit after columns 3, 6 and 9, the cursor) and offers the operations of a
// terminal screen: cursor movement, clearing parts of the screen, writing a
// character at the cursor. The physical drawing (DrawChar, DrawCursor) is left to
// the implementation. Every operation holds the display's recursive lock, so one
// may call another; outside callers use the locking operations, not PutCharAt.
#pragma once

#include <cstdint>
#include <mutex>

namespace QD {

class Display {
public:
    enum { SCREEN_LINE = 2, SCREEN_COL = 14 };

    Display();
    virtual ~Display() = default;

    // Kind 0: the segment LCD driver; any other kind: a display that discards
    // everything. The caller owns the result. Throws ESL_Exception when the LCD's
    // devices cannot be used (nothing is left allocated).
    static Display* Create(int kind);

    // Sets the display contrast, level 0..20.
    virtual void set_contrast(int16_t level) = 0;
    // The contrast level last set; -1 before any.
    virtual int32_t contrast() const = 0;
    // False for the display that discards everything.
    virtual bool is_real() const = 0;
    // Logs the screen's bitmap where the implementation can.
    virtual void print_bitmap() = 0;
    // The display's own test; nothing unless the implementation has one.
    virtual void SelfTest(int) {}
    // Puts the controller back to its state after the start and draws the
    // buffer on it again, under the display's lock; false (buffer kept) when
    // the controller refused.
    bool Reinitialize();

    virtual void GetCursor(int* x, int* y);
    // Stores the position unchanged (no range check); drawing outside the screen
    // is dropped (the terminal driver keeps the cursor inside).
    virtual void SetCursor(int x, int y);
    // Cursor shown (mode > 0) or hidden; returns whether it was shown.
    virtual bool SetCursorMode(int mode);
    // Clearing writes blanks; lit decimal points stay lit.
    virtual void Clear();
    virtual void ClearAbove();         // rows above the cursor's row
    virtual void ClearBelow();         // the cursor's row and those below it
    virtual void ClearLine();          // the cursor's row
    virtual void ClearToEndOfLine();   // cursor column to the end of the row
    virtual void ClearToStartOfLine(); // start of the row up to (not including) the cursor
    // Writes the character at the cursor, which does not move; true. A '.' is
    // drawn over the cell as a decimal point and not stored.
    virtual bool PutChar(uint8_t ch);
    // Lights or clears the decimal point after the cell; only rows 0 and 1,
    // columns 3, 6 and 9 have one (false and nothing done otherwise). Returns the
    // point's previous state.
    virtual bool SetDot(int x, int y, bool on);
    // Writes a character in a cell, without taking the lock; a cell outside the
    // screen is refused with a log line.
    virtual void PutCharAt(int x, int y, uint8_t ch);
    void Lock(int ms);
    // The time of the last Lock (0: unlocked).
    int LockTime();

    // The buffer: the character stored for a cell (0xFF: never written), whether
    // its point is lit, whether the cursor is on; a row as text (unwritten cells
    // as blanks).
    uint8_t CharAt(int x, int y);
    bool DotAt(int x, int y);
    bool CursorOn();
    void RowText(int y, char* text, int size);

protected:
    // Physical drawing of one cell and of the cursor at the cursor position.
    virtual void DrawChar(int x, int y, uint8_t ch) = 0;
    virtual void DrawCursor(bool on) = 0;
    virtual void OnLock() {}
    // The controller's start sequence again (nothing for a display without one).
    virtual bool ResetController() { return true; }

    // The cursor position, for the implementation (with lock_ held).
    int cursor_x() const { return cursor_x_; }
    int cursor_y() const { return cursor_y_; }
    static bool inside(int x, int y) { return x >= 0 && y >= 0 && x < SCREEN_COL && y < SCREEN_LINE; }

    std::recursive_mutex lock_;

private:
    void clear_cells(int row, int from, int to);

    uint8_t chars_[SCREEN_LINE][SCREEN_COL];
    bool dots_[SCREEN_LINE][SCREEN_COL];
    int cursor_x_ = 0;
    int cursor_y_ = 0;
    bool cursor_on_ = false;
    int lock_ms_ = 0;
};

// The display of a phone without one: the buffer works, nothing is drawn.
class NullDisplay : public Display {
public:
    void set_contrast(int16_t) override {}
    int32_t contrast() const override { return -1; }
    bool is_real() const override { return false; }
    void print_bitmap() override {}

protected:
    void DrawChar(int, int, uint8_t) override {}
    void DrawCursor(bool) override {}
    void OnLock() override {}
};

} // namespace QD

// The program's display driver: set once by the start order, read by the user
// interface, the test commands and the phone object; deleted at shut-down.
extern QD::Display* lcd_driver;
