// Pointer vectors, value vectors and the pointer queue.
#include "esl/esl_allocator.h"
#include "esl/esl_exception.h"
#include "esl/esl_queue.h"
#include "esl/esl_vector.h"
#include "support/child.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

using qdtest::run_in_child;

namespace {

// Reads the fields the public interface does not show.
struct Probe_Vector : ESL_Pointer_Vector_Base {
    explicit Probe_Vector(ESL_UINT32 grow_by = 16) : ESL_Pointer_Vector_Base(grow_by) {}
    void** block() const { return data_; }
    ESL_UINT32 capacity() const { return capacity_; }
    ESL_UINT32 step() const { return grow_by_; }
};

template <class T>
struct Probe_Values : ESL_Value_Vector<T> {
    ESL_UINT32 capacity() const { return this->capacity_; }
    ESL_UINT32 step() const { return this->grow_by_; }
};

struct Probe_Queue : ESL_Pointer_Queue {
    explicit Probe_Queue(ESL_UINT32 capacity) : ESL_Pointer_Queue(capacity) {}
    ESL_UINT32 head() const { return head_; }
    ESL_UINT32 tail() const { return tail_; }
};

void* P(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Counts live objects and deletions, so ownership mistakes show.
struct Tracked {
    static int live;
    static int deleted;
    Tracked() { ++live; }
    ~Tracked() {
        --live;
        ++deleted;
    }
};
int Tracked::live = 0;
int Tracked::deleted = 0;

// A value that owns heap memory (AddressSanitizer sees every misuse) and can be
// told to throw on a given copy.
struct Boxed {
    static int copies_until_throw; // < 0: never
    int* v;
    explicit Boxed(int x) : v(new int(x)) {}
    Boxed(const Boxed& o) : v(nullptr) {
        if (copies_until_throw == 0)
            throw 42;
        if (copies_until_throw > 0)
            --copies_until_throw;
        v = new int(*o.v);
    }
    Boxed& operator=(const Boxed&) = delete;
    ~Boxed() { delete v; }
};
int Boxed::copies_until_throw = -1;

struct FailAllocations {
    ESL_Malloc_Allocator::Allocation_Function old;
    FailAllocations() { old = ESL_Malloc_Allocator::set_allocation_function([](size_t) -> void* { return nullptr; }); }
    ~FailAllocations() { ESL_Malloc_Allocator::set_allocation_function(old); }
};

} // namespace

TEST(PointerVector, GrowthFromSixteenDoublesTheStepUpTo262144) {
    Probe_Vector v;
    EXPECT_EQ(v.block(), nullptr);
    EXPECT_EQ(v.push_back(P(1)), 0u);
    EXPECT_EQ(v.capacity(), 16u);

    // Capacity after each growth, and the step that follows it.
    std::vector<std::pair<ESL_UINT32, ESL_UINT32>> growth;
    ESL_UINT32 last = v.capacity();
    growth.emplace_back(v.capacity(), v.step());
    for (ESL_UINT32 i = 1; i < 1100000; ++i) {
        ASSERT_EQ(v.push_back(P(i + 1)), i);
        if (v.capacity() != last) {
            last = v.capacity();
            growth.emplace_back(v.capacity(), v.step());
        }
    }
    ASSERT_GE(growth.size(), 17u);
    EXPECT_EQ(growth[1].first, 48u);  // the 17th element
    EXPECT_EQ(growth[2].first, 112u); // the 49th
    EXPECT_EQ(growth[3].first, 240u);
    EXPECT_EQ(growth[13].first, 16u * ((1u << 14) - 1));
    EXPECT_EQ(growth[13].second, 262144u); // 131072 doubled once more
    EXPECT_EQ(growth[14].first, growth[13].first + 262144u);
    EXPECT_EQ(growth[14].second, 262144u); // and there it stays
    EXPECT_EQ(growth[15].first, growth[14].first + 262144u);
    for (ESL_UINT32 i = 0; i < v.size(); i += 4099)
        ASSERT_EQ(v[i], P(i + 1));
}

TEST(PointerVector, SlotsKeepTheirIndexAndEmptySlotsAreRefilled) {
    Probe_Vector v;
    for (uintptr_t i = 1; i <= 5; ++i)
        v.push_back(P(i));
    v.remove(P(3)); // index 2
    EXPECT_EQ(v.size(), 5u);
    EXPECT_EQ(v[2], nullptr);
    EXPECT_EQ(v[3], P(4));
    EXPECT_EQ(v.add(P(9)), 2u);
    EXPECT_EQ(v.add(P(10)), 5u); // no empty slot left: appended

    // A pushed null is an empty slot too.
    EXPECT_EQ(v.push_back(nullptr), 6u);
    EXPECT_EQ(v.add(P(11)), 6u);

    v.set(0, P(7));
    v.at(1) = P(8);
    EXPECT_EQ(v[0], P(7));
    EXPECT_EQ(v[1], P(8));

    // clear keeps the block and the capacity.
    void** block = v.block();
    v.clear();
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.block(), block);
    EXPECT_EQ(v.add(P(1)), 0u);
}

