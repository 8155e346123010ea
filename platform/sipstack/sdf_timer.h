// Retransmission timers of the SIP toolkit: the timer key and the retransmission
// buffer that the toolkit hands to the program's timer functions, and the hook
// through which the toolkit reaches those functions.
//
// The program runs the timers (start, stop, calling the time-out function when one
// is due); the toolkit decides what a timer is for. A key names one timer: the
// Call-ID, method, CSeq number, tags and Via branch of the transaction it serves.
// Keys and buffers are reference-counted: each Init gives the caller one reference,
// each AddRef one more, each Free drops one; the object goes with its last one.
#pragma once

#include "sdf_common.h"

#include <atomic>

struct SdfTimerKey {
    std::atomic<int32_t> refCount;
    char*                callId; // null when none
    char*                method; // null when none
    uint32_t             cseq;
    char*                fromTag; // null when none
    char*                toTag;   // null when none
    char*                branch;  // null when none
    bool                 response; // the timer retransmits a response
};

// Message text to send again, with the retransmission state of its transaction.
struct SdfRetransBuffer {
    std::atomic<int32_t> refCount;
    char*                data;      // encoded message, own copy
    uint32_t             length;
    uint32_t             retransCount; // retransmissions done so far
    uint32_t             interval;     // current interval in ms
    void*                context;      // the toolkit's; not released by the buffer
};

bool sdf_ivk_uaInitTimerKey(SdfTimerKey** key, SipError* err);
// Sets the texts and numbers of the key (texts copied, null clears).
bool sdf_ivk_uaSetTimerKey(SdfTimerKey* key, const char* callId, const char* method, uint32_t cseq,
                           const char* fromTag, const char* toTag, const char* branch, bool response,
                           SipError* err);
void sdf_ivk_uaAddRefTimerKey(SdfTimerKey* key);
// Drops one reference; null is allowed. Also the key release of timer tables.
void sdf_ivk_uaFreeTimerKey(SdfTimerKey* key);
// Key release with the signature of a hash table's key free function.
void sdf_ivk_uaFreeTimerKeyElement(void* key);
// True when the two keys name the same timer: same Call-ID, method, CSeq, tags,
// branch and direction (absent texts equal empty ones).
bool sdf_fn_uaCompareTimerKeys(const SdfTimerKey* a, const SdfTimerKey* b);

// Buffer with a copy of length bytes of data (data may be null for length 0).
bool sdf_ivk_uaInitRetransBuffer(SdfRetransBuffer** buffer, const char* data, uint32_t length,
                                 SipError* err);
void sdf_ivk_uaAddRefRetransBuffer(SdfRetransBuffer* buffer);
// Drops one reference; null is allowed.
void sdf_ivk_uaFreeRetransBuffer(SdfRetransBuffer* buffer);

// Function of the toolkit that the timer runner calls when a timer is due; it
// receives the key and the buffer with a reference each that stay the runner's.
typedef void (*SdfTimeoutFn)(SdfTimerKey* key, SdfRetransBuffer* buffer);

// The program's timer functions. Start: run timeout(key, buffer) after duration ms;
// the runner takes its own references on key and buffer. Stop: end the timer of key
// and hand back its key and buffer, each with one reference for the caller.
typedef bool (*SdfStartTimerFn)(uint32_t duration, int8_t restart, SdfTimeoutFn timeout,
                                SdfRetransBuffer* buffer, SdfTimerKey* key, SipError* err);
typedef bool (*SdfStopTimerFn)(SdfTimerKey* key, SdfTimerKey** outKey,
                               SdfRetransBuffer** outBuffer, SipError* err);

// Installs the program's timer functions (null for none); the toolkit starts no
// timer while none are installed.
void sdf_ivk_uaSetTimerFunctions(SdfStartTimerFn start, SdfStopTimerFn stop);
// Starts or stops a timer through the installed functions; false with
// SDF_ERR_INVALID_STATE when none are installed.
bool sdf_fn_uaStartTimer(uint32_t duration, int8_t restart, SdfTimeoutFn timeout,
                         SdfRetransBuffer* buffer, SdfTimerKey* key, SipError* err);
bool sdf_fn_uaStopTimer(SdfTimerKey* key, SdfTimerKey** outKey, SdfRetransBuffer** outBuffer,
                        SipError* err);
