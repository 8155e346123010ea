#include "net/http_client.h"

#include "config/config_providers.h"
#include "core/qd_log.h"
#include "core/qd_power_mgr.h"
#include "core/terminal.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "net/host_lookup.h"
#include "net/net_trace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <regex.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

ESL_Debug_Group* group() { return ESL_Singleton<HttpDebugGroup>::instance(); }

#define HC_TRACE(level, ...) net_trace(group(), level, __VA_ARGS__)

// A check point found the job cancelled or its thread asked to stop.
struct Stopped {};
// The reply's status is not a body: the code (its status line is logged).
struct Failed {
    int32_t code;
};

// Prints on the active terminal, when there is one.
void term_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void term_print(const char* format, ...) {
    TTerminal* term = TTerminal::active_or_null();
    if (!term)
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    term->printf("%s", line);
}

// Runs a job to its end, polling it every second as the terminal commands do;
// the body (or null) and its length.
void *fetch_for_terminal(const char* url, long* length, int* error) {
    HTTP_client job(url, 0x20000);
    term_print("Waiting get_data() to complete..\n");
    void* data = nullptr;
    int result;
    while ((result = job.getData(&data, length)) == 1)
        sleep_ms(1000);
    term_print("\n");
    *error = job.getError();
    return result == 0 ? data : nullptr;
}

} // namespace

HttpDebugGroup::HttpDebugGroup() : ESL_Debug_Group("http_cli", true, 1, 35) {}

HC_Exception::HC_Exception(int32_t code, const char* format, ...) : code_(code) {
    va_list args;
    va_start(args, format);
    message_.vformat(format, args);
    va_end(args);
}

long HTTP_client::header_end(const char* reply, long length) {
    for (long i = 0; i + 1 < length; ++i) {
        if (reply[i] != '\n')
            continue;
        if (reply[i + 1] == '\n')
            return i + 2;
        if (i + 2 < length && reply[i + 1] == '\r' && reply[i + 2] == '\n')
            return i + 3;
    }
    return -1;
}

long HTTP_client::split_reply(const char* reply, long length, char status[4], char reason[32]) {
    std::memset(status, 0, 4);
    std::memset(reason, 0, 32);
    long header = header_end(reply, length);
    if (header < 0)
        header = length;
    // The status line: "<version> <3 digits>[ <reason>]".
    const char* line_end = static_cast<const char*>(std::memchr(reply, '\n', size_t(header)));
    const long line = line_end ? long(line_end - reply) : header;
    const char* space = static_cast<const char*>(std::memchr(reply, ' ', size_t(line)));
    if (!space || space + 4 > reply + line)
        return header;
    std::memcpy(status, space + 1, 3);
    const char* text = space + 5;
    long n = long(reply + line - text);
    if (n > 0 && text[n - 1] == '\r')
        --n;
    if (n > 31)
        n = 31;
    if (n > 0)
        std::memcpy(reason, text, size_t(n));
    return header;
}

HTTP_client::HTTP_client(const char* url, long max)
    : ESL_Thread("HTTP_cli"), max_size_(max < 0 ? 0 : max > 0x7FFFFFFE ? 0x7FFFFFFE : max) {
    HC_TRACE(2, "Entering constructor\n");
    for (const char* at = url ? url : ""; *at; ++at) {
        if (*at == ' ')
            url_ += "%20";
        else
            url_ += *at;
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    start();
    HC_TRACE(2, "HTTP job started\n");
}

HTTP_client::~HTTP_client() {
    HC_TRACE(2, "Entering destructor\n");
    stop();
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
    HC_TRACE(2, "Job stopped\n");
    if (!handed_out_)
        std::free(data_);
}

void HTTP_client::wakeup() {
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        ssize_t n;
        do
            n = ::write(wake_fd_, &one, sizeof one);
        while (n < 0 && errno == EINTR);
    }
}

bool HTTP_client::cancel() {
    {
        ESL_Guard guard(lock_);
        if (!active_) {
            HC_TRACE(0, "Job not active; cancel request ignored\n");
            return false;
        }
        HC_TRACE(2, "Requesting stop\n");
        active_ = false;
        result_ = 2;
        error_ = ERR_CANCELLED;
    }
    wakeup();
    return true;
}

int HTTP_client::getData(void** data, long* length) {
    ESL_Guard guard(lock_);
    if (active_) {
        HC_TRACE(2, "Job still active..\n");
        return 1;
    }
    if (result_ == 0 && !handed_out_) {
        *data = data_;
        *length = data_len_;
        handed_out_ = true;
    } else {
        *data = nullptr;
        *length = 0;
    }
    HC_TRACE(2, "getData: returned %ld bytes\n", *length);
    return result_;
}

