#include "web/web_upload.h"

#include "web/web_dispatch.h"
#include "web/web_maint.h"
#include "web/web_start.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

Mparser uploadParser;

namespace {

const char* find(const char* from, size_t length, const char* what, size_t size) {
    return static_cast<const char*>(::memmem(from, length, what, size));
}

// The value of a variable in a URL query ("a=1&csrf=..."), decoded; "" without it.
std::string query_value(const char* query, const char* name) {
    std::string text = query ? query : "";
    const std::string key = std::string(name) + "=";
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('&', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, key.size(), key) == 0)
            return qdweb::url_decode(text.substr(at + key.size(), end - at - key.size()));
        at = end + 1;
    }
    return "";
}

} // namespace

int Mparser::Init(const char* fieldName, Callback callback) {
    websTrace(3, "Mparser::Init, field to look for: \"%s\"\n", fieldName ? fieldName : "");
    state_ = ST_START;
    blockCount_ = 0;
    delete[] buffer_;
    buffer_ = nullptr;
    length_ = carried_ = cursor_ = skip_ = 0;
    totalBytes_ = 0;
    callback_ = callback;
    // As a browser writes the field's name before its file name.
    std::snprintf(fieldPattern_, sizeof fieldPattern_, "name=\"%s\";", fieldName ? fieldName : "");
    initialized_ = true;
    return 1;
}

void Mparser::Fini() {
    websTrace(3, "Mparser::Fini\n");
    initialized_ = false;
    delete[] buffer_;
    buffer_ = nullptr;
}

int Mparser::Process(const char* data, int length) {
    if (!initialized_) {
        websTrace(0, "Mparser: not initialized\n");
        return state_;
    }
    if (state_ == ST_ERROR) {
        websTrace(0, "Mparser: state is ST_ERROR; ignoring data\n");
        return state_;
    }
    while (data && length > 0 && state_ != ST_ERROR) {
        int piece = std::min(length, kBlockSize);
        processBlock(data, piece);
        data += piece;
        length -= piece;
    }
    return state_;
}

size_t Mparser::holdBack(size_t from) const {
    // The longest end of the held bytes that begins "\r\n" + delimiter, or the
    // delimiter alone: it may go on in the next block.
    const size_t available = length_ - from;
    const size_t longest = std::min(available, boundaryLength_ + 2);
    const char* end = buffer_ + length_;
    for (size_t k = longest; k > 0; --k) {
        const char first = end[-static_cast<long>(k)];
        if (first == '\r' && std::memcmp(end - k, "\r\n", std::min<size_t>(k, 2)) == 0 &&
            (k <= 2 || std::memcmp(end - k + 2, boundary_, k - 2) == 0))
            return k;
        if (first == boundary_[0] && k <= boundaryLength_ && std::memcmp(end - k, boundary_, k) == 0)
            return k;
    }
    return 0;
}

