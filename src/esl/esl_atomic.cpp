#include "esl/esl_atomic.h"

#include "esl/esl_assert.h"

std::int32_t esl_atomic_read(const std::int32_t* p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

void esl_atomic_write(std::int32_t* p, std::int32_t value)
{
    __atomic_store_n(p, value, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

std::int32_t esl_atomic_increment(std::int32_t* p)
{
    ESL_ASSERT(!((long)p & 3));
    return __atomic_add_fetch(p, 1, __ATOMIC_ACQ_REL);
}

std::int32_t esl_atomic_decrement(std::int32_t* p)
{
    ESL_ASSERT(!((long)p & 3));
    return __atomic_sub_fetch(p, 1, __ATOMIC_ACQ_REL);
}
