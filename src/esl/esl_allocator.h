// The foundation library's heap: malloc and free, with one retry after the string
// manager's block cache has been given back, and ESL_Out_Of_Memory when even the
// retry fails.
#pragma once

#include <cstddef>

class ESL_Malloc_Allocator {
public:
    // Never returns null: on a second failure prints
    // "ESL_Malloc_Allocator, allocation of %u bytes failed\n" and a stack trace to
    // standard error and throws ESL_Out_Of_Memory. A size of 0 goes to malloc too.
    static void* allocate(size_t size);

    // free(p) when p is not null.
    static void deallocate(void* p);

    // Replaces the function that allocate() calls in place of malloc; null puts
    // malloc back. Returns the previous replacement (null for malloc). Only tests
    // use this, to make allocations fail on purpose.
    typedef void* (*Allocation_Function)(size_t size);
    static Allocation_Function set_allocation_function(Allocation_Function function);
};
