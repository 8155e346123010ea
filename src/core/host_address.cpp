#include "core/host_address.h"

#include <arpa/inet.h>
#include <string>

namespace QD {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads the four numbers; `padded` tells whether one had a leading zero.
bool read_numbers(const char* text, uint32_t* address, bool* padded) {
    if (!text)
        return false;
    uint32_t value = 0;
    *padded = false;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.')
            return false;
        const char* start = p;
        unsigned number = 0;
        while (is_digit(*p) && p - start < 3)
            number = number * 10 + unsigned(*p++ - '0');
        if (p == start || is_digit(*p) || number > 255)
            return false;
        if (*start == '0' && p - start > 1)
            *padded = true;
        value = (value << 8) | number;
    }
    if (*p != '\0')
        return false;
    if (address)
        *address = value;
    return true;
}

} // namespace

bool ReadIpv4Text(const char* text, uint32_t* address) {
    bool padded;
    return read_numbers(text, address, &padded);
}

bool IsIpv4Text(const char* text) {
    bool padded;
    return read_numbers(text, nullptr, &padded) && !padded;
}

bool IsHostText(const char* text) {
    if (!text || !*text)
        return false;
    if (IsIpv4Text(text))
        return true;
    std::string name(text);
    if (name.back() == '.')
        name.pop_back();
    if (name.empty() || name.size() > 253)
        return false;
    size_t start = 0;
    for (;;) {
        size_t end = name.find('.', start);
        if (end == std::string::npos)
            end = name.size();
        if (end == start || end - start > 63 || name[start] == '-' || name[end - 1] == '-')
            return false;
        for (size_t i = start; i < end; ++i)
            if (!is_digit(name[i]) && !is_letter(name[i]) && name[i] != '-' && name[i] != '_')
                return false;
        if (end == name.size())
            return is_letter(name[start]);
        start = end + 1;
    }
}

const char* const kIpv4TextRule = "an address is four decimal numbers from 0 to 255";

HostTextKind ReadHostText(const char* text, uint32_t* address) {
    if (!text || !*text)
        return HostTextKind::NoHost;
    uint32_t read;
    if (ReadIpv4Text(text, &read)) {
        if (address)
            *address = read;
        return HostTextKind::Address;
    }
    bool numeric = true;
    for (const char* p = text; *p && numeric; ++p)
        numeric = is_digit(*p) || *p == '.';
    in_addr lenient;
    if (numeric || ::inet_aton(text, &lenient) != 0)
        return HostTextKind::NoHost;
    return HostTextKind::Name;
}

} // namespace QD
