#include "ui/ui_text.h"

#include "core/qd_locale.h"

#include <cstring>

namespace QD {

String format_conversions(const char* format) {
    String kinds;
    for (const char* p = format; p && *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        // Flags, width, precision and length; a '*' or '$' is a conversion of
        // its own here, so a text taking more arguments never matches.
        while (*p && std::strchr("-+ #0123456789.'lhzjtLq", *p))
            ++p;
        if (!*p)
            break;
        const char kind[3] = {'%', *p, '\0'};
        kinds += kind;
    }
    return kinds;
}

String translated_format(const char* key) {
    String format = Locale::translate(key);
    if (format_conversions(format.c_str()) != format_conversions(key))
        return String(key);
    return format;
}

} // namespace QD