TEST(PointerVector, CompactKeepsOrderAndReserveNeverShrinks) {
    Probe_Vector v;
    v.push_back(P(1));
    v.push_back(nullptr);
    v.push_back(P(2));
    v.push_back(nullptr);
    EXPECT_EQ(v.compact(), 2u);
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], P(1));
    EXPECT_EQ(v[1], P(2));
    EXPECT_EQ(v.capacity(), 16u);

    v.reserve(8);
    EXPECT_EQ(v.capacity(), 16u);
    v.reserve(100);
    EXPECT_EQ(v.capacity(), 100u);
    EXPECT_EQ(v.step(), 32u); // reserve leaves the step alone
    EXPECT_EQ(v[1], P(2));
    for (int i = 0; i < 98; ++i)
        v.push_back(P(5));
    EXPECT_EQ(v.capacity(), 100u);
    v.push_back(P(6));
    EXPECT_EQ(v.capacity(), 132u);

    Probe_Vector empty;
    empty.reserve(3);
    EXPECT_EQ(empty.capacity(), 3u);
    EXPECT_EQ(empty.size(), 0u);
}

TEST(PointerVector, OwningVectorDeletesWhatItDrops) {
    Tracked::live = Tracked::deleted = 0;
    {
        ESL_Pointer_Vector<Tracked> owning(16, true);
        Tracked* a = new Tracked;
        Tracked* b = new Tracked;
        owning.push_back(a);
        owning.push_back(nullptr);
        owning.push_back(b);
        owning.push_back(new Tracked);
        EXPECT_EQ(owning[0], a);
        owning.remove(b);
        EXPECT_EQ(Tracked::deleted, 1);
        EXPECT_EQ(owning[2], nullptr);
        owning.clear();
        EXPECT_EQ(Tracked::deleted, 3);
        EXPECT_EQ(owning.size(), 0u);
        owning.add(new Tracked);
    }
    EXPECT_EQ(Tracked::deleted, 4);
    EXPECT_EQ(Tracked::live, 0);

    Tracked keep[2];
    Tracked::deleted = 0;
    {
        ESL_Pointer_Vector<Tracked> borrowing(16, false);
        borrowing.push_back(&keep[0]);
        borrowing.push_back(&keep[1]);
        borrowing.remove(&keep[0]);
        borrowing.clear();
        borrowing.push_back(&keep[1]);
    }
    EXPECT_EQ(Tracked::deleted, 0);
}

TEST(PointerVector, FailedGrowthLeavesTheVectorAsItWas) {
    Probe_Vector v;
    for (uintptr_t i = 0; i < 16; ++i)
        v.push_back(P(i + 1));
    {
        FailAllocations fail;
        EXPECT_THROW(v.push_back(P(99)), ESL_Out_Of_Memory);
        EXPECT_THROW(v.reserve(1000), ESL_Out_Of_Memory);
    }
    EXPECT_EQ(v.capacity(), 16u);
    EXPECT_EQ(v.step(), 32u);
    EXPECT_EQ(v.size(), 16u);
    EXPECT_EQ(v[15], P(16));
    EXPECT_EQ(v.push_back(P(17)), 16u);
    EXPECT_EQ(v.capacity(), 48u);
}

TEST(PointerVector, CapacityThatWouldWrapThrowsWithoutAllocating) {
    struct Full : Probe_Vector {
        Full() {
            capacity_ = size_ = UINT32_MAX - 4;
            grow_by_ = 16;
        }
        ~Full() { capacity_ = size_ = 0; }
    } v;
    // No block exists behind these numbers: reaching the allocator or the block
    // would fail loudly under the sanitizers.
    EXPECT_THROW(v.push_back(P(1)), ESL_Out_Of_Memory);
    EXPECT_EQ(v.capacity(), UINT32_MAX - 4);
    EXPECT_EQ(v.size(), UINT32_MAX - 4);
}

