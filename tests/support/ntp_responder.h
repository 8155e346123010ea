// An NTP server of the test: answers 48-byte requests on an address and port of
// its choice (made in a server namespace of the test when one is given) with the
// host's time, or with what a script makes of each request. It notes the
// requests with their senders.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qdtest {

class ServerNetns;

class NtpResponder {
public:
    // Binds address:port (host order), inside ns when not null.
    NtpResponder(uint32_t address, uint16_t port, const ServerNetns* ns = nullptr);
    ~NtpResponder();
    NtpResponder(const NtpResponder&) = delete;
    NtpResponder& operator=(const NtpResponder&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }

    // The usual answer: version 3, mode 4, stratum 2, the request's transmit
    // time as the originate time, receive and transmit times from the host's
    // clock plus skew_us.
    static std::string answer(const std::string& request, int64_t skew_us = 0);
    // Replaces the answer (empty: none).
    using Script = std::function<std::string(const std::string& request)>;
    void set_script(Script script);
    std::atomic<bool> silent{false};

    struct Request {
        std::string bytes;
        uint32_t from;
        uint16_t from_port;
    };
    std::vector<Request> received();

    // Big-endian helpers of NTP fields.
    static void put32(std::string& s, size_t at, uint32_t v);
    static uint32_t get32(const std::string& s, size_t at);

private:
    void run();

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    Script script_;
    std::vector<Request> received_;
    std::thread thread_;
};

} // namespace qdtest
