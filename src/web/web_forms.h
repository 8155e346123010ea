// What the settings forms share: the trace of a form's query (secrets masked),
// the "Save" check, and integer fields that are taken only when they fit.
#pragma once

#include "core/qd_string.h"
#include "web/web_http.h"
#include "web/web_start.h"

#include <string>

namespace qdweb {

// A line of the site's trace group "webs" at the level, when that level is on.
template <class... A>
void Trace(int level, const char* format, A... args) {
    WebsDebugGroup* group = WebsDebugGroup::instance();
    if (group->is_enabled(level))
        group->print(level, format, args...);
}

// What a page answers for a template variable it does not know: "?" and the name.
inline QD::String UnknownVariable(const QD::String& name) { return QD::String("?") + htmlEscape(name); }

// The query with the values of the named fields replaced by "*****"; a field's
// name is compared once decoded, as the request's variables are.
std::string MaskedQuery(const QD::String& query, const char* const* secretFields);

// Traces the query at level 3 of "webs" with the format (one "%s"), the values of
// "password" and "auth_password" masked.
void TraceFormQuery(HTTP& request, const char* format);

// Whether the form's "Save" field holds "Update" (the pages' submit button).
bool SaveRequested(HTTP& request);

// Whether the post holds the field, empty or not. A browser posts no field that
// the page shows disabled, nor a select box without options: the stored value
// stays then (checkboxes, absent when unchecked, are read as "off" instead).
bool FieldPosted(HTTP& request, const char* name);

// Reads an integer field of a list (a select box). Missing: `empty` and true.
// Otherwise the text must start with a decimal number (blanks and a sign first;
// anything after the digits is ignored, as the request interface reads numbers)
// that lies in lo..hi; any other text, an empty one too, traces "<form>: field
// <name> out of range: '<text>'" at level 0, is refused with the page's message
// "<label>: write the number of an entry of the list." and answers false,
// leaving `out` alone.
bool RangedField(HTTP& request, const char* form, const char* name, const char* label, long lo, long hi, long empty,
                 long& out);

// Refuses a field whose value the phone could store but not use: traces
// "<form>: field <name> refused: '<value>'" at level 0 (the value left out when
// secret) and adds "<label>: <what to write>." to the message that the settings
// page shows next. The caller keeps the stored value.
void RefuseField(const char* form, const char* name, const char* label, const QD::String& value,
                 const std::string& what, bool secret = false);

// Adds "<label>: <what to write>." to the message that the settings page shows
// next, for a field refused and traced already.
void AddRefusalMessage(const char* label, const std::string& what);

// The message of the refused fields, HTML-escaped, and forgets it (the pages'
// variable "message").
QD::String TakeRefusalMessage();

// A number field of a page. Posted as the page shows the stored value (`shown`),
// it keeps that value, whatever set it (false). Otherwise the text, or `empty`
// for a field the post lacks, must be a plain decimal number (digits, a minus
// sign first at most) that the check takes: then it is in `out` (true); any other,
// an empty text too, is traced "<form>: field <name> out of range: '<text>'" and
// refused with the page's message "<label>: <what to write>." (false).
bool NumberField(HTTP& request, const char* form, const char* name, const char* label, long empty,
                 const std::string& shown, std::string (*problem)(long), long& out);

} // namespace qdweb
