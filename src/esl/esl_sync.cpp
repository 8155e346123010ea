#include "esl/esl_sync.h"

#include "esl/esl_assert.h"

pthread_mutexattr_t __esl_mutex_attr;
bool __init_esl_sync_objects_called = false;

void esl_init_sync_objects()
{
    ESL_ASSERT(!::pthread_mutexattr_init(&__esl_mutex_attr));
    ESL_ASSERT(!::pthread_mutexattr_settype(&__esl_mutex_attr, PTHREAD_MUTEX_RECURSIVE));
    __init_esl_sync_objects_called = true;
}

void esl_fini_sync_objects()
{
    ESL_ASSERT(__init_esl_sync_objects_called);
    ESL_ASSERT(!::pthread_mutexattr_destroy(&__esl_mutex_attr));
}

// ESL_Mutex

ESL_Mutex::ESL_Mutex()
{
    ESL_ASSERT(__init_esl_sync_objects_called);
    ESL_ASSERT(!::pthread_mutex_init(&mutex_, &__esl_mutex_attr));
}

ESL_Mutex::~ESL_Mutex() { ESL_ASSERT(!::pthread_mutex_destroy(&mutex_)); }

void ESL_Mutex::acquire() { ESL_ASSERT(!::pthread_mutex_lock(&mutex_)); }

void ESL_Mutex::release() { ESL_ASSERT(!::pthread_mutex_unlock(&mutex_)); }

bool ESL_Mutex::try_acquire() { return ::pthread_mutex_trylock(&mutex_) == 0; }

// ESL_Condition

ESL_Condition::ESL_Condition()
{
    ESL_ASSERT(__init_esl_sync_objects_called);
    ESL_ASSERT(!::pthread_cond_init(&cond_, 0));
    ESL_ASSERT(!::pthread_mutex_init(&mutex_, &__esl_mutex_attr));
}

ESL_Condition::~ESL_Condition()
{
    ESL_ASSERT(!::pthread_mutex_destroy(&mutex_));
    ESL_ASSERT(!::pthread_cond_destroy(&cond_));
}

void ESL_Condition::acquire() { ESL_ASSERT(!::pthread_mutex_lock(&mutex_)); }

void ESL_Condition::release() { ESL_ASSERT(!::pthread_mutex_unlock(&mutex_)); }

void ESL_Condition::wait() { ESL_ASSERT(!::pthread_cond_wait(&cond_, &mutex_)); }

void ESL_Condition::signal() { ESL_ASSERT(!::pthread_cond_signal(&cond_)); }

void ESL_Condition::broadcast() { ESL_ASSERT(!::pthread_cond_broadcast(&cond_)); }

// ESL_RW_Lock

ESL_RW_Lock::ESL_RW_Lock() { ESL_ASSERT(!::pthread_rwlock_init(&rwlock_, 0)); }

ESL_RW_Lock::~ESL_RW_Lock() { ESL_ASSERT(!::pthread_rwlock_destroy(&rwlock_)); }

void ESL_RW_Lock::acquire_read() { ESL_ASSERT(!::pthread_rwlock_rdlock(&rwlock_)); }

void ESL_RW_Lock::acquire_write() { ESL_ASSERT(!::pthread_rwlock_wrlock(&rwlock_)); }

void ESL_RW_Lock::release() { ESL_ASSERT(!::pthread_rwlock_unlock(&rwlock_)); }
