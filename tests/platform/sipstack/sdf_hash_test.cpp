// Toolkit hash table: holds, limits, iteration, concurrent use and the ELF hash.
#include "support/sdf_handle_test.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keys are heap texts, elements heap integers; the free functions count their calls.
std::atomic<int> g_elements_freed{0};
std::atomic<int> g_keys_freed{0};

uint32_t text_hash(void* key)
{
    return sdf_ivk_uaElfHash(static_cast<const char*>(key));
}

uint8_t text_compare(void* stored, void* lookup)
{
    return strcmp(static_cast<const char*>(stored), static_cast<const char*>(lookup)) == 0 ? 0 : 1;
}

void element_free(void* e)
{
    ++g_elements_freed;
    delete static_cast<int*>(e);
}

void key_free(void* k)
{
    ++g_keys_freed;
    free(k);
}

// Built during static initialisation, before main and before the toolkit starts.
struct StaticOwner {
    SdfHashTable table{};
    bool built = false;
    StaticOwner()
    {
        built = sdf_ivk_uaHashInit(&table, text_hash, text_compare, element_free, key_free, 509,
                                   500, nullptr);
    }
} g_static_owner;

class SdfHashTest : public qdtest::SdfHandleTest {
protected:
    void SetUp() override
    {
        SdfHandleTest::SetUp();
        g_elements_freed = 0;
        g_keys_freed = 0;
    }
    void TearDown() override
    {
        if (table.impl)
            sdf_ivk_uaHashFree(&table, nullptr);
        SdfHandleTest::TearDown();
    }
    void build(uint32_t buckets, uint32_t max)
    {
        SipError err = 0;
        ASSERT_TRUE(sdf_ivk_uaHashInit(&table, text_hash, text_compare, element_free, key_free,
                                       buckets, max, &err));
        ASSERT_EQ(SDF_ERR_NONE, err);
    }
    bool add(const std::string& key, int value, SipError* err = nullptr)
    {
        char* k = strdup(key.c_str());
        int* e = new int(value);
        if (sdf_ivk_uaHashAdd(&table, e, k, err))
            return true;
        free(k);
        delete e;
        return false;
    }
    int* fetch(const std::string& key)
    {
        return static_cast<int*>(sdf_ivk_uaHashFetch(&table, const_cast<char*>(key.c_str())));
    }
    std::multiset<int> walk()
    {
        std::multiset<int> seen;
        SdfHashIterator it;
        for (sdf_ivk_uaHashInitIterator(&table, &it); it.element; sdf_ivk_uaHashNext(&table, &it))
            seen.insert(*static_cast<int*>(it.element));
        return seen;
    }

    SdfHashTable table{};
};

TEST_F(SdfHashTest, ElfHashOfKnownTexts)
{
    struct {
        const char* text;
        uint32_t hash;
    } cases[] = {{"", 0}, {"a", 0x61}, {"exit", 0x6cf04}, {"printf", 0x077905a6},
                 {"abcdefghijklmnop", 0x0bb9a310}, {"a3f9c2d1@192.168.1.10", 0x032b93c0}};
    for (auto& c : cases)
        EXPECT_EQ(c.hash, sdf_ivk_uaElfHash(c.text)) << c.text;
    EXPECT_EQ(0u, sdf_ivk_uaElfHash(nullptr));
}

TEST_F(SdfHashTest, TableBuiltDuringStaticStartWorksBeforeTheToolkit)
{
    ASSERT_TRUE(g_static_owner.built);
    EXPECT_FALSE(sdf_fn_uaToolkitStarted());
    char* k = strdup("timer-1");
    ASSERT_TRUE(sdf_ivk_uaHashAdd(&g_static_owner.table, new int(1), k, nullptr));
    char probe[] = "timer-1";
    EXPECT_TRUE(sdf_ivk_uaHashRemove(&g_static_owner.table, probe, nullptr));
    EXPECT_EQ(1, g_elements_freed.load());
    EXPECT_EQ(1, g_keys_freed.load());
}