TEST(PointerVector, MisuseIsAnAssertionFailure) {
    struct Case {
        const char* condition;
        void (*body)();
    } cases[] = {
        {"'0'", [] {
             Probe_Vector v;
             v.push_back(P(1));
             v.remove(P(2));
         }},
        {"'index < size_'", [] {
             Probe_Vector v;
             v.push_back(P(1));
             (void)v[1];
         }},
        {"'index < size_'", [] {
             Probe_Vector v;
             v.set(0, P(1));
         }},
        {"'index < size_'", [] {
             ESL_Pointer_Vector<int> v;
             v.at(0) = nullptr;
         }},
    };
    for (const Case& c : cases) {
        auto r = run_in_child(c.body);
        EXPECT_TRUE(r.aborted()) << c.condition;
        EXPECT_NE(r.err.find(std::string("Condition: ") + c.condition), std::string::npos) << r.err;
    }
}

TEST(ValueVector, StepDoublesAtEveryGrowthWithoutLimit) {
    Probe_Values<int> v;
    EXPECT_EQ(v.capacity(), 0u);
    std::vector<ESL_UINT32> capacities;
    for (int i = 0; i < 600000; ++i) {
        v.push_back(i);
        if (capacities.empty() || capacities.back() != v.capacity())
            capacities.push_back(v.capacity());
    }
    ASSERT_GE(capacities.size(), 15u);
    for (size_t k = 0; k < capacities.size(); ++k)
        EXPECT_EQ(capacities[k], 16u * ((1u << (k + 1)) - 1)) << k;
    EXPECT_GT(v.step(), 262144u);
    EXPECT_EQ(v.step(), 16u << capacities.size());
    for (ESL_UINT32 i = 0; i < v.size(); i += 997)
        ASSERT_EQ(v.at(i), int(i));
}

TEST(ValueVector, CopiesValuesAndDestroysThem) {
    {
        ESL_Value_Vector<Boxed> v;
        for (int i = 0; i < 40; ++i)
            v.push_back(Boxed(i));
        EXPECT_EQ(v.size(), 40u);
        *v.at(3).v = 33;
        const ESL_Value_Vector<Boxed>& c = v;
        EXPECT_EQ(*c.at(3).v, 33);
        EXPECT_EQ(*c.at(39).v, 39);
        v.clear();
        EXPECT_EQ(v.size(), 0u);
        v.push_back(Boxed(7));
        EXPECT_EQ(*v.at(0).v, 7);
    }
    // Leaks or double deletes of the boxes show under the sanitizers.
}

TEST(ValueVector, PushingOwnElementWhileGrowing) {
    Probe_Values<Boxed> v;
    for (int i = 0; i < 16; ++i)
        v.push_back(Boxed(i + 100));
    ASSERT_EQ(v.capacity(), v.size());
    v.push_back(v.at(0)); // the source lives in the block that growth replaces
    EXPECT_EQ(v.size(), 17u);
    EXPECT_EQ(*v.at(16).v, 100);
    EXPECT_EQ(*v.at(15).v, 115);
}

TEST(ValueVector, ThrowingCopyDuringGrowthKeepsOldElements) {
    Probe_Values<Boxed> v;
    for (int i = 0; i < 16; ++i)
        v.push_back(Boxed(i));
    // 0: the new value fails; 1: the first old element; 10: in the middle.
    for (int fail_at : {0, 1, 10}) {
        Boxed::copies_until_throw = fail_at;
        EXPECT_THROW(v.push_back(Boxed(99)), int) << fail_at;
        Boxed::copies_until_throw = -1;
        EXPECT_EQ(v.size(), 16u);
        EXPECT_EQ(v.capacity(), 16u);
        EXPECT_EQ(v.step(), 32u);
        for (ESL_UINT32 i = 0; i < 16; ++i)
            ASSERT_EQ(*v.at(i).v, int(i));
    }
    {
        FailAllocations fail;
        EXPECT_THROW(v.push_back(Boxed(99)), ESL_Out_Of_Memory);
    }
    EXPECT_EQ(v.capacity(), 16u);
    v.push_back(Boxed(16));
    EXPECT_EQ(v.capacity(), 48u);
    EXPECT_EQ(*v.at(16).v, 16);
    EXPECT_EQ(*v.at(5).v, 5);
}

TEST(ValueVector, IndexBeyondSizeIsAnAssertionFailure) {
    auto r = run_in_child([] {
        ESL_Value_Vector<int> v;
        v.push_back(1);
        (void)v.at(1);
    });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("Condition: 'idx < size_'"), std::string::npos) << r.err;
}

