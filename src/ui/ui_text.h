// Translated texts that the UI formats.
#pragma once

#include "core/qd_string.h"

namespace QD {

// The conversions of a printf format in order, flags and widths left out
// ("%d%s" for "%02d. x\n%s"); "%%" is none.
String format_conversions(const char* format);

// The locale's translation of a format text when it has the same conversions as
// the text itself, else the text: a catalogue entry never decides what the
// formatter reads.
String translated_format(const char* key);

} // namespace QD
