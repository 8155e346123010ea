// Porting layer of the SIP toolkit over POSIX threads and sockets.
#include "sdf_porting.h"

#include <sys/select.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// A thread cancelled at one of our cancellation points leaves by a forced unwind,
// which the address sanitizer does not see: the red zones of the frames it drops
// would stay poisoned and trip the sanitizer when the thread ends. Unpoison the
// live frames first, as for any function that may not return.
inline void before_cancellation_point()
{
#if defined(__SANITIZE_ADDRESS__)
    __asan_handle_no_return();
#endif
}

} // namespace

bool sdf_fn_uaInitMutex(SdfMutex* mutex, SipError* err)
{
    if (!mutex) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(&mutex->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    mutex->initialised = rc == 0;
    sdf_fn_uaSetError(err, rc == 0 ? SDF_ERR_NONE : SDF_ERR_SYSTEM);
    return rc == 0;
}

bool sdf_fn_uaLockMutex(SdfMutex* mutex, SipError* err)
{
    if (!mutex || !mutex->initialised) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    const int rc = pthread_mutex_lock(&mutex->mutex);
    sdf_fn_uaSetError(err, rc == 0 ? SDF_ERR_NONE : SDF_ERR_SYSTEM);
    return rc == 0;
}

bool sdf_fn_uaUnlockMutex(SdfMutex* mutex, SipError* err)
{
    if (!mutex || !mutex->initialised) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    const int rc = pthread_mutex_unlock(&mutex->mutex);
    sdf_fn_uaSetError(err, rc == 0 ? SDF_ERR_NONE : SDF_ERR_SYSTEM);
    return rc == 0;
}

bool sdf_fn_uaDestroyMutex(SdfMutex* mutex, SipError* err)
{
    if (!mutex || !mutex->initialised) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    const int rc = pthread_mutex_destroy(&mutex->mutex);
    if (rc == 0)
        mutex->initialised = false;
    sdf_fn_uaSetError(err, rc == 0 ? SDF_ERR_NONE : SDF_ERR_SYSTEM);
    return rc == 0;
}

bool sdf_fn_uaCreateThread(SdfThreadId* thread, SdfThreadEntry entry, void* argument,
                           SipError* err)
{
    if (!thread || !entry) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    const int rc = pthread_create(thread, nullptr, entry, argument);
    sdf_fn_uaSetError(err, rc == 0 ? SDF_ERR_NONE : SDF_ERR_SYSTEM);
    return rc == 0;
}

bool sdf_fn_uaCancelThread(SdfThreadId thread, SipError* err)
{
    const int rc = pthread_cancel(thread);
    sdf_fn_uaSetError(err, rc == 0 ? SDF_ERR_NONE : SDF_ERR_SYSTEM);
    return rc == 0;
}

bool sdf_fn_uaJoinThread(SdfThreadId thread, SipError* err)
{
    const int rc = pthread_join(thread, nullptr);
    sdf_fn_uaSetError(err, rc == 0 ? SDF_ERR_NONE : SDF_ERR_SYSTEM);
    return rc == 0;
}

bool sdf_fn_uaEnableThreadCancel(SipError* err)
{
    int old = 0;
    const int rc = pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    sdf_fn_uaSetError(err, rc == 0 ? SDF_ERR_NONE : SDF_ERR_SYSTEM);
    return rc == 0;
}

void sdf_fn_uaTestCancel()
{
    before_cancellation_point();
    pthread_testcancel();
}

void sdf_fn_uaSleep(uint32_t seconds, uint32_t microseconds)
{
    seconds += microseconds / 1000000;
    microseconds %= 1000000;
    timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>(microseconds);
    before_cancellation_point();
    select(0, nullptr, nullptr, nullptr, &tv);
}

bool sdf_fn_uaCloseSocket(int fd, SipError* err)
{
    if (fd < 0) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    const int rc = close(fd);
    sdf_fn_uaSetError(err, rc == 0 ? SDF_ERR_NONE : SDF_ERR_SYSTEM);
    return rc == 0;
}
