// test-labels: unit
// The reference-counted connection map: removal marks, references that keep items
// alive, shared buckets, the assertion on removal without a reference, and many
// threads inserting, walking and removing at once.
#include "diag/srpc/rch_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Tracked {
    int key;
};

struct TestMap : _Lib_RchMap::RchMap<int, Tracked*, 1024> {
    ~TestMap() override { Clear(); }
    uint32_t Hash(const int& k) const override { return static_cast<uint32_t>(k); }
    bool Equal(const int& a, const int& b) const override { return a == b; }
    void OnRemove(Item*) override { ++removes; }
    void OnFree(Item* it) override {
        ++frees;
        delete it->value;
    }
    std::atomic<int> removes{0};
    std::atomic<int> frees{0};
};

using Item = TestMap::Item;

Item* Insert(TestMap& m, int key) {
    Item* it = m.FindOrInsert(key, true);
    if (m.Value(it) == nullptr)
        m.SetValue(it, new Tracked{key});
    return it;
}

TEST(RchMap, RemovalMarksAndReferences) {
    TestMap m;
    Item* a = Insert(m, 1);
    EXPECT_EQ(1, m.RefCount(a));
    EXPECT_EQ(nullptr, m.FindOrInsert(2, false));
    EXPECT_EQ(1, m.Count());

    // Removed but still referenced: still found by key, skipped by a walk.
    m.Remove(a);
    m.Remove(a);
    EXPECT_EQ(1, m.removes.load());
    EXPECT_TRUE(m.IsRemoved(a));
    Item* again = m.FindOrInsert(1, true);
    EXPECT_EQ(a, again);
    EXPECT_EQ(1, m.Value(again)->key);
    EXPECT_EQ(nullptr, m.First());
    Item* any = m.First(true);
    EXPECT_EQ(a, any);
    EXPECT_FALSE(m.Release(any));
    EXPECT_FALSE(m.Release(again));
    EXPECT_EQ(0, m.frees.load());
    EXPECT_TRUE(m.Release(a));
    EXPECT_EQ(1, m.frees.load());
    EXPECT_EQ(0, m.Count());

    // An unmarked item is never freed by its last release.
    Item* b = Insert(m, 2);
    EXPECT_FALSE(m.Release(b));
    EXPECT_EQ(0, m.RefCount(b));
    EXPECT_EQ(1, m.Count());
    EXPECT_EQ("Assert failed: \"refcount > 0\"", [&]() -> std::string {
        try {
            m.Remove(b);
        } catch (const RQ_Srpc::Exception& e) {
            return e.Text();
        }
        return "";
    }());
    EXPECT_FALSE(m.IsRemoved(b));
    EXPECT_EQ(1, m.removes.load());
}

TEST(RchMap, SharedBucketsWalksAndClear) {
    TestMap m;
    // 5, 1028 and 2051 share bucket 5 (modulo 1023).
    std::vector<Item*> items;
    for (int k : {5, 1028, 2051, 7})
        items.push_back(Insert(m, k));
    for (int k : {5, 1028, 2051, 7}) {
        Item* it = m.FindOrInsert(k, false);
        ASSERT_NE(nullptr, it) << k;
        EXPECT_EQ(k, m.Value(it)->key);
        m.Release(it);
    }
    // Unlinking from the middle, the head and the tail of the shared chain.
    m.Remove(items[1]);
    m.Release(items[1]);
    EXPECT_EQ(nullptr, m.FindOrInsert(1028, false));
    EXPECT_NE(nullptr, m.FindOrInsert(5, false));
    EXPECT_NE(nullptr, m.FindOrInsert(2051, false));

    // The walk holds one reference at a time and skips removed items.
    m.Remove(items[3]);
    std::vector<int> seen;
    for (Item* it = m.First(); it != nullptr; it = m.Next(it))
        seen.push_back(m.Value(it)->key);
    EXPECT_EQ((std::vector<int>{2051, 5}), seen);

    // Clear frees everything, whatever its count (items still hold references).
    m.Clear();
    EXPECT_EQ(0, m.Count());
    EXPECT_EQ(4, m.frees.load());
    EXPECT_EQ(nullptr, m.First(true));
}

TEST(RchMap, ManyThreadsInsertWalkAndRemove) {
    TestMap m;
    std::atomic<int> inserted{0};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t * 7919 + 1));
            for (int round = 0; round < 200000 && std::chrono::steady_clock::now() < until; ++round) {
                int key = static_cast<int>(rng() % 64);
                switch (rng() % 4) {
                case 0: {
                    Item* it = m.FindOrInsert(key, true);
                    // Each item gets exactly one value: the first holder to find
                    // it empty sets it.
                    bool fresh = false;
                    {
                        static RQ_Srpc::Mutex valueLock;
                        RQ_Srpc::MutexLock lock(valueLock);
                        if (m.Value(it) == nullptr) {
                            m.SetValue(it, new Tracked{key});
                            fresh = true;
                        }
                    }
                    if (fresh)
                        ++inserted;
                    m.Release(it);
                    break;
                }
                case 1: {
                    for (Item* it = m.First(); it != nullptr; it = m.Next(it)) {
                        m.AddRef(it);
                        Tracked* v = m.Value(it);
                        if (v != nullptr) {
                            EXPECT_EQ(v->key, m.Value(it)->key);
                        }
                        m.Release(it);
                    }
                    break;
                }
                case 2: {
                    Item* it = m.FindOrInsert(key, false);
                    if (it != nullptr) {
                        m.Remove(it);
                        m.Release(it);
                    }
                    break;
                }
                default: {
                    Item* it = m.FindOrInsert(key, false);
                    if (it != nullptr) {
                        m.AddRef(it);
                        std::this_thread::yield();
                        m.Release(it);
                        m.Release(it);
                    }
                }
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    int live = 0;
    for (Item* it = m.First(true); it != nullptr; it = m.Next(it, true))
        ++live;
    EXPECT_EQ(live, m.Count());
    EXPECT_EQ(inserted.load() - live, m.frees.load());
    m.Clear();
    EXPECT_EQ(inserted.load(), m.frees.load());
}

} // namespace