TEST(PointerQueue, CapacityThreeFifoLifoAndWrap) {
    Probe_Queue q(3);
    EXPECT_EQ(q.capacity(), 3u);
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.full());
    EXPECT_EQ(q.tail(), 2u);
    EXPECT_EQ(q.push(P(1)), 1);
    EXPECT_EQ(q.push(P(2)), 1);
    EXPECT_EQ(q.push(P(3)), 1);
    EXPECT_TRUE(q.full());
    EXPECT_EQ(q.push(P(4)), 0);
    EXPECT_EQ(q.push_front(P(4)), 0);
    EXPECT_EQ(q.pop(), P(1));
    EXPECT_EQ(q.push(P(4)), 1);
    EXPECT_EQ(q.tail(), 0u); // wrapped to slot 0
    EXPECT_EQ(q.pop(), P(2));
    EXPECT_EQ(q.pop(), P(3));
    EXPECT_EQ(q.pop(), P(4));
    EXPECT_TRUE(q.empty());

    // Small integers stored as pointers, and the value 0 itself.
    q.push(P(0));
    q.push(P(1));
    EXPECT_EQ(q.pop_back(), P(1));
    EXPECT_EQ(q.pop_back(), P(0));
    EXPECT_TRUE(q.empty());
}

TEST(PointerQueue, PushFrontAndPopBack) {
    struct Case {
        const char* ops; // a/b/c: push, C: push_front c
        const char* pops; // f: pop, b: pop_back
        const char* expected;
    } cases[] = {
        {"abC", "fff", "cab"},
        {"ab", "b", "b"},
        {"ab", "bb", "ba"},
        {"abC", "bbb", "bac"},
        {"C", "f", "c"},
    };
    for (const Case& c : cases) {
        ESL_Pointer_Queue q(4);
        for (const char* o = c.ops; *o; ++o) {
            if (*o == 'C')
                ASSERT_EQ(q.push_front(P('c')), 1);
            else
                ASSERT_EQ(q.push(P(uintptr_t(*o))), 1);
        }
        std::string got;
        for (const char* o = c.pops; *o; ++o)
            got += char(reinterpret_cast<uintptr_t>(*o == 'f' ? q.pop() : q.pop_back()));
        EXPECT_EQ(got, c.expected) << c.ops << " " << c.pops;
    }

    // Around the ring from both ends many times: the queue behaves as a deque.
    ESL_Pointer_Queue q(5);
    std::vector<uintptr_t> model;
    unsigned seed = 7;
    for (int i = 0; i < 5000; ++i) {
        seed = seed * 1103515245 + 12345;
        uintptr_t v = i + 1;
        switch ((seed >> 16) % 4) {
        case 0:
            ASSERT_EQ(q.push(P(v)), model.size() < 5 ? 1 : 0);
            if (model.size() < 5)
                model.push_back(v);
            break;
        case 1:
            ASSERT_EQ(q.push_front(P(v)), model.size() < 5 ? 1 : 0);
            if (model.size() < 5)
                model.insert(model.begin(), v);
            break;
        case 2:
            if (!model.empty()) {
                ASSERT_EQ(q.pop(), P(model.front()));
                model.erase(model.begin());
            }
            break;
        default:
            if (!model.empty()) {
                ASSERT_EQ(q.pop_back(), P(model.back()));
                model.pop_back();
            }
        }
        ASSERT_EQ(q.empty(), model.empty());
        ASSERT_EQ(q.full(), model.size() == 5);
    }
}

TEST(PointerQueue, ClearAndCapacityZero) {
    Probe_Queue q(3);
    q.push(P(1));
    q.push(P(2));
    q.pop();
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.head(), 0u);
    EXPECT_EQ(q.tail(), 2u);
    EXPECT_EQ(q.push(P(5)), 1);
    EXPECT_EQ(q.pop(), P(5));

    ESL_Pointer_Queue zero(0);
    EXPECT_TRUE(zero.empty());
    EXPECT_TRUE(zero.full());
    EXPECT_EQ(zero.push(P(1)), 0);
    EXPECT_EQ(zero.push_front(P(1)), 0);
    for (bool back : {false, true}) {
        auto r = run_in_child([back] {
            ESL_Pointer_Queue z(0);
            if (back)
                z.pop_back();
            else
                z.pop();
        });
        EXPECT_TRUE(r.aborted());
        EXPECT_NE(r.err.find("Condition: '!empty()'"), std::string::npos) << r.err;
    }
}
