// A keep-alive HTTP/1.1 client of the web benchmarks: one connection to a port
// of 127.0.0.1, each request's whole answer read by its Content-Length.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace webbench {

class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request text; the whole answer, "" when the connection failed.
    std::string request(const std::string& text) {
        if (fd_ < 0 || ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) < 0)
            return "";
        std::string answer;
        char buffer[8192];
        size_t want = std::string::npos;
        while (want == std::string::npos || answer.size() < want) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return answer;
            answer.append(buffer, size_t(n));
            size_t head = answer.find("\r\n\r\n");
            size_t length = answer.find("Content-Length: ");
            if (want == std::string::npos && head != std::string::npos && length != std::string::npos)
                want = head + 4 + std::strtoul(answer.c_str() + length + 16, nullptr, 10);
        }
        return answer;
    }
    bool get(const std::string& path) {
        return !request("GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n").empty();
    }

private:
    int fd_ = -1;
};

} // namespace webbench