TEST_F(SdfHashTest, AddFetchRemoveAndLimits)
{
    build(509, 100);
    SipError err = 0;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(add("call-" + std::to_string(i), i, &err)) << i;
    EXPECT_EQ(100u, sdf_ivk_uaHashCount(&table));

    // Full at the maximum.
    EXPECT_FALSE(add("call-100", 100, &err));
    EXPECT_EQ(SDF_ERR_TABLE_FULL, err);

    // A live key cannot be added twice.
    char probe[] = "call-7";
    ASSERT_TRUE(sdf_ivk_uaHashRemove(&table, probe, &err));
    EXPECT_FALSE(add("call-8", 8, &err));
    EXPECT_EQ(SDF_ERR_DUPLICATE, err);
    EXPECT_TRUE(add("call-8b", 800, &err));

    int* e = fetch("call-42");
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(42, *e);
    char k42[] = "call-42";
    EXPECT_TRUE(sdf_ivk_uaHashRelease(&table, k42));
    EXPECT_FALSE(sdf_ivk_uaHashRelease(&table, k42)); // no hold left
    EXPECT_EQ(nullptr, fetch("call-7"));
    EXPECT_FALSE(sdf_ivk_uaHashRemove(&table, probe, &err));
    EXPECT_EQ(SDF_ERR_NO_SUCH_ELEMENT, err);

    EXPECT_EQ(100u, walk().size());
    ASSERT_TRUE(sdf_ivk_uaHashFree(&table, &err));
    EXPECT_EQ(101, g_elements_freed.load()); // 100 + the removed call-7
    EXPECT_EQ(101, g_keys_freed.load());
}

TEST_F(SdfHashTest, FetchHoldDefersTheFreeUntilRelease)
{
    build(7, 10);
    ASSERT_TRUE(add("held", 5));
    int* e = fetch("held");
    ASSERT_NE(nullptr, e);
    int* again = fetch("held"); // two holds
    ASSERT_EQ(e, again);

    char key[] = "held";
    ASSERT_TRUE(sdf_ivk_uaHashRemove(&table, key, nullptr));
    EXPECT_EQ(0, g_elements_freed.load());
    EXPECT_EQ(nullptr, fetch("held"));       // invisible once removed
    EXPECT_EQ(0u, sdf_ivk_uaHashCount(&table));
    EXPECT_EQ(5, *e);                        // still valid for the holder
    EXPECT_TRUE(add("held", 6));             // the key may be used again meanwhile

    // The new entry has no hold, so the releases go to the removed one.
    EXPECT_TRUE(sdf_ivk_uaHashRelease(&table, key));
    EXPECT_EQ(0, g_elements_freed.load());
    EXPECT_TRUE(sdf_ivk_uaHashRelease(&table, key));
    EXPECT_EQ(1, g_elements_freed.load());
    EXPECT_EQ(1, g_keys_freed.load());
    EXPECT_EQ(6, *fetch("held"));
    EXPECT_TRUE(sdf_ivk_uaHashRelease(&table, key));
}

TEST_F(SdfHashTest, IteratorSurvivesRemovalOfItsOwnAndOtherEntries)
{
    build(3, 50); // few buckets: long chains
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(add("k" + std::to_string(i), i));
    std::multiset<int> seen;
    SdfHashIterator it;
    for (sdf_ivk_uaHashInitIterator(&table, &it); it.element; sdf_ivk_uaHashNext(&table, &it)) {
        const int v = *static_cast<int*>(it.element);
        seen.insert(v);
        // Remove the entry under the iterator, and another one ahead or behind.
        std::string own = "k" + std::to_string(v);
        std::string other = "k" + std::to_string((v + 13) % 30);
        sdf_ivk_uaHashRemove(&table, const_cast<char*>(own.c_str()), nullptr);
        sdf_ivk_uaHashRemove(&table, const_cast<char*>(other.c_str()), nullptr);
        EXPECT_EQ(v, *static_cast<int*>(it.element)); // still readable
    }
    EXPECT_EQ(0u, sdf_ivk_uaHashCount(&table));
    EXPECT_EQ(30, g_elements_freed.load());
    for (int v : seen)
        EXPECT_EQ(1u, seen.count(v)); // nothing twice

    // An iteration left early gives back its hold.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(add("x" + std::to_string(i), i));
    sdf_ivk_uaHashInitIterator(&table, &it);
    ASSERT_NE(nullptr, it.element);
    std::string first = "x" + std::to_string(*static_cast<int*>(it.element));
    sdf_ivk_uaHashRemove(&table, const_cast<char*>(first.c_str()), nullptr);
    EXPECT_EQ(30, g_elements_freed.load());
    sdf_ivk_uaHashFreeIterator(&table, &it);
    EXPECT_EQ(31, g_elements_freed.load());
}

