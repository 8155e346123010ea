// The due-time queue of the timer services: taking the earliest event and
// cancelling by id, with a few dozen to a few thousand queued events.
#include "core/qd_timer_queue.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

struct Item {
    int64_t due;
    long ident;
    int64_t due_us() const { return due; }
    long id() const { return ident; }
};

std::vector<Item> make_items(size_t n) {
    std::mt19937 rng(7);
    std::vector<Item> items(n);
    for (size_t i = 0; i < n; ++i)
        items[i] = Item{std::uniform_int_distribution<int64_t>(0, 1000000)(rng), static_cast<long>(i + 1)};
    return items;
}

// Pop the earliest and queue it again later: the steady state of periodic timers.
void BM_TimerQueuePopPush(benchmark::State& state) {
    std::vector<Item> items = make_items(static_cast<size_t>(state.range(0)));
    QD::TimerQueue<Item> queue;
    for (Item& i : items)
        queue.push(&i);
    for (auto _ : state) {
        Item* e = queue.pop();
        e->due += 1000;
        queue.push(e);
    }
}
BENCHMARK(BM_TimerQueuePopPush)->Arg(32)->Arg(1024)->Arg(4096);

// Cancel a queued id and queue the event again.
void BM_TimerQueueRemove(benchmark::State& state) {
    std::vector<Item> items = make_items(static_cast<size_t>(state.range(0)));
    QD::TimerQueue<Item> queue;
    for (Item& i : items)
        queue.push(&i);
    long id = 1;
    for (auto _ : state) {
        Item* e = queue.remove(id);
        queue.push(e);
        id = id % static_cast<long>(items.size()) + 1;
    }
}
BENCHMARK(BM_TimerQueueRemove)->Arg(32)->Arg(1024);

} // namespace