int32_t HTTP_client::getError() {
    ESL_Guard guard(lock_);
    return error_;
}

bool HTTP_client::cancelled() { return !active_ || stop_requested(); }

void HTTP_client::check_point() {
    if (cancelled())
        throw Stopped();
}

bool HTTP_client::wait_socket(short events) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    for (;;) {
        check_point();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        struct pollfd fds[2] = {{socket_, events, 0}, {wake_fd_, POLLIN, 0}};
        const int n = ::poll(fds, 2, int(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            throw HC_Exception(ERR_NETWORK, "select err.%d(%s)", e, std::strerror(e));
        }
        if (fds[1].revents) {
            uint64_t count;
            while (::read(wake_fd_, &count, sizeof count) > 0) {
            }
            continue; // the check point above decides
        }
        if (n > 0)
            return true;
    }
}

void HTTP_client::parse_url(const std::string& text, Url& url) {
    std::string rest;
    const size_t marker = text.find("://");
    if (marker != std::string::npos) {
        url.scheme = text.substr(0, marker);
        rest = text.substr(marker + 3);
    } else {
        HC_TRACE(1, "URL is not in format <scheme>://<host>/<path>.\nAssuming scheme = http.\n");
        url.scheme = "http";
        rest = text;
    }
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        url.host = rest.substr(0, slash);
        url.path = rest.substr(slash);
    } else {
        HC_TRACE(1, "no slash character after the host name.  Empty path.  Adding slash.\n");
        url.host = rest;
        url.path = "/";
    }
    if (url.scheme.size() >= MAX_SCHEME)
        throw HC_Exception(ERR_REQUEST, "*** URL scheme too long (>%d characters)", MAX_SCHEME - 1);
    url.port = 80;
    const size_t colon = url.host.find(':');
    if (colon != std::string::npos) {
        const std::string digits = url.host.substr(colon + 1);
        char* end = nullptr;
        const long port = std::strtol(digits.c_str(), &end, 10);
        if (digits.empty() || *end || port <= 0 || port > 65535)
            throw HC_Exception(ERR_REQUEST, "*** Bad port in URL host %s", url.host.c_str());
        url.port = int(port);
        url.host.resize(colon);
    }
    if (url.host.size() >= MAX_HOST)
        throw HC_Exception(ERR_REQUEST, "*** URL host too long (>%d characters)", MAX_HOST - 1);
}

void HTTP_client::execute() {
    int result = 0;
    int32_t error = 0;
    data_ = nullptr;
    data_len_ = 0;
    std::memset(status_text_, 0, sizeof status_text_);
    std::memset(reason_, 0, sizeof reason_);
    try {
        try {
            transfer();
        } catch (const std::bad_alloc&) {
            throw HC_Exception(ERR_MEMORY, "malloc");
        }
    } catch (const HC_Exception& e) {
        HC_TRACE(0, "%s\n", e.message());
        result = 2;
        error = e.code();
    } catch (const Failed& f) {
        result = 2;
        error = f.code;
    } catch (const Stopped&) {
        result = 2;
        error = ERR_CANCELLED;
    }
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
    ESL_Guard guard(lock_);
    if (result != 0 || !active_) {
        std::free(data_);
        data_ = nullptr;
        data_len_ = 0;
    }
    if (active_) { // a cancellation has set its own outcome
        result_ = result;
        error_ = error;
        active_ = false;
    }
    HC_TRACE(2, "Returning from execute()\n");
}

