// A one-shot timer of a window whose expiry reaches the window on the UI
// thread, as an event of the UI queue.
//
// A window keeps its timers as members. Start arms the timer on the UI
// manager's timer service; when the time is up a timer worker posts the timer's
// own event part to the back of the UI queue, and the UI thread hands it to the
// window's handleEvent: a window knows its timer by comparing the event's address
// with its member. While the timer is pending, and while its expiry waits in the
// queue, it holds one reference on the window, so the garbage collector keeps
// the window until the expiry has been handled or withdrawn.
//
// Start while pending only logs "Attept to start running window timer.". Stop
// cancels a pending expiry and withdraws every copy waiting in the UI queue,
// giving back one reference for each. The destructor stops the timer and waits
// for an expiry that a worker is running at that moment.
//
// Lock order: the timer's lock, then the UI queue's (the post and the withdraw
// run under the timer's lock). Start and Stop run on the UI thread (the
// destructor on the collector's), the expiry on a worker of the UI timer.
#pragma once

#include "core/qd_key_event.h"
#include "core/qd_log.h"
#include "core/qd_monitor.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace QD {

class Window;

class WindowTimer : public Monitor, public NonDispatchEvent, public KLog {
public:
    // Not pending; the window is not owned.
    explicit WindowTimer(Window* window);
    // Stop(), after any expiry running on a worker has finished.
    ~WindowTimer() override;

    WindowTimer(const WindowTimer&) = delete;
    WindowTimer& operator=(const WindowTimer&) = delete;

    // Arms the timer for ms milliseconds unless it is pending already.
    void Start(int ms);
    // Disarms it and withdraws an expiry waiting in the UI queue.
    void Stop();
    // The time is up (a worker of the UI timer): posts the event part, unless
    // the timer was stopped meanwhile.
    void onTimer();

    // On the UI thread: the window's handleEvent with this event.
    void execute() override;
    // On the UI thread after handling: gives the window reference back; the
    // timer is never deleted here.
    void release() override;

    // Whether an expiry is pending on the timer service.
    bool isPending();
    Window* getWindow() const { return window_; }

private:
    class Expiry;
    // What a queued expiry reaches its timer through; cleared by the destructor.
    struct Link {
        std::mutex lock;
        WindowTimer* timer = nullptr;
    };

    // The expiry with that id is due; stale ones (stopped, started again) do nothing.
    void expire(long id);

    Window* window_;
    int32_t timer_id_ = 0;
    std::shared_ptr<Link> link_;
};

} // namespace QD
