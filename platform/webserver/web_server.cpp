#include "web_server.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <strings.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace qdweb {

struct Request {
    std::string raw_uri;  // as sent: path and query
    std::string method;
    std::string path;     // decoded once
    std::string query;    // after "?", as sent
    std::string body;
    std::map<std::string, std::string> vars;
    MHD_Connection* connection = nullptr;
    bool started = false;
    bool upload = false;
    bool too_large = false;
    std::string upload_pending; // the rest of an upload piece above a block
    uint64_t upload_fed = 0;    // bytes of the body handed to the upload callback
    // The answer.
    std::string out;
    int code = 0; // 0: 200, or the code of the site's head
    std::vector<std::pair<std::string, std::string>> headers;
    int file_fd = -1;
    uint64_t file_size = 0;
    std::vector<std::function<void()>> after_answer;
};

namespace {

struct Handler {
    std::string prefix;
    std::string directory;
    int argument;
    UrlHandler function;
    int place;
};

std::mutex g_limits_lock;
Limits g_limits;

struct Server {
    Limits limits;
    std::string document_dir;
    std::string ip_text;
    std::string host_name;
    std::string password;
    MHD_Daemon* daemon = nullptr;
    int listen_fd = -1;
    uint16_t port = 0;
    int first_port_error = 0; // of the last OpenServer
    std::vector<Handler> handlers; // in trial order
    std::string upload_text;
    UploadCallback upload = nullptr;
    ErrorHook error_hook = nullptr;
    TraceHook trace_hook = nullptr;
    fd_set read_set, write_set, except_set;
    bool sets_valid = false;
};

thread_local Server* g_server = nullptr;

Server& server() {
    if (!g_server) {
        g_server = new Server;
        std::lock_guard<std::mutex> guard(g_limits_lock);
        g_server->limits = g_limits;
    }
    return *g_server;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes "%XX" once; "%00" stays as it is, so that no decoded text carries a NUL.
size_t unescape_path(void*, MHD_Connection*, char* text) {
    char* out = text;
    for (const char* in = text; *in;) {
        if (in[0] == '%' && hex_value(in[1]) >= 0 && hex_value(in[2]) >= 0 &&
            (hex_value(in[1]) | hex_value(in[2])) != 0) {
            *out++ = static_cast<char>(hex_value(in[1]) * 16 + hex_value(in[2]));
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
    return static_cast<size_t>(out - text);
}

void parse_vars(const std::string& text, std::map<std::string, std::string>& vars) {
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('&', at);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(at, end - at);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            std::string name = url_decode(pair.substr(0, eq));
            std::string value = eq == std::string::npos ? std::string() : url_decode(pair.substr(eq + 1));
            vars[name] = value;
        }
        at = end + 1;
    }
}

void log_message(void*, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        text[--length] = '\0';
    ServerError(1, "%s", text);
}

void* uri_seen(void*, const char* uri, MHD_Connection* connection) {
    auto* request = new Request;
    request->raw_uri = uri ? uri : "";
    request->connection = connection;
    size_t mark = request->raw_uri.find('?');
    if (mark != std::string::npos)
        request->query = request->raw_uri.substr(mark + 1);
    return request;
}

void request_ended(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode code) {
    auto* request = static_cast<Request*>(*context);
    std::vector<std::function<void()>> works;
    if (request) {
        if (request->file_fd >= 0)
            ::close(request->file_fd);
        works.swap(request->after_answer);
    }
    delete request;
    *context = nullptr;
    // A server that closes ends with its program: what the answer was to be
    // followed by is not started then.
    if (code == MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN)
        return;
    for (auto& work : works)
        work();
}

const char* content_type_of(const std::string& path) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html"},      {".htm", "text/html"},         {".css", "text/css"},
        {".js", "application/javascript"}, {".png", "image/png"}, {".gif", "image/gif"},
        {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},       {".ico", "image/x-icon"},
        {".svg", "image/svg+xml"},   {".txt", "text/plain"},        {".cfg", "application/config"},
    };
    size_t dot = path.rfind('.');
    if (dot != std::string::npos) {
        std::string ext = path.substr(dot);
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        for (const auto& type : types)
            if (ext == type.first)
                return type.second;
    }
    return "application/octet-stream";
}

