// A value of a posted form as a browser sends it.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

namespace qdtest {

// Every byte but letters and digits as "%XX".
inline std::string form_encode(const std::string& text) {
    std::string out;
    char hex[4];
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out += char(c);
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

} // namespace qdtest
