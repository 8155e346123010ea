#include "ui/curses_lock.h"

namespace QD {

std::recursive_mutex& CursesLock() {
    // Never destroyed: threads may still draw while the process's statics go.
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

} // namespace QD