void HTTP_client::transfer() {
    if (url_.size() >= MAX_URL)
        throw HC_Exception(ERR_REQUEST, "*** Request too large (>8192 bytes)");
    // Nothing in the URL may end the request line or add a header.
    for (unsigned char c : url_)
        if (c < 0x20 || c == 0x7F)
            throw HC_Exception(ERR_REQUEST, "*** Control character in URL");
    check_point();

    Url target;
    std::string request_target;
    if (const char* proxy = std::getenv("http_proxy"); proxy && *proxy) {
        parse_url(proxy, target);
        HC_TRACE(2, "Using proxy server at %s:%d\n", target.host.c_str(), target.port);
        request_target = url_;
    } else {
        parse_url(url_, target);
        HC_TRACE(2, "URL scheme = %s\n", target.scheme.c_str());
        HC_TRACE(2, "URL host = %s\n", target.host.c_str());
        HC_TRACE(2, "URL port = %d\n", target.port);
        HC_TRACE(2, "URL path = %s\n", target.path.c_str());
        if (::strcasecmp(target.scheme.c_str(), "http") != 0)
            throw HC_Exception(ERR_REQUEST, "cannot operate on %s URLs without a proxy", target.scheme.c_str());
        request_target = target.path;
    }
    check_point();

    HC_TRACE(2, "Resolving host...\n");
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(target.port));
    {
        QD::KLog log(group());
        uint32_t address;
        if (QD::LookUpHost(target.host.c_str(), &address, log) != 0)
            throw HC_Exception(ERR_REQUEST, "Unknown host %s", target.host.c_str());
        to.sin_addr.s_addr = htonl(address);
    }
    check_point();

    QD::PowerMgr::instance()->NotifyNetworkActivity();
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_ < 0) {
        const int e = errno;
        throw HC_Exception(ERR_NETWORK, "socket err.%d(%s)", e, std::strerror(e));
    }
    HC_TRACE(2, "Trying to connect...\n");
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        int e = errno;
        check_point();
        if (e != EINPROGRESS)
            throw HC_Exception(e == ETIMEDOUT ? ERR_TIMEOUT : ERR_NETWORK, "connect err.%d(%s)", e, std::strerror(e));
        HC_TRACE(2, "Connect in process...\n");
        if (!wait_socket(POLLOUT))
            e = ETIMEDOUT;
        else {
            socklen_t length = sizeof e;
            if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &e, &length) != 0)
                e = errno;
        }
        if (e != 0)
            throw HC_Exception(e == ETIMEDOUT ? ERR_TIMEOUT : ERR_NETWORK, "connect err.%d(%s)", e, std::strerror(e));
    }
    HC_TRACE(2, "Connected to %s:%d\n", target.host.c_str(), target.port);

    std::string request = "GET " + request_target + " HTTP/1.0\r\nHost: " + target.host + "\r\n";
    request += "User-Agent: hget/0.5\r\nPragma: no-cache\r\nAccept: */*\r\n\r\n";
    HC_TRACE(4, "----- HTTP request follows -----\n");
    HC_TRACE(4, "%s\n", request.c_str());
    HC_TRACE(4, "----- HTTP request end -----\n");
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(socket_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
            if (!wait_socket(POLLOUT))
                break;
        } else if (!(n < 0 && errno == EINTR)) {
            break; // the reply tells
        }
    }
    check_point();

    // The whole reply, up to the maximum body behind its header.
    HC_TRACE(2, "select...\n");
    std::unique_ptr<char[]> chunk(new char[READ_SIZE + 1]());
    long alloc = GROW_STEP;
    data_ = static_cast<char*>(std::malloc(size_t(alloc)));
    if (!data_)
        throw HC_Exception(ERR_MEMORY, "malloc");
    long total = 0;
    long header = -1; // size, once its end was seen
    int read_error = 0;
    for (;;) {
        if (!wait_socket(POLLIN))
            throw HC_Exception(ERR_TIMEOUT, "select err.%d(%s)", ETIMEDOUT, std::strerror(ETIMEDOUT));
        const ssize_t n = ::recv(socket_, chunk.get(), READ_SIZE, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            read_error = errno;
        if (n <= 0)
            break;
        if (total + n > alloc) {
            char* grown = static_cast<char*>(std::realloc(data_, size_t(alloc + GROW_STEP)));
            if (!grown)
                throw HC_Exception(ERR_MEMORY, "realloc");
            data_ = grown;
            alloc += GROW_STEP;
        }
        std::memcpy(data_ + total, chunk.get(), size_t(n));
        const long before = total;
        total += n;
        HC_TRACE(4, "data_size: %ld, alloc_size: %ld, total_bytes: %ld\n", long(n), alloc, total);
        if (header < 0) {
            // Where the header ends; the search goes back over the last bytes of
            // the data before, which may start the blank line.
            const long from = before > 2 ? before - 2 : 0;
            const long end = header_end(data_ + from, total - from);
            if (end >= 0)
                header = from + end;
        }
        // Enough read: a body past the maximum, or no header end in the size of
        // the largest body.
        if (header >= 0 ? total - header > max_size_ : total >= max_size_ + 1024)
            break;
    }
    ::close(socket_);
    socket_ = -1;
    if (read_error) {
        check_point();
        throw HC_Exception(ERR_NETWORK, "read err.%d(%s)", read_error, std::strerror(read_error));
    }
    HC_TRACE(2, "Total bytes: %ld\n", total);

    const long header_size = split_reply(data_, total, status_text_, reason_);
    HC_TRACE(4, "Header size: %ld\n", header_size);
    HC_TRACE(4, "----- HTTP reply header follows -----\n");
    HC_TRACE(4, "%.*s", int(header_size), data_);
    HC_TRACE(4, "----- HTTP reply header end -----\n");
    check_point();

    const long body = total - header_size;
    if (body > 0 && std::strcmp(status_text_, "200") == 0) {
        if (body > max_size_)
            throw HC_Exception(ERR_TOO_LARGE, "body larger than %ld bytes", max_size_);
        std::memmove(data_, data_ + header_size, size_t(body));
        char* trimmed = static_cast<char*>(std::realloc(data_, size_t(body) + 1));
        if (!trimmed)
            throw HC_Exception(ERR_MEMORY, "realloc");
        data_ = trimmed;
        data_[body] = 0;
        data_len_ = int32_t(body);
        HC_TRACE(4, "Data size: %ld\n", body);
        HC_TRACE(4, "----- Downloaded data follows -----\n");
        HC_TRACE(4, "%.*s\n", int(body), data_);
        HC_TRACE(4, "----- Downloaded data end -----\n");
        return;
    }
    HC_TRACE(0, "HTTP status %s (%s)\n", status_text_, reason_);
    int32_t code = ERR_STATUS;
    if (std::strcmp(status_text_, "401") == 0)
        code = ERR_UNAUTHORIZED;
    else if (std::strcmp(status_text_, "403") == 0)
        code = ERR_FORBIDDEN;
    else if (status_text_[0] == '5')
        code = ERR_SERVER;
    throw Failed{code};
}

