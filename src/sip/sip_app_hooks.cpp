#include "sip/sip_app_hooks.h"

#include <mutex>

namespace {
std::mutex hooks_lock;
SipAppHooks hooks{};
} // namespace

void SetSipAppHooks(const SipAppHooks* installed) {
    std::lock_guard<std::mutex> guard(hooks_lock);
    hooks = installed ? *installed : SipAppHooks{};
}

SipAppHooks GetSipAppHooks() {
    std::lock_guard<std::mutex> guard(hooks_lock);
    return hooks;
}
