#include "esl/esl_vector.h"

ESL_Pointer_Vector_Base::ESL_Pointer_Vector_Base(ESL_UINT32 grow_by)
    : data_(nullptr), capacity_(0), size_(0), grow_by_(grow_by) {}

ESL_Pointer_Vector_Base::~ESL_Pointer_Vector_Base() { ESL_Malloc_Allocator::deallocate(data_); }

void ESL_Pointer_Vector_Base::reallocate(ESL_UINT32 n) {
    if (n > SIZE_MAX / sizeof(void*))
        throw ESL_Out_Of_Memory();
    void** block = static_cast<void**>(ESL_Malloc_Allocator::allocate(size_t(n) * sizeof(void*)));
    if (size_)
        std::memcpy(block, data_, size_ * sizeof(void*));
    ESL_Malloc_Allocator::deallocate(data_);
    data_ = block;
}

void ESL_Pointer_Vector_Base::grow() {
    // A step of 0 would never make room; grow by one slot then.
    const std::uint64_t step = grow_by_ ? grow_by_ : 1;
    const std::uint64_t new_capacity = capacity_ + step;
    if (new_capacity > UINT32_MAX)
        throw ESL_Out_Of_Memory();
    // The capacity changes only once the new block is there.
    reallocate(ESL_UINT32(new_capacity));
    capacity_ = ESL_UINT32(new_capacity);
    if (grow_by_ <= 0x3FFFF)
        grow_by_ *= 2;
}

ESL_UINT32 ESL_Pointer_Vector_Base::push_back(void* p) {
    if (size_ == capacity_)
        grow();
    data_[size_] = p;
    return size_++;
}

ESL_UINT32 ESL_Pointer_Vector_Base::add(void* p) {
    for (ESL_UINT32 i = 0; i < size_; ++i) {
        if (!data_[i]) {
            data_[i] = p;
            return i;
        }
    }
    return push_back(p);
}

void ESL_Pointer_Vector_Base::remove(void* p) {
    for (ESL_UINT32 i = 0; i < size_; ++i) {
        if (data_[i] == p) {
            data_[i] = nullptr;
            return;
        }
    }
    // Removing a pointer that is not stored is a caller's fault.
    ESL_ASSERT(0);
}

ESL_UINT32 ESL_Pointer_Vector_Base::compact() {
    ESL_UINT32 to = 0;
    for (ESL_UINT32 i = 0; i < size_; ++i) {
        if (data_[i])
            data_[to++] = data_[i];
    }
    size_ = to;
    return size_;
}

void ESL_Pointer_Vector_Base::reserve(ESL_UINT32 n) {
    if (capacity_ >= n)
        return;
    reallocate(n);
    capacity_ = n;
}
