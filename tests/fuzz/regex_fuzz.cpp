// Regular expressions: any pattern with any flags, asked every question about any
// text. No read of unset match slots, no crash. Patterns are the program's own,
// not outside input, so the harness keeps away from what is merely slow in the C
// library's matcher: patterns and texts are short, with at most four repetition
// operators (each nesting doubles its work) and no back-references.
#include "core/qd_regex.h"
#include "fuzz_support.h"

#include <regex.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qdfuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t kMaxPattern = 32, kMaxText = 256;
    if (size == 0)
        return 0;
    const uint8_t pick = data[0];
    std::string pattern, text;
    qdfuzz::split(data + 1, size - 1, pattern, text);
    if (pattern.size() > kMaxPattern || text.size() > kMaxText || pattern.find('\\') != std::string::npos)
        return 0;
    int repeats = 0;
    for (char c : pattern)
        repeats += c == '*' || c == '+' || c == '?' || c == '{';
    if (repeats > 4)
        return 0;
    int flags = 0;
    if (pick & 1)
        flags |= REG_EXTENDED;
    if (pick & 2)
        flags |= REG_ICASE;
    if (pick & 4)
        flags |= REG_NEWLINE;
    if (pick & 8)
        flags |= REG_NOSUB;

    QD::RegEx re(pattern.c_str(), flags);
    const char* t = text.c_str();
    re.match(t, (pick >> 4) % 4);
    QD::String found = re.match_text(t);
    int length = -1;
    int at = re.find(t, &length);
    if (at >= 0 && (length < 0 || static_cast<size_t>(at) + static_cast<size_t>(length) > text.size()))
        __builtin_trap();
    std::vector<QD::String> groups;
    re.match_groups(t, groups, (pick >> 4) % 6);
    QD::String work(t);
    re.replace(work, "<>", (pick >> 6) % 3, 4);
    return 0;
}
