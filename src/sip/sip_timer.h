// Retransmission and time-out timers of the SIP stack.
//
// The stack starts and stops its timers through QDSipTimer::StartTimer and
// QDSipTimer::StopTimer (installed as its timer functions by the session manager).
// The running timers are kept in a hash table of the stack, keyed by the stack's
// timer key, and run on one thread of their own, the SIP timer thread
// (QDSipTimer::ThreadEntry, created by the session manager's start): it sleeps
// until the earliest timer is due, takes every due timer out of the table and calls
// the stack's time-out function for it.
//
// Remaining times are counted down against the time of day (the timer clock's wall
// time): a step of the clock backwards delays the running timers, a step forwards
// makes them due at the next scan.
//
// Locking: the timer lock serialises the expiry scan and StopTimer; the time-out
// functions run after it is released, so they may start and stop timers and take
// the call-table lock. Starting a timer that is due before the thread's current
// sleep ends wakes the thread.
#pragma once

#include "sipstack/sdf_toolkit.h"

#include <atomic>
#include <cstdint>

// A running timer, allocated with the stack's allocator.
struct SipTimerElement {
    uint32_t          startSeconds;      // time of day when remaining was last brought up to date
    uint32_t          startMicroseconds;
    int32_t           remaining;         // ms left before the timer is due
    int8_t            restart;           // the stack's; not read here
    SdfTimeoutFn      timeout;           // called with (key, buffer) when due
    SdfRetransBuffer* buffer;            // one reference held by the element
    SdfTimerKey*      key;               // one reference held by the element (the table's key)
};

// Functions of the timer table: ELF hash of the key's Call-ID; 0 when the keys
// name the same timer, else 1; release of an element (its buffer and itself).
uint32_t SipTimerKeyHash(void* key);
uint8_t SipTimerKeyCompare(void* a, void* b);
void SipTimerElementFree(void* element);

class QDSipTimer {
public:
    // Buckets and the most timers that run at once.
    static constexpr uint32_t BUCKETS = 509;
    static constexpr uint32_t MAX_TIMERS = 500;
    // Sleep of the thread while no timer runs.
    static constexpr int32_t IDLE_SLEEP_MS = 1000;

    QDSipTimer();
    virtual ~QDSipTimer();

    QDSipTimer(const QDSipTimer&) = delete;
    QDSipTimer& operator=(const QDSipTimer&) = delete;

    // The stack's timer functions, on the process's one instance. StartTimer takes
    // its own references on buffer and key. StopTimer hands the stopped timer's key
    // and buffer back through the out-parameters (either may be null), each with
    // one reference that the caller releases.
    static bool StartTimer(uint32_t duration, int8_t restart, SdfTimeoutFn timeout,
                           SdfRetransBuffer* buffer, SdfTimerKey* key, SipError* err);
    static bool StopTimer(SdfTimerKey* key, SdfTimerKey** outKey, SdfRetransBuffer** outBuffer,
                          SipError* err);

    // Body of the SIP timer thread: Run on the process's instance; never returns
    // (the thread ends by cancellation). The argument is not used.
    static void* ThreadEntry(void* argument);

    // The process's one instance, built during static initialisation.
    static QDSipTimer& Instance();

    bool AddTimer(uint32_t duration, int8_t restart, SdfTimeoutFn timeout, SdfRetransBuffer* buffer,
                  SdfTimerKey* key, SipError* err);
    bool RemoveTimer(SdfTimerKey* key, SdfTimerKey** outKey, SdfRetransBuffer** outBuffer,
                     SipError* err);
    // Smallest remaining time of all timers in ms; IDLE_SLEEP_MS when none runs.
    int32_t GetNextTimeout();
    // Runs forever: sleeps until the next timer is due, then scans.
    void Run();
    // One expiry scan: brings every timer's remaining time up to date and calls
    // the time-out functions of those that are due. Returns how many fired.
    int Scan();
    // Number of running timers.
    uint32_t Count();
    // Drops every running timer without calling its time-out function (the SIP
    // layer shuts down: nothing may fire into a closed toolkit or a later start).
    void Clear();

private:
    // Sleeps ms (at least 1), or with ms < 0 until a timer start wakes it.
    void Sleep(int32_t ms);
    void Wake();

    SdfHashTable table_;
    SdfMutex lock_;
    int wake_fds_[2];
    // Monotonic ms when the thread's current sleep ends; 0 while it scans.
    std::atomic<int64_t> sleep_end_ms_;
};
