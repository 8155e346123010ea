// Regular expressions: one compiled POSIX expression of the C library, asked
// whether and where a text matches, for its groups, and to replace matched text.
#pragma once

#include "core/qd_string.h"

#include <regex.h>
#include <vector>

namespace QD {

class RegEx {
public:
    // flags are regcomp's (REG_EXTENDED, REG_ICASE, REG_NEWLINE, ...); REG_NOSUB is
    // ignored, since positions are reported. A pattern that does not compile leaves
    // an object that matches nothing.
    RegEx(const char* pattern, int flags);
    virtual ~RegEx();

    RegEx(const RegEx&) = delete;
    RegEx& operator=(const RegEx&) = delete;

    // True when the expression matches text from offset on (an offset outside the
    // text matches nothing).
    bool match(const char* text, int offset) const;
    // The text of the first match; empty when there is none.
    String match_text(const char* text) const;
    // Start of the first match and, when length is not null, its length; -1 when
    // there is none.
    int find(const char* text, int* length) const;
    // Clears out and fills it with the whole match and then each group, at most max
    // strings; a group that did not take part ends the list. The number added.
    int match_groups(const char* text, std::vector<String>& out, int max) const;
    // Up to max_count times: searches text from its start and replaces the part
    // that `group` matched (0: the whole match) by replacement. Returns the number
    // of matches found, also those whose group did not take part.
    int replace(String& text, const char* replacement, int group, int max_count) const;

private:
    regex_t* expression_;
};

// The same, with letter case ignored (REG_EXTENDED | REG_ICASE).
class RegExIgnoreCase : public RegEx {
public:
    explicit RegExIgnoreCase(const char* pattern);
};

} // namespace QD
