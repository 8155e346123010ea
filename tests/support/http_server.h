// HTTP peers for tests on loopback: Python's http.server serving a folder, and a
// server that accepts connections and never answers.
#pragma once

#include "support/peer_child.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qdtest {

// A free TCP port on 127.0.0.1 (closed again for the server to bind).
inline uint16_t free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// True when a TCP connection to 127.0.0.1:port is accepted.
inline bool tcp_port_open(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// "python3 -m http.server" on 127.0.0.1 serving `folder`; its request log goes to
// `log`. The server binds a port of its own choice (no other process can take it
// between a look-up and the bind) and names it in the log's first line, which is
// waited for (at most 30 s: Python starts slowly on a loaded machine). Stopped
// (and reaped) by the destructor.
class HttpFolderServer {
public:
    HttpFolderServer(const std::string& folder, const std::string& log) {
        // Killed with the test process, should that die first.
        pid_ = spawn_peer({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                           folder},
                          log);
        // "Serving HTTP on 127.0.0.1 port <port> (...)".
        for (int i = 0; pid_ > 0 && i < 600 && port_ == 0; ++i) {
            std::string text;
            if (FILE* file = std::fopen(log.c_str(), "r")) {
                char buffer[512];
                size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
                text.assign(buffer, n);
                std::fclose(file);
            }
            size_t at = text.find(" port ");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                port_ = uint16_t(std::strtoul(text.c_str() + at + 6, nullptr, 10));
                break;
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) { // it ended (no python3, a bad folder)
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~HttpFolderServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    HttpFolderServer(const HttpFolderServer&) = delete;
    HttpFolderServer& operator=(const HttpFolderServer&) = delete;

    bool running() const { return pid_ > 0 && tcp_port_open(port_); }
    uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Listens on 127.0.0.1 and never accepts: the kernel completes each connection,
// the request is never read and no answer ever comes.
class SilentHttpServer {
public:
    SilentHttpServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~SilentHttpServer() { ::close(fd_); }
    SilentHttpServer(const SilentHttpServer&) = delete;
    SilentHttpServer& operator=(const SilentHttpServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A raw HTTP peer on 127.0.0.1: accepts one connection (waiting at most 10 s),
// reads the request up to its blank line, sends the reply given and then either
// closes the connection or, when `stall`, keeps it open without a further byte
// until it is destroyed.
class RawHttpPeer {
public:
    explicit RawHttpPeer(std::string reply, bool stall = false) : reply_(std::move(reply)), stall_(stall) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::pipe(stop_) != 0)
            stop_[0] = stop_[1] = -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~RawHttpPeer() {
        end();
        ::close(stop_[0]);
        ::close(fd_);
    }
    RawHttpPeer(const RawHttpPeer&) = delete;
    RawHttpPeer& operator=(const RawHttpPeer&) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Ends the peer (a stalled connection is closed) and returns the request as
    // it was received.
    std::string end() {
        if (thread_.joinable()) {
            ::close(stop_[1]);
            thread_.join();
        }
        return request_;
    }

private:
    // Waits for fd or the stop; true when fd is ready.
    bool wait(int fd, int ms) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return ::poll(p, 2, ms) > 0 && p[0].revents && !p[1].revents;
    }
    void run() {
        if (!wait(fd_, 10000))
            return;
        const int c = ::accept(fd_, nullptr, nullptr);
        char buf[4096];
        while (request_.find("\r\n\r\n") == std::string::npos && wait(c, 10000)) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request_.append(buf, size_t(n));
        }
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        if (stall_) {
            pollfd p = {stop_[0], POLLIN, 0};
            ::poll(&p, 1, 120000);
        }
        ::close(c);
    }
    std::string reply_;
    bool stall_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::string request_;
    std::thread thread_;
};

} // namespace qdtest
