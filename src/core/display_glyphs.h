// Glyph tables of the phone's character display (generated data, see
// tools/gen_display_glyphs). A glyph is 11 bytes, one per pixel row from the top,
// 8 pixels per row with the most significant bit the leftmost pixel.
#pragma once

enum { DISPLAY_GLYPH_ROWS = 11 };

typedef unsigned char Display_Glyph[DISPLAY_GLYPH_ROWS];

// Codes 0x00..0x9F, whatever the character set.
extern const Display_Glyph display_glyphs_low[160];

// Codes 0xA0..0xFF (index = code - 0xA0) of the ISO 8859 parts the display draws.
extern const Display_Glyph display_glyphs_iso8859_1[96];
extern const Display_Glyph display_glyphs_iso8859_2[96];
extern const Display_Glyph display_glyphs_iso8859_5[96];
extern const Display_Glyph display_glyphs_iso8859_15[96];

// 96 empty cells: the upper half of the parts the display has no glyphs for.
extern const Display_Glyph display_glyphs_blank[96];
