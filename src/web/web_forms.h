// What the settings forms share: the trace of a form's query (secrets masked),
// the "Save" check, and integer fields that are taken only when they fit.
#pragma once

#include "core/qd_string.h"
#include "web/web_http.h"

#include <string>

namespace qdweb {

// The query with the values of the named fields replaced by "*****".
std::string MaskedQuery(const QD::String& query, const char* const* secretFields);

// Traces the query at level 3 of "webs" with the format (one "%s"), the values of
// "password" and "auth_password" masked.
void TraceFormQuery(HTTP& request, const char* format);

// Whether the form's "Save" field holds "Update" (the pages' submit button).
bool SaveRequested(HTTP& request);

// Reads an integer field. Missing or empty: `empty` and true. Otherwise the text
// must start with a decimal number (blanks and a sign first; anything after the
// digits is ignored, as the request interface reads numbers) that lies in lo..hi;
// any other text traces "<form>: field <name> out of range: '<text>'" at level 0
// and answers false, leaving `out` alone.
bool RangedField(HTTP& request, const char* form, const char* name, long lo, long hi, long empty, long& out);

// The same check of a text already read.
bool RangedText(const QD::String& text, const char* form, const char* name, long lo, long hi, long empty, long& out);

} // namespace qdweb