const char* reason_of(int code) {
    switch (code) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return "";
    }
}

void error_page(Request* request, int code) {
    request->code = code;
    request->headers.clear();
    request->out.clear();
    char text[256];
    std::snprintf(text, sizeof text, "<html><head><title>%d %s</title></head><body><h2>%d %s</h2></body></html>\r\n",
                  code, reason_of(code), code, reason_of(code));
    request->out = text;
}

// The site's own head at the start of the output, taken apart.
void take_site_head(Request* request) {
    const std::string& out = request->out;
    if (out.compare(0, 5, "HTTP/") != 0)
        return;
    size_t line_end = out.find('\n');
    if (line_end == std::string::npos)
        return;
    std::string status = out.substr(0, line_end);
    size_t space = status.find(' ');
    int code = space == std::string::npos ? 0 : std::atoi(status.c_str() + space + 1);
    if (code < 100 || code > 599)
        return;
    std::vector<std::pair<std::string, std::string>> fields;
    size_t at = line_end + 1;
    for (;;) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            return; // no end of the head: sent as text
        std::string line = out.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        at = end + 1;
        if (line.empty())
            break;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        size_t value_at = line.find_first_not_of(" \t", colon + 1);
        std::string value = value_at == std::string::npos ? std::string() : line.substr(value_at);
        fields.emplace_back(name, value);
    }
    request->code = code;
    for (auto& field : fields)
        request->headers.push_back(field);
    request->out.erase(0, at);
}

MHD_Result send_answer(Request* request) {
    MHD_Response* response;
    if (request->file_fd >= 0) {
        response = MHD_create_response_from_fd(request->file_size, request->file_fd);
        request->file_fd = -1; // the library closes it
    } else {
        take_site_head(request);
        response = MHD_create_response_from_buffer(request->out.size(), const_cast<char*>(request->out.data()),
                                                   MHD_RESPMEM_MUST_COPY);
    }
    if (!response)
        return MHD_NO;
    bool has_type = false;
    for (const auto& field : request->headers) {
        if (strcasecmp(field.first.c_str(), "Content-Length") == 0 ||
            strcasecmp(field.first.c_str(), "Connection") == 0)
            continue;
        if (strcasecmp(field.first.c_str(), "Content-Type") == 0)
            has_type = true;
        MHD_add_response_header(response, field.first.c_str(), field.second.c_str());
    }
    if (!has_type)
        MHD_add_response_header(response, "Content-Type", "text/html");
    MHD_Result result =
        MHD_queue_response(request->connection, static_cast<unsigned>(request->code ? request->code : 200), response);
    MHD_destroy_response(response);
    return result;
}

void run_handlers(Request* request) {
    Server& s = server();
    std::vector<Handler> handlers = s.handlers; // a handler may register others
    for (const Handler& handler : handlers) {
        if (request->path.compare(0, handler.prefix.size(), handler.prefix) != 0)
            continue;
        int done = handler.function(request, handler.prefix.c_str(), handler.directory.c_str(), handler.argument,
                                    request->raw_uri.c_str(), request->path.c_str(), request->query.c_str());
        if (done)
            return;
    }
    error_page(request, 404);
}

void feed_upload(Request* request, const char* data, size_t length) {
    Server& s = server();
    while (length > 0) {
        size_t block = std::min<size_t>(length, kUploadBlock);
        if (s.upload)
            s.upload(request, data, static_cast<int>(block));
        request->upload_fed += block;
        data += block;
        length -= block;
    }
}

