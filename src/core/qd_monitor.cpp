#include "core/qd_monitor.h"

#include "esl/esl_assert.h"
#include "esl/esl_exception.h"

#include <cerrno>

namespace QD {

Monitor::Monitor() : owner_(pthread_t()), depth_(0), invalid_(0) {
    ESL_ASSERT(!::pthread_mutex_init(&mutex_, nullptr));
    pthread_condattr_t attr;
    ESL_ASSERT(!::pthread_condattr_init(&attr));
    ESL_ASSERT(!::pthread_condattr_setclock(&attr, CLOCK_MONOTONIC));
    ESL_ASSERT(!::pthread_cond_init(&cond_, &attr));
    ::pthread_condattr_destroy(&attr);
}

Monitor::~Monitor() {
    invalid_ = 1;
    ESL_ASSERT(!::pthread_cond_destroy(&cond_));
    ESL_ASSERT(!::pthread_mutex_destroy(&mutex_));
}

void Monitor::lock() {
    const pthread_t self = ::pthread_self();
    if (::pthread_equal(owner_.load(std::memory_order_relaxed), self)) {
        ++depth_;
        return;
    }
    ESL_ASSERT(!::pthread_mutex_lock(&mutex_));
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
}

void Monitor::unlock() {
    ESL_ASSERT(::pthread_equal(owner_.load(std::memory_order_relaxed), ::pthread_self()) && depth_ > 0);
    if (--depth_ == 0) {
        owner_.store(pthread_t(), std::memory_order_relaxed);
        ESL_ASSERT(!::pthread_mutex_unlock(&mutex_));
    }
}

timespec Monitor::deadline_after(const timespec& now, unsigned long ms) {
    timespec t = now;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    t.tv_sec += static_cast<time_t>(ms / 1000) + t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

int Monitor::wait(unsigned long ms) {
    if (invalid_)
        throw ESL_Exception("Called wait() for invalid monitor.");
    const pthread_t self = ::pthread_self();
    ESL_ASSERT(::pthread_equal(owner_.load(std::memory_order_relaxed), self) && depth_ > 0);

    // Give up every level of a nested hold for the wait; the condition wait
    // itself releases the mutex once.
    const unsigned depth = depth_;
    depth_ = 0;
    owner_.store(pthread_t(), std::memory_order_relaxed);

    int rc = 0;
    if (ms == 0) {
        rc = ::pthread_cond_wait(&cond_, &mutex_);
    } else {
        timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const timespec deadline = deadline_after(now, ms);
        do
            rc = ::pthread_cond_timedwait(&cond_, &mutex_, &deadline);
        while (rc == EINTR);
    }

    owner_.store(self, std::memory_order_relaxed);
    depth_ = depth;
    ESL_ASSERT(rc == 0 || ms != 0);
    return rc;
}

void Monitor::notify() {
    ESL_ASSERT(!::pthread_cond_signal(&cond_));
}

void Monitor::notify_all() {
    ESL_ASSERT(!::pthread_cond_broadcast(&cond_));
}

MonitorLock::MonitorLock(Monitor* m) : monitor_(m) {
    monitor_->lock();
}

MonitorLock::~MonitorLock() {
    monitor_->unlock();
}

int MonitorLock::wait(unsigned long ms) {
    return monitor_->wait(ms);
}

void MonitorLock::notifyAll() {
    monitor_->notify_all();
}

} // namespace QD
