// Invariant checks of the foundation library and of the program.
//
// A failed ESL_ASSERT prints "Assertion failed:" with the line, the file and the
// condition's source text to standard error, then the raw instruction address of
// every stack frame, and aborts the process (SIGABRT). Nothing is unwound.
#pragma once

// Prints the report and the stack frames and aborts; never returns. The int result
// only exists so that ESL_ASSERT can chain esl_debug_break() after it.
[[noreturn]] int esl_assertion_failed(const char* file, int line, const char* condition);

// Does nothing: a fixed place for a debugger breakpoint.
void esl_debug_break();

// Prints "Stack trace:", one "0x..." line per frame (innermost first) and a line of
// 80 hyphens to standard error.
void esl_print_stack_trace();

#define ESL_ASSERT(condition)                                                  \
    do {                                                                       \
        if (!(condition)) {                                                    \
            if (esl_assertion_failed(__FILE__, __LINE__, #condition))          \
                esl_debug_break();                                             \
        }                                                                      \
    } while (0)
