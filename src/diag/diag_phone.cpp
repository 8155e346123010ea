#include "diag/diag_phone.h"

#include <atomic>

namespace QD {

namespace {
std::atomic<DiagPhoneProvider*> provider{nullptr};
} // namespace

DiagPhoneProvider* SetDiagPhoneProvider(DiagPhoneProvider* p) { return provider.exchange(p); }

DiagPhoneProvider* GetDiagPhoneProvider() { return provider.load(); }

} // namespace QD
