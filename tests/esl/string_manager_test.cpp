#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "esl/esl_allocator.h"
#include "esl/esl_exception.h"
#include "esl/esl_string_manager.h"
#include "esl_test_env.h"
#include "support/child.h"

namespace {

using esltest::Block_Op;
using esltest::recorded_codes;
using esltest::recorded_ops;
using qdtest::ChildResult;
using qdtest::run_in_child;

constexpr int TAKE = ESL_String_Manager::op_cache_take;
constexpr int PUT = ESL_String_Manager::op_cache_put;
constexpr int FRESH = ESL_String_Manager::op_heap_take;
constexpr int GIVE = ESL_String_Manager::op_heap_give;

// Makes the next `failures` heap allocations fail, then lets them through.
int failures_left = 0;
void* failing_allocation(size_t size)
{
    if (failures_left > 0) {
        --failures_left;
        return nullptr;
    }
    return std::malloc(size);
}

std::string statistics_line(const std::string& err, const char* start)
{
    size_t at = err.find(start);
    if (at == std::string::npos)
        return std::string();
    return err.substr(at, err.find('\n', at) - at);
}

class String_Manager_Test : public esltest::Library_Test {};

TEST_F(String_Manager_Test, SmallBlocksAreCachedAndHandedOutAgain)
{
    void* p = ESL_String_Manager::allocate(16);
    ESL_String_Manager::deallocate(p, 16);
    void* q = ESL_String_Manager::allocate(16);
    EXPECT_EQ(q, p);
    EXPECT_EQ(recorded_ops(), (std::vector<Block_Op>{{FRESH, p, 16}, {PUT, p, 16}, {TAKE, p, 16}}));
    // Another size has a list of its own.
    void* r = ESL_String_Manager::allocate(20);
    EXPECT_NE(r, p);
    EXPECT_EQ(recorded_ops().back().op, FRESH);
    ESL_String_Manager::deallocate(q, 16);
    ESL_String_Manager::deallocate(r, 20);
}

TEST_F(String_Manager_Test, BlocksAreAlignedForPointersAndWritable)
{
    std::vector<std::pair<char*, size_t>> blocks;
    for (size_t size = 4; size <= 400; size += 4) {
        char* p = static_cast<char*>(ESL_String_Manager::allocate(size));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(void*), 0u) << size;
        std::memset(p, 0x5a, size);
        blocks.emplace_back(p, size);
    }
    for (auto& b : blocks)
        ESL_String_Manager::deallocate(b.first, b.second);
}

