#include "ui/ansi_driver.h"

#include "core/qd_key_event.h"
#include "core/ui_event_sink.h"
#include "drivers/kbd.h"
#include "esl/esl_singleton.h"

#include <chrono>
#include <cstdio>
#include <curses.h>
#include <thread>

namespace QD {

namespace {
constexpr int kRows = Display::SCREEN_LINE;
constexpr int kCols = Display::SCREEN_COL;
constexpr unsigned char kEsc = 27;
} // namespace

AnsiDriverLog::AnsiDriverLog() : ESL_Debug_Group("ansi_drv", true, 1, 35) {}

// Hardware key codes are those of the keypad driver (drivers/kbd.h).
const AnsiDriver::KeyRecord AnsiDriver::kKeyTable[] = {
    {KEY_HOME, TKBD::HKEY_HOOK_ON},
    {KEY_HOME, TKBD::HKEY_HOOK_OFF},
    {'1', 22}, // HKEY_ONE
    {'2', 18}, // HKEY_TWO
    {'3', 13}, // HKEY_THREE
    {'4', 21}, // HKEY_FOUR
    {'5', 17}, // HKEY_FIVE
    {'6', 12}, // HKEY_SIX
    {'7', 20}, // HKEY_SEVEN
    {'8', 16}, // HKEY_EIGHT
    {'9', 11}, // HKEY_NINE
    {'0', 15}, // HKEY_ZERO
    {'*', 19}, // HKEY_STAR
    {'#', 10}, // HKEY_POUND
    {KEY_IC, 24},     // HKEY_FUNC
    {KEY_DOWN, 23},   // HKEY_DOWN
    {KEY_UP, 14},     // HKEY_UP
    {'=', 9},         // HKEY_SPEAKER
    {'/', 8},         // HKEY_HOLD
    {'&', 7},         // HKEY_TRANS
    {'-', 6},         // HKEY_CONF
    {'+', 5},         // HKEY_REDIAL
    {KEY_F(15), 3},   // HKEY_MSG
    {KEY_F(17), 4},   // HKEY_DND
    {KEY_F(5), 1},    // HKEY_CALL1
    {KEY_F(6), 2},    // HKEY_CALL2
    {0, 0},
};

const AnsiDriver::KeyRecord* AnsiDriver::HardwareKeyTable::find(int hkey) {
    if (!loaded_) {
        loaded_ = true;
        for (const KeyRecord* r = kKeyTable; r->hkey != 0; ++r)
            keys_.emplace(r->hkey, r); // the first record of a key wins
    }
    auto it = keys_.find(hkey);
    return it == keys_.end() ? nullptr : it->second;
}

AnsiDriver::ReplyBuf::~ReplyBuf() = default;

AnsiDriver::AnsiDriver(Keyboard* keyboard, Display* display)
    : KLog(ESL_Singleton<AnsiDriverLog>::instance()), keyboard_(keyboard), display_(display) {
    param_[0] = '\0';
}

AnsiDriver::~AnsiDriver() = default;

void AnsiDriver::reset_state() {
    state_ = 0;
    param_length_ = 0;
    param_read_ = 0;
    param_[0] = '\0';
}

// The next number of the parameter text, read from the left; 0 for an empty or
// missing one. Numbers saturate at 999.
int AnsiDriver::next_param() {
    int value = 0;
    while (param_read_ < param_length_ && param_[param_read_] != ';') {
        value = value * 10 + (param_[param_read_] - '0');
        if (value > MAX_PARAM_VALUE)
            value = MAX_PARAM_VALUE;
        ++param_read_;
    }
    if (param_read_ < param_length_)
        ++param_read_; // the ';'
    return value;
}

int AnsiDriver::cursor_x() {
    int x = 0, y = 0;
    if (display_)
        display_->GetCursor(&x, &y);
    return x + 1;
}

int AnsiDriver::cursor_y() {
    int x = 0, y = 0;
    if (display_)
        display_->GetCursor(&x, &y);
    return y + 1;
}

void AnsiDriver::move_cursor(int column, int row) {
    diag("move cursor x=%d, y=%d", column, row);
    if (row >= kRows + 1)
        row = kRows;
    if (column >= kCols + 1)
        column = kCols;
    if (row < 1)
        row = 1;
    if (column < 1)
        column = 1;
    if (display_)
        display_->SetCursor(column - 1, row - 1);
}

void AnsiDriver::cursor_forward(int n) {
    if (n == 0)
        n = 1;
    int c = cursor_x() + n;
    if (c >= kCols + 1) {
        c %= kCols;
        if (c == 0)
            c = kCols;
    }
    move_cursor(c, cursor_y());
}

void AnsiDriver::cursor_backward(int n) {
    if (n == 0)
        n = 1;
    const int x = cursor_x();
    const int c = x - n < 1 ? x - (n % kCols) + kCols : x - n;
    move_cursor(c, cursor_y());
}

void AnsiDriver::put_char(unsigned char byte) {
    switch (state_) {
    case 0:
        switch (byte) {
        case 0: return;
        case 7: return; // no bell on the display; curses is not called from here
        case 9: move_cursor(cursor_x() + 5, cursor_y()); return;
        case 10: move_cursor(cursor_x(), cursor_y() == 1 ? 2 : 1); return;
        case 12: clear_screen(); return; // the parameter text is empty: code 0
        case 13: move_cursor(1, cursor_y()); return;
        case kEsc: state_ = 1; return;
        default:
            if (display_)
                display_->PutChar(byte);
            cursor_forward(1);
            return;
        }
    case 1:
        if (byte == '[') {
            reset_state();
            state_ = 2;
        } else {
            state_ = 0; // dropped
        }
        return;
    default:
        if ((byte >= '0' && byte <= '9') || byte == ';') {
            if (param_length_ < PARAM_SIZE) { // further characters are dropped
                param_[param_length_++] = static_cast<char>(byte);
                param_[param_length_] = '\0';
            }
            return;
        }
        dispatch(byte);
        reset_state();
        return;
    }
}

void AnsiDriver::dispatch(unsigned char final_byte) {
    int n;
    switch (final_byte) {
    case 'A':
        diag("ansi_cursor_up");
        n = next_param();
        n = n == 0 ? 1 : n;
        move_cursor(cursor_x(), cursor_y() - n < 1 ? 1 : cursor_y() - n);
        return;
    case 'B':
        diag("ansi_cursor_down");
        n = next_param();
        n = n == 0 ? 1 : n;
        move_cursor(cursor_x(), cursor_y() + n > kRows ? kRows : cursor_y() + n);
        return;
    case 'C':
        diag("ansi_cursor_forward");
        cursor_forward(next_param());
        return;
    case 'D':
        diag("ansi_cursor_backward");
        cursor_backward(next_param());
        return;
    case 'E':
        diag("ansi_cursor_nextline");
        n = next_param();
        n = n == 0 ? 1 : n;
        move_cursor(1, cursor_y());
        move_cursor(cursor_x(), cursor_y() + n > kRows ? kRows : cursor_y() + n);
        return;
    case 'F':
        diag("ansi_cursor_prevline");
        n = next_param();
        n = n == 0 ? 1 : n;
        move_cursor(1, cursor_y());
        move_cursor(cursor_x(), cursor_y() - n < 1 ? 1 : cursor_y() - n);
        return;
    case 'G': {
        diag("ansi_cursor_hpa");
        int column = next_param();
        move_cursor(column == 0 ? 1 : column, cursor_y());
        return;
    }
    case 'H':
    case 'f': {
        int row = next_param();
        int column = next_param();
        diag("ansi move cursor x=%d, y=%d", column, row);
        row = row == 0 ? 1 : (row > kRows ? kRows : row);
        column = column == 0 ? 1 : (column > kCols ? kCols : column);
        move_cursor(column, row);
        return;
    }
    case 'J': clear_screen(); return;
    case 'K': clear_line(); return;
    case 'd': {
        diag("ansi_cursor_vpa");
        int row = next_param();
        move_cursor(cursor_x(), row == 0 ? 1 : row);
        return;
    }
    case 'm': return; // attributes are not shown
    case 'n': report_cursor(); return;
    case 's':
        saved_column_ = static_cast<uint8_t>(cursor_x());
        saved_row_ = static_cast<uint8_t>(cursor_y());
        diag("ansi_save_cur_pos x=%d, y=%d", saved_column_, saved_row_);
        return;
    case 'u':
        diag("ansi_restore_cur_pos x=%d, y=%d", saved_column_, saved_row_);
        move_cursor(saved_column_, saved_row_);
        return;
    default: error("unknown esc=%c control=%s", final_byte, param_); return;
    }
}

void AnsiDriver::clear_screen() {
    switch (next_param()) {
    case 0:
        diag("ansi_clear_screen bottom");
        if (display_)
            display_->ClearBelow();
        return;
    case 1:
        diag("ansi_clear_screen top");
        if (display_)
            display_->ClearAbove();
        return;
    case 2:
        diag("ansi_clear_screen");
        if (display_)
            display_->Clear();
        return;
    default: diag("unknown ansi_clear_screen code"); return;
    }
}

void AnsiDriver::clear_line() {
    switch (next_param()) {
    case 0:
        diag("ansi_clear_eoline");
        if (display_)
            display_->ClearToEndOfLine();
        return;
    case 1:
        diag("ansi_clear_boline");
        if (display_)
            display_->ClearToStartOfLine();
        return;
    case 2:
        diag("ansi_clear_line");
        if (display_)
            display_->ClearLine();
        return;
    default: diag("unknown ansi_clear_line code"); return;
    }
}

void AnsiDriver::report_cursor() {
    char text[32];
    std::snprintf(text, sizeof text, "%c[%d;%dR", kEsc, cursor_y(), cursor_x());
    MonitorLock guard(&reply_);
    // Curses waits for each answer; a stream of requests nobody takes must not
    // grow the buffer without bound.
    if (reply_.length() < MAX_REPLY)
        reply_ += text;
}

int AnsiDriver::get_key(String& reply, int timeout_ms) {
    int n;
    {
        MonitorLock guard(&reply_);
        n = static_cast<int>(reply_.length());
        if (n > 0) {
            reply = static_cast<const String&>(reply_);
            reply_.clear();
        }
    }
    if (!keyboard_)
        return n;
    const int hkey = keyboard_->GetKey(static_cast<uint32_t>(timeout_ms < 0 ? 0 : timeout_ms));
    if (hkey < 0)
        return n;
    diag("got key %d", hkey);
    const KeyRecord* record = key_table_.find(hkey);
    if (!record) {
        error("Received unmapped key: %d", hkey);
        return n;
    }
    if (hkey == TKBD::HKEY_HOOK_ON || hkey == TKBD::HKEY_HOOK_OFF) {
        const bool on_hook = hkey == TKBD::HKEY_HOOK_ON;
        if (on_hook == on_hook_)
            return n; // the translator's flag already reads this way
        on_hook_ = on_hook;
    }
    PostToUI(new KeyEvent(record->tkey, BN_NONE));
    std::this_thread::sleep_for(std::chrono::milliseconds(PAUSE_AFTER_KEY_MS));
    return n;
}

} // namespace QD