MHD_Result access(void*, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char* upload_data, size_t* upload_data_size, void** context) {
    auto* request = static_cast<Request*>(*context);
    if (!request) { // the URI callback always makes one; kept for safety
        request = static_cast<Request*>(uri_seen(nullptr, url, connection));
        *context = request;
    }
    Server& s = server();
    if (!request->started) {
        request->started = true;
        request->connection = connection;
        request->method = method ? method : "";
        request->path = url ? url : "";
        request->upload = !s.upload_text.empty() && request->raw_uri.find(s.upload_text) != std::string::npos;
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
        if (!request->upload && length && std::strtoull(length, nullptr, 10) > s.limits.body_limit) {
            ServerTrace(2, "webs: body of %s too large\n", request->path.c_str());
            error_page(request, 413);
            return send_answer(request);
        }
        // An upload is streamed, never collected: it must say its length, and a
        // length above the limit is refused before a block is handed on. A body
        // without one (chunked) is refused whatever the method.
        const bool chunked = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Transfer-Encoding") != nullptr;
        if (request->upload && !length && (request->method == "POST" || chunked)) {
            ServerTrace(2, "webs: upload to %s without a length\n", request->path.c_str());
            error_page(request, 411);
            return send_answer(request);
        }
        if (request->upload && length && std::strtoull(length, nullptr, 10) > s.limits.upload_limit) {
            ServerTrace(2, "webs: upload to %s too large\n", request->path.c_str());
            error_page(request, 413);
            return send_answer(request);
        }
        return MHD_YES;
    }
    if (*upload_data_size > 0) {
        if (request->upload) {
            feed_upload(request, upload_data, *upload_data_size);
        } else if (!request->too_large) {
            if (request->body.size() + *upload_data_size > s.limits.body_limit) {
                request->too_large = true;
                request->body.clear();
            } else {
                request->body.append(upload_data, *upload_data_size);
            }
        }
        *upload_data_size = 0;
        return MHD_YES;
    }
    if (request->too_large) {
        ServerTrace(2, "webs: body of %s too large\n", request->path.c_str());
        error_page(request, 413);
        return send_answer(request);
    }
    parse_vars(request->query, request->vars);
    if (!request->upload) {
        const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Type");
        if (type && strncasecmp(type, "application/x-www-form-urlencoded", 33) == 0)
            parse_vars(request->body, request->vars);
    }
    run_handlers(request);
    return send_answer(request);
}

void insert_handler(Server& s, const Handler& handler) {
    // First, then prefixes in falling text order, then last.
    auto rank = [](const Handler& h) { return h.place == HANDLER_FIRST ? 0 : h.place == HANDLER_LAST ? 2 : 1; };
    auto at = s.handlers.begin();
    for (; at != s.handlers.end(); ++at) {
        int a = rank(handler), b = rank(*at);
        if (a < b || (a == 1 && b == 1 && handler.prefix > at->prefix))
            break;
    }
    s.handlers.insert(at, handler);
}

