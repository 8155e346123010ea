// The due-time queue of the timer services: a binary heap of events ordered by
// due time, the earliest on top, and a map of the same events by id.
//
// An event is in the heap exactly when its id is in the map. The queue does not
// own the events; its user deletes what it takes out. E is any type with
//   int64_t due_us() const   the due time on the monotonic clock, microseconds
//   long id() const          unique among the events of one queue
// Events that fall due at the same time are taken in id order; nothing else is
// promised about them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace QD {

template <class E>
class TimerQueue {
public:
    TimerQueue() = default;
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    bool empty() const { return heap_.empty(); }
    size_t size() const { return heap_.size(); }

    // The earliest event, or null when the queue is empty.
    E* top() const { return heap_.empty() ? nullptr : heap_.front(); }

    // The queued event with that id, or null.
    E* find(long id) const {
        auto it = ids_.find(id);
        return it == ids_.end() ? nullptr : it->second;
    }

    // Queues e; false (and nothing changed) when its id is already queued.
    bool push(E* e) {
        if (!ids_.emplace(e->id(), e).second)
            return false;
        heap_.push_back(e);
        std::push_heap(heap_.begin(), heap_.end(), later);
        return true;
    }

    // Takes the earliest event out of heap and map; null when empty. Logarithmic.
    E* pop() {
        if (heap_.empty())
            return nullptr;
        std::pop_heap(heap_.begin(), heap_.end(), later);
        E* e = heap_.back();
        heap_.pop_back();
        ids_.erase(e->id());
        return e;
    }

    // Takes the event with that id out of heap and map; null when it is not queued.
    // Linear in the number of queued events.
    E* remove(long id) {
        auto it = ids_.find(id);
        if (it == ids_.end())
            return nullptr;
        E* e = it->second;
        ids_.erase(it);
        auto pos = std::find(heap_.begin(), heap_.end(), e);
        *pos = heap_.back();
        heap_.pop_back();
        std::make_heap(heap_.begin(), heap_.end(), later);
        return e;
    }

    // Takes every event out, in no particular order, and hands each to f.
    template <class F>
    void drain(F f) {
        std::vector<E*> all;
        all.swap(heap_);
        ids_.clear();
        for (E* e : all)
            f(e);
    }

    // The heap is ordered and holds exactly the events of the map.
    bool consistent() const {
        if (heap_.size() != ids_.size() || !std::is_heap(heap_.begin(), heap_.end(), later))
            return false;
        for (E* e : heap_) {
            auto it = ids_.find(e->id());
            if (it == ids_.end() || it->second != e)
                return false;
        }
        return true;
    }

private:
    // a comes after b: the heap's "less", which puts the earliest event on top.
    static bool later(const E* a, const E* b) {
        if (a->due_us() != b->due_us())
            return a->due_us() > b->due_us();
        return a->id() > b->id();
    }

    std::vector<E*> heap_;
    std::map<long, E*> ids_;
};

} // namespace QD
