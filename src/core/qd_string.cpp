#include "core/qd_string.h"

#include "esl/esl_exception.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace QD {

namespace detail {
char* (*string_copy)(const char*) = ::strdup;
}

String& String::format(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vformat(format, ap);
    va_end(ap);
    return *this;
}

String String::substr(size_t pos, int len) const {
    const size_t n = length();
    if (pos >= n)
        return String();
    if (len >= 0 && pos + static_cast<size_t>(len) < n)
        return String(c_str() + pos, static_cast<size_t>(len), 0);
    return String(c_str() + pos, n - pos, 0);
}

String& String::replace(const char* from, const char* to, int count) {
    if (!from || !*from)
        return *this;
    if (!to)
        to = "";
    const size_t from_len = std::strlen(from);
    const size_t to_len = std::strlen(to);

    size_t found = 0;
    for (const char* p = std::strstr(c_str(), from); p; p = std::strstr(p + from_len, from))
        ++found;
    const size_t number = (count < 0 || static_cast<size_t>(count) >= found) ? found : static_cast<size_t>(count);

    char* copy = detail::string_copy(c_str());
    if (!copy) {
        std::fprintf(stderr, "Failure in String::replace(%s, %s, %d)\n", from, to, count);
        return *this;
    }

    size_t capacity = length() + 1;
    if (to_len >= from_len)
        capacity += (to_len - from_len) * number;
    else
        capacity -= (from_len - to_len) * number;
    String result(capacity);
    const char* rest = copy;
    for (size_t left = number; left != 0; --left) {
        const char* hit = std::strstr(rest, from);
        if (!hit)
            break;
        result.append(rest, static_cast<size_t>(hit - rest));
        result.append(to, to_len);
        rest = hit + from_len;
    }
    result.append(rest, std::strlen(rest));
    std::free(copy);
    *this = result;
    return *this;
}

String operator+(const String& left, const char* right) {
    String s(left);
    s += right;
    return s;
}

String operator+(const char* left, const String& right) {
    String s(left);
    s += right;
    return s;
}

String operator+(const String& left, const String& right) {
    String s(left);
    s += right;
    return s;
}

} // namespace QD

namespace {

bool in_set(char c, const char* set) {
    if (!set)
        return std::isspace(static_cast<unsigned char>(c)) != 0;
    return c != '\0' && std::strchr(set, c) != nullptr;
}

} // namespace

QD::String trim_right(const char* s, const char* set) {
    size_t n = std::strlen(s);
    while (n > 0 && in_set(s[n - 1], set))
        --n;
    return QD::String(s, n, 0);
}

QD::String trim_left(const char* s, const char* set) {
    while (*s && in_set(*s, set))
        ++s;
    return QD::String(s);
}

QD::String trim(const char* s, const char* set) {
    return trim_left(trim_right(s, set).c_str(), set);
}

int split_string(const char* s, std::vector<QD::String>& out, const char* sep, int max) {
    out.clear();
    const size_t sep_len = sep ? std::strlen(sep) : 0;
    int splits = 0;
    const char* rest = s;
    if (sep_len != 0) {
        for (const char* hit = std::strstr(rest, sep); hit; hit = std::strstr(rest, sep)) {
            out.push_back(QD::String(rest, static_cast<size_t>(hit - rest), 0));
            rest = hit + sep_len;
            ++splits;
            if (max > 0 && splits >= max)
                break;
        }
    }
    out.push_back(QD::String(rest));
    return splits + 1;
}

QD::String get_env(const char* name, const char* def) {
    const char* value = std::getenv(name);
    if (value)
        return QD::String(value);
    return QD::String(def);
}

size_t kstrftime(char* buf, size_t size, const char* format, const struct tm* tm) {
    const size_t n = std::strftime(buf, size, format, tm);
    if (n == 0)
        return 0;
    const char mark = tm->tm_hour < 12 ? 'a' : 'p';
    for (char* p = std::strstr(buf, "%f"); p; p = std::strstr(p + 1, "%f")) {
        *p = mark;
        std::memmove(p + 1, p + 2, std::strlen(p + 2) + 1);
    }
    return n;
}

namespace {
const char kDtmfChars[] = "0123456789*#ABCD";
}

char dtmf_digit_to_char(unsigned digit) {
    if (digit >= sizeof(kDtmfChars) - 1)
        throw ESL_Exception("unknown digit %d", static_cast<int>(digit));
    return kDtmfChars[digit];
}

int dtmf_char_to_digit(char c) {
    const char* p = c ? std::strchr(kDtmfChars, c) : nullptr;
    if (!p)
        throw ESL_Exception("unknown dtmf '%c'", c);
    return static_cast<int>(p - kDtmfChars);
}

bool string_list_contains(const std::vector<QD::String>& list, const char* s) {
    for (const QD::String& item : list)
        if (item == s)
            return true;
    return false;
}

std::vector<QD::String>& string_list_remove(std::vector<QD::String>& list, const char* s, bool all) {
    for (auto it = list.begin(); it != list.end();) {
        if (*it == s) {
            it = list.erase(it);
            if (!all)
                break;
        } else {
            ++it;
        }
    }
    return list;
}
