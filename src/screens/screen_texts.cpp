#include "screens/screen_texts.h"

#include "core/qd_locale.h"

#include <cstring>

namespace QD {

std::string FormatConversions(const char* format) {
    std::string kinds;
    for (const char* p = format; p && *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (*p && std::strchr("-+ #0123456789.*lhzjtLq", *p)) {
            if (*p == '*')
                kinds += "%*"; // a width or precision taken from the arguments
            ++p;
        }
        if (!*p)
            break;
        kinds += '%';
        kinds += *p;
    }
    return kinds;
}

String TranslatedFormat(const char* format) {
    String translated = Locale::translate(format);
    if (FormatConversions(translated.c_str()) != FormatConversions(format))
        return String(format);
    return translated;
}

} // namespace QD
