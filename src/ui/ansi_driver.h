// The terminal emulator behind the phone's display, and the keypad's way to the UI.
//
// put_char takes every byte that curses writes for the terminal "qd7" and turns
// the small ANSI subset below into operations of the display (drivers/display.h,
// 2 rows of 14 columns): characters at the cursor, cursor moves, blanking. The
// cursor never leaves the display and nothing scrolls: a character in the last
// column brings the cursor back to column 1 of the same row, LF on the last row
// goes to the first.
//
//   NUL ignored; BEL nothing; HT +5 columns (at most 14); LF next row (row 2: row
//   1); FF blank from the cursor row down; CR column 1; any other byte is drawn.
//   ESC [ params final, params digits and ';' (256 characters kept, each number
//   saturated at 999): A B C D E F G H f J K d m n s u. Any other final byte, ESC
//   included, ends the sequence with "unknown esc=%c control=%s". A byte after a
//   lone ESC other than '[' is dropped.
//
// ESC [ n queues the cursor report ESC [ row ; column R for curses (up to 256
// bytes wait; later reports are dropped); get_key hands it over. get_key waits for a keypad key (drivers/self_test_ui.h's Keyboard),
// maps it to a terminal key and posts a QD::KeyEvent (key function BN_NONE) to
// the UI queue. Both hook keys give KEY_HOME, which the key translator takes as a
// toggle of its hook flag; so a hook key is posted only when it changes the
// direction last posted (on hook at the start), and one lost or repeated hook
// code cannot swap lifting and hanging up for good.
//
// put_char runs on the embedded terminal's output thread, get_key on its input
// thread; they share only the reply buffer.
#pragma once

#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_string.h"
#include "drivers/display.h"
#include "drivers/self_test_ui.h"
#include "esl/esl_debug_group.h"

#include <cstdint>
#include <map>

namespace QD {

// The debug group "ansi_drv" (enabled, level 1, format 35).
class AnsiDriverLog : public ESL_Debug_Group {
public:
    AnsiDriverLog();
};

class AnsiDriver : public KLog {
public:
    // One record of the keypad's key table: the terminal key a hardware key gives.
    struct KeyRecord {
        int tkey;
        int hkey;
    };
    // The table, ended by a record with hardware key 0.
    static const KeyRecord kKeyTable[];

    class HardwareKeyTable {
    public:
        // The record of a hardware key (the table is loaded on the first call);
        // null for a key without one.
        const KeyRecord* find(int hkey);
        bool loaded() const { return loaded_; }

    private:
        bool loaded_ = false;
        std::map<int, const KeyRecord*> keys_;
    };

    // The text waiting to be handed back to curses.
    class ReplyBuf : public Monitor, public String {
    public:
        ~ReplyBuf() override;
    };

    enum { PARAM_SIZE = 256, MAX_PARAM_VALUE = 999, PAUSE_AFTER_KEY_MS = 60, MAX_REPLY = 256 };

    // Neither is owned. A null keyboard gives no keys.
    AnsiDriver(Keyboard* keyboard, Display* display);
    ~AnsiDriver() override;

    AnsiDriver(const AnsiDriver&) = delete;
    AnsiDriver& operator=(const AnsiDriver&) = delete;

    // Interprets one byte of curses output.
    void put_char(unsigned char byte);
    // Moves the pending reply text into reply, then waits up to timeout_ms for a
    // keypad key and posts it; returns the length of the reply text moved.
    int get_key(String& reply, int timeout_ms);

private:
    void reset_state();
    int next_param();
    int cursor_x();
    int cursor_y();
    void move_cursor(int column, int row);
    void cursor_forward(int n);
    void cursor_backward(int n);
    void dispatch(unsigned char final_byte);
    void clear_screen();
    void clear_line();
    void report_cursor();

    Keyboard* keyboard_;
    Display* display_;
    HardwareKeyTable key_table_;
    uint8_t state_ = 0;
    // Unset until the first ESC [ s; a restore before it goes to (1,1).
    uint8_t saved_column_ = 1;
    uint8_t saved_row_ = 1;
    char param_[PARAM_SIZE + 1];
    int param_length_ = 0;
    // Where parsing of the parameter text has got to (next_param).
    int param_read_ = 0;
    ReplyBuf reply_;
    // The hook direction last posted: true while on hook.
    bool on_hook_ = true;
};

} // namespace QD
