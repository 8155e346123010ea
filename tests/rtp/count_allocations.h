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
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    alloctest::counter().fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
