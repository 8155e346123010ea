// How an editor may leave a downloaded settings file: its line ends changed
// from CR LF to LF, or blanks added at the end of its lines.
#pragma once

#include <string>

namespace webtest {

inline std::string without_cr(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '\r')
            out += c;
    return out;
}

// Blanks (spaces and a tab) at the end of every line, before its CR LF or LF.
inline std::string with_blanks_at_line_ends(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            const bool cr = !out.empty() && out.back() == '\r';
            if (cr)
                out.pop_back();
            out += cr ? " \t \r\n" : "  \t\n";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace webtest
