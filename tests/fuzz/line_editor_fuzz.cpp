// The debug shell's line editor and history fed key bytes: printable bytes are
// typed, a few control bytes stand for the editing keys (left, right, up, down,
// backspace, delete, Esc Esc, Enter). The echo goes to a terminal over
// /dev/null. Nothing may crash, and the cursor and length always stay within the
// line, whose text ends at its length.
#include "fuzz_support.h"

#include "core/shell_editor.h"
#include "core/terminal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

TTerminal *terminal() {
    static TTerminal *term = [] {
        FILE *in = std::fopen("/dev/null", "r");
        FILE *out = std::fopen("/dev/null", "w");
        if (!in || !out)
            std::abort();
        // The terminal's shell thread starts reading at once (and ends at the end
        // of /dev/null). Delete the terminal at exit, which stops and joins that
        // thread, before the library (stopped by an earlier atexit) counts the
        // threads still running.
        std::atexit([] {
            delete term;
            term = nullptr;
        });
        return new TTerminal(in, out);
    }();
    return term;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qdfuzz::start_library();
    TTerminal::set_active(terminal());
    static Shell_Line_Editor editor;
    static Shell_History history;
    editor.clear();
    for (size_t i = 0; i < size; ++i) {
        const uint8_t key = data[i];
        switch (key) {
        case 1:
            editor.move_left();
            break;
        case 2:
            editor.move_right();
            break;
        case 3:
            editor.set_text(history.prev());
            break;
        case 4:
            editor.set_text(history.next());
            break;
        case 5:
            editor.clear();
            break;
        case 8:
            editor.backspace();
            break;
        case 127:
            editor.delete_char();
            break;
        case 10:
            editor.new_line();
            history.add(editor.text());
            editor.clear();
            break;
        default:
            if (key >= 32 && key < 127)
                editor.insert(static_cast<char>(key));
            break;
        }
        if (editor.length() > Shell_Line_Editor::kMaxLength || editor.cursor() < 0 ||
            static_cast<uint32_t>(editor.cursor()) > editor.length() ||
            std::strlen(editor.text()) != editor.length())
            __builtin_trap();
    }
    for (int i = 0; history.get(i); ++i)
        if (std::strlen(history.get(i)) > Shell_Line_Editor::kMaxLength)
            __builtin_trap();
    return 0;
}
