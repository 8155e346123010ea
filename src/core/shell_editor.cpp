#include "core/shell_editor.h"

#include "core/shell.h"
#include "core/signals.h"
#include "core/terminal.h"
#include "esl/esl_exception.h"
#include "esl/esl_sync.h"

#include <cctype>
#include <cstring>

namespace {

const char BEL = 7;
const char BS = 8;

// Key codes of the escape sequences (see Shell::read_key).
const int32_t kKeyEscEsc = 0x1B00;
const int32_t kKeyUp = 0x5B41;
const int32_t kKeyDown = 0x5B42;
const int32_t kKeyRight = 0x5B43;
const int32_t kKeyLeft = 0x5B44;
const int32_t kKeyDelete = 0x5B33;

TTerminal* echo() { return TTerminal::active(); }

} // namespace

// ---- the line -------------------------------------------------------------------

void Shell_Line_Editor::clear() {
    std::memset(line_, 0, sizeof line_);
    cursor_ = 0;
    length_ = 0;
}

void Shell_Line_Editor::move_left() {
    if (cursor_ == 0) {
        echo()->putc(BEL);
        return;
    }
    echo()->putc(BS);
    --cursor_;
}

void Shell_Line_Editor::move_right() {
    if (static_cast<uint32_t>(cursor_) >= length_) {
        echo()->putc(BEL);
        return;
    }
    echo()->putc(line_[cursor_]);
    ++cursor_;
}

void Shell_Line_Editor::insert(char c) {
    if (length_ >= kMaxLength) {
        echo()->putc(BEL);
        return;
    }
    if (line_[cursor_] != '\0')
        open_gap();
    line_[cursor_] = c;
    ++cursor_;
    echo()->putc(static_cast<unsigned char>(c));
    ++length_;
}

void Shell_Line_Editor::open_gap() {
    TTerminal* term = echo();
    uint32_t moved = length_ - static_cast<uint32_t>(cursor_);
    std::memmove(line_ + cursor_ + 1, line_ + cursor_, moved);
    term->putc(' ');
    for (uint32_t i = 0; i < moved; ++i)
        term->putc(static_cast<unsigned char>(line_[cursor_ + 1 + i]));
    for (uint32_t i = 0; i < moved + 1; ++i)
        term->putc(BS);
}

void Shell_Line_Editor::erase_before() {
    if (cursor_ <= 0)
        return;
    TTerminal* term = echo();
    --cursor_;
    term->putc(BS);
    uint32_t i = static_cast<uint32_t>(cursor_);
    for (; i + 1 < length_; ++i) {
        line_[i] = line_[i + 1];
        term->putc(static_cast<unsigned char>(line_[i]));
    }
    line_[i] = '\0';
    term->putc(' ');
    uint32_t moved = i - static_cast<uint32_t>(cursor_);
    for (uint32_t k = 0; k < moved + 1; ++k)
        term->putc(BS);
}

void Shell_Line_Editor::backspace() {
    if (cursor_ == 0) {
        echo()->putc(BEL);
        return;
    }
    erase_before();
    --length_;
}

void Shell_Line_Editor::delete_char() {
    if (static_cast<uint32_t>(cursor_) >= length_) {
        echo()->putc(BEL);
        return;
    }
    echo()->putc(static_cast<unsigned char>(line_[cursor_]));
    ++cursor_;
    erase_before();
    --length_;
}

void Shell_Line_Editor::new_line() { echo()->printf("\r\n"); }

void Shell_Line_Editor::set_text(const char* s) {
    TTerminal* term = echo();
    // Step to the end of the shown text, then wipe it backwards.
    term->printf("%s", line_ + cursor_);
    for (uint32_t i = 0; i < length_; ++i)
        term->printf("%c%c%c", BS, ' ', BS);
    clear();
    if (s) {
        size_t n = ::strnlen(s, kMaxLength);
        std::memcpy(line_, s, n);
        length_ = static_cast<uint32_t>(n);
        cursor_ = static_cast<int32_t>(n);
    }
    term->printf("%s", line_);
}

// ---- the history ----------------------------------------------------------------

void Shell_History::init() {
    std::memset(slots, 0, sizeof slots);
    count = 0;
    head = 0;
    cursor = 0;
}

void Shell_History::add(const char* s) {
    if (s && *s) {
        std::memset(slots[head], 0, sizeof slots[head]);
        std::memcpy(slots[head], s, ::strnlen(s, Shell_Line_Editor::kMaxLength));
        head = (head + 1) % kSlots;
        if (count < kMaxLines)
            ++count;
    }
    cursor = head;
}

