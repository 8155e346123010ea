#include "net/http_client.h"

#include "core/qd_power_mgr.h"
#include "esl/esl_singleton.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

HttpDebugGroup::HttpDebugGroup() : ESL_Debug_Group("HTTP", true, 1, 35) {}

HTTP_client::HTTP_client(const char* url, size_t limit, unsigned long timeout_ms)
    : QD::KLog(ESL_Singleton<HttpDebugGroup>::instance()), url_(url ? url : ""), limit_(limit), timeout_ms_(timeout_ms),
      thread_(this, &HTTP_client::run, "HTTP download") {
    thread_.start();
}

HTTP_client::~HTTP_client() {
    cancel();
    thread_.stop();
    std::free(body_);
}

void HTTP_client::cancel() { cancelled_ = true; }

int HTTP_client::getData(char** data, size_t* length) {
    std::lock_guard<std::mutex> guard(lock_);
    if (result_ != DONE)
        return result_;
    if (!body_)
        return FAILED; // handed over before
    *data = body_;
    *length = length_;
    body_ = nullptr;
    return DONE;
}

bool HTTP_client::parse_url(const char* url, std::string& host, uint16_t& port, std::string& path) {
    static const char prefix[] = "http://";
    if (!url || ::strncasecmp(url, prefix, sizeof prefix - 1) != 0)
        return false;
    std::string rest(url + sizeof prefix - 1);
    const size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    path = slash == std::string::npos ? "/" : rest.substr(slash);
    port = 80;
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
        const std::string digits = authority.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const long value = std::strtol(digits.c_str(), nullptr, 10);
        if (value <= 0 || value > 65535)
            return false;
        port = uint16_t(value);
        authority.resize(colon);
    }
    host = authority;
    // Nothing that could end the request line or add a header.
    return !host.empty() && path.find_first_of(" \r\n") == std::string::npos &&
           host.find_first_of(" \r\n/") == std::string::npos;
}

void HTTP_client::run() {
    const bool ok = fetch();
    std::lock_guard<std::mutex> guard(lock_);
    if (!ok) {
        std::free(body_);
        body_ = nullptr;
    }
    result_ = ok ? DONE : FAILED;
}

namespace {

// Waits for the descriptor up to the time-out, checking the cancel flag every
// 100 ms; false on time-out or cancel.
bool wait_ready(int fd, short events, const std::atomic<bool>& cancelled, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 100) {
        if (cancelled)
            return false;
        struct pollfd pfd = {fd, events, 0};
        const int n = ::poll(&pfd, 1, 100);
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
    return false;
}

} // namespace

bool HTTP_client::fetch() {
    std::string host, path;
    uint16_t port;
    if (!parse_url(url_.c_str(), host, port, path)) {
        error("invalid address '%s'", url_.c_str());
        return false;
    }
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) {
        error("cannot resolve %s", host.c_str());
        return false;
    }
    struct sockaddr_in to = *reinterpret_cast<sockaddr_in*>(list->ai_addr);
    ::freeaddrinfo(list);
    to.sin_port = htons(port);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        error("connect to %s:%u failed: %s", host.c_str(), unsigned(port), std::strerror(errno));
        return false;
    }
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (!wait_ready(fd, POLLOUT, cancelled_, timeout_ms_) ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0 || so_error != 0) {
        error("connect to %s:%u failed: %s", host.c_str(), unsigned(port),
              so_error ? std::strerror(so_error) : "time-out or cancelled");
        return false;
    }
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    for (size_t sent = 0; sent < request.size();) {
        if (!wait_ready(fd, POLLOUT, cancelled_, timeout_ms_))
            return false;
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    QD::PowerMgr::instance()->NotifyNetworkActivity();

    // Head first (up to 16 KiB), then the body up to the limit.
    std::string head;
    std::string body;
    size_t content_length = SIZE_MAX;
    bool in_body = false;
    char chunk[4096];
    for (;;) {
        if (!wait_ready(fd, POLLIN, cancelled_, timeout_ms_)) {
            error("%s: %s", url_.c_str(), cancelled_ ? "cancelled" : "time-out");
            return false;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        if (!in_body) {
            head.append(chunk, size_t(n));
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (head.size() > 16384) {
                    error("%s: answer head too long", url_.c_str());
                    return false;
                }
                continue;
            }
            body = head.substr(end + 4);
            head.resize(end);
            in_body = true;
            int code = 0;
            if (std::sscanf(head.c_str(), "HTTP/%*d.%*d %d", &code) != 1) {
                error("%s: no HTTP answer", url_.c_str());
                return false;
            }
            status_ = code;
            if (code != 200) {
                error("%s: status %d", url_.c_str(), code);
                return false;
            }
            for (size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
                if (::strncasecmp(head.c_str() + pos + 2, "Content-Length:", 15) == 0)
                    content_length = size_t(std::strtoull(head.c_str() + pos + 17, nullptr, 10));
            }
        } else {
            body.append(chunk, size_t(n));
        }
        if (body.size() > limit_) {
            error("%s: larger than %u bytes", url_.c_str(), unsigned(limit_));
            return false;
        }
        if (body.size() >= content_length)
            break;
    }
    if (!in_body || (content_length != SIZE_MAX && body.size() < content_length)) {
        error("%s: answer cut short", url_.c_str());
        return false;
    }
    if (content_length != SIZE_MAX)
        body.resize(content_length);
    QD::PowerMgr::instance()->NotifyNetworkActivity();
    char* data = static_cast<char*>(std::malloc(body.size() + 1));
    if (!data) {
        error("malloc error: %s(%d)", std::strerror(errno), errno);
        return false;
    }
    std::memcpy(data, body.data(), body.size());
    data[body.size()] = 0;
    std::lock_guard<std::mutex> guard(lock_);
    body_ = data;
    length_ = body.size();
    debug("%s: %u bytes", url_.c_str(), unsigned(length_));
    return true;
}
