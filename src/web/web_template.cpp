#include "web/web_template.h"

#include "web/web_http.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct RepeaterFrame {
    std::string name;
    size_t start; // right after the repeat tag
    size_t end;   // right after the end tag's "%]"
    uint16_t passes;
};

constexpr uint16_t kMaxPasses = 201;

class TemplateExpander {
public:
    TemplateExpander(std::string text, HTTP& request, TemplateData& data)
        : text_(std::move(text)), request_(request), data_(data) {}

    void run() {
        while (expandTemplate()) {
        }
    }

private:
    void write(size_t from, size_t to) {
        request_.write(QD::String(text_.data() + from, to - from, to - from + 1));
    }
    void write(const std::string& text) { request_.write(QD::String(text.c_str(), text.size(), text.size() + 1)); }
    static QD::String qstr(const std::string& text) { return QD::String(text.c_str(), text.size(), text.size() + 1); }

    bool expandTemplate() {
        size_t open = text_.find("[%", position_);
        write(position_, open == std::string::npos ? text_.size() : open);
        if (open == std::string::npos)
            return false;
        bool parsed = parseTag(open);
        if (!parsed)
            return true; // the scan goes on after the "[%" as ordinary text
        if (type_ == "repeat") {
            beginRepeater(open);
            if (!data_.repeat(qstr(name_)))
                closeRepeater();
        } else if (type_ == "end") {
            if (data_.repeat(qstr(name_)))
                loopRepeater();
            else
                closeRepeater();
        } else if (type_ == "data") {
            QD::String value = data_.getValue(qstr(name_));
            request_.write(value);
        } else {
            write("[UNKNOWN TAG TYPE: '" + type_ + "']");
        }
        return true;
    }

    bool parseTag(size_t open) {
        size_t close = text_.find("%]", open + 2);
        if (close == std::string::npos) {
            write("[CLOSING BRACKET NOT FOUND]");
            position_ = open + 2;
            return false;
        }
        size_t colon = text_.find(':', open + 2);
        if (colon == std::string::npos || close < colon) {
            type_ = "data";
            name_ = text_.substr(open + 2, close - open - 2);
        } else {
            type_ = text_.substr(open + 2, colon - open - 2);
            name_ = text_.substr(colon + 1, close - colon - 1);
        }
        position_ = close + 2;
        return true;
    }

    void beginRepeater(size_t open) {
        RepeaterFrame frame{name_, position_, 0, 0};
        std::string search = "[%end:" + name_;
        size_t found = text_.find(search, open);
        if (found == std::string::npos) {
            write("[REPEATER END TAG NOT FOUND '" + search + "']");
            return;
        }
        size_t close = text_.find("%]", found);
        if (close == std::string::npos) {
            write("REPEATER END TAG HAS NO CLOSIING BRACKET '" + search + "']");
            return;
        }
        frame.end = close + 2;
        repeaters_.push_back(frame);
    }

    bool checkRepeaterEnd() {
        if (repeaters_.empty()) {
            write("[UNEXPECTED REPEATER END TAG for '" + name_ + "']");
            return false;
        }
        if (repeaters_.back().name != name_) {
            write("[UNEXPECTED REPEATER END TAG for '" + name_ + "', '" + repeaters_.back().name + "' IS NOT CLOSED]");
            return false;
        }
        return true;
    }

    void closeRepeater() {
        if (!checkRepeaterEnd())
            return;
        position_ = repeaters_.back().end;
        repeaters_.pop_back();
    }

    void loopRepeater() {
        if (!checkRepeaterEnd())
            return;
        RepeaterFrame& top = repeaters_.back();
        ++top.passes;
        if (top.passes >= kMaxPasses) {
            write("[MAXIMUM AMOUNT OF ITERATIONS EXCEDED for '" + name_ + "']");
            closeRepeater();
            return;
        }
        position_ = top.start;
    }

    const std::string text_;
    std::vector<RepeaterFrame> repeaters_;
    HTTP& request_;
    TemplateData& data_;
    size_t position_ = 0;
    std::string name_;
    std::string type_;
};

// The whole file in one bounded read; false when it cannot be read.
bool read_template(const char* path, std::string* text, bool* too_large) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text->resize(kTemplateMaxBytes + 1);
    size_t got = 0;
    bool ok = true;
    while (got < text->size()) {
        ssize_t n = ::read(fd, &(*text)[got], text->size() - got);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    text->resize(got);
    *too_large = got > kTemplateMaxBytes;
    return ok;
}

} // namespace

void renderTemplate(const QD::String& path, HTTP& request, TemplateData& data) {
    std::string text;
    bool too_large = false;
    if (!read_template(path.c_str(), &text, &too_large))
        return;
    if (too_large) {
        request.write("[TEMPLATE TOO LARGE]");
        return;
    }
    TemplateExpander expander(std::move(text), request, data);
    expander.run();
}
