// ESL_Auto_Ptr<T>: owning pointer of one object, deleted (through its virtual
// destructor) when the pointer is replaced or destroyed.
#pragma once

#include "esl/esl_assert.h"

template <class T>
class ESL_Auto_Ptr {
public:
    explicit ESL_Auto_Ptr(T* p = nullptr) : p_(p) {}
    ~ESL_Auto_Ptr() { delete p_; }

    ESL_Auto_Ptr(const ESL_Auto_Ptr&) = delete;
    ESL_Auto_Ptr& operator=(const ESL_Auto_Ptr&) = delete;

    // Takes ownership of p; the object held before is deleted unless it is p.
    ESL_Auto_Ptr& operator=(T* p) {
        reset(p);
        return *this;
    }
    void reset(T* p = nullptr) {
        if (p != p_) {
            T* old = p_;
            p_ = p;
            delete old;
        }
    }

    // Gives up ownership without deleting.
    T* release() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

    // The object; a null pointer is a programming error.
    T* get() const {
        if (!p_ && esl_assertion_failed(__FILE__, __LINE__, "get()"))
            esl_debug_break();
        return p_;
    }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }

    // The pointer without the check (null when nothing is held).
    T* ptr() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_;
};
