// Thread-specific storage: an adaptor gives every thread its own T, made the first
// time the thread asks for it and freed when a library thread ends.
//
// All adaptors are linked in one list that the thread manager walks when a library
// thread starts and when it ends. The list and its links change only under the
// thread manager's mutex; an adaptor's own mutex, which guards its values, is
// always taken after it.
#pragma once

#include "esl/esl_assert.h"
#include "esl/esl_os.h"
#include "esl/esl_sync.h"
#include "esl/esl_vector.h"

#include <pthread.h>

class ESL_TSS_Adaptor_Base {
public:
    virtual ~ESL_TSS_Adaptor_Base();

    // Run by the thread manager on the thread that starts or ends: each calls the
    // matching operation of every adaptor, from the head of the list.
    static void thread_started();
    static void thread_exiting();

    ESL_TSS_Adaptor_Base(const ESL_TSS_Adaptor_Base&) = delete;
    ESL_TSS_Adaptor_Base& operator=(const ESL_TSS_Adaptor_Base&) = delete;

protected:
    // Creates the key and puts the adaptor at the head of the list; throws
    // ESL_Exception("Cannot allocate TSS key") when no key is left.
    ESL_TSS_Adaptor_Base();

    // Called on a library thread as it starts and as it ends, under the thread
    // manager's mutex: they must not create or destroy adaptors.
    virtual void on_thread_start();
    virtual void on_thread_exit();

    // Takes the adaptor out of the list (once; later calls do nothing). The typed
    // adaptor does it before it frees its values, so that no ending thread can
    // reach a half-destroyed adaptor.
    void unlink();

    pthread_key_t tss_key_;

private:
    ESL_TSS_Adaptor_Base* prev_;
    ESL_TSS_Adaptor_Base* next_;

    static ESL_TSS_Adaptor_Base* head_;
};

template <class T>
class ESL_TSS_Adaptor : public ESL_TSS_Adaptor_Base {
public:
    ESL_TSS_Adaptor() : values_(16, true) {}

    // Frees the values of threads that never ended (the main thread's, threads
    // not made by the library).
    ~ESL_TSS_Adaptor() override { unlink(); }

    // The calling thread's T, made with its default constructor on first use.
    T* get() {
        T* p = static_cast<T*>(ESL_OS::get_tss_value(tss_key_));
        if (!p) {
            p = new T();
            ESL_ASSERT(ESL_OS::set_tss_value(tss_key_, p));
            ESL_Guard<ESL_Mutex> guard(mutex_);
            values_.add(p);
        }
        return p;
    }

protected:
    void on_thread_exit() override {
        T* p = static_cast<T*>(ESL_OS::get_tss_value(tss_key_));
        if (!p)
            return;
        ESL_ASSERT(ESL_OS::set_tss_value(tss_key_, 0));
        ESL_Guard<ESL_Mutex> guard(mutex_);
        values_.remove(p); // owning: deletes p
    }

private:
    ESL_Mutex mutex_;
    ESL_Pointer_Vector<T> values_;
};
