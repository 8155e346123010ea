#include "sip/sip_timer.h"

#include "core/qd_timer_clock.h"
#include "sip/sip_log.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace {

QDSipTimer g_sip_timer;

const char* text_or_empty(const char* text)
{
    return text ? text : "";
}

const char* method_of(const SdfTimerKey* key)
{
    return key ? text_or_empty(key->method) : "";
}

const char* call_id_of(const SdfTimerKey* key)
{
    return key ? text_or_empty(key->callId) : "";
}

int64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void time_of_day(timeval& now)
{
    QD::TimerClock::current()->wall_time(now);
}

// Drops the references a timer holds or a caller was given.
void drop_refs(SdfTimerKey* key, SdfRetransBuffer* buffer)
{
    sdf_ivk_uaFreeTimerKey(key);
    sdf_ivk_uaFreeRetransBuffer(buffer);
}

// A due timer taken out of the table, to be run after the lock is released.
struct DueTimer {
    SdfTimeoutFn      timeout;
    SdfTimerKey*      key;
    SdfRetransBuffer* buffer;
};

// Keeps the thread from being cancelled while it holds locks or runs time-outs.
class NoCancel {
public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel() { pthread_setcancelstate(old_, nullptr); }
    NoCancel(const NoCancel&) = delete;
    NoCancel& operator=(const NoCancel&) = delete;

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

} // namespace

uint32_t SipTimerKeyHash(void* key)
{
    auto* k = static_cast<SdfTimerKey*>(key);
    return k ? sdf_ivk_uaElfHash(k->callId) : 0;
}

uint8_t SipTimerKeyCompare(void* a, void* b)
{
    if (a == b)
        return 0;
    return sdf_fn_uaCompareTimerKeys(static_cast<SdfTimerKey*>(b), static_cast<SdfTimerKey*>(a)) ? 0 : 1;
}

void SipTimerElementFree(void* element)
{
    auto* e = static_cast<SipTimerElement*>(element);
    if (!e)
        return;
    sdf_ivk_uaFreeRetransBuffer(e->buffer);
    sdf_fn_uaFree(e);
}

