// The memory source of ESL_String: every descriptor and text block is allocated and
// freed here.
//
// Blocks below 320 bytes are kept on a free list for their exact size when freed
// and handed out again; larger blocks go straight back to the heap. Every block has
// an 8-byte header whose last 4 bytes hold its size, and a guard word 0x78787878
// after it; both are checked when the block is freed, so freeing with the wrong
// size or after writing past the end stops the process at once. Cached blocks are
// poisoned for AddressSanitizer until they are handed out again.
//
// The object manager starts the manager after the synchronisation set-up and stops
// it near the end of the library's stop; stop() prints the statistics to standard
// error. Strings with contents exist only between the two.
#pragma once

#include <cstddef>

class ESL_String_Manager {
public:
    // Operation codes passed to the allocation hook.
    enum Hook_Op {
        op_cache_take = 0,  // block taken from a free list
        op_cache_put = 1,   // block put on a free list
        op_heap_take = 2,   // fresh block from the heap
        op_heap_give = 3,   // block given back to the heap
    };
    // Sees every block movement: the operation, the caller's block and its size.
    // It must not throw (an escaping exception is an assertion failure).
    typedef void (*Hook)(int op, void* block, size_t size);

    static void start();
    static void stop();
    static bool active();

    // size: non-zero multiple of 4. Never returns null; throws ESL_Out_Of_Memory.
    static void* allocate(size_t size);
    // size must be the size the block was allocated with.
    static void deallocate(void* p, size_t size);

    // Gives every cached block back to the heap.
    static void trim();

    // Installs the hook (null for none); returns the previous one.
    static Hook set_hook(Hook hook);

private:
    static bool string_manager_active_;
};
