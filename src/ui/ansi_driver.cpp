#include "ui/ansi_driver.h"

#include <cstdio>

namespace QD {

namespace {
constexpr int kRows = Display::SCREEN_LINE;
constexpr int kCols = Display::SCREEN_COL;
constexpr int kMaxParam = 9999;
} // namespace

AnsiDriver::AnsiDriver(Display* display, Reply reply) : display_(display), reply_(std::move(reply)) {
    for (int& p : params_)
        p = -1;
}

void AnsiDriver::Write(const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        switch (state_) {
        case NORMAL: normal(c); break;
        case ESCAPE: escape(c); break;
        case CSI: csi(c); break;
        case CHARSET: state_ = NORMAL; break; // the set's designator
        }
    }
}

void AnsiDriver::move_to(int x, int y) {
    x_ = x < 0 ? 0 : (x >= kCols ? kCols - 1 : x);
    y_ = y < 0 ? 0 : (y >= kRows ? kRows - 1 : y);
    wrap_pending_ = false;
    if (display_)
        display_->SetCursor(x_, y_);
}

void AnsiDriver::printable(unsigned char c) {
    if (wrap_pending_)
        move_to(0, y_ + 1);
    if (display_) {
        display_->SetCursor(x_, y_);
        display_->PutChar(c);
    }
    if (x_ == kCols - 1) {
        wrap_pending_ = true;
    } else {
        ++x_;
        if (display_)
            display_->SetCursor(x_, y_);
    }
}

void AnsiDriver::normal(unsigned char c) {
    switch (c) {
    case 0x1B: state_ = ESCAPE; return;
    case '\r': move_to(0, y_); return;
    case '\n':
    case '\v':
    case '\f': move_to(x_, y_ + 1); return;
    case '\b': move_to(x_ - 1, y_); return;
    case '\t': move_to((x_ / 8 + 1) * 8, y_); return;
    default: break;
    }
    if (c < 0x20 || c == 0x7F)
        return; // NUL padding, BEL, shift codes
    printable(c);
}

void AnsiDriver::escape(unsigned char c) {
    state_ = NORMAL;
    switch (c) {
    case '[':
        state_ = CSI;
        param_count_ = 0;
        private_ = false;
        for (int& p : params_)
            p = -1;
        return;
    case '(':
    case ')': state_ = CHARSET; return;
    case '7':
        saved_x_ = x_;
        saved_y_ = y_;
        return;
    case '8': move_to(saved_x_, saved_y_); return;
    case 'D': move_to(x_, y_ + 1); return;
    case 'E': move_to(0, y_ + 1); return;
    case 'M': move_to(x_, y_ - 1); return;
    case 'c':
        if (display_) {
            display_->Clear();
            display_->SetCursorMode(1);
        }
        move_to(0, 0);
        return;
    default: return; // keypad modes and the like
    }
}

void AnsiDriver::csi(unsigned char c) {
    if (c >= '0' && c <= '9') {
        if (param_count_ == 0)
            param_count_ = 1;
        int& p = params_[param_count_ - 1];
        p = p < 0 ? 0 : p;
        if (p <= kMaxParam)
            p = p * 10 + (c - '0');
        return;
    }
    if (c == ';') {
        if (param_count_ == 0)
            param_count_ = 1;
        if (param_count_ < MAX_PARAMS)
            ++param_count_;
        return;
    }
    if (c == '?') {
        private_ = true;
        return;
    }
    if (c >= 0x40 && c <= 0x7E) {
        state_ = NORMAL;
        dispatch(c);
        return;
    }
    if (c == 0x1B) {
        state_ = ESCAPE; // a sequence cut short
        return;
    }
    if (c < 0x20)
        normal(c); // controls act inside a sequence
    // intermediate bytes: ignored
}

int AnsiDriver::param(int i, int fallback) const {
    if (i >= param_count_ || params_[i] <= 0)
        return fallback;
    return params_[i] > kMaxParam ? kMaxParam : params_[i];
}

void AnsiDriver::dispatch(unsigned char f) {
    if (private_) {
        if ((f == 'h' || f == 'l') && param(0, 0) == 25 && display_)
            display_->SetCursorMode(f == 'h' ? 1 : 0);
        return;
    }
    switch (f) {
    case 'A': move_to(x_, y_ - param(0, 1)); break;
    case 'B': move_to(x_, y_ + param(0, 1)); break;
    case 'C': move_to(x_ + param(0, 1), y_); break;
    case 'D': move_to(x_ - param(0, 1), y_); break;
    case 'H':
    case 'f': move_to(param(1, 1) - 1, param(0, 1) - 1); break;
    case 'G': move_to(param(0, 1) - 1, y_); break;
    case 'd': move_to(x_, param(0, 1) - 1); break;
    case 'J':
        if (!display_)
            break;
        display_->SetCursor(x_, y_);
        switch (param(0, 0)) {
        case 0: // the cursor cell to the end of the screen
            display_->ClearToEndOfLine();
            if (y_ + 1 < kRows) {
                display_->SetCursor(x_, y_ + 1);
                display_->ClearBelow();
                display_->SetCursor(x_, y_);
            }
            break;
        case 1: // the start of the screen to the cursor cell
            display_->ClearAbove();
            display_->ClearToStartOfLine();
            display_->PutChar(' ');
            break;
        default: display_->Clear(); break;
        }
        break;
    case 'K':
        if (!display_)
            break;
        display_->SetCursor(x_, y_);
        switch (param(0, 0)) {
        case 0: display_->ClearToEndOfLine(); break;
        case 1:
            display_->ClearToStartOfLine();
            display_->PutChar(' ');
            break;
        default: display_->ClearLine(); break;
        }
        break;
    case 'n':
        if (param(0, 0) == 6 && reply_) {
            char answer[32];
            std::snprintf(answer, sizeof answer, "\033[%d;%dR", y_ + 1, x_ + 1);
            reply_(answer);
        }
        break;
    default: break; // attributes, scroll region, modes
    }
}

} // namespace QD
