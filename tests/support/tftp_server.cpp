#include "support/tftp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qdtest {

namespace {

int loopback_socket(uint16_t* port, uint32_t address = INADDR_LOOPBACK) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("tftp server: no socket");
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("tftp server: bind failed");
    }
    if (port)
        *port = ntohs(addr.sin_port);
    return fd;
}

bool readable(int fd, int ms) {
    struct pollfd pfd = {fd, POLLIN, 0};
    return ::poll(&pfd, 1, ms) > 0;
}

} // namespace

TftpTestServer::TftpTestServer() {
    fd_ = loopback_socket(&port_);
    thread_ = std::thread([this] { run(); });
}

TftpTestServer::~TftpTestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void TftpTestServer::put(const std::string& name, const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[name] = content;
}

void TftpTestServer::remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.erase(name);
}

std::vector<std::string> TftpTestServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void TftpTestServer::run() {
    while (!stop_) {
        if (!readable(fd_, 50))
            continue;
        char packet[600];
        struct sockaddr_in client = {};
        socklen_t len = sizeof client;
        const ssize_t n = ::recvfrom(fd_, packet, sizeof packet - 1, 0, reinterpret_cast<sockaddr*>(&client), &len);
        if (n < 4 || packet[0] != 0 || packet[1] != 1)
            continue; // read requests only
        packet[n] = 0;
        const std::string name(packet + 2, strnlen(packet + 2, size_t(n) - 2));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A repeated request of a silent server is the same request.
            if (!silent_ || requests_.empty() || requests_.back() != name)
                requests_.push_back(name);
        }
        if (!silent_)
            serve(name, client);
    }
}

void TftpTestServer::serve(const std::string& name, const struct sockaddr_in& client) {
    std::string content;
    bool found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = files_.find(name);
        found = it != files_.end();
        if (found)
            content = it->second;
    }
    const int tid = loopback_socket(nullptr);
    const auto to = reinterpret_cast<const sockaddr*>(&client);
    if (!found) {
        static const char not_found[] = {0, 5, 0, 1, 'F', 'i', 'l', 'e', ' ', 'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd', 0};
        ::sendto(tid, not_found, sizeof not_found, 0, to, sizeof client);
        ::close(tid);
        return;
    }
    for (size_t block = 1; !stop_; ++block) {
        const size_t offset = (block - 1) * 512;
        const size_t size = offset < content.size() ? std::min<size_t>(512, content.size() - offset) : 0;
        std::string data = {0, 3, char((block >> 8) & 0xFF), char(block & 0xFF)};
        data += content.substr(std::min(offset, content.size()), size);
        bool acked = false;
        for (int attempt = 0; attempt < 5 && !acked && !stop_; ++attempt) {
            ::sendto(tid, data.data(), data.size(), 0, to, sizeof client);
            while (readable(tid, 1000)) {
                unsigned char answer[600];
                const ssize_t m = ::recv(tid, answer, sizeof answer, 0);
                if (m >= 4 && answer[1] == 5) { // the client gives up
                    ++aborted_;
                    ::close(tid);
                    return;
                }
                if (m == 4 && answer[1] == 4 && ((size_t(answer[2]) << 8) | answer[3]) == (block & 0xFFFF)) {
                    acked = true;
                    break;
                }
            }
        }
        if (!acked || size < 512)
            break;
    }
    ::close(tid);
}

ScriptedTftpServer::ScriptedTftpServer(Script script) {
    fd_ = loopback_socket(&port_);
    tid_ = loopback_socket(nullptr);
    third_ = loopback_socket(nullptr);
    foreign_ = loopback_socket(nullptr, INADDR_LOOPBACK + 1); // 127.0.0.2
    thread_ = std::thread([this, script] {
        request_ = next(fd_, 10000);
        if (!request_.empty())
            script(*this);
    });
}

ScriptedTftpServer::~ScriptedTftpServer() {
    thread_.join();
    for (int fd : {fd_, tid_, third_, foreign_})
        ::close(fd);
}

void ScriptedTftpServer::send(int from, const std::string& packet) {
    ::sendto(from, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
}

std::string ScriptedTftpServer::next(int fd, int ms) {
    if (!readable(fd, ms))
        return std::string();
    char packet[1024];
    struct sockaddr_in from = {};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0)
        return std::string();
    if (fd == fd_)
        client_ = from;
    return std::string(packet, size_t(n));
}

std::string ScriptedTftpServer::data_packet(unsigned block, const std::string& bytes) {
    return std::string{0, 3, char((block >> 8) & 0xFF), char(block & 0xFF)} + bytes;
}

std::string ScriptedTftpServer::ack(unsigned block) {
    return std::string{0, 4, char((block >> 8) & 0xFF), char(block & 0xFF)};
}

std::string ScriptedTftpServer::error_packet(unsigned code, const std::string& message) {
    return std::string{0, 5, char((code >> 8) & 0xFF), char(code & 0xFF)} + message + std::string(1, '\0');
}

} // namespace qdtest
