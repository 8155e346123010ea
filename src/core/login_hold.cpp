#include "core/login_hold.h"

#include "core/qd_timer_clock.h"

namespace QD {

LoginHold::LoginHold(int failures, long hold_ms, size_t capacity)
    : failures_(failures), hold_us_(int64_t(hold_ms) * 1000), capacity_(capacity > 0 ? capacity : 1) {}

bool LoginHold::held_locked(const Entry& entry, int64_t now) const { return held_us_locked(entry, now) > 0; }

int64_t LoginHold::held_us_locked(const Entry& entry, int64_t now) const {
    if (entry.count < failures_ || now - entry.last_us >= hold_us_)
        return 0;
    return hold_us_ - (now - entry.last_us);
}

bool LoginHold::Held(uint32_t address) {
    const int64_t now = TimerClock::current()->monotonic_us();
    std::lock_guard<std::mutex> guard(lock_);
    auto it = table_.find(address);
    return it != table_.end() && held_locked(it->second, now);
}

long LoginHold::HeldSeconds(uint32_t address) {
    const int64_t now = TimerClock::current()->monotonic_us();
    std::lock_guard<std::mutex> guard(lock_);
    auto it = table_.find(address);
    if (it == table_.end())
        return 0;
    const int64_t left_us = held_us_locked(it->second, now);
    return static_cast<long>((left_us + 999999) / 1000000);
}

std::string LoginHold::HeldText(long seconds) {
    return "Logins from this address are held for " + std::to_string(seconds) +
           (seconds == 1 ? " second" : " seconds") + " (too many wrong passwords)";
}

void LoginHold::Result(uint32_t address, bool right) {
    const int64_t now = TimerClock::current()->monotonic_us();
    std::lock_guard<std::mutex> guard(lock_);
    if (right) {
        table_.erase(address);
        return;
    }
    auto it = table_.find(address);
    if (it == table_.end()) {
        if (table_.size() >= capacity_) {
            // Full: the address wrong the longest time ago goes.
            auto oldest = table_.begin();
            for (auto at = table_.begin(); at != table_.end(); ++at)
                if (at->second.order < oldest->second.order)
                    oldest = at;
            table_.erase(oldest);
        }
        it = table_.emplace(address, Entry()).first;
    }
    Entry& entry = it->second;
    if (entry.count >= failures_ && !held_locked(entry, now))
        entry.count = 0; // the hold has passed: a fresh count
    ++entry.count;
    entry.last_us = now;
    entry.order = ++next_order_;
}

size_t LoginHold::Size() {
    std::lock_guard<std::mutex> guard(lock_);
    return table_.size();
}

} // namespace QD