// The listening socket, or -1 with errno telling why.
int open_listener(uint32_t address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

std::string url_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

int SocketLayerOpen() {
    server();
    return 0;
}

void SocketLayerClose() {
    if (!g_server)
        return;
    CloseServer();
    delete g_server;
    g_server = nullptr;
}

void SetLimits(const Limits& limits) {
    std::lock_guard<std::mutex> guard(g_limits_lock);
    g_limits = limits;
}

void SetDocumentDir(const char* directory) { server().document_dir = directory ? directory : ""; }
const char* GetDocumentDir() { return server().document_dir.c_str(); }
void SetIpAddressText(const char* address) { server().ip_text = address ? address : ""; }
const char* GetIpAddressText() { return server().ip_text.c_str(); }
void SetHostName(const char* name) { server().host_name = name ? name : ""; }
const char* GetHostName() { return server().host_name.c_str(); }
void SetPassword(const char* password) { server().password = password ? password : ""; }

int OpenServer(uint32_t address, int port, int retries) {
    Server& s = server();
    CloseServer();
    int fd = -1;
    int tried = port;
    s.first_port_error = 0;
    for (int i = 0; i <= retries && fd < 0; ++i) {
        tried = port == 0 ? 0 : port + i;
        fd = open_listener(address, tried);
        if (fd < 0 && i == 0)
            s.first_port_error = errno;
        if (port == 0)
            break;
    }
    if (fd < 0) {
        ServerError(2, "Couldn't open a socket on ports %d - %d", port, port + retries);
        return -1;
    }
    sockaddr_in bound = {};
    socklen_t size = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    s.daemon = MHD_start_daemon(
        MHD_USE_ERROR_LOG, 0, nullptr, nullptr, &access, nullptr, MHD_OPTION_EXTERNAL_LOGGER, &log_message, nullptr,
        MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, s.limits.connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, s.limits.per_address, MHD_OPTION_CONNECTION_TIMEOUT,
        s.limits.idle_timeout_s, MHD_OPTION_URI_LOG_CALLBACK, &uri_seen, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
        &request_ended, nullptr, MHD_OPTION_UNESCAPE_CALLBACK, &unescape_path, nullptr, MHD_OPTION_END);
    if (!s.daemon) {
        ::close(fd);
        ServerError(2, "Couldn't start the server on port %d", int(ntohs(bound.sin_port)));
        return -1;
    }
    s.listen_fd = fd;
    s.port = ntohs(bound.sin_port);
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
    ServerTrace(3, "webs: Listening for HTTP requests at address %s\n", s.ip_text.empty() ? text : s.ip_text.c_str());
    return 0;
}

uint16_t ListeningPort() { return g_server ? g_server->port : 0; }

int FirstPortError() { return g_server ? g_server->first_port_error : 0; }

void CloseServer() {
    if (!g_server)
        return;
    Server& s = *g_server;
    if (s.daemon)
        MHD_stop_daemon(s.daemon); // closes the listening socket given to it
    else if (s.listen_fd >= 0)
        ::close(s.listen_fd);
    s.daemon = nullptr;
    s.listen_fd = -1;
    s.port = 0;
    s.handlers.clear();
    s.upload = nullptr;
    s.upload_text.clear();
    s.sets_valid = false;
}

bool SocketReady() { return false; }

int SocketSelect(int timeout_ms) {
    Server& s = server();
    FD_ZERO(&s.read_set);
    FD_ZERO(&s.write_set);
    FD_ZERO(&s.except_set);
    s.sets_valid = false;
    MHD_socket max_fd = -1;
    if (s.daemon && MHD_get_fdset(s.daemon, &s.read_set, &s.write_set, &s.except_set, &max_fd) != MHD_YES)
        max_fd = -1;
    MHD_UNSIGNED_LONG_LONG due = 0;
    if (s.daemon && MHD_get_timeout(s.daemon, &due) == MHD_YES && due < static_cast<unsigned>(timeout_ms))
        timeout_ms = static_cast<int>(due);
    timeval wait = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int ready = ::select(max_fd + 1, &s.read_set, &s.write_set, &s.except_set, &wait);
    if (ready < 0) {
        FD_ZERO(&s.read_set);
        FD_ZERO(&s.write_set);
        FD_ZERO(&s.except_set);
        ready = 0;
    }
    s.sets_valid = ready > 0;
    return ready;
}

void ProcessReady() {
    Server& s = server();
    if (s.daemon && s.sets_valid)
        MHD_run_from_select(s.daemon, &s.read_set, &s.write_set, &s.except_set);
    s.sets_valid = false;
}

void RunScheduled() {
    // Idle time-outs and finished answers; no socket is waited for.
    Server& s = server();
    if (!s.daemon)
        return;
    fd_set none_r, none_w, none_e;
    FD_ZERO(&none_r);
    FD_ZERO(&none_w);
    FD_ZERO(&none_e);
    MHD_run_from_select(s.daemon, &none_r, &none_w, &none_e);
}

int AddUrlHandler(const char* prefix, const char* directory, int argument, UrlHandler handler, int place) {
    if (!handler)
        return -1;
    insert_handler(server(), Handler{prefix ? prefix : "", directory ? directory : "", argument, handler, place});
    return 0;
}

int SecurityHandler(Request*, const char*, const char*, int, const char*, const char*, const char*) { return 0; }

bool NormaliseWebPath(const std::string& path, std::string* relative) {
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos)
        return false;
    std::string out;
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string segment = path.substr(at, end - at);
        at = end + 1;
        if (segment.empty() || segment == ".")
            continue;
        if (segment == "..")
            return false;
        if (!out.empty())
            out += '/';
        out += segment;
    }
    if (out.empty())
        return false;
    *relative = out;
    return true;
}

