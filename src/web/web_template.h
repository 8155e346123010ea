// The template engine: fills a page's template file from its page data.
//
// Tags run from "[%" to the first "%]": "[%name%]" or "[%data:name%]" insert
// getValue(name) as it is (page data escapes what is not widget HTML); a block
// "[%repeat:NAME%] ... [%end:NAME%]" runs while repeat(NAME) says so, at most 201
// times. Faults in a template write a bracketed upper-case text at the place and
// the page goes on.
#pragma once

#include "core/qd_string.h"

class HTTP;

// What a page offers its template.
class TemplateData {
public:
    virtual ~TemplateData() = default;
    // The text of a "data" tag, once per occurrence (and pass).
    virtual QD::String getValue(const QD::String& name) = 0;
    // Whether the block runs (at its repeat tag) or runs again (at its end tag).
    virtual bool repeat(const QD::String& name) = 0;
};

// The largest template read; a larger file writes "[TEMPLATE TOO LARGE]" only.
constexpr size_t kTemplateMaxBytes = 256 * 1024;

// Writes the expanded template at path through the request's write; a file that
// cannot be read writes nothing. Exceptions of the page data or the write pass.
void renderTemplate(const QD::String& path, HTTP& request, TemplateData& data);
