// Atomic operations on aligned 32-bit words: reference counts, counters and the
// one-time publication of singletons rest on these.
#pragma once

#include <cstdint>

// Acquire load: a reader that sees a value published by esl_atomic_write also sees
// everything written before that write.
std::int32_t esl_atomic_read(const std::int32_t* p);

// Release store followed by a full memory barrier.
void esl_atomic_write(std::int32_t* p, std::int32_t value);

// Atomic add of 1 / subtract of 1; both return the new value. The word must be
// 4-byte aligned (asserted).
std::int32_t esl_atomic_increment(std::int32_t* p);
std::int32_t esl_atomic_decrement(std::int32_t* p);
