// A STUN server of the test on 127.0.0.1: answers binding requests with a mapped
// address of the test's choice (or the sender's own), in the XOR form, and notes
// when each request came from which port.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qdtest {

class StunResponder {
public:
    StunResponder();
    ~StunResponder();
    StunResponder(const StunResponder&) = delete;
    StunResponder& operator=(const StunResponder&) = delete;

    uint16_t port() const { return port_; }

    std::atomic<uint32_t> mapped{0};      // host order; 0: the sender's own address
    std::atomic<bool> silent{false};      // answer nobody
    std::atomic<uint16_t> ignored_port{0}; // answer nobody sending from this port
    std::atomic<int> requests{0};

    // One binding request: the sender's port and the monotonic time in ms.
    struct Request {
        uint16_t from_port;
        int64_t at_ms;
    };
    std::vector<Request> received();

private:
    void run();

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Request> received_;
    std::thread thread_;
};

} // namespace qdtest
