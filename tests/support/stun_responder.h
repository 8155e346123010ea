// A STUN server of the test on 127.0.0.1: answers binding requests in the
// classic form (MAPPED-ADDRESS with a mapped address of the test's choice or
// the sender's own, SOURCE-ADDRESS, CHANGED-ADDRESS naming itself) and notes
// when each request came from which port. A script may replace the answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QD {
class StunImpl;
}

namespace qdtest {

class StunResponder {
public:
    StunResponder();
    ~StunResponder();
    StunResponder(const StunResponder&) = delete;
    StunResponder& operator=(const StunResponder&) = delete;

    uint16_t port() const { return port_; }

    std::atomic<uint32_t> mapped{0};       // host order; 0: the sender's own address
    std::atomic<bool> silent{false};       // answer nobody
    std::atomic<uint16_t> ignored_port{0}; // answer nobody sending from this port
    std::atomic<uint16_t> refused_port{0}; // a binding error response (400) to this port
    std::atomic<bool> ignore_change{false}; // leave requests that ask for a change unanswered
    std::atomic<int> requests{0};

    // The datagrams that answer a request (its bytes) in place of the usual one;
    // an empty list answers nothing.
    using Script = std::function<std::vector<std::string>(const std::string& request)>;
    void set_script(Script script);

    // The usual answer to a request: MAPPED-ADDRESS (address, port), then
    // SOURCE-ADDRESS and CHANGED-ADDRESS naming 127.0.0.1 and the server's port.
    std::string answer(const std::string& request, uint32_t address, uint16_t port) const;
    // One attribute: type, length and value.
    static std::string attribute(uint16_t type, const std::string& value);
    static std::string address_value(uint8_t family, uint16_t port, uint32_t address);
    // A response header of that type for the request's identifier, with the
    // attributes after it (length field from their size unless given).
    static std::string message(uint16_t type, const std::string& request, const std::string& attributes,
                               int length = -1);

    // One binding request: the sender's port, the monotonic time in ms and the
    // change flags it asked for.
    struct Request {
        uint16_t from_port;
        int64_t at_ms;
        uint32_t change = 0;
    };
    std::vector<Request> received();

private:
    void run();

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Request> received_;
    Script script_;
    std::thread thread_;
};

// The phone's STUN service runs its NAT tests from a free port instead of 3478,
// so that tests may run side by side; returns the service.
QD::StunImpl* stun_service_on_free_port();

} // namespace qdtest
