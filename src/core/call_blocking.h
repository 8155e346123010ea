// Blocking of incoming calls from below call control.
//
// Self-test screens and drivers lie below the session manager, which ignores
// incoming INVITEs while calls are blocked. The session manager installs itself
// as the blocker when it is made; lower layers call BlockCalls()/UnblockCalls().
// Without a blocker both do nothing.
#pragma once

namespace QD {

class CallBlocker {
public:
    virtual void BlockCalls() = 0;
    virtual void UnblockCalls() = 0;

protected:
    ~CallBlocker() = default;
};

// Installs the blocker (null removes it) and returns the one before. The blocker
// must stay alive while installed. Safe from any thread.
CallBlocker* SetCallBlocker(CallBlocker* blocker);
// The installed blocker, or null.
CallBlocker* GetCallBlocker();

// Incoming calls are ignored until UnblockCalls().
void BlockCalls();
void UnblockCalls();

// Blocks calls for the lifetime of the object.
class ScopedCallBlock {
public:
    ScopedCallBlock() { BlockCalls(); }
    ~ScopedCallBlock() { UnblockCalls(); }
    ScopedCallBlock(const ScopedCallBlock&) = delete;
    ScopedCallBlock& operator=(const ScopedCallBlock&) = delete;
};

} // namespace QD