TEST_F(String_Manager_Test, BigBlocksGoStraightBackToTheHeap)
{
    struct Case {
        size_t size;
        std::vector<int> ops;
    } cases[] = {{316, {FRESH, PUT}}, {320, {FRESH, GIVE}}, {4000, {FRESH, GIVE}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        recorded_ops().clear();
        void* p = ESL_String_Manager::allocate(c.size);
        ESL_String_Manager::deallocate(p, c.size);
        EXPECT_EQ(recorded_codes(), c.ops);
    }
}

TEST_F(String_Manager_Test, TrimGivesEveryCachedBlockBack)
{
    std::vector<std::pair<void*, size_t>> blocks;
    for (size_t size : {4, 8, 8, 100, 316})
        blocks.emplace_back(ESL_String_Manager::allocate(size), size);
    for (auto& b : blocks)
        ESL_String_Manager::deallocate(b.first, b.second);
    recorded_ops().clear();
    ESL_String_Manager::trim();
    EXPECT_EQ(recorded_codes(), (std::vector<int>{GIVE, GIVE, GIVE, GIVE, GIVE}));
    recorded_ops().clear();
    void* p = ESL_String_Manager::allocate(8);
    EXPECT_EQ(recorded_codes(), std::vector<int>{FRESH});
    ESL_String_Manager::deallocate(p, 8);
}

TEST_F(String_Manager_Test, StatisticsAreReportedAtStop)
{
    struct Case {
        int fresh;
        int reused;
        int big;
        const char* total_line;
        const char* big_line;
        const char* hits_line;
    } cases[] = {
        {0, 0, 0, " total allocations: 0", " big allocations:   0", " cache hits:        0 (0%)"},
        {6, 4, 0, " total allocations: 10", " big allocations:   0", " cache hits:        4 (40%)"},
        {1, 2, 3, " total allocations: 6", " big allocations:   3", " cache hits:        2 (33%)"},
    };
    for (const Case& c : cases) {
        ChildResult r = run_in_child([&] {
            std::vector<void*> fresh;
            for (int i = 0; i < c.fresh; ++i)
                fresh.push_back(ESL_String_Manager::allocate(8));
            for (void* p : fresh)
                ESL_String_Manager::deallocate(p, 8);
            for (int i = 0; i < c.reused; ++i)
                ESL_String_Manager::deallocate(ESL_String_Manager::allocate(8), 8);
            for (int i = 0; i < c.big; ++i)
                ESL_String_Manager::deallocate(ESL_String_Manager::allocate(400), 400);
            ESL_String_Manager::stop();
        });
        SCOPED_TRACE(r.err);
        EXPECT_TRUE(r.ok());
        EXPECT_NE(r.err.find("String manager statistics:\n"), std::string::npos);
        EXPECT_EQ(statistics_line(r.err, " total"), c.total_line);
        EXPECT_EQ(statistics_line(r.err, " big"), c.big_line);
        EXPECT_EQ(statistics_line(r.err, " cache"), c.hits_line);
    }
}

TEST_F(String_Manager_Test, StopGivesTheCacheBackAndAllowsANewStart)
{
    void* p = ESL_String_Manager::allocate(12);
    ESL_String_Manager::deallocate(p, 12);
    recorded_ops().clear();
    ESL_String_Manager::stop();
    EXPECT_FALSE(ESL_String_Manager::active());
    EXPECT_EQ(recorded_codes(), std::vector<int>{GIVE});
    ESL_String_Manager::start();
    recorded_ops().clear();
    p = ESL_String_Manager::allocate(12);
    EXPECT_EQ(recorded_codes(), std::vector<int>{FRESH});
    ESL_String_Manager::deallocate(p, 12);
}

TEST_F(String_Manager_Test, MisuseEndsTheProcess)
{
    struct Case {
        const char* name;
        void (*body)();
        const char* condition;
    } cases[] = {
        {"written past the end",
         [] {
             char* p = static_cast<char*>(ESL_String_Manager::allocate(16));
             std::memset(p, 'a', 17);  // not 'x': the guard word is "xxxx"
             ESL_String_Manager::deallocate(p, 16);
         },
         "*(ESL_UINT32*)(p + size) == 0x78787878"},
        {"freed with the wrong size",
         [] { ESL_String_Manager::deallocate(ESL_String_Manager::allocate(16), 20); },
         "*(ESL_UINT32*)(p - sizeof(ESL_UINT32)) == (ESL_UINT32)size"},
        {"big block written past the end",
         [] {
             char* p = static_cast<char*>(ESL_String_Manager::allocate(400));
             p[400] = 0;
             ESL_String_Manager::deallocate(p, 400);
         },
         "*(ESL_UINT32*)(p + size) == 0x78787878"},
        {"size 0", [] { ESL_String_Manager::allocate(0); }, "size"},
        {"size 6", [] { ESL_String_Manager::allocate(6); }, "!(size & 3)"},
        {"free of null", [] { ESL_String_Manager::deallocate(nullptr, 4); }, "p && size && !(size & 3)"},
        {"free with size 0", [] { ESL_String_Manager::deallocate(ESL_String_Manager::allocate(4), 0); },
         "p && size && !(size & 3)"},
        {"second start", [] { ESL_String_Manager::start(); }, "!string_manager_active_"},
        {"allocation after stop",
         [] {
             ESL_String_Manager::stop();
             ESL_String_Manager::allocate(4);
         },
         "string_manager_active_"},
        {"throwing hook",
         [] {
             ESL_String_Manager::set_hook([](int, void*, size_t) { throw std::runtime_error("hook"); });
             ESL_String_Manager::allocate(4);
         },
         "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = run_in_child(c.body);
        EXPECT_TRUE(r.aborted());
        EXPECT_NE(r.err.find(std::string("Condition: '") + c.condition + "'"), std::string::npos) << r.err;
    }
}

TEST_F(String_Manager_Test, CachedBlocksCannotBeUsedUnnoticed)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs AddressSanitizer";
#endif
    ChildResult r = run_in_child([] {
        char* p = static_cast<char*>(ESL_String_Manager::allocate(16));
        ESL_String_Manager::deallocate(p, 16);
        p[12] = 'x';
    });
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.err.find("use-after-poison"), std::string::npos) << r.err;

    // Handed out again, the block is usable as before.
    char* p = static_cast<char*>(ESL_String_Manager::allocate(16));
    ESL_String_Manager::deallocate(p, 16);
    char* q = static_cast<char*>(ESL_String_Manager::allocate(16));
    ASSERT_EQ(q, p);
    std::memset(q, 'y', 16);
    ESL_String_Manager::deallocate(q, 16);
}

