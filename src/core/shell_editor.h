// The line editor and the history ring of the debug shell.
//
// The editor keeps the line being typed in a fixed buffer and echoes every change
// itself on the raw terminal (the terminal does no echo): single bytes through
// TTerminal::putc, longer output through TTerminal::printf, always on the active
// terminal. BEL (7) answers a key that cannot act: a full line, the cursor at
// either end, nothing to delete. BS (8) moves the terminal's cursor back.
//
// The history keeps the last 20 non-empty lines in a ring of 21 slots; the slot
// the next line goes to is never part of the history. Both are used only by the
// shell's own thread.
#pragma once

#include <cstdint>

class Shell_Line_Editor {
public:
    // Longest line, without its terminating NUL.
    static const uint32_t kMaxLength = 2047;

    Shell_Line_Editor() { clear(); }
    virtual ~Shell_Line_Editor() {}

    // Empties the buffer (every byte 0); prints nothing.
    void clear();
    void move_left();
    void move_right();
    // Inserts c at the cursor, opening a gap when a character is under it.
    void insert(char c);
    // Deletes the character under the cursor.
    void delete_char();
    // Deletes the character before the cursor.
    void backspace();
    // The common step of both deletions (cursor > 0): removes the character before
    // the cursor and redraws the rest of the line.
    void erase_before();
    // Shifts the text from the cursor one place right and redraws it, leaving the
    // terminal's cursor where it was.
    void open_gap();
    // Prints "\r\n".
    void new_line();

    char* text() { return line_; }
    const char* text() const { return line_; }
    // Wipes the displayed line and shows s (at most 2047 characters) instead, with
    // the cursor at its end.
    void set_text(const char* s);

    int32_t cursor() const { return cursor_; }
    uint32_t length() const { return length_; }

private:
    char line_[kMaxLength + 1];
    int32_t cursor_;
    uint32_t length_;
};

struct Shell_History {
    static const uint32_t kSlots = 21;
    static const uint32_t kMaxLines = 20;

    char slots[kSlots][Shell_Line_Editor::kMaxLength + 1];
    uint32_t count;  // lines held, at most 20
    uint32_t head;   // slot the next line goes to
    uint32_t cursor; // slot shown by the last recall

    Shell_History() { init(); }

    // Empties the ring.
    void init();
    // Stores s when it is not empty; either way the next recall starts again from
    // the newest line.
    void add(const char* s);
    // One line older (the oldest again when already there; empty text when the
    // history is empty).
    const char* prev();
    // One line newer; the empty text past the newest.
    const char* next();
    // Line i counted from the oldest, for 0 <= i < count; else null.
    const char* get(int i) const;
};
