#include "core/qd_regex.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace QD {

RegEx::RegEx(const char* pattern, int flags) : expression_(nullptr) {
    if (pattern == nullptr)
        return;
    regex_t* re = new (std::nothrow) regex_t;
    if (re == nullptr)
        return;
    // REG_NOSUB leaves the match slots unwritten, and every question but match()
    // reads them: compile without it (it only saves work, the matches are the same).
    if (::regcomp(re, pattern, flags & ~REG_NOSUB) != 0) {
        ::regfree(re);
        delete re;
        return;
    }
    expression_ = re;
}

RegEx::~RegEx() {
    if (expression_) {
        ::regfree(expression_);
        delete expression_;
    }
}

bool RegEx::match(const char* text, int offset) const {
    if (expression_ == nullptr || text == nullptr || offset < 0 || static_cast<size_t>(offset) > std::strlen(text))
        return false;
    regmatch_t slot;
    return ::regexec(expression_, text + offset, 1, &slot, 0) == 0;
}

String RegEx::match_text(const char* text) const {
    regmatch_t slot;
    if (expression_ == nullptr || text == nullptr || ::regexec(expression_, text, 1, &slot, 0) != 0)
        return String();
    return String(text + slot.rm_so, static_cast<size_t>(slot.rm_eo - slot.rm_so), 0);
}

int RegEx::find(const char* text, int* length) const {
    regmatch_t slot;
    if (expression_ == nullptr || text == nullptr || ::regexec(expression_, text, 1, &slot, 0) != 0)
        return -1;
    if (length)
        *length = static_cast<int>(slot.rm_eo - slot.rm_so);
    return static_cast<int>(slot.rm_so);
}

int RegEx::match_groups(const char* text, std::vector<String>& out, int max) const {
    if (expression_ == nullptr || text == nullptr || max < 0)
        return 0;
    regmatch_t* slots = static_cast<regmatch_t*>(std::calloc(max > 0 ? static_cast<size_t>(max) : 1, sizeof(regmatch_t)));
    if (slots == nullptr)
        return 0;
    // The groups are cut from a copy, so that the text may change meanwhile.
    char* copy = ::strdup(text);
    if (copy == nullptr) {
        std::free(slots);
        return 0;
    }
    out.clear();
    int added = 0;
    if (::regexec(expression_, copy, static_cast<size_t>(max), slots, 0) == 0) {
        for (int i = 0; i < max && slots[i].rm_so >= 0; ++i) {
            out.push_back(String(copy + slots[i].rm_so, static_cast<size_t>(slots[i].rm_eo - slots[i].rm_so), 0));
            ++added;
        }
    }
    std::free(copy);
    std::free(slots);
    return added;
}

int RegEx::replace(String& text, const char* replacement, int group, int max_count) const {
    if (expression_ == nullptr || group < 0)
        return 0;
    const size_t count = static_cast<size_t>(group) + 1;
    regmatch_t* slots = static_cast<regmatch_t*>(std::calloc(count, sizeof(regmatch_t)));
    if (slots == nullptr)
        return 0;
    const char* with = replacement ? replacement : "";
    std::string work(text.c_str(), text.length());
    int found = 0;
    // Each round searches the changed text from its start again; max_count bounds
    // the rounds when a replacement matches itself.
    while (found < max_count && ::regexec(expression_, work.c_str(), count, slots, 0) == 0) {
        ++found;
        if (slots[group].rm_so >= 0)
            work.replace(static_cast<size_t>(slots[group].rm_so), static_cast<size_t>(slots[group].rm_eo - slots[group].rm_so),
                         with);
    }
    std::free(slots);
    text = String(work.c_str(), work.size(), 0);
    return found;
}

RegExIgnoreCase::RegExIgnoreCase(const char* pattern) : RegEx(pattern, REG_EXTENDED | REG_ICASE) {}

} // namespace QD
