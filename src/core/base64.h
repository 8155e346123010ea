// Base64 text (the standard alphabet, '=' padding) of bytes, and back.
#pragma once

#include <cstddef>

// Encodes count bytes into out (size bytes), breaking lines with LF after every
// line_length characters rounded down to a multiple of 4 (below 4: one line); a
// text with line breaks ends with LF. Always NUL-terminated on success. Returns 0,
// or 12 (ENOMEM) when out is too small (out then holds an unterminated part).
int base64_encode(const void* data, size_t count, char* out, size_t size, unsigned line_length);

// Decodes text into out (size bytes), skipping CR and LF; '=' or the end of the text
// ends the data. The number of bytes written, -22 (EINVAL) for a character outside
// the alphabet, or -12 (ENOMEM) when out is too small.
int base64_decode(const char* text, void* out, size_t size);
