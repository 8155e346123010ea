// Timer events and the two timer services.
//
// A timer event is an object with a due time that calls back its owner. It is
// queued on a service, which runs it once it is due within 10 ms and then deletes
// it, or, for a periodic event, queues it again one interval after its previous
// due time (the schedule does not drift; a late event catches up once per missed
// interval).
//
// QD::TOVTimer is a due-time queue without threads: its owner calls run() from its
// own thread. QD::Timer adds up to 16 worker threads that wait for the earliest
// event and run it; the process-wide one is ESL_Singleton<QD::Timer>.
//
// Due times are kept on the monotonic clock (QD::TimerClock), so setting the
// system time moves no timer; the wall-clock due time of an event is kept beside
// it for its owner.
#pragma once

#include "core/qd_lock_monitor.h"
#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_object.h"
#include "core/qd_string.h"
#include "core/qd_thread.h"
#include "core/qd_timer_clock.h"
#include "core/qd_timer_queue.h"

#include <cstdint>
#include <mutex>
#include <sys/time.h>
#include <vector>

namespace QD {

class TimerEvent : public Object {
public:
    // Due delay milliseconds from now.
    explicit TimerEvent(unsigned long delay);
    // Due at that wall-clock time.
    TimerEvent(long seconds, long microseconds);
    // The same due time; the copy has no id and is in no queue.
    TimerEvent(const TimerEvent& other);
    TimerEvent& operator=(const TimerEvent&) = delete;
    ~TimerEvent() override;

    // Asked by the service before each run; true queues the event again after it.
    virtual bool reschedule();
    // The work.
    virtual void execute() = 0;

    // When the event is due, on the wall clock.
    const timeval& due() const { return due_; }
    // 0 until a service queues the event; kept afterwards.
    long id() const { return id_; }
    // When the event is due, in microseconds of the monotonic clock.
    int64_t due_us() const { return due_us_; }

protected:
    // Moves the due time ms milliseconds later.
    void advance_due(unsigned long ms);

private:
    friend class TOVTimer;
    friend class Timer;

    timeval due_;
    long id_;
    int64_t due_us_;
    bool queued_;    // in the queue of a service
    bool cancelled_; // cancelled while it ran: not queued again
};

// A one-shot event that calls a member function of its object (not owned).
template <class T>
class TimerEventT : public TimerEvent {
public:
    typedef void (T::*Member)();

    TimerEventT(unsigned long delay, T* object, Member member) : TimerEvent(delay), object_(object), member_(member) {}
    TimerEventT(const TimerEventT& other) = default;

    void execute() override {
        if (object_ && member_)
            (object_->*member_)();
    }

protected:
    T* object_;
    Member member_;
};

// A periodic event: first due one interval after construction, then every interval.
template <class T>
class IntervalTimerEventT : public TimerEventT<T> {
public:
    typedef typename TimerEventT<T>::Member Member;

    IntervalTimerEventT(unsigned long interval, T* object, Member member)
        : TimerEventT<T>(interval, object, member), interval_(static_cast<uint32_t>(interval)) {}

    bool reschedule() override {
        this->advance_due(interval_);
        return true;
    }

private:
    uint32_t interval_; // milliseconds
};

// A periodic event that calls a plain function.
class StaticIntervalTimerEvent : public TimerEvent {
public:
    typedef void (*Function)();

    StaticIntervalTimerEvent(unsigned long interval, Function function);

    bool reschedule() override;
    void execute() override;

private:
    Function function_;
    uint32_t interval_; // milliseconds
};

// The due-time queue run by its owner's thread.
class TOVTimer : public KLog, public Monitor, public LockMonitor {
public:
    TOVTimer();
    // Deletes the events still queued.
    ~TOVTimer() override;

    // Queues e, which the service owns from now on; returns its id (a fresh one
    // when e has none).
    virtual long add(TimerEvent* e);
    // Runs every due event on the calling thread, holding the monitor, so that
    // events may add and cancel on this service.
    virtual void run();
    // The earliest event when it is due within 10 ms, else null; never blocks.
    // The caller owns what it gets.
    virtual TimerEvent* dequeue();

    // Deletes the queued event with that id. An event that is running is not
    // waited for; a periodic one is not queued again. Other ids are ignored.
    void cancel(long id);

protected:
    // Milliseconds until e is due (negative when late), truncated toward zero.
    static long ms_until(const TimerEvent* e);
    // Takes the earliest event out of the queue when it is due within 10 ms.
    TimerEvent* take_due();
    // Queues e under the monitor held by the caller; *first tells whether e is
    // now the earliest event.
    long enqueue(TimerEvent* e, bool* first);
    // Runs e (reschedule, then execute); an exception of any kind is logged as
    // "<who>::run() -- exception <text>". Sets again when the event asked to be
    // queued again; returns false when it threw.
    bool execute_event(TimerEvent* e, const char* who, bool& again);
    // The event has run: it leaves the running list and is queued again when
    // requeue is set and nobody cancelled it meanwhile. False: the caller deletes it.
    bool finish_event(TimerEvent* e, bool requeue);

    TimerQueue<TimerEvent> queue_;
    std::vector<TimerEvent*> in_progress_; // taken and running, for cancel
};

// The timer service with worker threads.
class Timer : public TOVTimer {
public:
    static constexpr int MAX_WORKERS = 16;

    // Running, no workers, empty name. Events added before the first start wait
    // in the queue and run once workers are started.
    Timer();
    // stop(), then the base deletes what is left.
    ~Timer() override;

    // Starts min(n, 16) workers named worker_name(0...). On a service that was
    // started before, the running workers are stopped first and the queued
    // events deleted (stop()).
    void start(int n, const ESL_String& name);
    // Stops and joins the workers and deletes every queued event. Called from
    // one of its own events it cannot join that worker: the workers are asked
    // to leave and joined by the next start, stop or destruction.
    void stop();

    // Like the base, but returns -1 and leaves e with the caller when the
    // service is stopped.
    long add(TimerEvent* e) override;
    // The worker loop.
    void run() override;
    // Waits for the earliest event to fall due; null when the worker must leave.
    TimerEvent* dequeue() override;

    // name + "_tmr" + i.
    String worker_name(int i) const;

private:
    struct Retired {
        Thread_Adaptor<Timer>* worker;
        String name;
    };

    bool on_own_worker() const;
    bool stale_worker() const;
    void join(std::vector<Retired>& workers);

    uint8_t running_;
    Thread_Adaptor<Timer>* workers_[MAX_WORKERS];
    int32_t in_loop_;
    String name_;
    int32_t worker_count_;
    uint32_t generation_;       // counts stops; a worker of an older one leaves
    bool started_;              // start() has run at least once
    std::vector<Retired> retired_; // stopped from their own event, not yet joined
    std::recursive_mutex control_; // serialises start and stop
};

} // namespace QD
