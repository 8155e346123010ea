// Holds back password checks from an address that keeps giving wrong passwords.
//
// After `failures` wrong passwords from one address with no right one between,
// every further try from it is refused unchecked until `hold_ms` have passed
// since its last wrong one; a wrong one after that starts a fresh count, a right
// one forgets the address. The table keeps at most `capacity` addresses: a new
// one beyond that pushes out the address whose last wrong password is the
// oldest, so a flood of addresses never frees the ones held just now. Times are
// the timer clock's monotonic time (core/qd_timer_clock.h). Safe from any thread.
//
// The web login and the remote terminal each keep one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace QD {

class LoginHold {
public:
    static constexpr int kFailures = 5;
    static constexpr long kHoldMs = 30000;
    static constexpr size_t kCapacity = 1024;

    explicit LoginHold(int failures = kFailures, long hold_ms = kHoldMs, size_t capacity = kCapacity);

    // Whether a try from the address (IPv4, network order) is refused unchecked.
    bool Held(uint32_t address);
    // The seconds left of the address's hold, rounded up; 0 when it is not held.
    long HeldSeconds(uint32_t address);
    // What the person at a held address is told: "Logins from this address are
    // held for 30 seconds (too many wrong passwords)".
    static std::string HeldText(long seconds);
    // Counts a wrong (false) or right (true) password from the address.
    void Result(uint32_t address, bool right);
    // The addresses kept.
    size_t Size();

private:
    struct Entry {
        int count = 0;
        int64_t last_us = 0;
        uint64_t order = 0; // of the last wrong password, among all addresses
    };
    bool held_locked(const Entry& entry, int64_t now) const;
    int64_t held_us_locked(const Entry& entry, int64_t now) const;

    const int failures_;
    const int64_t hold_us_;
    const size_t capacity_;
    std::mutex lock_;
    std::unordered_map<uint32_t, Entry> table_;
    uint64_t next_order_ = 0;
};

} // namespace QD
