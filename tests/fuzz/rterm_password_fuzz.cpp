// The remote terminal's password input: any bytes typed by a connection that was
// asked "Password: ", arriving in reads of a size the input's first byte picks
// (1 to 255, the rest of a read of at most 1024 bytes). The password never grows
// past its limit, holds no line end, and is the typed text before the first line
// end (a lone NUL when that was too long); what the password took and what is left
// for the shell make up the read that ended it.
#include "fuzz_support.h"
#include "ui/remote_terminal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 64 * 1024)
        return 0;
    const size_t step = data[0] ? data[0] : 1024;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    const size_t max = QD::RTerminal::PASSWORD_MAX;
    // What was typed before the first line end.
    size_t line = 0;
    while (line < length && text[line] != '\r' && text[line] != '\n')
        ++line;

    std::string typed;
    size_t at = 0;
    while (at < length) {
        const size_t n = std::min(step, length - at);
        const long used = QD::RTerminal::TakePasswordInput(typed, text + at, n);
        check(typed.size() <= max && typed.find_first_of("\r\n") == std::string::npos);
        if (used < 0) {
            check(typed == std::string(text, at + n));
            at += n;
            continue;
        }
        check(size_t(used) <= n);
        if (line > max) {
            // Too long: the read is used up and the password is one no phone has.
            check(typed == std::string(1, '\0') && size_t(used) == n);
        } else {
            check(typed == std::string(text, line) && at + size_t(used) > line);
            const size_t end = at + size_t(used);
            // One line end, of one or two bytes ("\r\n", "\r\0" within the read).
            check(end == line + 1 || (end == line + 2 && text[line] == '\r' &&
                                       (text[line + 1] == '\n' || text[line + 1] == '\0')));
        }
        return 0;
    }
    check(line == length && line <= max && typed == std::string(text, length));
    return 0;
}
