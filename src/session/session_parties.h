// Names and numbers of the parties of a call, taken from the SIP toolkit's name
// information (display name, "user@host" address, port).
//
// Display names from the PBX may carry the external-call marker ("e:" or
// "ext call:", any letter case): the name is the text after it. Texts are bounded
// at 511 bytes.
#pragma once

#include "core/qd_string.h"
#include "sipstack/sdf_toolkit.h"

#include <cstddef>

// The party's name: the display name (ExtractDisplayName), or the user part of
// the address when that is empty or "Anonymous" (any case); %XX-decoded when
// decode is set. Empty for null info.
void GetPartyName(QD::String& out, const SdfNameInfo* info, bool decode);
// The text of a display name: after the external-call marker when there is one,
// else between the first pair of double quotes when it starts with one, else up
// to the first double quote. At most 511 bytes are scanned.
void ExtractDisplayName(QD::String& out, const char* text);
// The characters before the first '@' (at most 511); empty without '@'.
void ExtractUserPart(QD::String& out, const char* address);
// No external-call marker.
constexpr size_t kNoExternalCallMarker = size_t(-1);
// Position in text just after the external-call marker ("e:" searched first, then
// "ext call:", letter case ignored); kNoExternalCallMarker for a null text or no
// marker.
size_t FindExternalCallMarker(const char* text);
