// The locale class the program instantiates (ESL_Singleton<QD::TovLocale>): it
// applies a locale by its full name and, from the name's code set, chooses how the
// display draws the codes 0xA0..0xFF (Display_Charset). It also offers the list of
// punctuation characters for text entry, translated through the catalogue.
#pragma once

#include "core/display_glyphs.h"
#include "core/qd_locale.h"

#include <atomic>

namespace QD {

class TovLocale : public Locale {
public:
    TovLocale();
    ~TovLocale() override;

    using Locale::set_locale;
    // Under the object's monitor: the base's set_locale(locale, null, null), then
    // the display character set of the name's code set (the part after the first
    // '.', up to an '@'). 0, or the base's -1. A code set the display does not
    // know is logged and leaves the display as it was; the call still succeeds.
    virtual int set_locale(const char* locale);

    // The punctuation characters offered for text entry, in the display's codes:
    // translate() of the built-in list, so a catalogue may give another one.
    static String punctuation();
};

} // namespace QD

// The character set the display draws codes 0xA0..0xFF in: one glyph table per
// ISO 8859 part. Process-wide as ESL_Singleton<Display_Charset>; starts with
// ISO 8859-5.
class Display_Charset {
public:
    Display_Charset();

    // Code sets compare in capitals: "ISO88591" or "" (part 1), "ISO88592" ..
    // "ISO88599", "ISO885910", "ISO885911", "ISO885913" .. "ISO885916". 0 and the
    // table switched, or -1 and the table kept.
    int select(const char* codeset);

    // The 11 glyph bytes of a character (taken as unsigned): the fixed table below
    // 0xA0, the selected one from there.
    const unsigned char* glyph(char c) const;

private:
    std::atomic<const Display_Glyph*> table;
};
