// A small TFTP server of the tests on 127.0.0.1: answers read requests for the
// files it holds (octet transfers in 512-byte blocks from a transfer port of its
// own, each block sent up to five times), and "File not found" (1) for any other
// name. It serves one transfer at a time on its own thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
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

} // namespace qdtest
