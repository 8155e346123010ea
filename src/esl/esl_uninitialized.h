// Static storage for one object that its owner constructs and destroys explicitly,
// so that the object's lifetime follows the library's own start and stop order and
// not the order of static constructors and destructors.
//
// The storage does not record whether it holds an object: the owner calls
// construct() once and destroy() once. A static ESL_Uninitialized needs no dynamic
// initialisation, so it can be used from any static constructor.
#pragma once

#include <new>
#include <utility>

#include "esl/esl_assert.h"

template <typename T>
class ESL_Uninitialized {
public:
    template <typename... Args>
    T* construct(Args&&... args)
    {
        void* p = storage_;
        ESL_ASSERT(p);
        return ::new (p) T(std::forward<Args>(args)...);
    }

    void destroy()
    {
        T* p = get();
        ESL_ASSERT(p);
        p->~T();
    }

    T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
    const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
    T& operator*() { return *get(); }
    const T& operator*() const { return *get(); }
    T* operator->() { return get(); }
    const T* operator->() const { return get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};
