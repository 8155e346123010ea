#include "core/meminfo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The number after "<key>:" at the start of a line of text.
bool field(const char* text, const char* key, unsigned long* value) {
    size_t n = std::strlen(key);
    for (const char* line = text; line && *line; line = std::strchr(line, '\n') ? std::strchr(line, '\n') + 1 : nullptr) {
        if (std::strncmp(line, key, n) != 0 || line[n] != ':')
            continue;
        const char* p = line + n + 1;
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p < '0' || *p > '9')
            return false;
        char* end;
        errno = 0;
        unsigned long v = std::strtoul(p, &end, 10);
        if (errno != 0)
            return false;
        *value = v;
        return true;
    }
    return false;
}

} // namespace

bool parse_meminfo_kb(const char* text, Meminfo_Kb* out) {
    if (text == nullptr || out == nullptr)
        return false;
    Meminfo_Kb m;
    if (!field(text, "MemTotal", &m.total) || !field(text, "MemFree", &m.free) ||
        !field(text, "Buffers", &m.buffers) || !field(text, "Cached", &m.cached))
        return false;
    *out = m;
    return true;
}
