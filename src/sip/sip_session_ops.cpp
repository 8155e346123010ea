#include "sip/sip_session_ops.h"

#include <atomic>

namespace {
std::atomic<SipSessionOperations*> session_operations{nullptr};
}

SipSessionOperations* SetSipSessionOperations(SipSessionOperations* operations) {
    return session_operations.exchange(operations);
}

SipSessionOperations* GetSipSessionOperations() { return session_operations.load(); }
