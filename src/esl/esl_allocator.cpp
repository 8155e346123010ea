#include "esl/esl_allocator.h"

#include <atomic>
#include <cstdlib>

#include "esl/esl_assert.h"
#include "esl/esl_exception.h"
#include "esl/esl_format.h"
#include "esl/esl_string_manager.h"

namespace {

std::atomic<ESL_Malloc_Allocator::Allocation_Function> allocation_function{nullptr};

void* heap_allocate(size_t size)
{
    ESL_Malloc_Allocator::Allocation_Function f = allocation_function.load(std::memory_order_relaxed);
    return f ? f(size) : std::malloc(size);
}

}  // namespace

void* ESL_Malloc_Allocator::allocate(size_t size)
{
    if (void* p = heap_allocate(size))
        return p;
    // Cached string blocks are free memory in all but name: give them back and
    // try once more. The cache exists only while the string manager runs.
    if (ESL_String_Manager::active())
        ESL_String_Manager::trim();
    if (void* p = heap_allocate(size))
        return p;
    esl_printf("ESL_Malloc_Allocator, allocation of %u bytes failed\n", static_cast<unsigned>(size));
    esl_print_stack_trace();
    throw ESL_Out_Of_Memory();
}

void ESL_Malloc_Allocator::deallocate(void* p)
{
    if (p)
        std::free(p);
}

ESL_Malloc_Allocator::Allocation_Function
ESL_Malloc_Allocator::set_allocation_function(Allocation_Function function)
{
    return allocation_function.exchange(function);
}