int Mparser::processBlock(const char* data, int length) {
    ++blockCount_;
    websTrace(4, "Mparser: Processing block %03d (%03d bytes)\n", blockCount_, length);
    if (WebsDebugGroup::instance()->is_enabled(5))
        dump(data, length);

    if (state_ == ST_START) {
        if (!buffer_)
            buffer_ = new char[kBufferSize]();
        std::memcpy(buffer_, data, size_t(length));
        length_ = size_t(length);
        // The first block has no look-ahead: a header must end inside it.
        carried_ = length_;
        cursor_ = skip_ = 0;
        const char* line_end = find(buffer_, length_, "\r\n", 2);
        const size_t line = line_end ? size_t(line_end - buffer_) : 0;
        if (!line_end || line < 3 || line > size_t(kMaxBoundary) + 2) {
            websTrace(0, "Mparser: couldn't set the boundary\n");
            state_ = ST_ERROR;
            return state_;
        }
        std::memcpy(boundary_, buffer_, line);
        boundary_[line] = '\0';
        boundaryLength_ = line;
        websTrace(3, "Mparser: Boundary set: %s\n", boundary_);
        cursor_ = line + 2;
        state_ = ST_HEADER;
    } else {
        // Bytes already consumed past the end of the last block (the line end
        // after a delimiter) are dropped first.
        size_t drop = std::min(skip_, size_t(length));
        skip_ -= drop;
        carried_ = length_;
        std::memcpy(buffer_ + length_, data + drop, size_t(length) - drop);
        length_ += size_t(length) - drop;
    }

    for (;;) {
        const size_t available = cursor_ < length_ ? length_ - cursor_ : 0;
        if (state_ == ST_HEADER) {
            const char* end = available ? find(buffer_ + cursor_, available, "\r\n\r\n", 4) : nullptr;
            if (!end) {
                // A header may go on into the next block only when it began in this one.
                if (cursor_ < carried_) {
                    websTrace(0, "Mparser: header not found\n");
                    state_ = ST_ERROR;
                    return state_;
                }
                break;
            }
            const size_t size = size_t(end - (buffer_ + cursor_));
            const size_t kept = std::min(size, sizeof header_ - 1);
            std::memcpy(header_, buffer_ + cursor_, kept);
            header_[kept] = '\0';
            websTrace(3, "Mparser: Got header:\n%s\n", header_);
            if (find(header_, kept, fieldPattern_, std::strlen(fieldPattern_))) {
                websTrace(3, "Mparser: Start uploading data...\n");
                totalBytes_ = 0;
                state_ = ST_DATA;
            } else {
                state_ = ST_SKIP;
            }
            cursor_ += size + 4;
            continue;
        }
        // ST_DATA or ST_SKIP: up to the next delimiter.
        const char* delimiter = available ? find(buffer_ + cursor_, available, boundary_, boundaryLength_) : nullptr;
        if (delimiter) {
            websTrace(3, "Mparser: Got boundary!\n");
            if (state_ == ST_DATA) {
                // The part's data ends before the line break in front of the delimiter.
                const long n = long(delimiter - (buffer_ + cursor_)) - 2;
                if (n > 0 && callback_ && callback_(buffer_ + cursor_, int(n)))
                    totalBytes_ += int(n);
                websTrace(3, "Mparser: End of data; total bytes = %d\n", totalBytes_);
            }
            cursor_ = size_t(delimiter - buffer_) + boundaryLength_ + 2;
            state_ = ST_HEADER;
            continue;
        }
        const size_t end = length_ - holdBack(std::min(cursor_, length_));
        if (end > cursor_) {
            if (state_ == ST_DATA) {
                const int n = int(end - cursor_);
                if (!callback_ || !callback_(buffer_ + cursor_, n)) {
                    websTrace(0, "Mparser: callback reported error\n");
                    state_ = ST_ERROR;
                    return state_;
                }
                totalBytes_ += n;
            }
            cursor_ = end;
        }
        break;
    }

    // What is not consumed moves to the buffer's start for the next block.
    if (cursor_ >= length_) {
        skip_ += cursor_ - length_;
        length_ = 0;
    } else {
        std::memmove(buffer_, buffer_ + cursor_, length_ - cursor_);
        length_ -= cursor_;
    }
    cursor_ = 0;
    carried_ = length_;
    return state_;
}

void Mparser::dump(const char* data, int length) {
    static const char hex[] = "0123456789ABCDEF";
    for (int at = 0; at < length; at += 16) {
        char codes[49];
        char text[33];
        std::memset(codes, ' ', 48);
        std::memset(text, ' ', 32);
        codes[48] = text[32] = '\0';
        for (int i = 0; i < 16 && at + i < length; ++i) {
            const unsigned char c = static_cast<unsigned char>(data[at + i]);
            codes[3 * i] = hex[c >> 4];
            codes[3 * i + 1] = hex[c & 15];
            text[2 * i] = (c >= 33 && c <= 126) ? char(c) : '.';
        }
        websTrace(5, " %s | %s\n", codes, text);
    }
}

bool uploadAllowed(qdweb::Request* request) {
    UserMode* mode = getUserMode();
    if (!mode->isLoggedIn() || qdweb::RequestPeer(request) != mode->sessionAddress)
        return false;
    const char* cookies = qdweb::RequestHeader(request, "Cookie");
    if (!mode->isSessionId(sessionCookie(QD::String(cookies ? cookies : ""))))
        return false;
    return mode->isFormToken(QD::String(query_value(qdweb::RequestQuery(request), "csrf").c_str()));
}

void uploadDataHandler(qdweb::Request* request, const char* data, int length) {
    UserMode* mode = getUserMode();
    std::lock_guard<std::recursive_mutex> guard(handlerLock());
    if (!uploadAllowed(request)) {
        // Once for each refused request, at its first block.
        if (qdweb::RequestUploadOffset(request) == 0)
            websTrace(0, "Mparser: upload refused\n");
        return;
    }
    // A long upload keeps the session alive, and the restart a firmware update,
    // a restore or factory defaults left pending waits for its answer.
    mode->restartTimer();
    fwUpdRestart.PutOff();
    restoreRestart.PutOff();
    factoryRestart.PutOff();
    uploadParser.Process(data, length);
}
