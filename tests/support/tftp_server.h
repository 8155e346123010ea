// A small TFTP server of the tests on 127.0.0.1: answers read requests for the
// files it holds (octet transfers in 512-byte blocks from a transfer port of its
// own, each block sent up to five times), and "File not found" (1) for any other
// name. It serves one transfer at a time on its own thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qdtest {

class TftpTestServer {
public:
    TftpTestServer();
    ~TftpTestServer();
    TftpTestServer(const TftpTestServer&) = delete;
    TftpTestServer& operator=(const TftpTestServer&) = delete;

    uint16_t port() const { return port_; }

    // The file of that name (as requested, with its folder).
    void put(const std::string& name, const std::string& content);
    void remove(const std::string& name);
    // When silent, requests are taken but never answered (a server that is gone).
    void set_silent(bool silent) { silent_ = silent; }

    // The file names requested so far, in order.
    std::vector<std::string> requests() const;
    // Transfers the client ended with an error packet.
    int aborted() const { return aborted_; }

private:
    void run();
    void serve(const std::string& name, const sockaddr_in& client);

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::atomic<int> aborted_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A TFTP peer that plays a script: it waits (at most 10 s) for the client's
// first datagram on its request port on 127.0.0.1, then runs the script on its
// own thread. The script answers through the transfer socket, a third socket
// (another port) or a socket on 127.0.0.2 (another address), and reads what the
// client sent, each wait bounded.
class ScriptedTftpServer {
public:
    using Script = std::function<void(ScriptedTftpServer&)>;
    explicit ScriptedTftpServer(Script script);
    ~ScriptedTftpServer(); // joins the script
    ScriptedTftpServer(const ScriptedTftpServer&) = delete;
    ScriptedTftpServer& operator=(const ScriptedTftpServer&) = delete;

    uint16_t port() const { return port_; }
    // The client's first datagram (its request).
    std::string request() const { return request_; }

    // Sockets: the request port, the transfer port, a third port, another address.
    int request_fd() const { return fd_; }
    int transfer_fd() const { return tid_; }
    int third_fd() const { return third_; }
    int foreign_fd() const { return foreign_; }

    // Sends bytes from a socket to the client's current address.
    void send(int from, const std::string& packet);
    void data(unsigned block, const std::string& bytes) { send(tid_, data_packet(block, bytes)); }
    // The next datagram the client sent to that socket within ms (empty when
    // none); a request on the request port becomes the client's new address.
    std::string next(int fd, int ms = 7000);

    static std::string data_packet(unsigned block, const std::string& bytes);
    static std::string ack(unsigned block);
    static std::string error_packet(unsigned code, const std::string& message);

private:
    int fd_ = -1, tid_ = -1, third_ = -1, foreign_ = -1;
    uint16_t port_ = 0;
    sockaddr_in client_ = {};
    std::string request_;
    std::thread thread_;
};

} // namespace qdtest
