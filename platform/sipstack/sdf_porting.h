// Porting layer of the SIP toolkit: the recursive mutex, threads with cancellation,
// the select-based sleep and the socket close the toolkit and the program use.
#pragma once

#include "sdf_common.h"

#include <pthread.h>

// Recursive mutex. A zero-filled record is "not initialised"; locking one fails.
struct SdfMutex {
    pthread_mutex_t mutex;
    bool            initialised;
};

// Initialises a recursive mutex (the owner may lock it again).
bool sdf_fn_uaInitMutex(SdfMutex* mutex, SipError* err);
bool sdf_fn_uaLockMutex(SdfMutex* mutex, SipError* err);
bool sdf_fn_uaUnlockMutex(SdfMutex* mutex, SipError* err);
bool sdf_fn_uaDestroyMutex(SdfMutex* mutex, SipError* err);

typedef pthread_t SdfThreadId;
typedef void* (*SdfThreadEntry)(void* argument);

// Starts entry(argument) on a new joinable thread; SDF_ERR_SYSTEM when it cannot.
bool sdf_fn_uaCreateThread(SdfThreadId* thread, SdfThreadEntry entry, void* argument,
                           SipError* err);
// Asks the thread to stop at its next cancellation point.
bool sdf_fn_uaCancelThread(SdfThreadId thread, SipError* err);
// Waits for the thread to end.
bool sdf_fn_uaJoinThread(SdfThreadId thread, SipError* err);
// Enables cancellation for the calling thread (deferred type).
bool sdf_fn_uaEnableThreadCancel(SipError* err);
// A cancellation point.
void sdf_fn_uaTestCancel();

// Sleeps seconds and microseconds with select() and no descriptors; a signal ends it
// early. A cancellation point.
void sdf_fn_uaSleep(uint32_t seconds, uint32_t microseconds);

// Closes a socket descriptor; false with SDF_ERR_SYSTEM when close() fails,
// SDF_ERR_INVALID_PARAM for a negative descriptor.
bool sdf_fn_uaCloseSocket(int fd, SipError* err);