TEST_F(String_Manager_Test, ManyThreadsShareTheCache)
{
    std::vector<std::thread> threads;
    ESL_String_Manager::set_hook(nullptr);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            std::vector<std::pair<char*, size_t>> held;
            for (int i = 0; i < 2000; ++i) {
                size_t size = 4 * (1 + (i * 7 + t) % 100);
                char* p = static_cast<char*>(ESL_String_Manager::allocate(size));
                std::memset(p, t, size);
                held.emplace_back(p, size);
                if (held.size() > 8) {
                    ESL_String_Manager::deallocate(held.front().first, held.front().second);
                    held.erase(held.begin());
                }
            }
            for (auto& b : held)
                ESL_String_Manager::deallocate(b.first, b.second);
        });
    for (std::thread& t : threads)
        t.join();
    ChildResult r = run_in_child([] { ESL_String_Manager::stop(); });
    EXPECT_EQ(statistics_line(r.err, " total"), " total allocations: 8000");
}

class Allocator_Test : public esltest::Library_Test {
protected:
    void TearDown() override
    {
        ESL_Malloc_Allocator::set_allocation_function(nullptr);
        esltest::Library_Test::TearDown();
    }
};

TEST_F(Allocator_Test, OneFailureIsMendedByTrimmingTheCache)
{
    void* cached = ESL_String_Manager::allocate(16);
    ESL_String_Manager::deallocate(cached, 16);
    ChildResult r = run_in_child([] {
        recorded_ops().clear();
        failures_left = 1;
        ESL_Malloc_Allocator::set_allocation_function(failing_allocation);
        void* p = ESL_Malloc_Allocator::allocate(64);
        EXPECT_NE(p, nullptr);
        ESL_Malloc_Allocator::deallocate(p);
        EXPECT_EQ(recorded_codes(), std::vector<int>{GIVE}) << "the cache was trimmed";
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(Allocator_Test, ASecondFailureIsReportedAndThrown)
{
    ChildResult r = run_in_child([] {
        failures_left = 2;
        ESL_Malloc_Allocator::set_allocation_function(failing_allocation);
        try {
            ESL_Malloc_Allocator::allocate(1234);
            ADD_FAILURE() << "no exception";
        } catch (const ESL_Out_Of_Memory& e) {
            EXPECT_STREQ(e.message(), "");
        }
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.out;
    EXPECT_EQ(r.err.rfind("ESL_Malloc_Allocator, allocation of 1234 bytes failed\nStack trace:\n", 0), 0u)
        << r.err;
}

TEST_F(Allocator_Test, AFailedStringBlockIsRetriedAfterTrimmingUnderTheManagersLock)
{
    void* cached = ESL_String_Manager::allocate(16);
    ESL_String_Manager::deallocate(cached, 16);
    recorded_ops().clear();
    failures_left = 1;
    ESL_Malloc_Allocator::set_allocation_function(failing_allocation);
    void* p = ESL_String_Manager::allocate(20);
    EXPECT_EQ(recorded_ops(), (std::vector<Block_Op>{{GIVE, cached, 16}, {FRESH, p, 20}}));
    ESL_String_Manager::deallocate(p, 20);

    failures_left = 2;
    EXPECT_THROW(ESL_String_Manager::allocate(24), ESL_Out_Of_Memory);
    void* q = ESL_String_Manager::allocate(24);
    EXPECT_NE(q, nullptr);
    ESL_String_Manager::deallocate(q, 24);
}

TEST(Allocator_Plain_Test, WorksWithoutTheStringManager)
{
    failures_left = 1;
    ESL_Malloc_Allocator::set_allocation_function(failing_allocation);
    void* p = ESL_Malloc_Allocator::allocate(0);
    ESL_Malloc_Allocator::deallocate(p);
    ESL_Malloc_Allocator::deallocate(nullptr);
    ESL_Malloc_Allocator::set_allocation_function(nullptr);
    EXPECT_EQ(failures_left, 0);
}

}  // namespace
