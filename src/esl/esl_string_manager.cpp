#include "esl/esl_string_manager.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <sanitizer/asan_interface.h>

#include "esl/esl_allocator.h"
#include "esl/esl_assert.h"
#include "esl/esl_atomic.h"
#include "esl/esl_format.h"
#include "esl/esl_sync.h"
#include "esl/esl_types.h"
#include "esl/esl_uninitialized.h"

// Like ESL_ASSERT, with the condition's text given separately: the block words are
// read with memcpy, but the report names them as the words they are.
#define ESL_CHECK_AS(condition, text)                                                                        \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            esl_assertion_failed(__FILE__, __LINE__, text);                                                  \
    } while (0)

bool ESL_String_Manager::string_manager_active_ = false;

namespace {

// Raw block: [spare word][size word][caller's block: size bytes][guard word]. The
// 8-byte header keeps the caller's block aligned for the pointers it holds.
constexpr size_t header_size = 8;
constexpr size_t overhead = header_size + sizeof(ESL_UINT32);
constexpr ESL_UINT32 guard_word = 0x78787878;
constexpr size_t big_block = 320;
constexpr size_t list_count = big_block / 4;

ESL_Uninitialized<ESL_Mutex> manager_mutex;

// Head i holds free blocks of exactly 4 * i bytes; head 0 is never used.
char* free_lists[list_count];

std::int32_t total_allocations;
std::int32_t big_allocations;
ESL_UINT32 cache_hits;  // under manager_mutex

std::atomic<ESL_String_Manager::Hook> allocation_hook{nullptr};

ESL_UINT32 read_word(const char* p)
{
    ESL_UINT32 w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

void write_word(char* p, ESL_UINT32 w)
{
    std::memcpy(p, &w, sizeof w);
}

// A cached block links to the next one of its list through 8 bytes: the header's
// spare word and the first word of the caller's block (a 4-byte block has no room
// for a whole pointer).
void set_link(char* p, char* next)
{
    std::uint64_t v = reinterpret_cast<std::uintptr_t>(next);
    write_word(p - header_size, static_cast<ESL_UINT32>(v));
    write_word(p, static_cast<ESL_UINT32>(v >> 32));
}

char* get_link(const char* p)
{
    std::uint64_t v = (static_cast<std::uint64_t>(read_word(p)) << 32) | read_word(p - header_size);
    return reinterpret_cast<char*>(static_cast<std::uintptr_t>(v));
}

void call_hook(int op, char* p, size_t size, int line)
{
    ESL_String_Manager::Hook hook = allocation_hook.load(std::memory_order_acquire);
    if (!hook)
        return;
    try {
        hook(op, p, size);
    } catch (...) {
        esl_assertion_failed(__FILE__, line, "0");
    }
}

void check_block(char* p, size_t size)
{
    ESL_CHECK_AS(read_word(p - sizeof(ESL_UINT32)) == static_cast<ESL_UINT32>(size),
                 "*(ESL_UINT32*)(p - sizeof(ESL_UINT32)) == (ESL_UINT32)size");
    ESL_CHECK_AS(read_word(p + size) == guard_word, "*(ESL_UINT32*)(p + size) == 0x78787878");
}

char* fresh_block(size_t size)
{
    char* raw = static_cast<char*>(ESL_Malloc_Allocator::allocate(size + overhead));
    write_word(raw, 0);
    char* p = raw + header_size;
    write_word(p - sizeof(ESL_UINT32), static_cast<ESL_UINT32>(size));
    write_word(p + size, guard_word);
    call_hook(ESL_String_Manager::op_heap_take, p, size, __LINE__);
    return p;
}

void give_back(char* p, size_t size)
{
    check_block(p, size);
    call_hook(ESL_String_Manager::op_heap_give, p, size, __LINE__);
    ESL_Malloc_Allocator::deallocate(p - header_size);
}

}  // namespace

void ESL_String_Manager::start()
{
    ESL_ASSERT(!string_manager_active_);
    manager_mutex.construct();
    string_manager_active_ = true;
}

void ESL_String_Manager::stop()
{
    ESL_ASSERT(string_manager_active_);
    ESL_UINT32 total = static_cast<ESL_UINT32>(esl_atomic_read(&total_allocations));
    ESL_UINT32 big = static_cast<ESL_UINT32>(esl_atomic_read(&big_allocations));
    ESL_UINT32 hits;
    {
        ESL_Guard<ESL_Mutex> guard(*manager_mutex);
        hits = cache_hits;
    }
    unsigned percent = total ? static_cast<unsigned>(std::uint64_t(hits) * 100 / total) : 0;
    esl_printf("String manager statistics:\n");
    esl_printf(" total allocations: %u\n", static_cast<unsigned>(total));
    esl_printf(" big allocations:   %u\n", static_cast<unsigned>(big));
    esl_printf(" cache hits:        %u (%u%%)\n", static_cast<unsigned>(hits), percent);
    trim();
    string_manager_active_ = false;
    manager_mutex.destroy();
}

bool ESL_String_Manager::active()
{
    return string_manager_active_;
}

void* ESL_String_Manager::allocate(size_t size)
{
    ESL_ASSERT(string_manager_active_);
    ESL_ASSERT(size);
    ESL_ASSERT(!(size & 3));
    esl_atomic_increment(&total_allocations);
    if (size >= big_block) {
        esl_atomic_increment(&big_allocations);
        return fresh_block(size);
    }
    ESL_Guard<ESL_Mutex> guard(*manager_mutex);
    char*& head = free_lists[size / 4];
    if (!head)
        return fresh_block(size);
    char* p = head;
    ASAN_UNPOISON_MEMORY_REGION(p, size);
    head = get_link(p);
    write_word(p - header_size, 0);
    ++cache_hits;
    call_hook(op_cache_take, p, size, __LINE__);
    return p;
}

void ESL_String_Manager::deallocate(void* p, size_t size)
{
    ESL_ASSERT(string_manager_active_);
    ESL_ASSERT(p && size && !(size & 3));
    char* block = static_cast<char*>(p);
    check_block(block, size);
    if (size >= big_block) {
        give_back(block, size);
        return;
    }
    ESL_Guard<ESL_Mutex> guard(*manager_mutex);
    call_hook(op_cache_put, block, size, __LINE__);
    char*& head = free_lists[size / 4];
    set_link(block, head);
    head = block;
    ASAN_POISON_MEMORY_REGION(block, size);
}

void ESL_String_Manager::trim()
{
    ESL_ASSERT(string_manager_active_);
    ESL_Guard<ESL_Mutex> guard(*manager_mutex);
    for (size_t i = 0; i < list_count; ++i) {
        while (char* p = free_lists[i]) {
            size_t size = 4 * i;
            ASAN_UNPOISON_MEMORY_REGION(p, size);
            free_lists[i] = get_link(p);
            give_back(p, size);
        }
    }
}

ESL_String_Manager::Hook ESL_String_Manager::set_hook(Hook hook)
{
    if (!string_manager_active_)
        return allocation_hook.exchange(hook);
    ESL_Guard<ESL_Mutex> guard(*manager_mutex);
    return allocation_hook.exchange(hook);
}
