#include "esl/esl_assert.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <unwind.h>

namespace {

// One "0x%08lx\n" line without the formatter (kept minimal: this runs while the
// process is failing).
int format_frame_line(char* out, std::uintptr_t address)
{
    char digits[2 * sizeof(address)];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[address & 0xf];
        address >>= 4;
    } while (address != 0);
    while (n < 8)
        digits[n++] = '0';
    int len = 0;
    out[len++] = '0';
    out[len++] = 'x';
    while (n > 0)
        out[len++] = digits[--n];
    out[len++] = '\n';
    return len;
}

_Unwind_Reason_Code write_frame(struct _Unwind_Context* context, void* arg)
{
    int fd = *static_cast<int*>(arg);
    char line[32];
    int len = format_frame_line(line, static_cast<std::uintptr_t>(_Unwind_GetIP(context)));
    ssize_t written = write(fd, line, static_cast<size_t>(len));
    (void)written;
    return _URC_NO_REASON;
}

// Writes one line per frame, innermost first, straight to the descriptor.
void walk_frames(int fd)
{
    _Unwind_Backtrace(write_frame, &fd);
}

} // namespace

int esl_assertion_failed(const char* file, int line, const char* condition)
{
    bool tty = isatty(fileno(stderr)) != 0;
    const char* red = tty ? "\033[01;31m" : "";
    const char* yellow = tty ? "\033[01;33m" : "";
    const char* reset = tty ? "\033[0m" : "";

    flockfile(stderr);
    std::fprintf(stderr, "%sAssertion failed:\nline %s%d%s, file %s'%s'%s\nCondition: %s'%s'%s\n",
                 red, yellow, line, red, yellow, file ? file : "(null)", red, yellow,
                 condition ? condition : "(null)", reset);
    std::fprintf(stderr, "%s", reset);
    std::fflush(stderr);
    walk_frames(fileno(stderr));
    funlockfile(stderr);
    std::abort();
}

void esl_debug_break()
{
    // A fixed place for a breakpoint; keep the call from being optimised away.
    __asm__ __volatile__("" ::: "memory");
}

void esl_print_stack_trace()
{
    flockfile(stderr);
    std::fputs("Stack trace:\n", stderr);
    std::fflush(stderr);
    walk_frames(fileno(stderr));
    std::fputs("--------------------------------------------------------------------------------\n", stderr);
    funlockfile(stderr);
}
