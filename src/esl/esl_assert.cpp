#include "esl/esl_assert.h"

#include "esl/esl_format.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <unwind.h>

namespace {

_Unwind_Reason_Code write_frame(struct _Unwind_Context* context, void* arg)
{
    int fd = *static_cast<int*>(arg);
    // Full 64-bit addresses: a frame address cut to 32 bits could not be resolved.
    char line[32];
    int len = esl_snprintf(line, sizeof line, "0x%08lx\n", static_cast<unsigned long>(_Unwind_GetIP(context)));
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
    esl_fprintf(stderr, "%sAssertion failed:\nline %s%d%s, file %s'%s'%s\nCondition: %s'%s'%s\n", red, yellow,
                line, red, yellow, file, red, yellow, condition, reset);
    esl_fprintf(stderr, "%s", reset);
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
    esl_fprintf(stderr, "Stack trace:\n");
    std::fflush(stderr);
    walk_frames(fileno(stderr));
    std::fputs("--------------------------------------------------------------------------------\n", stderr);
    funlockfile(stderr);
}
