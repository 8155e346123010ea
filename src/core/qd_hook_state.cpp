#include "core/qd_hook_state.h"

#include <atomic>

namespace QD {

namespace {
std::atomic<HookStateProvider*> hook_state_provider{nullptr};
}

HookStateProvider* SetHookStateProvider(HookStateProvider* provider) {
    return hook_state_provider.exchange(provider);
}

int CurrentHookState() {
    HookStateProvider* provider = hook_state_provider.load();
    return provider ? provider->currentHookState() : -1;
}

} // namespace QD
