#include "web/web_http.h"

#include "web/web_start.h"
#include "web_server.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

std::string str(const QD::String& text) { return std::string(text.c_str(), text.length()); }
QD::String qstr(const std::string& text) { return QD::String(text.c_str(), text.size(), text.size() + 1); }

} // namespace

void WebsHTTP::write(const QD::String& text) {
    const std::string all = str(text);
    for (size_t p = 0; p < all.size(); p += 500) {
        std::string piece = all.substr(p, 500);
        std::string escaped;
        escaped.reserve(piece.size() + 16);
        for (char c : piece) {
            escaped += c;
            if (c == '%')
                escaped += '%';
        }
        // Through the formatted write as the format itself: "%%" gives "%".
        // A NUL byte would end the format early; such bytes are written raw.
        if (escaped.find('\0') == std::string::npos) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
            qdweb::Write(request_, escaped.c_str());
#pragma GCC diagnostic pop
        } else {
            qdweb::WriteRaw(request_, piece.data(), piece.size());
        }
    }
}

QD::String WebsHTTP::getVar(const char* name, const char* defaultText) {
    const char* value = qdweb::GetVar(request_, name, nullptr);
    return QD::String(value ? value : (defaultText ? defaultText : ""));
}

int WebsHTTP::getInt(const char* name, int defaultValue) {
    QD::String text = getVar(name, "");
    if (text.length() == 0)
        return defaultValue;
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

QD::String WebsHTTP::query() {
    std::string url_query = qdweb::RequestQuery(request_);
    if (qdweb::RequestIsUpload(request_))
        return qstr(url_query);
    const std::string& body = qdweb::RequestBody(request_);
    if (url_query.empty())
        return qstr(body);
    if (body.empty())
        return qstr(url_query);
    return qstr(url_query + "&" + body);
}

void WebsHTTP::done() { qdweb::Done(request_, 200); }

QD::String WebsHTTP::docDir() { return QD::String(qdweb::GetDocumentDir()); }

int WebsHTTP::socket() { return qdweb::RequestSocket(request_); }

void WebsHTTP::afterAnswer(std::function<void()> work) { qdweb::AfterAnswer(request_, std::move(work)); }

QD::String WebsHTTP::cookies() {
    const char* header = qdweb::RequestHeader(request_, "Cookie");
    return QD::String(header ? header : "");
}

NotFoundException::NotFoundException(const char* format, ...) {
    va_list args;
    va_start(args, format);
    message_.vformat(format, args);
    va_end(args);
}

QD::String htmlEscape(const QD::String& text) {
    std::string out;
    const char* p = text.c_str();
    for (size_t i = 0; i < text.length(); ++i) {
        switch (p[i]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += p[i];
        }
    }
    return qstr(out);
}

HtmlSelect::HtmlSelect(const QD::String& name, bool disabled, const QD::String& extra) {
    QD::String escaped = htmlEscape(name);
    html_ = "<select size='1' name='";
    html_ += escaped;
    html_ += "' id='";
    html_ += escaped;
    html_ += "'";
    if (disabled)
        html_ += " DISABLED";
    if (extra.length()) {
        html_ += " ";
        html_ += extra;
    }
    html_ += ">\r\n";
}

void HtmlSelect::addOption(const QD::String& value, const QD::String& label, bool selected) {
    html_ += "<option value='";
    html_ += htmlEscape(value);
    html_ += "'";
    if (selected)
        html_ += " SELECTED";
    html_ += ">";
    html_ += htmlEscape(label);
    html_ += "</option>\r\n";
}

QD::String HtmlSelect::close() {
    if (!closed_) {
        closed_ = true;
        html_ += "</select>\r\n";
    }
    return html_;
}

QD::String labelListSelect(const QD::String& name, const char* const* labels, int selectedIndex, bool disabled,
                           const QD::String& extra) {
    HtmlSelect select(name, disabled, extra);
    for (int i = 0; labels && labels[i]; ++i) {
        if (!*labels[i])
            continue;
        select.addOption(intToText(i), labels[i], i == selectedIndex);
    }
    return select.close();
}

QD::String valueListSelect(const QD::String& name, const char* const* labels, const QD::String& current,
                           bool disabled, const QD::String& extra) {
    HtmlSelect select(name, disabled, extra);
    for (int i = 0; labels && labels[i]; ++i)
        select.addOption(labels[i], labels[i], current == labels[i]);
    return select.close();
}

QD::String textInput(const QD::String& name, const QD::String& value, bool disabled, int maxLength, int size,
                     bool password, const QD::String& extra) {
    QD::String escaped = htmlEscape(name);
    QD::String html = "<input type='";
    html += password ? "password" : "text";
    html += "' name='";
    html += escaped;
    html += "' id='";
    html += escaped;
    html += "'";
    if (disabled)
        html += " disabled";
    if (value.length()) {
        html += " value='";
        html += htmlEscape(value);
        html += "'";
    }
    if (maxLength > 0) {
        html += " maxlength='";
        html += intToText(maxLength);
        html += "'";
    }
    int effective = (maxLength > 0 && size <= 0) ? maxLength : size;
    if (effective > 0) {
        html += " size='";
        html += intToText(effective);
        html += "'";
    }
    if (extra.length()) {
        html += " ";
        html += extra;
    }
    html += ">";
    return html;
}

QD::String submitButton(bool disabled) {
    QD::String html = "<input type='submit' id='Save' name='Save' value='Update'";
    if (disabled)
        html += " disabled";
    html += ">";
    return html;
}

void writeResponseHeader(HTTP& request, const char* contentType) { writeResponseHeader(request, contentType, ""); }

void writeResponseHeader(HTTP& request, const char* contentType, const QD::String& extraLines) {
    request.write("HTTP/1.0 200 OK\r\n");
    request.write("Server: QD7-Webs\r\n");
    request.write("Pragma: no-cache\r\n");
    request.write("Cache-Control: no-cache\r\n");
    request.write(QD::String("Content-Type: ") + contentType + "\r\n");
    if (extraLines.length())
        request.write(extraLines);
    request.write("\r\n");
}

void redirectPage(const QD::String& action, HTTP& request) { redirectPage(action, request, ""); }

void redirectPage(const QD::String& action, HTTP& request, const QD::String& extraLines) {
    WebsDebugGroup* group = WebsDebugGroup::instance();
    if (group->is_enabled(3))
        group->print(3, "Redirecting to %s\n", action.c_str());
    // The action lands in a script text: anything but plain characters goes
    // percent-encoded, so no quote or tag of a request variable can end it.
    static const char hex[] = "0123456789ABCDEF";
    std::string safe;
    const char* p = action.c_str();
    for (size_t i = 0; i < action.length(); ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~') {
            safe += static_cast<char>(c);
        } else {
            safe += '%';
            safe += hex[c >> 4];
            safe += hex[c & 15];
        }
    }
    writeResponseHeader(request, "text/html", extraLines);
    request.write("<html>\r\n");
    request.write("<script language=\"JavaScript\">\r\n");
    request.write("<!--\r\n");
    request.write(qstr("window.location = 'qd7config?action=" + safe + "'\r\n"));
    request.write("//-->\r\n");
    request.write("</script>\r\n");
    request.write("</html>\r\n");
}

