// Counts the allocations of a test program: include it in exactly one file of a
// test binary (it replaces the global operator new) and read allocations().
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace alloctest {
inline std::atomic<long>& counter() {
    static std::atomic<long> n{0};
    return n;
}
// Allocations made so far.
inline long allocations() { return counter().load(); }
} // namespace alloctest

void* operator new(std::size_t n) {
    alloctest::counter().fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