QDSipTimer::QDSipTimer() : table_{}, lock_{}, wake_fds_{-1, -1}, sleep_end_ms_(0)
{
    SipError err;
    sdf_ivk_uaHashInit(&table_, SipTimerKeyHash, SipTimerKeyCompare, SipTimerElementFree,
                       sdf_ivk_uaFreeTimerKeyElement, BUCKETS, MAX_TIMERS, &err);
    if (!sdf_fn_uaEnableThreadCancel(&err))
        SipLog().error("Failed to set timer manager's thread cancellation state to PTHREAD_CANCEL_ENABLE");
    sdf_fn_uaInitMutex(&lock_, &err);
    if (pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_fds_[0] = wake_fds_[1] = -1;
}

QDSipTimer::~QDSipTimer()
{
    SipError err;
    if (table_.impl)
        sdf_ivk_uaHashFree(&table_, &err);
    sdf_fn_uaDestroyMutex(&lock_, &err);
    for (int& fd : wake_fds_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

QDSipTimer& QDSipTimer::Instance()
{
    return g_sip_timer;
}

bool QDSipTimer::StartTimer(uint32_t duration, int8_t restart, SdfTimeoutFn timeout,
                            SdfRetransBuffer* buffer, SdfTimerKey* key, SipError* err)
{
    return g_sip_timer.AddTimer(duration, restart, timeout, buffer, key, err);
}

bool QDSipTimer::StopTimer(SdfTimerKey* key, SdfTimerKey** outKey, SdfRetransBuffer** outBuffer,
                           SipError* err)
{
    return g_sip_timer.RemoveTimer(key, outKey, outBuffer, err);
}

void* QDSipTimer::ThreadEntry(void*)
{
    pthread_setname_np(pthread_self(), "SIP_timer");
    g_sip_timer.Run();
    return nullptr;
}

bool QDSipTimer::AddTimer(uint32_t duration, int8_t restart, SdfTimeoutFn timeout,
                          SdfRetransBuffer* buffer, SdfTimerKey* key, SipError* err)
{
    if (!key) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    sdf_ivk_uaAddRefTimerKey(key);
    sdf_ivk_uaAddRefRetransBuffer(buffer);

    if (sdf_ivk_uaHashFetch(&table_, key)) {
        // The running timer of this key stays as it is.
        sdf_ivk_uaHashRelease(&table_, key);
        drop_refs(key, buffer);
        return false;
    }

    auto* e = static_cast<SipTimerElement*>(sdf_fn_uaAlloc(sizeof(SipTimerElement), err));
    if (!e) {
        drop_refs(key, buffer);
        sdf_fn_uaSetError(err, SDF_ERR_NO_MEMORY);
        return false;
    }
    timeval now{};
    time_of_day(now);
    e->startSeconds = static_cast<uint32_t>(now.tv_sec);
    e->startMicroseconds = static_cast<uint32_t>(now.tv_usec);
    e->remaining = duration > uint32_t(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(duration);
    e->restart = restart;
    e->timeout = timeout;
    e->buffer = buffer;
    e->key = key;

    if (!sdf_ivk_uaHashAdd(&table_, e, key, err)) {
        SipLog().error("Duplicate key received in Sip Timer.");
        drop_refs(key, buffer);
        sdf_fn_uaFree(e);
        return false;
    }
    SipLog().diag("Added timer element: method %s; callId=%s", method_of(key), call_id_of(key));
    sdf_fn_uaSetError(err, SDF_ERR_NONE);

    // A timer due before the thread's current sleep ends wakes it.
    if (monotonic_ms() + int64_t(duration) < sleep_end_ms_.load())
        Wake();
    return true;
}

bool QDSipTimer::RemoveTimer(SdfTimerKey* key, SdfTimerKey** outKey, SdfRetransBuffer** outBuffer,
                             SipError* err)
{
    if (outKey)
        *outKey = nullptr;
    if (outBuffer)
        *outBuffer = nullptr;
    SipError lock_err;
    sdf_fn_uaLockMutex(&lock_, &lock_err);
    bool removed = false;
    auto* e = key ? static_cast<SipTimerElement*>(sdf_ivk_uaHashFetch(&table_, key)) : nullptr;
    if (!e) {
        sdf_fn_uaSetError(err, SDF_ERR_NO_SUCH_ELEMENT);
        SipLog().info("Timer not found: method %s; callId=%s", method_of(key), call_id_of(key));
    } else {
        // The caller gets references of its own: the element's go with it.
        if (outKey) {
            sdf_ivk_uaAddRefTimerKey(e->key);
            *outKey = e->key;
        }
        if (outBuffer) {
            sdf_ivk_uaAddRefRetransBuffer(e->buffer);
            *outBuffer = e->buffer;
        }
        sdf_ivk_uaHashRelease(&table_, key);
        SipError remove_err;
        sdf_ivk_uaHashRemove(&table_, key, &remove_err);
        SipLog().diag("Timer stopped: method %s; callId=%s", method_of(key), call_id_of(key));
        sdf_fn_uaSetError(err, SDF_ERR_NONE);
        removed = true;
    }
    sdf_fn_uaUnlockMutex(&lock_, &lock_err);
    return removed;
}

int32_t QDSipTimer::GetNextTimeout()
{
    int32_t next = 10000000;
    bool any = false;
    SdfHashIterator it;
    for (sdf_ivk_uaHashInitIterator(&table_, &it); it.element; sdf_ivk_uaHashNext(&table_, &it)) {
        any = true;
        int32_t remaining = static_cast<SipTimerElement*>(it.element)->remaining;
        if (remaining < next)
            next = remaining;
    }
    return any ? next : IDLE_SLEEP_MS;
}

uint32_t QDSipTimer::Count()
{
    return sdf_ivk_uaHashCount(&table_);
}

void QDSipTimer::Clear()
{
    SipError err;
    sdf_fn_uaLockMutex(&lock_, &err);
    if (table_.impl && sdf_ivk_uaHashCount(&table_) != 0) {
        sdf_ivk_uaHashFree(&table_, &err);
        sdf_ivk_uaHashInit(&table_, SipTimerKeyHash, SipTimerKeyCompare, SipTimerElementFree,
                           sdf_ivk_uaFreeTimerKeyElement, BUCKETS, MAX_TIMERS, &err);
    }
    sdf_fn_uaUnlockMutex(&lock_, &err);
}

int QDSipTimer::Scan()
{
    timeval now{};
    time_of_day(now);

    std::vector<DueTimer> due;
    SipError err;
    sdf_fn_uaLockMutex(&lock_, &err);
    SdfHashIterator it;
    sdf_ivk_uaHashInitIterator(&table_, &it);
    while (it.element) {
        auto* e = static_cast<SipTimerElement*>(it.element);
        int64_t elapsed = (int64_t(now.tv_sec) - int64_t(e->startSeconds)) * 1000 +
                          (int64_t(now.tv_usec) - int64_t(e->startMicroseconds)) / 1000;
        if (elapsed < 1) {
            // Not a whole millisecond yet, or the clock went back: wait.
            sdf_ivk_uaHashNext(&table_, &it);
            continue;
        }
        int64_t left = int64_t(e->remaining) - elapsed;
        if (left >= 1) {
            e->remaining = static_cast<int32_t>(left);
            e->startSeconds = static_cast<uint32_t>(now.tv_sec);
            e->startMicroseconds = static_cast<uint32_t>(now.tv_usec);
            sdf_ivk_uaHashNext(&table_, &it);
            continue;
        }
        e->remaining = 0;
        DueTimer d{e->timeout, e->key, e->buffer};
        sdf_ivk_uaAddRefTimerKey(d.key);
        sdf_ivk_uaAddRefRetransBuffer(d.buffer);
        sdf_ivk_uaHashNext(&table_, &it);
        SipError remove_err;
        if (sdf_ivk_uaHashRemove(&table_, d.key, &remove_err))
            due.push_back(d);
        else
            drop_refs(d.key, d.buffer);
    }
    sdf_fn_uaUnlockMutex(&lock_, &err);

    for (const DueTimer& d : due) {
        if (d.timeout)
            d.timeout(d.key, d.buffer);
        drop_refs(d.key, d.buffer);
    }
    return static_cast<int>(due.size());
}

void QDSipTimer::Wake()
{
    if (wake_fds_[1] < 0)
        return;
    const char byte = 1;
    ssize_t n = write(wake_fds_[1], &byte, 1);
    (void)n; // a full pipe already wakes the thread
}

void QDSipTimer::Sleep(int32_t ms)
{
    if (ms < 0 && wake_fds_[0] >= 0) {
        // No timer runs: until a new one wakes the thread (sleep_end_ms_ stays at
        // its maximum, so any start wakes it).
        pollfd p{wake_fds_[0], POLLIN, 0};
        poll(&p, 1, -1); // a cancellation point
        char drain[64];
        while (read(wake_fds_[0], drain, sizeof(drain)) > 0) {
        }
        sleep_end_ms_.store(0);
        return;
    }
    if (ms < 1)
        ms = 1;
    unsigned long wait = QD::TimerClock::current()->wait_ms(static_cast<unsigned long>(ms));
    sleep_end_ms_.store(monotonic_ms() + int64_t(wait));
    if (wake_fds_[0] >= 0) {
        pollfd p{wake_fds_[0], POLLIN, 0};
        // A cancellation point.
        poll(&p, 1, static_cast<int>(wait));
        char drain[64];
        while (read(wake_fds_[0], drain, sizeof(drain)) > 0) {
        }
    } else {
        sdf_fn_uaSleep(static_cast<uint32_t>(wait / 1000), static_cast<uint32_t>(wait % 1000) * 1000);
    }
    sleep_end_ms_.store(0);
}

void QDSipTimer::Run()
{
    for (;;) {
        sdf_fn_uaTestCancel();
        // From here on a new timer wakes the sleep that follows, so none started
        // between the look at the table and the sleep is missed.
        sleep_end_ms_.store(INT64_MAX);
        Sleep(Count() == 0 ? -1 : GetNextTimeout());
        NoCancel no_cancel;
        Scan();
    }
}
