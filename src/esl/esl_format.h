// The library's own printf-style formatter.
//
// The engine esl_vformat writes into a caller-described window and calls a flush
// callback when the window is full. Front ends: bounded formatting into an array
// (esl_snprintf), to a C stream (esl_fprintf), and the library's diagnostic print
// to standard error (esl_printf).
//
// Conversions: d i u o x X c s e E f g G n % with the flags - + blank # 0, a width
// and a precision (both may be '*'), and the size letters h, l (long) and q (64-bit).
// "%p" followed by a letter formats an object:
//   %pp  pointer (void*), lower-case hexadecimal without 0x and leading zeros
//   %pa  IPv4 address, 32-bit unsigned in host order, as a dotted quad
//   %pA  IPv4 address, 32-bit unsigned in network order, as a dotted quad
//   %pB  pointer to 16 IPv6 address bytes (mapped IPv4 as ::ffff:a.b.c.d)
//   %pb  as %pB, mapped IPv4 addresses as a bare dotted quad
// Other letters are added with esl_register_format_extension; an unknown letter
// prints "bogus %p" and consumes one pointer-sized argument.
//
// The front ends carry no printf format attribute on purpose: the %p letters take
// arguments that the compiler's printf checks would reject.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// The output window. A caller that needs more state in its flush callback puts the
// window first in a record of its own.
struct esl_format_buffer {
    char* next;  // where the next character goes
    char* end;   // one past the last byte the engine may write
};

// Called when a character must be written and next has reached end. Makes room by
// setting next and end and returns 0, or returns non-zero to stop the formatting.
typedef int (*esl_format_flush)(esl_format_buffer* buffer);

// Handler of a "%p" letter: receives the argument, a work area and, in *length, the
// work area's capacity (ESL_FORMAT_WORK_SIZE). Writes its text anywhere in the work
// area (or returns static text), stores the text's length without NUL in *length and
// returns a pointer to the text's first character.
typedef char* (*esl_format_extension)(const void* argument, char* work, int* length);

// Capacity of the per-conversion work area.
constexpr int ESL_FORMAT_WORK_SIZE = 512;

// The engine. A null flush callback stands for one that always fails. Returns the
// number of characters produced, or -1 when the flush callback returned non-zero.
// Never writes a terminating NUL.
int esl_vformat(esl_format_flush flush, esl_format_buffer* buffer, const char* format, va_list args);

// Bounded formatting into buffer[size]. Size 0 writes nothing and returns 0.
// Otherwise the text is always NUL-terminated; the result is the number of
// characters produced, or size itself when the text was cut to size - 1 characters.
int esl_snprintf(char* buffer, std::size_t size, const char* format, ...);
int esl_vsnprintf(char* buffer, std::size_t size, const char* format, va_list args);

// Formatting to a C stream; the stream stays locked for the whole call, so one
// call's output is never interleaved with another thread's. Returns the count.
int esl_vfprintf(FILE* stream, const char* format, va_list args);
int esl_fprintf(FILE* stream, const char* format, ...);

// Adds a "%p" letter ('A'-'Z', 'a'-'z'). The first handler of a letter stays;
// errors are printed to standard error.
void esl_register_format_extension(char letter, esl_format_extension handler);

// The library's diagnostic print: formats to standard error and flushes it.
void esl_printf(const char* format, ...);
