#include "ui/window_timer.h"

#include "core/qd_timer.h"
#include "esl/esl_singleton.h"
#include "ui/ui_manager.h"
#include "ui/window.h"

namespace QD {

// One start's expiry on the UI timer: due after the start's time, it reaches
// the timer through the shared link, so that a timer deleted meanwhile is
// never touched.
class WindowTimer::Expiry : public TimerEvent {
public:
    Expiry(unsigned long ms, std::shared_ptr<Link> link) : TimerEvent(ms), link_(std::move(link)) {}
    void execute() override {
        std::lock_guard<std::mutex> guard(link_->lock);
        if (link_->timer)
            link_->timer->expire(id());
    }

private:
    std::shared_ptr<Link> link_;
};

WindowTimer::WindowTimer(Window* window)
    : KLog(ESL_Singleton<UIDebugGroup>::instance()), window_(window), link_(std::make_shared<Link>()) {
    link_->timer = this;
}

WindowTimer::~WindowTimer() {
    {
        std::lock_guard<std::mutex> guard(link_->lock);
        link_->timer = nullptr;
    }
    Stop();
}

// The window's references are taken and given back outside this timer's
// lock: a window being activated holds its own lock and starts its timers.
void WindowTimer::Start(int ms) {
    if (window_)
        window_->addRef(); // the expiry's, given back below if none starts
    bool started = false;
    {
        MonitorLock guard(this);
        Timer* timer = UIManagerImpl::current()->GetTimer();
        if (timer_id_ != 0) {
            warning("Attept to start running window timer.");
        } else if (window_ && timer) {
            auto* expiry = new Expiry(ms < 0 ? 0 : static_cast<unsigned long>(ms), link_);
            long id = timer->add(expiry);
            if (id <= 0) {
                // The service is stopped: the expiry stays ours.
                delete expiry;
                error("WindowTimer::Start() - the UI timer is not running");
            } else {
                timer_id_ = static_cast<int32_t>(id);
                started = true;
            }
        }
    }
    if (window_ && !started)
        window_->releaseRef();
}

void WindowTimer::Stop() {
    int releases = 0;
    {
        MonitorLock guard(this);
        const bool pending = timer_id_ != 0;
        if (pending) {
            UIManagerImpl::current()->GetTimer()->cancel(timer_id_);
            timer_id_ = 0;
        }
        // A start while the last expiry waited may have queued this event
        // twice: every copy goes, each with the reference it carries.
        int removed = 0;
        while (UIManagerImpl::current()->DeleteEvent(this))
            ++removed;
        releases = removed + (pending ? 1 : 0);
    }
    if (!window_)
        return;
    for (int i = 0; i < releases; ++i)
        window_->releaseRef();
}

void WindowTimer::onTimer() {
    MonitorLock guard(this);
    if (timer_id_ == 0)
        return;
    timer_id_ = 0;
    // The start's reference travels with the queued event.
    UIManagerImpl::current()->Post(this, false);
}

void WindowTimer::expire(long id) {
    MonitorLock guard(this);
    if (timer_id_ == 0 || timer_id_ != static_cast<int32_t>(id))
        return;
    onTimer();
}

void WindowTimer::execute() {
    if (window_)
        window_->handleEvent(this);
}

void WindowTimer::release() {
    if (window_)
        window_->releaseRef();
}

bool WindowTimer::isPending() {
    MonitorLock guard(this);
    return timer_id_ != 0;
}

} // namespace QD