TEST_F(SdfHashTest, BadArgumentsFailWithoutCrash)
{
    SipError err = 0;
    SdfHashTable t{};
    EXPECT_FALSE(sdf_ivk_uaHashInit(nullptr, text_hash, text_compare, nullptr, nullptr, 1, 1, &err));
    EXPECT_EQ(SDF_ERR_INVALID_PARAM, err);
    EXPECT_FALSE(sdf_ivk_uaHashInit(&t, text_hash, text_compare, nullptr, nullptr, 0, 1, &err));
    EXPECT_FALSE(sdf_ivk_uaHashInit(&t, nullptr, text_compare, nullptr, nullptr, 1, 1, &err));
    EXPECT_FALSE(sdf_ivk_uaHashAdd(&t, nullptr, nullptr, &err)); // never built
    EXPECT_EQ(SDF_ERR_INVALID_PARAM, err);
    EXPECT_EQ(nullptr, sdf_ivk_uaHashFetch(&t, nullptr));
    EXPECT_FALSE(sdf_ivk_uaHashRelease(nullptr, nullptr));
    EXPECT_FALSE(sdf_ivk_uaHashRemove(&t, nullptr, &err));
    SdfHashIterator it;
    EXPECT_FALSE(sdf_ivk_uaHashInitIterator(&t, &it));
    EXPECT_EQ(nullptr, it.element);
    EXPECT_FALSE(sdf_ivk_uaHashFree(&t, &err));
}

// Eight threads add, fetch, release and remove their own keys while two more walk the
// table; run under the address or thread sanitizer this shows that no element is used
// after it was freed and that every one is freed once.
TEST_F(SdfHashTest, ConcurrentUseWhileIterating)
{
    build(509, 500);
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    std::atomic<bool> stop{false};
    std::atomic<long> walked{0};

    std::vector<std::thread> walkers;
    for (int w = 0; w < 2; ++w)
        walkers.emplace_back([&] {
            while (!stop) {
                SdfHashIterator it;
                for (sdf_ivk_uaHashInitIterator(&table, &it); it.element;
                     sdf_ivk_uaHashNext(&table, &it)) {
                    volatile int v = *static_cast<int*>(it.element); // must stay readable
                    (void)v;
                    ++walked;
                }
            }
        });

    std::atomic<int> added{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string key = "t" + std::to_string(t) + "-" + std::to_string(r % 20);
                char* probe = const_cast<char*>(key.c_str());
                if (add(key, r))
                    ++added;
                if (int* e = static_cast<int*>(sdf_ivk_uaHashFetch(&table, probe))) {
                    volatile int v = *e;
                    (void)v;
                    if (r % 3 == 0)
                        sdf_ivk_uaHashRemove(&table, probe, nullptr); // while held
                    sdf_ivk_uaHashRelease(&table, probe);
                }
                if (r % 2 == 0)
                    sdf_ivk_uaHashRemove(&table, probe, nullptr);
            }
        });
    for (auto& w : workers)
        w.join();
    stop = true;
    for (auto& w : walkers)
        w.join();

    const int left = static_cast<int>(sdf_ivk_uaHashCount(&table));
    EXPECT_EQ(added.load() - left, g_elements_freed.load());
    EXPECT_EQ(g_elements_freed.load(), g_keys_freed.load());
    ASSERT_TRUE(sdf_ivk_uaHashFree(&table, nullptr));
    EXPECT_EQ(added.load(), g_elements_freed.load());
}

} // namespace