int DefaultFileHandler(Request* request, const char*, const char*, int, const char*, const char* path, const char*) {
    Server& s = server();
    std::string relative;
    char root[PATH_MAX], file[PATH_MAX];
    if (!NormaliseWebPath(path ? path : "", &relative) || !::realpath(s.document_dir.c_str(), root)) {
        error_page(request, 404);
        return 1;
    }
    std::string full = std::string(root) + "/" + relative;
    size_t root_length = std::strlen(root);
    // A link that leads out of the document directory is refused like a missing file.
    if (!::realpath(full.c_str(), file) || std::strncmp(file, root, root_length) != 0 || file[root_length] != '/') {
        error_page(request, 404);
        return 1;
    }
    int fd = ::open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        error_page(request, 404);
        return 1;
    }
    request->file_fd = fd;
    request->file_size = static_cast<uint64_t>(info.st_size);
    request->code = 200;
    request->headers.clear();
    request->headers.emplace_back("Content-Type", content_type_of(relative));
    return 1;
}

int SetUploadHandler(const char* url_text, UploadCallback callback) {
    Server& s = server();
    s.upload_text = url_text ? url_text : "";
    s.upload = callback;
    return 1;
}

int ClearUploadHandler() {
    Server& s = server();
    s.upload_text.clear();
    s.upload = nullptr;
    return 1;
}

void SetErrorHook(ErrorHook hook) { server().error_hook = hook; }
void SetTraceHook(TraceHook hook) { server().trace_hook = hook; }

void ServerError(int type, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (g_server && g_server->error_hook)
        g_server->error_hook(type, text);
}

void ServerTrace(int level, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (g_server && g_server->trace_hook)
        g_server->trace_hook(level, text);
}

void Redirect(Request* request, const char* target) {
    std::string location = target ? target : "";
    if (location.find("://") == std::string::npos) {
        const char* host = RequestHeader(request, "Host");
        std::string name = host && *host ? host : server().host_name;
        while (!location.empty() && location[0] == '/')
            location.erase(0, 1);
        location = "http://" + name + "/" + location;
    }
    request->code = 302;
    request->headers.clear();
    request->headers.emplace_back("Location", location);
    request->out = "<html><head></head><body>This document has moved to a new <a href=\"" + location +
                   "\">location</a>.</body></html>\r\n";
}

void Done(Request* request, int code) {
    if (code > 0 && request->code == 0 && request->out.compare(0, 5, "HTTP/") != 0)
        request->code = code;
}

void AfterAnswer(Request* request, std::function<void()> work) {
    if (work)
        request->after_answer.push_back(std::move(work));
}

int Write(Request* request, const char* format, ...) {
    char text[kWriteMax + 1];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0)
        return 0;
    if (length > kWriteMax)
        length = kWriteMax;
    request->out.append(text, static_cast<size_t>(length));
    return length;
}

void WriteRaw(Request* request, const char* data, size_t length) { request->out.append(data, length); }

const char* GetVar(Request* request, const char* name, const char* default_value) {
    auto it = request->vars.find(name ? name : "");
    return it == request->vars.end() ? default_value : it->second.c_str();
}

const char* RequestMethod(Request* request) { return request->method.c_str(); }
const char* RequestPath(Request* request) { return request->path.c_str(); }
const char* RequestUrl(Request* request) { return request->raw_uri.c_str(); }
const char* RequestQuery(Request* request) { return request->query.c_str(); }
const std::string& RequestBody(Request* request) { return request->body; }

const char* RequestHeader(Request* request, const char* name) {
    return MHD_lookup_connection_value(request->connection, MHD_HEADER_KIND, name);
}

int RequestSocket(Request* request) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(request->connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? info->connect_fd : -1;
}

uint32_t RequestPeer(Request* request) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(request->connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr || info->client_addr->sa_family != AF_INET)
        return 0xffffffffu;
    return reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr.s_addr;
}

bool RequestIsUpload(Request* request) { return request->upload; }

uint64_t RequestUploadOffset(Request* request) { return request->upload_fed; }

} // namespace qdweb
