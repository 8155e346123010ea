// Display character sets: the glyph tables, choosing the table for codes 0xA0..0xFF
// by code set and by locale name, and the punctuation list for text entry.
#include "core/display_glyphs.h"
#include "core/tov_locale.h"

#include "core/locale_fixture.h"

#include "esl/esl_singleton.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using coretest::LocaleTest;

std::vector<int> bytes_of(const unsigned char* glyph) {
    return std::vector<int>(glyph, glyph + DISPLAY_GLYPH_ROWS);
}

bool is_blank(const unsigned char* glyph) {
    for (int r = 0; r < DISPLAY_GLYPH_ROWS; ++r)
        if (glyph[r])
            return false;
    return true;
}

const Display_Glyph* table_in_use(const Display_Charset& charset) {
    // Every table entry is its own array: the glyph of 0xA0 tells the table.
    return reinterpret_cast<const Display_Glyph*>(charset.glyph('\xA0'));
}

using GlyphTest = ::testing::Test;

TEST_F(GlyphTest, TheGlyphsTheDisplayDefinesAreExact) {
    Display_Charset charset;
    struct Case {
        char code;
        std::vector<int> rows;
    } cases[] = {
        {'0', {0x38, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x38, 0x00, 0x00, 0x00}},
        {'A', {0x10, 0x28, 0x28, 0x28, 0x44, 0x7C, 0x82, 0x82, 0x00, 0x00, 0x00}},
        {'\x9F', {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0x00}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bytes_of(charset.glyph(c.code)), c.rows) << static_cast<int>(static_cast<unsigned char>(c.code));
}

TEST_F(GlyphTest, LevelBarsFillTwoRowsMoreEachUpFromTheBottomRow) {
    Display_Charset charset;
    for (int bar = 0; bar < 5; ++bar) {
        const int filled = 2 * (bar + 1);
        std::vector<int> want(DISPLAY_GLYPH_ROWS, 0);
        for (int r = 10 - filled; r < 10; ++r)
            want[r] = 0xFE;
        EXPECT_EQ(bytes_of(charset.glyph(static_cast<char>(0x9B + bar))), want) << "bar " << bar;
    }
}

TEST_F(GlyphTest, TheLowTableDrawsASCIIAndTheDisplaySymbolsAndLeavesTheRestBlank) {
    Display_Charset charset;
    std::set<std::vector<int>> seen;
    for (int code = 0; code < 0xA0; ++code) {
        const unsigned char* g = charset.glyph(static_cast<char>(code));
        const bool ascii = code >= 0x21 && code <= 0x7E && code != 0x60 && code != 0x7B && code != 0x7D;
        const bool symbol = (code >= 0x1D && code <= 0x1F) || (code >= 0x80 && code <= 0x89) || code >= 0x9B;
        if (code <= 0x1C || code == 0x20 || code == 0x7F || code == 0x60 || code == 0x7B || code == 0x7D) {
            EXPECT_TRUE(is_blank(g)) << std::hex << code;
        }
        if (ascii || symbol) {
            EXPECT_FALSE(is_blank(g)) << std::hex << code;
            // No two drawn characters share a glyph.
            EXPECT_TRUE(seen.insert(bytes_of(g)).second) << std::hex << code;
        }
    }
}

TEST_F(GlyphTest, TheUpperTablesDrawTheirPartsCharacters) {
    // The display symbols below 0xA0 are the same characters as these codes.
    struct Same {
        const Display_Glyph* table;
        int code;
        int low;
    } same[] = {
        {display_glyphs_iso8859_15, 0xA4, 0x88},  // €
        {display_glyphs_iso8859_1, 0xA9, 0x80},   // ©
        {display_glyphs_iso8859_1, 0xF7, 0x81},   // ÷
        {display_glyphs_iso8859_1, 0xB1, 0x82},   // ±
        {display_glyphs_iso8859_1, 0xB5, 0x83},   // µ
        {display_glyphs_iso8859_2, 0xB0, 0x84},   // °
        {display_glyphs_iso8859_15, 0xBF, 0x85},  // ¿
        {display_glyphs_iso8859_1, 0xA1, 0x86},   // ¡
        {display_glyphs_iso8859_5, 0xFD, 0x87},   // §
        {display_glyphs_iso8859_1, 0xA5, 0x89},   // ¥
    };
    for (const Same& s : same)
        EXPECT_EQ(bytes_of(s.table[s.code - 0xA0]), bytes_of(display_glyphs_low[s.low])) << std::hex << s.code;

    // 0xC0: À in parts 1 and 15, Ŕ in part 2, Р in part 5; all different.
    EXPECT_EQ(bytes_of(display_glyphs_iso8859_1[0x20]), bytes_of(display_glyphs_iso8859_15[0x20]));
    EXPECT_NE(bytes_of(display_glyphs_iso8859_1[0x20]), bytes_of(display_glyphs_iso8859_2[0x20]));
    EXPECT_NE(bytes_of(display_glyphs_iso8859_1[0x20]), bytes_of(display_glyphs_iso8859_5[0x20]));
    EXPECT_NE(bytes_of(display_glyphs_iso8859_2[0x20]), bytes_of(display_glyphs_iso8859_5[0x20]));
    EXPECT_NE(bytes_of(display_glyphs_iso8859_1[0x04]), bytes_of(display_glyphs_iso8859_15[0x04]));  // ¤ / €

    // Every code but the no-break space draws something.
    for (const Display_Glyph* table :
         {display_glyphs_iso8859_1, display_glyphs_iso8859_2, display_glyphs_iso8859_5, display_glyphs_iso8859_15}) {
        EXPECT_TRUE(is_blank(table[0]));
        for (int i = 1; i < 96; ++i)
            EXPECT_FALSE(is_blank(table[i])) << std::hex << 0xA0 + i;
    }
    for (int i = 0; i < 96; ++i)
        EXPECT_TRUE(is_blank(display_glyphs_blank[i]));
}

TEST_F(GlyphTest, TheCharsetStartsWithPartFiveAndSelectsByCodeSet) {
    Display_Charset charset;
    EXPECT_EQ(table_in_use(charset), display_glyphs_iso8859_5);
    EXPECT_EQ(charset.glyph('\xC0'), display_glyphs_iso8859_5[0x20]);

    struct Case {
        const char* codeset;
        int result;
        const Display_Glyph* table;  // after the call
    } cases[] = {
        {"ISO88591", 0, display_glyphs_iso8859_1},
        {"iso88592", 0, display_glyphs_iso8859_2},
        {"Iso885915", 0, display_glyphs_iso8859_15},
        {"ISO8859-1", -1, display_glyphs_iso8859_15},
        {"UTF-8", -1, display_glyphs_iso8859_15},
        {"ISO885912", -1, display_glyphs_iso8859_15},
        {"ISO885915X", -1, display_glyphs_iso8859_15},
        {nullptr, -1, display_glyphs_iso8859_15},
        {"", 0, display_glyphs_iso8859_1},
        {"ISO88595", 0, display_glyphs_iso8859_5},
        {"ISO88593", 0, display_glyphs_blank},
        {"ISO88591", 0, display_glyphs_iso8859_1},
        {"ISO88594", 0, display_glyphs_blank},
        {"ISO88596", 0, display_glyphs_blank},
        {"ISO88597", 0, display_glyphs_blank},
        {"ISO88598", 0, display_glyphs_blank},
        {"ISO88599", 0, display_glyphs_blank},
        {"ISO885910", 0, display_glyphs_blank},
        {"ISO885911", 0, display_glyphs_blank},
        {"ISO885913", 0, display_glyphs_blank},
        {"ISO885914", 0, display_glyphs_blank},
        {"iso885916", 0, display_glyphs_blank},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(charset.select(c.codeset), c.result) << (c.codeset ? c.codeset : "(null)");
        EXPECT_EQ(table_in_use(charset), c.table) << (c.codeset ? c.codeset : "(null)");
    }
    // Codes below 0xA0 never depend on the selection.
    EXPECT_EQ(charset.glyph('A'), display_glyphs_low[0x41]);
    EXPECT_EQ(charset.glyph('\xFF'), display_glyphs_blank[0x5F]);
}

class TovLocaleTest : public LocaleTest {
protected:
    Display_Charset* charset() { return ESL_Singleton<Display_Charset>::instance(); }
};

TEST_F(TovLocaleTest, TheLocaleNameChoosesTheDisplayTable) {
    make_locale("en_US.iso88591", "en_US", "ISO-8859-1");
    make_locale("de_DE.iso885915@euro", "de_DE", "ISO-8859-15");
    QD::TovLocale* locale = ESL_Singleton<QD::TovLocale>::instance();
    ASSERT_EQ(QD::Locale::instance(), locale);
    EXPECT_EQ(charset()->glyph('\xC0'), display_glyphs_iso8859_5[0x20]);  // before any selection
    traced();

    const std::string too_long(80, 'z');
    struct Case {
        const char* name;
        int result;
        const Display_Glyph* table;
        bool charmap_failed;
    } cases[] = {
        {"en_US.iso88591", 0, display_glyphs_iso8859_1, false},
        {"de_DE.iso885915@euro", 0, display_glyphs_iso8859_15, false},
        // The C library knows the name with a hyphen, the display does not.
        {"en_US.ISO8859-1", 0, display_glyphs_iso8859_15, true},
        {"C", 0, display_glyphs_iso8859_1, false},
        {"de_DE.iso885915@euro", 0, display_glyphs_iso8859_15, false},
        {"xx_YY.iso88592", -1, display_glyphs_iso8859_15, false},
        {too_long.c_str(), -1, display_glyphs_iso8859_15, false},
        {"en_US.iso88591", 0, display_glyphs_iso8859_1, false},
        {nullptr, 0, display_glyphs_iso8859_1, false},
        {"POSIX", 0, display_glyphs_iso8859_1, false},
    };
    for (const Case& c : cases) {
        const char* shown = c.name ? c.name : "(null)";
        EXPECT_EQ(locale->set_locale(c.name), c.result) << shown;
        EXPECT_EQ(table_in_use(*charset()), c.table) << shown;
        const std::string lines = traced();
        EXPECT_EQ(lines.find("[ERR] set_locale: set_charmap() failed\n") != std::string::npos, c.charmap_failed)
            << shown << ":\n"
            << lines;
    }
    EXPECT_STREQ(locale->get_locale().c_str(), "POSIX");
}

TEST_F(TovLocaleTest, ASetLocaleOfTheBaseLeavesTheDisplayAlone) {
    make_locale("en_US.iso88591", "en_US", "ISO-8859-1");
    QD::TovLocale* locale = ESL_Singleton<QD::TovLocale>::instance();
    EXPECT_EQ(locale->set_locale("en_US.iso88591", nullptr, nullptr), 0);
    EXPECT_EQ(table_in_use(*charset()), display_glyphs_iso8859_5);
    EXPECT_STREQ(locale->get_locale().c_str(), "en_US.iso88591");
}

const char kPunctuation[] = ".,:;-_#*()'\"@&%/\\<>~+\x81=\x82\x83\x84?!\x87$\x88\x89";

TEST_F(TovLocaleTest, PunctuationIsTheBuiltInListUnlessTheCatalogueGivesOne) {
    const std::vector<int> want = {0x2E, 0x2C, 0x3A, 0x3B, 0x2D, 0x5F, 0x23, 0x2A, 0x28, 0x29, 0x27,
                                   0x22, 0x40, 0x26, 0x25, 0x2F, 0x5C, 0x3C, 0x3E, 0x7E, 0x2B, 0x81,
                                   0x3D, 0x82, 0x83, 0x84, 0x3F, 0x21, 0x87, 0x24, 0x88, 0x89};
    const QD::String builtin = QD::TovLocale::punctuation();  // no locale object yet
    EXPECT_EQ(std::vector<int>(reinterpret_cast<const unsigned char*>(builtin.c_str()),
                               reinterpret_cast<const unsigned char*>(builtin.c_str()) + builtin.length()),
              want);

    make_locale("en_US.iso88591", "en_US", "ISO-8859-1");
    make_catalogue("en_US.iso88591", {{kPunctuation, ".,?!\x88"}});
    QD::TovLocale* locale = ESL_Singleton<QD::TovLocale>::instance();
    EXPECT_STREQ(QD::TovLocale::punctuation().c_str(), kPunctuation);  // C locale: no catalogue
    ASSERT_EQ(locale->set_locale("en_US.iso88591"), 0);
    EXPECT_STREQ(QD::TovLocale::punctuation().c_str(), ".,?!\x88");
}

} // namespace
