#include "core/qd_thread.h"

namespace QD {

Thread::Thread(const char* name) : ESL_Thread(name) {}

Thread::~Thread() = default;

void Thread::wakeup() {}

} // namespace QD
