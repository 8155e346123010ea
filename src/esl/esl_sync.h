// Locks of the foundation library: thin classes over POSIX threads.
//
//   ESL_Mutex         recursive mutex
//   ESL_Condition     condition variable with its own recursive mutex
//   ESL_RW_Lock       reader/writer lock (platform default policy)
//   ESL_Static_Mutex  plain mutex that needs no construction (static objects)
//   ESL_Guard<T>      holds a lock for its lifetime
//   ESL_Unguard<T>    lets a held lock go for its lifetime
//
// Every POSIX call that can fail is checked with ESL_ASSERT: a failure ends the
// process, so none of these classes returns an error. ESL_Mutex and ESL_Condition
// use the process-wide recursive mutex attribute that esl_init_sync_objects()
// prepares (the object manager calls it at start); constructing one earlier is an
// assertion failure.
#pragma once

#include <pthread.h>

// The recursive attribute shared by every ESL_Mutex and ESL_Condition, and the flag
// that says it is ready (set once, never cleared).
extern pthread_mutexattr_t __esl_mutex_attr;
extern bool __init_esl_sync_objects_called;

// Library set-up and tear-down of the mutex attribute; only the object manager
// calls these.
void esl_init_sync_objects();
void esl_fini_sync_objects();

class ESL_Mutex {
public:
    ESL_Mutex();
    ~ESL_Mutex();
    ESL_Mutex(const ESL_Mutex&) = delete;
    ESL_Mutex& operator=(const ESL_Mutex&) = delete;

    // The owner may acquire again; the mutex is free after as many releases.
    void acquire();
    void release();
    // Takes the mutex only when it is free or already held by the caller; true
    // when taken (release it then). For code that must never wait, such as a
    // signal handler.
    bool try_acquire();

private:
    pthread_mutex_t mutex_;
};

class ESL_Condition {
public:
    ESL_Condition();
    ~ESL_Condition();
    ESL_Condition(const ESL_Condition&) = delete;
    ESL_Condition& operator=(const ESL_Condition&) = delete;

    // The condition's own recursive mutex.
    void acquire();
    void release();

    // Waits without a time limit. The caller holds the mutex exactly once (a
    // deeper recursive hold is not given up by the wait) and re-tests its
    // condition in a loop: a wake-up alone proves nothing.
    void wait();
    void signal();     // wakes one waiter
    void broadcast();  // wakes every waiter

private:
    pthread_cond_t cond_;
    pthread_mutex_t mutex_;
};

class ESL_RW_Lock {
public:
    ESL_RW_Lock();
    ~ESL_RW_Lock();
    ESL_RW_Lock(const ESL_RW_Lock&) = delete;
    ESL_RW_Lock& operator=(const ESL_RW_Lock&) = delete;

    void acquire_read();
    void acquire_write();
    void release();  // either kind

private:
    pthread_rwlock_t rwlock_;
};

// A non-recursive mutex that is statically initialised: usable before the library
// starts and after it stops (one per singleton type). Results are not checked.
class ESL_Static_Mutex {
public:
    ~ESL_Static_Mutex() { ::pthread_mutex_destroy(&mutex_); }

    void acquire() { ::pthread_mutex_lock(&mutex_); }
    void release() { ::pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds T (anything with acquire() and release()) from construction to destruction.
template <typename T>
class ESL_Guard {
public:
    explicit ESL_Guard(T& lock) : lock_(&lock) { lock_->acquire(); }
    ~ESL_Guard() { lock_->release(); }
    ESL_Guard(const ESL_Guard&) = delete;
    ESL_Guard& operator=(const ESL_Guard&) = delete;

private:
    T* lock_;
};

// Gives up a T that the caller holds, and takes it again at the end of the scope.
template <typename T>
class ESL_Unguard {
public:
    explicit ESL_Unguard(T& lock) : lock_(&lock) { lock_->release(); }
    ~ESL_Unguard() { lock_->acquire(); }
    ESL_Unguard(const ESL_Unguard&) = delete;
    ESL_Unguard& operator=(const ESL_Unguard&) = delete;

private:
    T* lock_;
};