const char* Shell_History::prev() {
    uint32_t oldest = (head + kSlots - count) % kSlots;
    if (cursor != oldest)
        cursor = (cursor + kSlots - 1) % kSlots;
    return slots[cursor];
}

const char* Shell_History::next() {
    if (cursor != head)
        cursor = (cursor + 1) % kSlots;
    return cursor == head ? "" : slots[cursor];
}

const char* Shell_History::get(int i) const {
    if (i < 0 || static_cast<uint32_t>(i) >= count)
        return nullptr;
    return slots[(head + kSlots - count + static_cast<uint32_t>(i)) % kSlots];
}

// ---- keys and lines -------------------------------------------------------------

int32_t Shell::read_key() {
    int c = term_->tgetc();
    if (c == -1)
        throw ESL_Exception("End of file");
    if (c != 27)
        return c;
    c = term_->getc_raw();
    if (c == -1)
        throw ESL_Exception("End of file");
    if (c != '[')
        return c << 8;
    c = term_->getc_raw();
    if (c == -1)
        throw ESL_Exception("End of file");
    if (c != '3')
        return 0x5B00 + c;
    if (term_->getc_raw() == -1)
        throw ESL_Exception("End of file");
    return kKeyDelete;
}

const char* Shell::read_line() {
    editor_.clear();
    bool enter = false;
    while (!stop_requested() && !enter && !termination_requested()) {
        int32_t key = read_key();
        if (key == 0)
            continue; // no key: the wait was interrupted (a stop, a wake-up)
        open_kbd_log();
        log_key(key);

        if (term_->erase_is_backspace()) {
            if (key == 8)
                editor_.backspace();
            else if (key == 127)
                editor_.delete_char();
        } else {
            if (key == 127)
                editor_.backspace();
            else if (key == kKeyDelete)
                editor_.delete_char();
        }

        switch (key) {
        case kKeyEscEsc:
            editor_.clear();
            break;
        case 9:
            complete();
            break;
        case 8:
        case 127:
        case kKeyDelete:
            break;
        case 10:
            editor_.new_line();
            enter = true;
            history_.add(editor_.text());
            break;
        case kKeyUp:
            editor_.set_text(history_.prev());
            break;
        case kKeyDown:
            editor_.set_text(history_.next());
            break;
        case kKeyRight:
            editor_.move_right();
            break;
        case kKeyLeft:
            editor_.move_left();
            break;
        default:
            if (key < 256 && std::isprint(key))
                editor_.insert(static_cast<char>(key));
            else
                TTerminal::active()->printf("undefined input: 0x%x\n", static_cast<unsigned>(key));
            break;
        }
    }
    if (enter)
        log_line(editor_.text());
    if (kbd_log_)
        std::fflush(kbd_log_);
    return enter ? editor_.text() : nullptr;
}

// ---- completion -----------------------------------------------------------------

void Shell::complete() {
    Shell_Cmnd_Matches matches;
    {
        ESL_Guard<ESL_Mutex> guard(mutex_);
        for (ESL_UINT32 i = 0; i < tables_.size(); ++i)
            tables_[i]->find_prefix(editor_.text(), matches);
    }
    if (matches.size() == 0)
        return;
    if (matches.size() == 1) {
        char text[Shell_Line_Editor::kMaxLength + 1];
        std::snprintf(text, sizeof text, "%s ", matches.at(0)->name);
        editor_.set_text(text);
        return;
    }
    show_completions(matches);
}

void Shell::show_completions(const Shell_Cmnd_Matches& matches) {
    TTerminal* term = TTerminal::active();
    editor_.clear();
    term->printf("\r\n");
    for (ESL_UINT32 i = 0; i < matches.size(); ++i)
        term->printf("%s\t", matches.at(i)->name);
    term->printf("\r\n");
    editor_.clear();
    term->printf("%s > ", device_name());
    char text[Shell_Line_Editor::kMaxLength + 1];
    std::snprintf(text, sizeof text, "%.*s", static_cast<int>(common_prefix_length(matches)), matches.at(0)->name);
    editor_.set_text(text);
}

unsigned Shell::common_prefix_length(const Shell_Cmnd_Matches& matches) {
    if (matches.size() == 0)
        return 0;
    const char* first = matches.at(0)->name;
    size_t n = std::strlen(first);
    for (ESL_UINT32 i = 1; i < matches.size(); ++i) {
        const char* name = matches.at(i)->name;
        size_t k = 0;
        while (k < n && first[k] == name[k])
            ++k;
        n = k;
    }
    return static_cast<unsigned>(n);
}
