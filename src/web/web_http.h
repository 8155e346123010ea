// What the site's pages, forms and template engine see of one request (HTTP,
// implemented over the server by WebsHTTP), the response head and the two
// redirect answers, the HTML widgets and the text helpers they share.
//
// The widgets escape every name, value and label they insert (htmlEscape); the
// "extra" attribute text is the program's own and goes in as it is.
#pragma once

#include "core/qd_string.h"
#include "esl/esl_exception.h"

#include <functional>

namespace qdweb {
struct Request;
}

class HTTP {
public:
    virtual ~HTTP() = default;
    // Appends the text to the response, unchanged.
    virtual void write(const QD::String& text) = 0;
    // A request variable (a posted form's value wins over the URL's), the
    // default when absent, "" when present without a value.
    virtual QD::String getVar(const char* name, const char* defaultText) = 0;
    // getVar(name, "") as a decimal number (leading blanks and a sign, then the
    // digits up to the first other character; no digits: 0); the default when
    // the text is empty.
    virtual int getInt(const char* name, int defaultValue) = 0;
    // The URL's query, joined with a posted form's body by "&" (an upload: the
    // URL's query only).
    virtual QD::String query() = 0;
    // Completes the response with the code 200.
    virtual void done() = 0;
    // The server's document directory.
    virtual QD::String docDir() = 0;
    // The connection's socket descriptor.
    virtual int socket() = 0;
    // The request's "Cookie" header ("" without one).
    virtual QD::String cookies() { return QD::String(""); }
    // Runs the work once the answer has gone to the client (or the connection
    // was lost): what must not cut the answer off, such as a restart. A request
    // that no connection carries has its answer complete: the work runs now.
    virtual void afterAnswer(std::function<void()> work) { work(); }
};

// HTTP over one request of the embedded web server (borrowed; the object must
// not outlive the request).
class WebsHTTP : public HTTP {
public:
    explicit WebsHTTP(qdweb::Request* request) : request_(request) {}
    // In pieces of at most 500 characters through the server's formatted write.
    void write(const QD::String& text) override;
    QD::String getVar(const char* name, const char* defaultText) override;
    int getInt(const char* name, int defaultValue) override;
    QD::String query() override;
    void done() override;
    QD::String docDir() override;
    int socket() override;
    QD::String cookies() override;
    void afterAnswer(std::function<void()> work) override;

private:
    qdweb::Request* request_;
};

// A redirect without a target, a page or row that is not there.
class NotFoundException : public ESL_Exception {
public:
    explicit NotFoundException(const char* format, ...);
};

// & < > " ' as entities; every other byte as it is.
QD::String htmlEscape(const QD::String& text);

// One select box.
class HtmlSelect {
public:
    HtmlSelect(const QD::String& name, bool disabled, const QD::String& extra);
    void addOption(const QD::String& value, const QD::String& label, bool selected);
    // Ends the box once; returns its text.
    QD::String close();

private:
    QD::String html_;
    bool closed_ = false;
};

// labels: texts ended by a null entry. Empty labels are skipped, the option
// values stay the list indices.
QD::String labelListSelect(const QD::String& name, const char* const* labels, int selectedIndex, bool disabled,
                           const QD::String& extra);
// Every label (empty ones too) as value and label; selected where equal to current.
QD::String valueListSelect(const QD::String& name, const char* const* labels, const QD::String& current,
                           bool disabled, const QD::String& extra);
QD::String textInput(const QD::String& name, const QD::String& value, bool disabled, int maxLength, int size,
                     bool password, const QD::String& extra);
QD::String submitButton(bool disabled);

// "HTTP/1.0 200 OK", "Server", "Pragma: no-cache", "Cache-Control: no-cache",
// "Content-Type: <type>", then extraLines (each ended by "\r\n"), then the empty line.
void writeResponseHeader(HTTP& request, const char* contentType);
void writeResponseHeader(HTTP& request, const char* contentType, const QD::String& extraLines);
// The script redirect to "qd7config?action=<action>" (the action percent-encoded
// outside letters, digits and "_.-~").
void redirectPage(const QD::String& action, HTTP& request);
// The same with further head lines (each ended by "\r\n").
void redirectPage(const QD::String& action, HTTP& request, const QD::String& extraLines);
// The redirect after a form: "nextAction", else "form"; neither: NotFoundException.
void redirectNext(HTTP& request);

// Text helpers: index of what in text at or after from (-1: none); the
// characters from..to (to -1: the end); every what replaced by with, left to
// right without overlap; "%d"; whether what occurs.
int findText(const QD::String& text, const QD::String& what, int from);
QD::String subText(const QD::String& text, int from, int to);
QD::String replaceAll(const QD::String& text, const QD::String& what, const QD::String& with);
QD::String intToText(int n);
bool containsText(const QD::String& text, const QD::String& what);
