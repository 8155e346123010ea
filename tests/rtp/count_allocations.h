// Counts the allocations of the calling thread (other threads of the library may
// allocate at any time): include it in exactly one file of a test binary (it
// replaces the global operator new) and read allocations().
#pragma once

#include <cstdlib>
#include <new>

namespace alloctest {
inline long& counter() {
    static thread_local long n = 0;
    return n;
}
// Allocations this thread made so far.
inline long allocations() { return counter(); }
} // namespace alloctest

void* operator new(std::size_t n) {
    ++alloctest::counter();
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    ++alloctest::counter();
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
