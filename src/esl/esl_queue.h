// A double-ended ring queue of pointers with a capacity fixed at construction.
// Stored values are opaque: callers also keep small integers cast to pointers
// (a pool of free indexes). push with pop is first in, first out; push with
// pop_back is last in, first out. The queue never grows and does not lock.
#pragma once

#include "esl/esl_types.h"

class ESL_Pointer_Queue {
public:
    // Allocates the capacity slots once; the queue starts empty.
    explicit ESL_Pointer_Queue(ESL_UINT32 capacity);
    // Frees the slots; the stored pointers are not touched.
    ~ESL_Pointer_Queue();

    ESL_Pointer_Queue(const ESL_Pointer_Queue&) = delete;
    ESL_Pointer_Queue& operator=(const ESL_Pointer_Queue&) = delete;

    // Adds p at the back (push) or the front (push_front); 1, or 0 when full.
    int push(void* p);
    int push_front(void* p);
    // Removes and returns the front (pop) or back (pop_back) element; the queue
    // must not be empty.
    void* pop();
    void* pop_back();

    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == capacity_; }
    // Number of values held.
    ESL_UINT32 size() const { return count_; }
    ESL_UINT32 capacity() const { return capacity_; }
    // Back to the empty state; the stored pointers are not touched.
    void clear();

protected:
    ESL_UINT32 next(ESL_UINT32 i) const { return (i + 1) % capacity_; }
    ESL_UINT32 previous(ESL_UINT32 i) const { return i == 0 ? capacity_ - 1 : i - 1; }

    ESL_UINT32 capacity_;
    void** buffer_;
    ESL_UINT32 head_; // slot of the front element
    ESL_UINT32 tail_; // slot of the back element (one before head_ when empty)
    ESL_UINT32 count_;
};
