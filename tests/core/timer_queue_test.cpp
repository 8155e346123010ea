// The due-time queue of the timer services and the clock helpers beneath it.
#include "core/qd_timer_clock.h"
#include "core/qd_timer_queue.h"
#include "manual_timer_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Item {
    int64_t due;
    long ident;
    int64_t due_us() const { return due; }
    long id() const { return ident; }
};

// The reference model: a plain list; the next event is the smallest (due, id).
struct Model {
    std::vector<Item*> items;

    Item* earliest() const {
        if (items.empty())
            return nullptr;
        return *std::min_element(items.begin(), items.end(), [](const Item* a, const Item* b) {
            return a->due != b->due ? a->due < b->due : a->ident < b->ident;
        });
    }
    void erase(Item* e) { items.erase(std::find(items.begin(), items.end(), e)); }
    Item* find(long id) const {
        for (Item* e : items)
            if (e->ident == id)
                return e;
        return nullptr;
    }
};

TEST(TimerQueueTest, RandomAddCancelPopAgreesWithReferenceModel) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        QD::TimerQueue<Item> queue;
        Model model;
        std::vector<std::unique_ptr<Item>> store;
        long next_id = 0;
        for (int step = 0; step < 400; ++step) {
            int op = std::uniform_int_distribution<int>(0, 9)(rng);
            if (op < 5) {
                // Due times from a small range, so that many events tie.
                store.push_back(std::make_unique<Item>(Item{std::uniform_int_distribution<int64_t>(0, 20)(rng), ++next_id}));
                ASSERT_TRUE(queue.push(store.back().get()));
                model.items.push_back(store.back().get());
            } else if (op < 8) {
                // Cancel a queued id, an id already taken, or one never given out.
                long id = std::uniform_int_distribution<long>(0, next_id + 2)(rng);
                Item* expected = model.find(id);
                EXPECT_EQ(queue.remove(id), expected) << "seed " << seed << " step " << step;
                if (expected)
                    model.erase(expected);
            } else {
                Item* expected = model.earliest();
                EXPECT_EQ(queue.top(), expected);
                EXPECT_EQ(queue.pop(), expected) << "seed " << seed << " step " << step;
                if (expected)
                    model.erase(expected);
            }
            ASSERT_TRUE(queue.consistent()) << "seed " << seed << " step " << step;
            ASSERT_EQ(queue.size(), model.items.size());
            for (Item* e : model.items)
                ASSERT_EQ(queue.find(e->ident), e);
        }
        // Draining hands over exactly the remaining events.
        std::vector<Item*> drained;
        queue.drain([&](Item* e) { drained.push_back(e); });
        std::sort(drained.begin(), drained.end());
        std::sort(model.items.begin(), model.items.end());
        EXPECT_EQ(drained, model.items);
        EXPECT_TRUE(queue.empty());
        EXPECT_EQ(queue.find(1), nullptr);
    }
}

TEST(TimerQueueTest, PushOfAnIdAlreadyQueuedChangesNothing) {
    QD::TimerQueue<Item> queue;
    Item a{5, 1}, b{1, 1};
    EXPECT_TRUE(queue.push(&a));
    EXPECT_FALSE(queue.push(&b));
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.pop(), &a);
    EXPECT_EQ(queue.pop(), nullptr);
    EXPECT_EQ(queue.remove(1), nullptr);
}

TEST(TimeFunctionsTest, AddAndDifference) {
    struct Case {
        timeval t;
        unsigned long ms;
        timeval want;
    } cases[] = {
        {{10, 0}, 0, {10, 0}},
        {{10, 999999}, 1, {11, 999}},
        {{10, 500000}, 1500, {12, 0}},
        {{10, 999500}, 123456, {134, 455500}},
    };
    for (auto& c : cases) {
        timeval t = c.t;
        timeval_add_ms(t, c.ms);
        EXPECT_EQ(t.tv_sec, c.want.tv_sec);
        EXPECT_EQ(t.tv_usec, c.want.tv_usec);
    }

    struct Diff {
        timeval a, b;
        long want;
    } diffs[] = {
        {{12, 0}, {10, 0}, 2000},
        {{10, 10500}, {10, 0}, 10},      // 10.5 ms truncates to 10
        {{10, 0}, {10, 10500}, -10},     // truncation goes toward zero
        {{11, 0}, {10, 999999}, 1},      // seconds and microseconds count apart: 1000 - 999
        {{10, 999}, {10, 0}, 0},
    };
    for (auto& d : diffs)
        EXPECT_EQ(timeval_diff_ms(d.a, d.b), d.want);
}

TEST(TimeFunctionsTest, TimeAfterReadsTheClockInForce) {
    qdtest::ScopedManualClock clock;
    timeval now, later;
    time_after_ms(now, 0);
    EXPECT_EQ(now.tv_sec, 1000000);
    EXPECT_EQ(now.tv_usec, 0);
    EXPECT_EQ(&time_after_ms(later, 2250), &later);
    EXPECT_EQ(timeval_diff_ms(later, now), 2250);
}

TEST(TimeFunctionsTest, SystemClockIsTheDefault) {
    QD::TimerClock* clock = QD::TimerClock::current();
    timeval a, b;
    ::gettimeofday(&a, nullptr);
    time_after_ms(b, 0);
    EXPECT_LE(std::labs(timeval_diff_ms(b, a)), 1000);
    int64_t m1 = clock->monotonic_us();
    int64_t m2 = clock->monotonic_us();
    EXPECT_LE(m1, m2);
    EXPECT_EQ(clock->wait_ms(25), 25ul);
    {
        qdtest::ScopedManualClock manual;
        EXPECT_EQ(QD::TimerClock::current(), &*manual);
    }
    EXPECT_EQ(QD::TimerClock::current(), clock);
}

} // namespace
