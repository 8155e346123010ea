// Process-wide named objects: ESL_Singleton<T>::instance() creates the T on
// first use with its default constructor, publishes it atomically and registers
// its destruction in the object manager's exit queue, so singletons are
// destroyed in the reverse order of their creation. A singleton created while
// the object manager is not active (before initialize(), during its exit run,
// after its stop) is never destroyed, and the library says so on standard error.
//
// The creation lock is per type and not recursive: a constructor of T must not
// ask for ESL_Singleton<T> itself; it may use singletons of other types, which
// are then created first and destroyed after T.
#pragma once

#include "esl/esl_assert.h"
#include "esl/esl_format.h"
#include "esl/esl_object_manager.h"
#include "esl/esl_sync.h"

template <class T>
class ESL_Singleton {
public:
    static T* instance() {
        if (!read_instance())
            create_instance();
        return read_instance();
    }

    static void create_instance() {
        ESL_Guard<ESL_Static_Mutex> guard(lock_);
        if (read_instance())
            return; // another thread won the race
        // A throwing constructor frees the memory and leaves instance_ null, so
        // the next instance() tries again.
        T* p = new T();
        // Published after the object is complete: a reader that sees the pointer
        // sees a constructed object.
        __atomic_store_n(&instance_, p, __ATOMIC_RELEASE);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (ESL_Object_Manager::active()) {
            ESL_Object_Manager::instance()->at_exit(&ESL_Singleton<T>::destroy_instance);
        } else {
            esl_printf("ESL_Singleton<T>::create_instance(), Object manager is down, this instance will leak :(\n");
            esl_print_stack_trace();
        }
    }

    static void destroy_instance() {
        T* p = read_instance();
        if (p)
            delete p;
        __atomic_store_n(&instance_, static_cast<T*>(nullptr), __ATOMIC_RELAXED);
    }

private:
    static T* read_instance() { return __atomic_load_n(&instance_, __ATOMIC_ACQUIRE); }

    static T* instance_;
    static ESL_Static_Mutex lock_;
};

template <class T> T* ESL_Singleton<T>::instance_ = nullptr;
template <class T> ESL_Static_Mutex ESL_Singleton<T>::lock_;
