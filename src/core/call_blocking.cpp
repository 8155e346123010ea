#include "core/call_blocking.h"

#include <mutex>

namespace QD {

namespace {

// Held while the blocker is used, so that a blocker being removed is never called.
std::mutex& blocker_lock() {
    static std::mutex lock;
    return lock;
}

CallBlocker* blocker = nullptr;

} // namespace

CallBlocker* SetCallBlocker(CallBlocker* b) {
    std::lock_guard<std::mutex> guard(blocker_lock());
    CallBlocker* previous = blocker;
    blocker = b;
    return previous;
}

CallBlocker* GetCallBlocker() {
    std::lock_guard<std::mutex> guard(blocker_lock());
    return blocker;
}

void BlockCalls() {
    std::lock_guard<std::mutex> guard(blocker_lock());
    if (blocker)
        blocker->BlockCalls();
}

void UnblockCalls() {
    std::lock_guard<std::mutex> guard(blocker_lock());
    if (blocker)
        blocker->UnblockCalls();
}

} // namespace QD
