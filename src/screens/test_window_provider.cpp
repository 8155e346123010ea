#include "screens/test_window_provider.h"

#include <atomic>

namespace QD {

namespace {
std::atomic<TestWindowProvider*> installed{nullptr};
} // namespace

void InstallTestWindowProvider(TestWindowProvider* provider) { installed.store(provider); }

TestWindowProvider* GetTestWindowProvider() { return installed.load(); }

} // namespace QD
