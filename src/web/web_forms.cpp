#include "web/web_forms.h"

#include "web/web_field_limits.h"
#include "web/web_start.h"
#include "web_server.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace qdweb {

std::string MaskedQuery(const QD::String& query, const char* const* secretFields) {
    std::string text(query.c_str(), query.length());
    std::string out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('&', at);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(at, end - at);
        size_t equal = pair.find('=');
        if (equal != std::string::npos) {
            std::string name = pair.substr(0, equal);
            // Compared as the request reads it: "pass%77ord" is "password".
            const std::string decoded = url_decode(name);
            for (const char* const* secret = secretFields; secret && *secret; ++secret)
                if (decoded == *secret) {
                    pair = name + "=*****";
                    break;
                }
        }
        if (at > 0)
            out += '&';
        out += pair;
        if (end == text.size())
            break;
        at = end + 1;
    }
    return out;
}

void TraceFormQuery(HTTP& request, const char* format) {
    WebsDebugGroup* group = WebsDebugGroup::instance();
    if (!group->is_enabled(3))
        return;
    static const char* const secrets[] = {"password", "auth_password", nullptr};
    group->print(3, format, MaskedQuery(request.query(), secrets).c_str());
}

namespace {
std::string refusals;
}

void RefuseField(const char* form, const char* name, const char* label, const QD::String& value,
                 const std::string& what, bool secret) {
    WebsDebugGroup* group = WebsDebugGroup::instance();
    if (group->is_enabled(0)) {
        std::string shown = secret ? std::string("*****")
                                   : std::string(value.c_str(), value.length() > 64 ? 64 : value.length());
        group->print(0, "%s: field %s refused: '%s'\n", form, name, shown.c_str());
    }
    AddRefusalMessage(label, what);
}

void AddRefusalMessage(const char* label, const std::string& what) {
    if (!refusals.empty())
        refusals += ' ';
    refusals += std::string(label) + ": " + what + ".";
}

QD::String TakeRefusalMessage() {
    QD::String text(refusals.c_str());
    refusals.clear();
    return htmlEscape(text);
}

bool SaveRequested(HTTP& request) { return request.getVar("Save", "") == "Update"; }

namespace {

// RangedField of a text already read; `posted` whether the post holds the field.
bool RangedText(const QD::String& value, bool posted, const char* form, const char* name, long lo, long hi,
                long empty, long& out) {
    const char* text = value.c_str();
    if (value.length() == 0 && !posted) {
        out = empty;
        return true;
    }
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    bool digits = false;
    long long number = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        digits = true;
        if (number < LLONG_MAX / 100)
            number = number * 10 + (*p - '0');
    }
    if (negative)
        number = -number;
    if (!digits || number < lo || number > hi) {
        WebsDebugGroup* group = WebsDebugGroup::instance();
        if (group->is_enabled(0)) {
            // Long texts are cut in the trace; the field is refused either way.
            std::string shown(text, value.length() > 64 ? 64 : value.length());
            group->print(0, "%s: field %s out of range: '%s'\n", form, name, shown.c_str());
        }
        return false;
    }
    out = static_cast<long>(number);
    return true;
}

} // namespace

bool NumberField(HTTP& request, const char* form, const char* name, const char* label, long empty,
                 const std::string& shown, std::string (*problem)(long), long& out) {
    const QD::String posted = request.getVar(name, "");
    const std::string text(posted.c_str(), posted.length());
    if (text == shown)
        return false;
    // A field posted empty holds no number: refused like any other text that
    // does not read. Only a field the post lacks takes `empty`.
    long value = empty;
    const bool readable = text.empty() ? !FieldPosted(request, name) : ReadNumberText(text, &value);
    std::string what = problem(readable ? value : LONG_MIN);
    if (what.empty()) {
        out = value;
        return true;
    }
    Trace(0, "%s: field %s out of range: '%s'\n", form, name, text.substr(0, 64).c_str());
    RefuseField(form, name, label, posted, what);
    return false;
}

bool FieldPosted(HTTP& request, const char* name) { return request.getVar(name, "\x01") != "\x01"; }

bool RangedField(HTTP& request, const char* form, const char* name, const char* label, long lo, long hi, long empty,
                 long& out) {
    const QD::String value = request.getVar(name, "");
    if (RangedText(value, FieldPosted(request, name), form, name, lo, hi, empty, out))
        return true;
    RefuseField(form, name, label, value, "write the number of an entry of the list");
    return false;
}

} // namespace qdweb
