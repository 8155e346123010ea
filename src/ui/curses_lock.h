// The one lock around every call into curses and its form library.
//
// Debian's ncurses is not built thread-safe, and several threads reach it: the
// UI thread drawing, the garbage collector deleting windows (delwin, free_form),
// the console terminal's key thread reading keys. Each holds this lock around
// its curses calls and takes nothing else while holding it. It is recursive, so
// a drawing operation may call another one.
#pragma once

#include <mutex>

namespace QD {

std::recursive_mutex& CursesLock();

class CursesGuard {
public:
    CursesGuard() : guard_(CursesLock()) {}
    CursesGuard(const CursesGuard&) = delete;
    CursesGuard& operator=(const CursesGuard&) = delete;

private:
    std::lock_guard<std::recursive_mutex> guard_;
};

} // namespace QD
