// QD::String, the string of the application (an ESL_String with a few operations
// added), and the text functions the subsystems share.
#pragma once

#include "esl/esl_string.h"

#include <cstddef>
#include <ctime>
#include <type_traits>
#include <vector>

namespace QD {

class String : public ESL_String {
public:
    String() {}
    String(const char* text, size_t reserve = 0) : ESL_String(text, reserve) {}
    String(const char* buffer, size_t length, size_t capacity) : ESL_String(buffer, length, capacity) {}
    // An empty string with its own buffer of at least this capacity.
    template <typename I, typename std::enable_if<std::is_integral<I>::value && !std::is_same<I, bool>::value &&
                                                      !std::is_same<I, char>::value,
                                                  int>::type = 0>
    explicit String(I capacity) : ESL_String(capacity) {}
    String(const String& other) : ESL_String(other) {}
    String(const ESL_String& other) : ESL_String(other) {}
    ~String() {}

    String& operator=(const String& other) {
        ESL_String::operator=(other);
        return *this;
    }
    String& operator=(const char* text) {
        ESL_String::operator=(text);
        return *this;
    }

    size_t length() const { return ESL_String::length(); }

    using ESL_String::operator==;
    using ESL_String::operator!=;
    bool operator==(const char* text) const { return compare(text) == 0; }
    bool operator!=(const char* text) const { return compare(text) != 0; }

    String& operator+=(const char* text) {
        ESL_String::operator+=(text);
        return *this;
    }
    String& operator+=(const String& other) {
        ESL_String::operator+=(other);
        return *this;
    }

    // The characters, or null when the string is empty.
    const char* c_str_or_null() const { return length() ? c_str() : nullptr; }

    // Replaces the contents with the formatted text (the ESL formatter).
    String& format(const char* format, ...);

    // len < 0: to the end. pos at or beyond the length gives the empty string.
    String substr(size_t pos, int len) const;

    // Replaces `count` non-overlapping occurrences of `from` by `to`, all of them
    // when count is negative. An empty `from` matches nothing.
    String& replace(const char* from, const char* to, int count);
};

String operator+(const String& left, const char* right);
String operator+(const char* left, const String& right);
String operator+(const String& left, const String& right);

} // namespace QD

// s without its trailing (leading) characters of `set`; white space when set is null.
QD::String trim_right(const char* s, const char* set);
QD::String trim_left(const char* s, const char* set);
QD::String trim(const char* s, const char* set);

// Cuts s at every `sep` (at most `max` times when max > 0) into `out`; returns the
// number of pieces. An empty separator matches nothing (one piece).
int split_string(const char* s, std::vector<QD::String>& out, const char* sep, int max);

// The environment variable's value; `def` (or the empty string) when it is unset.
QD::String get_env(const char* name, const char* def);

// strftime with "%f": 'a' before noon, 'p' from noon on.
size_t kstrftime(char* buf, size_t size, const char* format, const struct tm* tm);

// DTMF digit numbers 0..15 and their characters "0123456789*#ABCD"; anything else
// throws ESL_Exception.
char dtmf_digit_to_char(unsigned digit);
int dtmf_char_to_digit(char c);

bool string_list_contains(const std::vector<QD::String>& list, const char* s);
std::vector<QD::String>& string_list_remove(std::vector<QD::String>& list, const char* s, bool all);

namespace QD {
namespace detail {
// The private copy String::replace works on; tests replace it to make it fail.
extern char* (*string_copy)(const char*);
} // namespace detail
} // namespace QD
