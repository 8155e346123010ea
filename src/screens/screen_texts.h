// Display texts of the telephony screens that are printf formats.
//
// A screen's format goes through the locale's catalogue before use; a catalogue
// entry is only taken when it asks for the same conversions, in the same order,
// as the text it translates, so that a wrong translation can never make the
// formatter read an argument that is not there.
#pragma once

#include "core/qd_string.h"

#include <string>

namespace QD {

// The conversions of a printf format, in order: "%2d. %s" gives "%d%s".
std::string FormatConversions(const char* format);

// The catalogue's text of the format when it takes the same conversions, else
// the format itself.
String TranslatedFormat(const char* format);

} // namespace QD
