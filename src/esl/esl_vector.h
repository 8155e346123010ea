// Growable arrays of pointers and of values.
//
// ESL_Pointer_Vector_Base keeps untyped pointers in slots that never move: removing
// an element empties its slot, adding refills the first empty slot, so an element's
// index stays valid while it is stored and owners can hand slot numbers out.
// ESL_Pointer_Vector<T> types it and may own (delete) its elements.
// ESL_Pointer_Vector<ESL_String> is the string list: every slot holds one string
// value; the functions of esl_string_list.h create, copy and destroy them.
// ESL_Value_Vector<T> stores copies of values.
//
// None of them locks; each is guarded by its owner.
#pragma once

#include "esl/esl_allocator.h"
#include "esl/esl_assert.h"
#include "esl/esl_exception.h"
#include "esl/esl_types.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

class ESL_String;

class ESL_Pointer_Vector_Base {
public:
    // Empty, no block; the first growth adds grow_by slots.
    explicit ESL_Pointer_Vector_Base(ESL_UINT32 grow_by);
    // Frees the block; the elements are not touched.
    ~ESL_Pointer_Vector_Base();

    ESL_Pointer_Vector_Base(const ESL_Pointer_Vector_Base&) = delete;
    ESL_Pointer_Vector_Base& operator=(const ESL_Pointer_Vector_Base&) = delete;

    ESL_UINT32 size() const { return size_; }

    void* operator[](ESL_UINT32 index) const {
        ESL_ASSERT(index < size_);
        return data_[index];
    }
    void*& at(ESL_UINT32 index) {
        ESL_ASSERT(index < size_);
        return data_[index];
    }
    void set(ESL_UINT32 index, void* p) {
        ESL_ASSERT(index < size_);
        data_[index] = p;
    }

    // Appends p (null allowed); returns its index.
    ESL_UINT32 push_back(void* p);
    // Stores p in the first empty slot, else appends; returns the index used.
    ESL_UINT32 add(void* p);
    // Empties the first slot holding p; size() is unchanged. p must be stored.
    void remove(void* p);
    // Drops the empty slots, keeping order; returns the new size.
    ESL_UINT32 compact();
    // Makes room for n slots; never shrinks.
    void reserve(ESL_UINT32 n);
    // Size 0; the elements are not touched and the block stays.
    void clear() { size_ = 0; }

protected:
    // Replaces the block by one of n slots holding the size_ pointers in use.
    void reallocate(ESL_UINT32 n);
    void grow();

    void** data_;
    ESL_UINT32 capacity_;
    ESL_UINT32 size_;
    ESL_UINT32 grow_by_;
};

template <class T>
class ESL_Pointer_Vector : public ESL_Pointer_Vector_Base {
public:
    // An owning vector deletes every element it drops (clear, remove, destruction).
    explicit ESL_Pointer_Vector(ESL_UINT32 grow_by = 16, bool owns = false)
        : ESL_Pointer_Vector_Base(grow_by), owns_(owns) {}
    ~ESL_Pointer_Vector() { clear(); }

    T* operator[](ESL_UINT32 index) const {
        return static_cast<T*>(ESL_Pointer_Vector_Base::operator[](index));
    }
    T*& at(ESL_UINT32 index) { return reinterpret_cast<T*&>(ESL_Pointer_Vector_Base::at(index)); }
    void set(ESL_UINT32 index, T* p) { ESL_Pointer_Vector_Base::set(index, p); }
    ESL_UINT32 push_back(T* p) { return ESL_Pointer_Vector_Base::push_back(p); }
    ESL_UINT32 add(T* p) { return ESL_Pointer_Vector_Base::add(p); }

    void remove(T* p) {
        ESL_Pointer_Vector_Base::remove(p);
        if (owns_)
            delete p;
    }

    void clear() {
        if (owns_) {
            for (ESL_UINT32 i = 0; i < size_; ++i) {
                T* p = static_cast<T*>(data_[i]);
                data_[i] = nullptr;
                delete p;
            }
        }
        ESL_Pointer_Vector_Base::clear();
    }

protected:
    bool owns_;
};