void redirectNext(HTTP& request) {
    QD::String target = request.getVar("nextAction", "");
    if (target.length() == 0)
        target = request.getVar("form", "");
    if (target.length() == 0)
        throw NotFoundException("redirectNext: NEITHER 'nextAction' NOR 'form' fields found in the form, query=%s",
                                request.query().c_str());
    redirectPage(target, request);
}

int findText(const QD::String& text, const QD::String& what, int from) {
    if (from < 0)
        from = 0;
    std::string all = str(text);
    if (static_cast<size_t>(from) > all.size())
        return -1;
    size_t at = all.find(str(what), static_cast<size_t>(from));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

QD::String subText(const QD::String& text, int from, int to) {
    std::string all = str(text);
    size_t start = from < 0 ? 0 : std::min(static_cast<size_t>(from), all.size());
    size_t end = to < 0 ? all.size() : std::min(static_cast<size_t>(to), all.size());
    if (end < start)
        end = start;
    return qstr(all.substr(start, end - start));
}

QD::String replaceAll(const QD::String& text, const QD::String& what, const QD::String& with) {
    std::string all = str(text), from = str(what), to = str(with);
    if (from.empty())
        return text;
    std::string out;
    size_t at = 0;
    for (size_t found; (found = all.find(from, at)) != std::string::npos; at = found + from.size()) {
        out.append(all, at, found - at);
        out += to;
    }
    out.append(all, at, std::string::npos);
    return qstr(out);
}

QD::String intToText(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", n);
    return QD::String(text);
}

bool containsText(const QD::String& text, const QD::String& what) { return findText(text, what, 0) != -1; }
