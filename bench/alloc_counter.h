// The benchmark binary counts its heap allocations (operator new is replaced once,
// in alloc_counter.cpp). A benchmark reads the count before and after the work it
// measures; the difference is what that work allocated.
#pragma once

#include <cstdint>

uint64_t qd_bench_allocations();