std::list<QD::String>* HTTP_client::parse_listing(char* text, const char* extension) {
    if (!text)
        return nullptr;
    // Each "<br>" becomes a line feed.
    char* out = text;
    for (const char* in = text; *in;) {
        if (std::strncmp(in, "<br>", 4) == 0) {
            *out++ = '\n';
            in += 4;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;

    std::string pattern = "<A[[:space:]]\\+HREF=\".*\">[[:space:]]*\\(.\\+\\.";
    pattern += extension ? extension : "";
    pattern += "\\)[[:space:]]*</A>";
    regex_t re;
    const int compiled = ::regcomp(&re, pattern.c_str(), REG_ICASE | REG_NEWLINE);
    if (compiled != 0) {
        HC_TRACE(0, "regcomp: error %d\n", compiled);
        return nullptr;
    }
    if (re.re_nsub != 1) {
        HC_TRACE(0, "%d subexpr., had to be 1\n", int(re.re_nsub));
        ::regfree(&re);
        return nullptr;
    }
    auto* names = new std::list<QD::String>;
    regmatch_t match[2];
    for (const char* at = text; *at && ::regexec(&re, at, 2, match, at == text ? 0 : REG_NOTBOL) == 0;) {
        names->push_back(QD::String(std::string(at + match[1].rm_so, size_t(match[1].rm_eo - match[1].rm_so)).c_str()));
        if (match[0].rm_eo <= 0)
            break;
        at += match[0].rm_eo;
    }
    ::regfree(&re);
    return names;
}

void HTTP_client::get_data(const char* url, const char* extension) {
    long length = 0;
    int error = 0;
    char* data = static_cast<char*>(fetch_for_terminal(url, &length, &error));
    if (!data) {
        term_print("get_data: error %d\n", error);
        return;
    }
    std::list<QD::String>* names = parse_listing(data, extension);
    if (!names || names->empty()) {
        term_print("No %s files found\n", extension ? extension : "");
    } else {
        for (const QD::String& name : *names)
            term_print("%s\n", name.c_str());
    }
    delete names;
    std::free(data);
}

void HTTP_client::download_ring_file(const char* url) {
    long length = 0;
    int error = 0;
    void* data = fetch_for_terminal(url, &length, &error);
    if (!data) {
        term_print("get_data: error %d\n", error);
        return;
    }
    QD::ConfigToneProvider* audio = QD::GetConfigToneProvider();
    const bool installed = audio && audio->CheckSound(data, uint32_t(length)) &&
                           audio->SetRingType(0, 4, data, uint32_t(length));
    term_print(installed ? "SetRingType OK\n" : "SetRingType ERR\n");
    std::free(data);
}
