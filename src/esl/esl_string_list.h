// String lists: an ESL_Pointer_Vector<ESL_String> whose slots each hold one string.
// These functions are the only way strings enter and leave such a list.
//
// The packed form ("multi string") is a run of NUL-terminated strings ended by one
// more NUL; the ini readers return sections in it, one key=value entry a string.
// Key matching: a string matches a key when it holds '=', the text before its
// first '=' is exactly as long as the key and equals it ignoring case.
#pragma once

#include "esl/esl_string.h"
#include "esl/esl_types.h"
#include "esl/esl_vector.h"

#include <cstddef>

// Appends a new string equal to s; returns its index.
ESL_UINT32 esl_add_string(ESL_Pointer_Vector<ESL_String>& list, const char* s);
ESL_UINT32 esl_add_string(ESL_Pointer_Vector<ESL_String>& list, const ESL_String& s);

// Destroys every string and empties the list.
void esl_clear_strings(ESL_Pointer_Vector<ESL_String>& list);

// Appends a copy of every string of source (destination is not cleared first).
void esl_copy_strings(ESL_Pointer_Vector<ESL_String>& destination,
                      const ESL_Pointer_Vector<ESL_String>& source);

// Removes the string at index; later strings move down by one.
void esl_remove_string_at(ESL_Pointer_Vector<ESL_String>& list, ESL_UINT32 index);

// Index of the first string equal to s, or -1.
int esl_find_string(const ESL_Pointer_Vector<ESL_String>& list, const char* s);

// Same size and every pair equal.
bool esl_strings_equal(const ESL_Pointer_Vector<ESL_String>& a, const ESL_Pointer_Vector<ESL_String>& b);

// Clears the list, then adds one string per NUL-terminated run within the length
// bytes at text. An empty run (two NULs in a row, or a NUL first) ends the list;
// bytes after the last NUL are not taken.
void esl_split_multi_string(ESL_Pointer_Vector<ESL_String>& list, const char* text, size_t length);

// Bytes the packed form of the list needs: 1 + (length + 1) of every non-empty string.
size_t esl_multi_string_size(const ESL_Pointer_Vector<ESL_String>& list);

// Writes the packed form within size bytes (size must not be 0); a string that
// does not fit is cut and still terminated. Returns the position of the final NUL.
char* esl_pack_multi_string(const ESL_Pointer_Vector<ESL_String>& list, char* buffer, size_t size);

// Every string followed by "\r\n".
ESL_String esl_join_lines(const ESL_Pointer_Vector<ESL_String>& list);

// Reads a text file into one string per line (CR LF, LF and a lone CR each end a
// line). false when the file cannot be read; the list is then untouched.
// The name is used as given: callers map phone paths to the simulation root.
bool esl_load_lines(ESL_Pointer_Vector<ESL_String>& list, const char* file_name);

// Text before the first '=' of the string at index (the whole string without '='),
// and the text after it (empty without '=').
ESL_String esl_string_key_at(const ESL_Pointer_Vector<ESL_String>& list, ESL_UINT32 index);
ESL_String esl_string_value_at(const ESL_Pointer_Vector<ESL_String>& list, ESL_UINT32 index);

// The value of the first string whose key matches; empty when none does.
ESL_String esl_string_find_value(const ESL_Pointer_Vector<ESL_String>& list, const char* key);

// Appends key=value.
void esl_add_key_value(ESL_Pointer_Vector<ESL_String>& list, const char* key, const char* value);

// The first string whose key matches becomes key=value; without one, appends it.
void esl_set_key_value(ESL_Pointer_Vector<ESL_String>& list, const char* key, const char* value);

// Sorts by key (text before the first '='): bytes compared over the shorter key,
// and on an equal prefix the shorter key first.
void esl_sort_by_key(ESL_Pointer_Vector<ESL_String>& list);
