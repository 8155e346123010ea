// Monitor: a recursive lock with one condition, the base of every class that
// protects its state and waits for a change of it; MonitorLock is its scoped lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <pthread.h>

namespace QD {

class Monitor {
public:
    Monitor();
    virtual ~Monitor();

    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Recursive: the holder may lock again and must unlock as often.
    void lock();
    void unlock();

    // Waits for a notification; the caller holds the lock. The wait gives up every
    // level of the caller's hold while it blocks and takes them all back before it
    // returns. ms = 0 waits without limit. Returns 0 when woken, ETIMEDOUT when the
    // time ran out (the deadline is taken on the monotonic clock, so setting the
    // wall clock does not move it). Throws ESL_Exception once the destructor began.
    int wait(unsigned long ms);

    void notify();
    void notify_all();

    // The absolute time `ms` milliseconds after `now`, nanoseconds carried over.
    static timespec deadline_after(const timespec& now, unsigned long ms);

private:
    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
    std::atomic<pthread_t> owner_;  // the holding thread, or none
    unsigned depth_;                // levels held by the owner
    std::atomic<uint8_t> invalid_;  // set when the destructor begins
};

class MonitorLock {
public:
    explicit MonitorLock(Monitor* m);
    ~MonitorLock();

    MonitorLock(const MonitorLock&) = delete;
    MonitorLock& operator=(const MonitorLock&) = delete;

    int wait(unsigned long ms);
    void notifyAll();

private:
    Monitor* monitor_;
};

} // namespace QD
