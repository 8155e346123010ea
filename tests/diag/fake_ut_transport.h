// A unit-test link transport that records what the link hands it, for tests of
// the link's state and of the commands that answer on it.
#pragma once

#include "diag/unit_test_link.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qdtest {

struct FakeUtTransport : UtTransport {
    using Lines = std::vector<std::pair<unsigned, std::string>>;

    // Attempts that fail before one succeeds (-1: all fail).
    int failures = 0;
    bool send_ok = true;
    // Runs inside each failed attempt (the test's way to act while the link loops).
    std::function<void(int attempt)> on_failure;

    int connects = 0, closes = 0, drops = 0;
    uint32_t address = 0;
    uint16_t port = 0;
    Registration registration;
    // The lines sent; senders may be other threads (read them with take()).
    Lines sent;
    std::mutex sent_lock;

    bool connect(uint32_t a, uint16_t p, const Registration& r, Connected* where, std::string* error) override {
        const int attempt = connects++;
        address = a;
        port = p;
        registration = r;
        if (failures < 0 || attempt < failures) {
            *error = "refused";
            if (on_failure)
                on_failure(attempt);
            return false;
        }
        where->local_address = 0x7F000001;
        where->local_port = 9800;
        return true;
    }
    bool send_log(unsigned channel, const char* text, std::string* error) override {
        std::lock_guard<std::mutex> lock(sent_lock);
        sent.emplace_back(channel, text);
        if (!send_ok)
            *error = "send failed";
        return send_ok;
    }
    void close() override { ++closes; }
    void drop() override { ++drops; }

    // The lines sent since the last take.
    Lines take() {
        std::lock_guard<std::mutex> lock(sent_lock);
        Lines lines;
        lines.swap(sent);
        return lines;
    }
};

} // namespace qdtest
