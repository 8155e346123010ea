#include "core/tov_locale.h"

#include "esl/esl_singleton.h"

#include <cstring>

namespace QD {

namespace {

// . , : ; - _ # * ( ) ' " @ & % / \ < > ~ + ÷ = ± µ ° ? ! § $ € ¥ in the display's codes.
const char kPunctuation[33] = {
    '\x2E', '\x2C', '\x3A', '\x3B', '\x2D', '\x5F', '\x23', '\x2A', '\x28', '\x29', '\x27',
    '\x22', '\x40', '\x26', '\x25', '\x2F', '\x5C', '\x3C', '\x3E', '\x7E', '\x2B', '\x81',
    '\x3D', '\x82', '\x83', '\x84', '\x3F', '\x21', '\x87', '\x24', '\x88', '\x89', '\0',
};

} // namespace

TovLocale::TovLocale() = default;

TovLocale::~TovLocale() = default;

int TovLocale::set_locale(const char* locale) {
    MonitorLock lock(this);
    const int r = Locale::set_locale(locale, nullptr, nullptr);
    if (r != 0 || !locale)
        return r;

    String codeset;
    if (const char* dot = std::strchr(locale, '.')) {
        const char* start = dot + 1;
        const char* at = std::strchr(start, '@');
        codeset = at ? String(start, static_cast<size_t>(at - start), 0) : String(start);
    }
    if (ESL_Singleton<Display_Charset>::instance()->select(codeset.c_str()) != 0)
        error("set_locale: set_charmap() failed");
    return 0;
}

String TovLocale::punctuation() {
    return translate(kPunctuation);
}

} // namespace QD

namespace {

struct Charset_Name {
    const char* name;
    const Display_Glyph* table;
};

// In the order they are compared; there is no part 12.
const Charset_Name kCharsets[] = {
    {"ISO88591", display_glyphs_iso8859_1},   {"", display_glyphs_iso8859_1},
    {"ISO88592", display_glyphs_iso8859_2},   {"ISO88593", display_glyphs_blank},
    {"ISO88594", display_glyphs_blank},       {"ISO88595", display_glyphs_iso8859_5},
    {"ISO88596", display_glyphs_blank},       {"ISO88597", display_glyphs_blank},
    {"ISO88598", display_glyphs_blank},       {"ISO88599", display_glyphs_blank},
    {"ISO885910", display_glyphs_blank},      {"ISO885911", display_glyphs_blank},
    {"ISO885913", display_glyphs_blank},      {"ISO885914", display_glyphs_blank},
    {"ISO885915", display_glyphs_iso8859_15}, {"ISO885916", display_glyphs_blank},
};

// Longer than every name above: such a code set matches nothing.
constexpr size_t kLongestName = 9;

} // namespace

Display_Charset::Display_Charset() : table(display_glyphs_iso8859_5) {}

int Display_Charset::select(const char* codeset) {
    if (!codeset)
        return -1;
    const size_t length = std::strlen(codeset);
    if (length > kLongestName)
        return -1;
    char upper[kLongestName + 1];
    for (size_t i = 0; i <= length; ++i) {
        const char c = codeset[i];
        upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    for (const Charset_Name& charset : kCharsets) {
        if (std::strcmp(upper, charset.name) == 0) {
            table.store(charset.table);
            return 0;
        }
    }
    return -1;
}

const unsigned char* Display_Charset::glyph(char c) const {
    const unsigned code = static_cast<unsigned char>(c);
    if (code < 0xA0)
        return display_glyphs_low[code];
    return table.load()[code - 0xA0];
}