// The string list: each slot holds one ESL_String (a string is one pointer wide).
// Only the functions of esl_string_list.h put strings in or take them out; the
// list never owns anything else. Strings still held are destroyed with the list.
template <>
class ESL_Pointer_Vector<ESL_String> : protected ESL_Pointer_Vector_Base {
public:
    explicit ESL_Pointer_Vector(ESL_UINT32 grow_by = 16) : ESL_Pointer_Vector_Base(grow_by) {}
    ~ESL_Pointer_Vector();

    using ESL_Pointer_Vector_Base::reserve;
    using ESL_Pointer_Vector_Base::size;

    // The string in the slot; asserts index < size().
    const ESL_String& operator[](ESL_UINT32 index) const {
        ESL_ASSERT(index < size_);
        return *reinterpret_cast<const ESL_String*>(&data_[index]);
    }

private:
    friend struct esl_string_list_access;
};

template <class T>
class ESL_Value_Vector {
    static_assert(alignof(T) <= alignof(std::max_align_t), "blocks come from malloc");

public:
    ESL_Value_Vector() : data_(nullptr), capacity_(0), size_(0), grow_by_(16) {}
    ~ESL_Value_Vector() {
        clear();
        ESL_Malloc_Allocator::deallocate(data_);
    }

    ESL_Value_Vector(const ESL_Value_Vector&) = delete;
    ESL_Value_Vector& operator=(const ESL_Value_Vector&) = delete;

    ESL_UINT32 size() const { return size_; }

    const T& at(ESL_UINT32 idx) const {
        ESL_ASSERT(idx < size_);
        return data_[idx];
    }
    T& at(ESL_UINT32 idx) {
        ESL_ASSERT(idx < size_);
        return data_[idx];
    }

    // Appends a copy of v; v may be an element of this vector.
    void push_back(const T& v) {
        if (size_ == capacity_) {
            grow_and_append(v);
            return;
        }
        T* p = data_ + size_;
        ESL_ASSERT(p);
        new (p) T(v);
        ++size_;
    }

    // Destroys the elements; the block stays.
    void clear() {
        for (ESL_UINT32 i = size_; i > 0; --i)
            data_[i - 1].~T();
        size_ = 0;
    }

protected:
    // Copy-constructs the n elements at first into dest (blocks never overlap).
    // When a copy throws, the copies made so far are destroyed and the originals
    // stay untouched.
    static void copy_elements(T* dest, const T* first, ESL_UINT32 n) {
        ESL_ASSERT(dest + n <= first || first + n <= dest);
        if (std::is_trivially_copyable<T>::value) {
            if (n)
                std::memcpy(static_cast<void*>(dest), static_cast<const void*>(first), n * sizeof(T));
            return;
        }
        ESL_UINT32 done = 0;
        try {
            for (; done < n; ++done)
                new (dest + done) T(first[done]);
        } catch (...) {
            while (done > 0)
                dest[--done].~T();
            throw;
        }
    }

    // Moves to a larger block. Capacity and step change only once everything is
    // in place, so a failure leaves the vector as it was. The new value is copied
    // before the old block goes, because v may live in it.
    void grow_and_append(const T& v) {
        const std::uint64_t new_capacity = std::uint64_t(capacity_) + grow_by_;
        if (new_capacity > UINT32_MAX || new_capacity > SIZE_MAX / sizeof(T))
            throw ESL_Out_Of_Memory();
        T* block = static_cast<T*>(ESL_Malloc_Allocator::allocate(size_t(new_capacity) * sizeof(T)));
        T* p = block + size_;
        ESL_ASSERT(p);
        try {
            new (p) T(v);
        } catch (...) {
            ESL_Malloc_Allocator::deallocate(block);
            throw;
        }
        try {
            copy_elements(block, data_, size_);
        } catch (...) {
            p->~T();
            ESL_Malloc_Allocator::deallocate(block);
            throw;
        }
        if (!std::is_trivially_copyable<T>::value) {
            for (ESL_UINT32 i = size_; i > 0; --i)
                data_[i - 1].~T();
        }
        ESL_Malloc_Allocator::deallocate(data_);
        data_ = block;
        capacity_ = ESL_UINT32(new_capacity);
        // The step doubles at every growth; it only stops short of wrapping to 0,
        // long after the capacity could not grow any more.
        if (grow_by_ <= UINT32_MAX / 2)
            grow_by_ *= 2;
        ++size_;
    }

    T* data_;
    ESL_UINT32 capacity_;
    ESL_UINT32 size_;
    ESL_UINT32 grow_by_;
};
