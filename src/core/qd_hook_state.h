// The hook state as the user interface follows it, reached from below the UI.
//
// The UI manager's current key translator keeps the hook flag (it starts at 1,
// on hook, and flips on every hook-switch key). Hook events built for the hook switch without a state
// of their own take that flag. The runtime core cannot link against the UI, so
// the UI installs a provider at start that answers from its current translator.
#pragma once

namespace QD {

class HookStateProvider {
public:
    // 1 on hook (put down), 0 off hook (lifted), -1 when it cannot tell (no
    // translator yet).
    virtual int currentHookState() = 0;

protected:
    ~HookStateProvider() = default;
};

// Installs the provider (null removes it) and returns the one installed before.
// The provider must stay alive while it is installed. Safe from any thread.
HookStateProvider* SetHookStateProvider(HookStateProvider* provider);

// The hook state of the installed provider; -1 when none is installed.
int CurrentHookState();

} // namespace QD
