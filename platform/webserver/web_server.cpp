#include "web_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qdweb {

std::string Request::field(const char* name) const {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    default: return "Error";
    }
}

} // namespace

std::string url_decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void parse_form(const std::string& text, std::map<std::string, std::string>& form) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('&', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string pair = text.substr(pos, end - pos);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            const std::string name = url_decode(pair.substr(0, eq));
            const std::string value = eq == std::string::npos ? std::string() : url_decode(pair.substr(eq + 1));
            form.emplace(name, value);
        }
        pos = end + 1;
    }
}

Server::Server() = default;

Server::~Server() {
    if (socket_ >= 0)
        ::close(socket_);
}

bool Server::Open(uint16_t port, uint32_t address) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0)
        return false;
    const int on = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof addr;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(socket_, 8) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::fprintf(stderr, "web server: port %u not opened: %s\n", unsigned(port), std::strerror(errno));
        ::close(socket_);
        socket_ = -1;
        return false;
    }
    port_ = ntohs(addr.sin_port);
    return true;
}

void Server::AddForm(const std::string& name, Handler handler) { handlers_["/goform/" + name] = std::move(handler); }

void Server::AddPage(const std::string& path, Handler handler) { handlers_[path] = std::move(handler); }

void Server::Run(const std::atomic<bool>& stop) {
    while (!stop && socket_ >= 0) {
        struct pollfd pfd = {socket_, POLLIN, 0};
        if (::poll(&pfd, 1, POLL_MS) <= 0)
            continue;
        struct sockaddr_in from = {};
        socklen_t len = sizeof from;
        const int client = ::accept4(socket_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        serve(client, ntohl(from.sin_addr.s_addr));
        ::close(client);
    }
}

void Server::serve(int client, uint32_t peer) {
    std::string data;
    size_t head_end = std::string::npos, content_length = 0;
    Response response;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(READ_TIMEOUT_MS);
    bool complete = false;
    while (!complete) {
        const long left = long(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        struct pollfd pfd = {client, POLLIN, 0};
        if (left <= 0 || ::poll(&pfd, 1, int(left)) <= 0)
            return; // too slow: dropped without an answer
        char buf[4096];
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        data.append(buf, size_t(n));
        if (data.size() > MAX_REQUEST) {
            response.status = 413;
            break;
        }
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end == std::string::npos)
                continue;
            for (size_t pos = data.find("\r\n"); pos < head_end; pos = data.find("\r\n", pos + 2))
                if (::strncasecmp(data.c_str() + pos + 2, "Content-Length:", 15) == 0)
                    content_length = size_t(std::strtoul(data.c_str() + pos + 17, nullptr, 10));
            if (content_length > MAX_REQUEST) {
                response.status = 413;
                break;
            }
        }
        complete = data.size() >= head_end + 4 + content_length;
    }

    if (response.status == 200) {
        Request request;
        request.peer = peer;
        const size_t line_end = data.find("\r\n");
        const std::string line = data.substr(0, line_end);
        const size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) {
            response.status = 400;
        } else {
            request.method = line.substr(0, sp1);
            std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            const size_t q = target.find('?');
            if (q != std::string::npos) {
                parse_form(target.substr(q + 1), request.form);
                target.resize(q);
            }
            request.path = url_decode(target);
            if (request.method == "POST")
                parse_form(data.substr(head_end + 4, content_length), request.form);
            auto it = handlers_.find(request.path);
            if (it == handlers_.end())
                response.status = 404;
            else
                it->second(request, response);
        }
    }
    if (response.status != 200 && response.body.empty())
        response.body = std::to_string(response.status) + " " + reason(response.status) + "\n";
    std::string reply = "HTTP/1.0 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    if (!response.location.empty())
        reply += "Location: " + response.location + "\r\n";
    reply += "Content-Type: " + response.content_type + "\r\nContent-Length: " + std::to_string(response.body.size()) +
             "\r\nConnection: close\r\n\r\n" + response.body;
    for (size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += size_t(n);
    }
}

} // namespace qdweb
