// The web server's request layer: any bytes sent as one request over a loopback
// connection to the site's own server (its URL handlers and upload text, on a free
// port), with the configuration URLs answered by a handler that checks what the
// layer made of the request:
//   - the query is the URL's text after its first "?";
//   - every variable of the query, and of a urlencoded posted body (which wins),
//     is found decoded as a separate reading of the query says;
//   - the session cookie taken from the Cookie header is the text after the first
//     "qd7sid=" that starts one of its pairs, up to the next ";";
//   - a request is an upload exactly when its URL holds "/qd7upload", and its body
//     reaches the upload handler in blocks of 1 to 2048 bytes, counted in order.
// The bare address ("/") is redirected with the Host header. Whatever came in,
// the server answers with a status line or closes the connection, and it keeps
// serving.
#include "fuzz_support.h"
#include "web/web_dispatch.h"
#include "web/web_start.h"
#include "web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

int hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// "+" a space, "%XX" its byte, anything else (a broken escape too) as it is.
std::string decoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// "a=1&b&c=%41": the last value of each name wins.
void variables(const std::string& text, std::map<std::string, std::string>& vars) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('&', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string pair = text.substr(at, end - at);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            vars[decoded(pair.substr(0, eq))] = eq == std::string::npos ? "" : decoded(pair.substr(eq + 1));
        }
        at = end + 1;
    }
}

std::string cookie_in(const std::string& header) {
    size_t at = 0;
    for (int n = 0; n < 64 && at < header.size(); ++n) {
        size_t end = header.find(';', at);
        if (end == std::string::npos)
            end = header.size();
        const std::string pair = header.substr(at, end - at);
        const size_t start = pair.find_first_not_of(' ');
        if (start != std::string::npos && pair.compare(start, 7, "qd7sid=") == 0)
            return pair.substr(start + 7);
        at = end + 1;
    }
    return "";
}

// The upload in hand (the request whose blocks came last) and its bytes so far.
const qdweb::Request* g_upload = nullptr;
uint64_t g_upload_bytes = 0;
int g_answered = 0;

uint64_t bytes_before(const qdweb::Request* request) { return request == g_upload ? g_upload_bytes : 0; }

int checking_handler(qdweb::Request* request, const char*, const char*, int, const char* url, const char*,
                     const char* query) {
    ++g_answered;
    const std::string raw = url ? url : "";
    const size_t mark = raw.find('?');
    check(std::string(query ? query : "") == (mark == std::string::npos ? "" : raw.substr(mark + 1)));
    check(std::string(qdweb::RequestQuery(request)) == (query ? query : ""));
    check(qdweb::RequestIsUpload(request) == (raw.find("/qd7upload") != std::string::npos));
    check(qdweb::RequestUploadOffset(request) == bytes_before(request));
    g_upload = nullptr; // a next request on the connection starts its own count

    std::map<std::string, std::string> vars;
    variables(query ? query : "", vars);
    const char* type = qdweb::RequestHeader(request, "Content-Type");
    if (!qdweb::RequestIsUpload(request) && type && ::strncasecmp(type, "application/x-www-form-urlencoded", 33) == 0)
        variables(qdweb::RequestBody(request), vars);
    for (const auto& var : vars) {
        if (var.first.find('\0') != std::string::npos)
            continue; // a name with a NUL cannot be asked for
        const char* value = qdweb::GetVar(request, var.first.c_str(), nullptr);
        check(value != nullptr && std::string(value) == var.second.substr(0, var.second.find('\0')));
    }
    const char* cookies = qdweb::RequestHeader(request, "Cookie");
    const QD::String session = sessionCookie(QD::String(cookies ? cookies : ""));
    check(std::string(session.c_str(), session.length()) == cookie_in(cookies ? cookies : ""));

    qdweb::Write(request, "%d variables", int(vars.size()));
    qdweb::Done(request, 200);
    return 1;
}

void checking_upload(qdweb::Request* request, const char* data, int length) {
    check(qdweb::RequestIsUpload(request));
    check(length >= 1 && length <= qdweb::kUploadBlock);
    check(qdweb::RequestUploadOffset(request) == bytes_before(request));
    g_upload_bytes = bytes_before(request) + uint64_t(length);
    g_upload = request;
    uploadDataHandler(request, data, length); // the site's own: refused, nobody is logged in
}

// Runs the server until nothing is left to do at once.
void serve() {
    for (int i = 0; i < 64; ++i) {
        if (qdweb::SocketSelect(0) <= 0)
            break;
        qdweb::ProcessReady();
    }
    qdweb::RunScheduled();
}

int connect_to_server() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    check(fd >= 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(webServerPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    check(rc == 0 || errno == EINPROGRESS);
    return fd;
}

// Sends the request and reads the answer until the server closes the connection
// or (unless told to wait for the close) has nothing more to do at once; the
// bytes answered.
std::string exchange(const uint8_t* data, size_t size, bool until_closed) {
    const int fd = connect_to_server();
    std::string answer;
    size_t sent = 0;
    bool closed = false;
    // Each round either moves bytes or ends the exchange; the count only guards
    // against a server that keeps itself busy without answering.
    for (int round = 0; round < 4096 && !closed; ++round) {
        bool moved = false;
        if (sent < size) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += size_t(n);
                moved = true;
            } else if (n < 0 && errno != EAGAIN && errno != EINPROGRESS && errno != ENOTCONN) {
                sent = size; // the server closed: it answered what it had
            }
        }
        const bool busy = qdweb::SocketSelect(until_closed ? 10 : 0) > 0;
        if (busy)
            qdweb::ProcessReady();
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                answer.append(buffer, size_t(n));
                moved = true;
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                closed = true;
            break;
        }
        if (!busy && !moved && sent == size && !until_closed)
            break;
    }
    ::close(fd);
    serve(); // the server sees the connection end and forgets the request
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);
    qdfuzz::sim_root();
    qdfuzz::start_library();
    // The site's files: one page in the folder the file handler serves.
    qdfuzz::write_file("/qd7web/index.html", "<html></html>\n", 14);
    if (::chdir(qdfuzz::sim_root().c_str()) != 0)
        __builtin_trap();
    qdweb::Limits limits;
    limits.connections = 64;
    limits.per_address = 64; // one connection at a time, but closing ones linger
    qdweb::SetLimits(limits);
    webServerSetPort(0);
    qdweb::SocketLayerOpen();
    if (initWebServer(htonl(INADDR_LOOPBACK)) != 0 || webServerPort() == 0)
        __builtin_trap();
    SetConfigHandlerHook(checking_handler);
    qdweb::SetUploadHandler("/qd7upload", checking_upload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024)
        return 0;
    g_upload = nullptr;
    g_answered = 0;
    const std::string answer = exchange(data, size, false);
    if (!answer.empty()) {
        check(answer.compare(0, 7, "HTTP/1.") == 0 && answer.size() >= 12);
        const int code = std::atoi(answer.c_str() + 9);
        check(code >= 100 && code <= 599);
    }
    // The server still answers a plain request.
    static const char plain[] = "GET /qd7config?a=1 HTTP/1.0\r\n\r\n";
    g_answered = 0;
    g_upload = nullptr;
    const std::string again = exchange(reinterpret_cast<const uint8_t*>(plain), sizeof plain - 1, true);
    check(g_answered == 1 && again.compare(0, 7, "HTTP/1.") == 0 && again.compare(8, 4, " 200") == 0);
    return 0;
}
