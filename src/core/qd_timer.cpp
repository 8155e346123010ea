#include "core/qd_timer.h"

#include "esl/esl_assert.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <typeinfo>

// Misuse of the services that would corrupt the queue (adding an event that is
// already queued) stops a debug build at once; a release build leaves the queue
// as it is.
#ifdef NDEBUG
#define QD_TIMER_CHECK(condition) ((void)0)
#else
#define QD_TIMER_CHECK(condition) ESL_ASSERT(condition)
#endif

namespace QD {

namespace {

// The trace group of both services: only errors and warnings until reconfigured.
class TimerLogGroup : public ESL_Debug_Group {
public:
    TimerLogGroup() : ESL_Debug_Group("Timer", true, 1, 35) {}
};

// Ids of all services: the first event of the process gets 1.
std::atomic<int32_t> last_event_id{0};

// Events are taken this many milliseconds before they are due.
constexpr long DUE_WINDOW_MS = 10;

// The service whose worker loop runs on this thread, and the stop count it
// started under.
struct WorkerSlot {
    const Timer* timer;
    uint32_t generation;
};
thread_local WorkerSlot current_worker = {nullptr, 0};

} // namespace

// ---- timer events

TimerEvent::TimerEvent(unsigned long delay) : id_(0), queued_(false), cancelled_(false) {
    TimerClock* clock = TimerClock::current();
    due_us_ = clock->monotonic_us() + static_cast<int64_t>(delay) * 1000;
    time_after_ms(due_, delay);
}

TimerEvent::TimerEvent(long seconds, long microseconds) : id_(0), queued_(false), cancelled_(false) {
    TimerClock* clock = TimerClock::current();
    timeval now;
    clock->wall_time(now);
    int64_t mono_now = clock->monotonic_us();
    due_.tv_sec = static_cast<time_t>(seconds);
    due_.tv_usec = static_cast<suseconds_t>(microseconds);
    // The same distance from now on the monotonic clock.
    due_us_ = mono_now + (static_cast<int64_t>(seconds) - now.tv_sec) * 1000000 +
              (static_cast<int64_t>(microseconds) - now.tv_usec);
}

TimerEvent::TimerEvent(const TimerEvent& other)
    : Object(other), due_(other.due_), id_(0), due_us_(other.due_us_), queued_(false), cancelled_(false) {}

TimerEvent::~TimerEvent() = default;

bool TimerEvent::reschedule() {
    return false;
}

void TimerEvent::advance_due(unsigned long ms) {
    timeval_add_ms(due_, ms);
    due_us_ += static_cast<int64_t>(ms) * 1000;
}

StaticIntervalTimerEvent::StaticIntervalTimerEvent(unsigned long interval, Function function)
    : TimerEvent(interval), function_(function), interval_(static_cast<uint32_t>(interval)) {}

bool StaticIntervalTimerEvent::reschedule() {
    advance_due(interval_);
    return true;
}

void StaticIntervalTimerEvent::execute() {
    if (function_)
        function_();
}

// ---- TOVTimer

TOVTimer::TOVTimer() : KLog(ESL_Singleton<TimerLogGroup>::instance()) {
    in_progress_.reserve(Timer::MAX_WORKERS);
}

TOVTimer::~TOVTimer() {
    diag("destroying events from queue");
    queue_.drain([](TimerEvent* e) { delete e; });
}

long TOVTimer::ms_until(const TimerEvent* e) {
    return static_cast<long>((e->due_us() - TimerClock::current()->monotonic_us()) / 1000);
}

long TOVTimer::enqueue(TimerEvent* e, bool* first) {
    // An event lives in one queue at a time, and only once.
    QD_TIMER_CHECK(!e->queued_);
    if (e->queued_) {
        if (first)
            *first = false;
        return e->id_;
    }
    if (e->id_ == 0)
        e->id_ = last_event_id.fetch_add(1, std::memory_order_relaxed) + 1;
    bool pushed = queue_.push(e);
    QD_TIMER_CHECK(pushed);
    if (!pushed) {
        // Another queued event holds that id: this one takes a fresh one.
        e->id_ = last_event_id.fetch_add(1, std::memory_order_relaxed) + 1;
        queue_.push(e);
    }
    e->queued_ = true;
    e->cancelled_ = false;
    diag("event:%s id=%ld time=%ld added.", e->className(), e->id_, ms_until(e));
    if (first)
        *first = queue_.top() == e;
    return e->id_;
}

long TOVTimer::add(TimerEvent* e) {
    MonitorLock lock(this);
    return enqueue(e, nullptr);
}

void TOVTimer::cancel(long id) {
    TimerEvent* doomed;
    {
        MonitorLock lock(this);
        doomed = queue_.remove(id);
        if (!doomed) {
            // Running now: a periodic event is then not queued again.
            for (TimerEvent* e : in_progress_)
                if (e->id_ == id)
                    e->cancelled_ = true;
            return;
        }
        doomed->queued_ = false;
    }
    // Deleted outside the monitor: an event's destructor may take its owner's locks.
    delete doomed;
}

TimerEvent* TOVTimer::take_due() {
    TimerEvent* top = queue_.top();
    if (!top || ms_until(top) >= DUE_WINDOW_MS)
        return nullptr;
    TimerEvent* e = queue_.pop();
    e->queued_ = false;
    return e;
}

TimerEvent* TOVTimer::dequeue() {
    MonitorLock lock(this);
    return take_due();
}

bool TOVTimer::execute_event(TimerEvent* e, const char* who, bool& again) {
    again = false;
    try {
        again = e->reschedule();
        e->execute();
        return true;
    } catch (const ESL_Exception& x) {
        error("%s::run() -- exception %s", who, x.message());
    } catch (const std::exception& x) {
        error("%s::run() -- exception %s", who, x.what());
    } catch (...) {
        error("%s::run() -- exception %s", who, "unknown");
    }
    return false;
}

bool TOVTimer::finish_event(TimerEvent* e, bool requeue) {
    MonitorLock lock(this);
    auto it = std::find(in_progress_.begin(), in_progress_.end(), e);
    if (it != in_progress_.end())
        in_progress_.erase(it);
    bool keep = requeue && !e->cancelled_;
    e->cancelled_ = false;
    return keep && add(e) != -1;
}

void TOVTimer::run() {
    MonitorLock lock(this);
    for (;;) {
        TimerEvent* e = dequeue();
        if (!e)
            return;
        in_progress_.push_back(e);
        const char* name = e->className();
        long id = e->id_;
        diag("event:%s id=%ld time=%ld started.", name, id, ms_until(e));
        bool again;
        bool completed = execute_event(e, "TOVTimer", again);
        if (!finish_event(e, again))
            delete e;
        if (!completed)
            return; // the rest waits for the next run
        diag("event:%s id=%ld finished.", name, id);
    }
}

// ---- Timer

Timer::Timer()
    : running_(1), workers_{}, in_loop_(0), worker_count_(0), generation_(0), started_(false) {}

Timer::~Timer() {
    stop();
    diag("destoryed");
}

String Timer::worker_name(int i) const {
    String s;
    s.format("%s_tmr%d", name_.c_str(), i);
    return s;
}

bool Timer::on_own_worker() const {
    return current_worker.timer == this;
}

bool Timer::stale_worker() const {
    return on_own_worker() && current_worker.generation != generation_;
}

long Timer::add(TimerEvent* e) {
    MonitorLock lock(this);
    if (!running_ && in_loop_ == 0)
        return -1;
    bool first;
    long id = enqueue(e, &first);
    if (first)
        notify_all(); // waiting workers compute their wait again
    return id;
}

TimerEvent* Timer::dequeue() {
    MonitorLock lock(this);
    for (;;) {
        if (!running_ || stale_worker())
            return nullptr;
        TimerEvent* top = queue_.top();
        if (!top) {
            lock.wait(0);
            continue;
        }
        long d = ms_until(top);
        if (d < DUE_WINDOW_MS)
            return take_due();
        lock.wait(TimerClock::current()->wait_ms(static_cast<unsigned long>(d)));
    }
}

void Timer::run() {
    WorkerSlot outer = current_worker;
    String who;
    {
        MonitorLock lock(this);
        ++in_loop_;
        current_worker = {this, generation_};
        who = name_;
    }
    for (;;) {
        debug("Before dequeue");
        TimerEvent* e;
        {
            MonitorLock lock(this);
            e = dequeue();
            if (e)
                in_progress_.push_back(e);
        }
        debug("After dequeue");
        if (!e)
            break;

        LockMonitor::lock();
        const char* name = e->className();
        long id = e->id_;
        diag("event:%s id=%ld time=%ld started.", name, id, ms_until(e));
        bool again;
        bool completed = execute_event(e, who.c_str(), again);
        bool kept;
        {
            MonitorLock lock(this);
            // A stopping service queues nothing again.
            kept = finish_event(e, again && running_ && !stale_worker());
        }
        if (completed)
            diag("event:%s id=%ld finished.", name, id);
        if (!kept) {
            delete e;
            debug("event destroyed.");
        }
        LockMonitor::unlock();
    }
    {
        MonitorLock lock(this);
        if (--in_loop_ == 0)
            notify_all();
    }
    current_worker = outer;
}

void Timer::start(int n, const ESL_String& name) {
    bool self = on_own_worker();
    std::unique_lock<std::recursive_mutex> control(control_, std::defer_lock);
    if (self) {
        // From one of its own events: give way to a start or stop in progress.
        if (!control.try_lock())
            return;
    } else {
        control.lock();
    }
    if (started_)
        stop();

    MonitorLock lock(this);
    name_ = String(name);
    int count = std::min(std::max(n, 0), MAX_WORKERS);
    running_ = 1;
    started_ = true;
    for (int i = 0; i < count; ++i) {
        String worker = worker_name(i);
        workers_[i] = new Thread_Adaptor<Timer>(this, &Timer::run, worker.c_str());
        worker_count_ = i + 1;
        workers_[i]->start();
        info("%s started", worker.c_str());
    }
    if (n > MAX_WORKERS)
        warning("(%s) started on %d threads.", typeid(*this).name(), count);
    else
        diag("(%s) started on %d threads.", typeid(*this).name(), count);
}

void Timer::stop() {
    bool self = on_own_worker();
    std::unique_lock<std::recursive_mutex> control(control_, std::defer_lock);
    if (self) {
        if (!control.try_lock())
            return; // another thread is stopping or restarting the service
    } else {
        control.lock();
    }

    std::vector<Retired> stopping;
    {
        MonitorLock lock(this);
        if (!running_ && in_loop_ == 0 && worker_count_ == 0 && (self || retired_.empty()))
            return;
        running_ = 0;
        ++generation_;
        notify_all();
        for (int i = 0; i < worker_count_; ++i) {
            stopping.push_back({workers_[i], worker_name(i)});
            workers_[i] = nullptr;
        }
        worker_count_ = 0;
        if (self) {
            // This thread is one of them: the workers leave their loops now and
            // are joined later, from another thread.
            retired_.insert(retired_.end(), stopping.begin(), stopping.end());
            stopping.clear();
        } else {
            stopping.insert(stopping.end(), retired_.begin(), retired_.end());
            retired_.clear();
        }
    }
    // Joined without the monitor: a worker finishing its event may still need it.
    join(stopping);

    std::vector<TimerEvent*> doomed;
    {
        MonitorLock lock(this);
        diag("destroying events from queue");
        queue_.drain([&](TimerEvent* e) {
            e->queued_ = false;
            doomed.push_back(e);
        });
    }
    for (TimerEvent* e : doomed)
        delete e;
    diag("stopped");
}

void Timer::join(std::vector<Retired>& workers) {
    for (Retired& r : workers) {
        r.worker->wait();
        delete r.worker;
        info("%s stopped", r.name.c_str());
    }
    workers.clear();
}

} // namespace QD
