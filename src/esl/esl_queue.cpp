#include "esl/esl_queue.h"

#include "esl/esl_allocator.h"
#include "esl/esl_assert.h"

ESL_Pointer_Queue::ESL_Pointer_Queue(ESL_UINT32 capacity)
    : capacity_(capacity), buffer_(nullptr), head_(0), tail_(capacity - 1), count_(0) {
    buffer_ = static_cast<void**>(ESL_Malloc_Allocator::allocate(size_t(capacity) * sizeof(void*)));
    ESL_ASSERT(buffer_);
}

ESL_Pointer_Queue::~ESL_Pointer_Queue() { ESL_Malloc_Allocator::deallocate(buffer_); }

int ESL_Pointer_Queue::push(void* p) {
    if (full())
        return 0;
    tail_ = next(tail_);
    buffer_[tail_] = p;
    ++count_;
    return 1;
}

int ESL_Pointer_Queue::push_front(void* p) {
    if (full())
        return 0;
    head_ = previous(head_);
    buffer_[head_] = p;
    ++count_;
    return 1;
}

void* ESL_Pointer_Queue::pop() {
    ESL_ASSERT(!empty());
    void* p = buffer_[head_];
    head_ = next(head_);
    --count_;
    return p;
}

void* ESL_Pointer_Queue::pop_back() {
    ESL_ASSERT(!empty());
    void* p = buffer_[tail_];
    tail_ = previous(tail_);
    --count_;
    return p;
}

void ESL_Pointer_Queue::clear() {
    head_ = 0;
    tail_ = capacity_ - 1;
    count_ = 0;
}
