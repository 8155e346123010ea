#include "ui/ui_manager.h"

#include "config/config_manager.h"
#include "core/qd_exception.h"
#include "core/qd_timer.h"
#include "esl/esl_singleton.h"
#include "net/time_service.h"
#include "ui/display_clock.h"
#include "ui/terminal.h"

#include <curses.h>
#include <vector>

namespace QD {

UIDebugGroup::UIDebugGroup() : ESL_Debug_Group("UI", true, 1, 35) {}

UIManager* UIManager::instance() { return ESL_Singleton<UIManager>::instance(); }

UIManager::UIManager()
    : KLog(ESL_Singleton<UIDebugGroup>::instance()), thread_(nullptr), terminal_(nullptr), running_(false) {
    // What the timer workers and the clock use is made before the manager, so
    // that it outlives the manager when the process's singletons are destroyed:
    // the timer's log group, the settings and the time service.
    timer_.reset(new Timer);
    ESL_Singleton<QDConfigManager>::instance();
    TimeServiceImpl::instance();
    SetUIEventSink(this);
}

UIManager::~UIManager() {
    // Uninstalled first: a post in progress through the sink completes before.
    if (SetUIEventSink(nullptr) != this) {
        // Another manager was installed meanwhile (tests); leave it in place.
    }
    Shutdown();
    release_queued();
}

void UIManager::Initialize(Terminal* terminal) {
    DisplayClock* clock;
    Timer* timer;
    {
        MonitorLock guard(this);
        if (running_)
            return;
        terminal_ = terminal;
        running_ = true;
        start_screen();
        timer_->start(4, "UI");
        clock_.reset(new DisplayClock);
        clock = clock_.get();
        timer = timer_.get();
        thread_ = new Thread_Adaptor<UIManager>(this, &UIManager::run, "UI");
        thread_->start();
    }
    // Outside the monitor: the first tick posts to the queue.
    clock->Start(timer);
    info("UI manager started");
}

void UIManager::Shutdown() {
    Thread_Adaptor<UIManager>* thread = nullptr;
    {
        MonitorLock guard(this);
        if (!running_)
            return;
        running_ = false;
        thread = thread_;
        thread_ = nullptr;
        guard.notifyAll();
    }
    // Joined without the monitor: the thread takes it to look at the queue, and
    // the clock's tick posts to it.
    std::unique_ptr<DisplayClock> clock;
    {
        MonitorLock guard(this);
        clock.swap(clock_);
    }
    if (clock)
        clock->Stop();
    timer_->stop();
    clock.reset();
    thread->stop();
    delete thread;
    end_screen();
    release_queued();
    info("UI manager stopped");
}

void UIManager::Post(QDEvent* event, bool front) {
    if (!event)
        throw UIException("UIManager::Post: null event");
    MonitorLock guard(this);
    event->hold();
    if (front)
        queue_.push_front(event);
    else
        queue_.push_back(event);
    guard.notifyAll();
}

void UIManager::AddListener(EventListener* listener, const std::type_info& type) {
    if (!listener)
        return;
    std::lock_guard<std::recursive_mutex> guard(listeners_lock_);
    listeners_.emplace(listener, &type);
}

void UIManager::RemoveListener(EventListener* listener) {
    std::lock_guard<std::recursive_mutex> guard(listeners_lock_);
    listeners_.erase(listener);
}

bool UIManager::IsActive() {
    // Only the window stack puts windows on screen; until it shows one there is
    // no user screen that could be active.
    ActiveWindowQuery query = active_query_.load();
    return query != nullptr && query();
}

UIManager::ActiveWindowQuery UIManager::SetActiveWindowQuery(ActiveWindowQuery query) {
    return active_query_.exchange(query);
}

bool UIManager::IsRunning() {
    MonitorLock guard(this);
    return running_;
}

Terminal* UIManager::GetTerminal() {
    MonitorLock guard(this);
    return terminal_;
}

DisplayClock* UIManager::GetClock() {
    MonitorLock guard(this);
    return clock_.get();
}

Timer* UIManager::GetTimer() {
    MonitorLock guard(this);
    return running_ ? timer_.get() : nullptr;
}

bool UIManager::HasScreen() {
    MonitorLock guard(this);
    return screen_ != nullptr;
}

// Before the UI thread starts; from then on only that thread draws.
void UIManager::start_screen() {
    if (!terminal_ || !terminal_->output() || !terminal_->input()) {
        warning("UI manager: no terminal, no screen");
        return;
    }
    SCREEN* screen = ::newterm(terminal_->type(), terminal_->output(), terminal_->input());
    if (!screen) {
        error("UI manager: cannot start the screen on terminal type %s", terminal_->type());
        return;
    }
    ::set_term(screen);
    ::cbreak();
    ::noecho();
    ::keypad(stdscr, TRUE);
    ::erase();
    ::refresh();
    screen_ = screen;
}

// After the UI thread has ended.
void UIManager::end_screen() {
    SCREEN* screen = static_cast<SCREEN*>(screen_);
    screen_ = nullptr;
    if (!screen)
        return;
    ::set_term(screen);
    ::endwin();
    ::delscreen(screen);
}

// The next event, waiting up to 100 ms; null when none came or the manager stops.
QDEvent* UIManager::next_event() {
    MonitorLock guard(this);
    if (queue_.empty() && running_)
        guard.wait(100);
    if (!running_ || queue_.empty())
        return nullptr;
    QDEvent* event = queue_.front();
    queue_.pop_front();
    return event;
}

void UIManager::run() {
    for (;;) {
        {
            MonitorLock guard(this);
            if (!running_)
                return;
        }
        QDEvent* event = next_event();
        if (!event)
            continue;
        try {
            dispatch(event);
        } catch (const ESL_Exception& e) {
            error("UI event %s failed: %s", event->dump().c_str(), e.message());
        } catch (...) {
            error("UI event %s failed", event->dump().c_str());
        }
        event->unhold();
        event->release();
    }
}

void UIManager::dispatch(QDEvent* event) {
    const std::type_info& type = typeid(*event);
    // Held while the listeners run, so that RemoveListener returns only once the
    // removed listener is no longer called; recursive, so a listener may register
    // or remove listeners itself.
    std::lock_guard<std::recursive_mutex> guard(listeners_lock_);
    std::vector<EventListener*> targets;
    for (const auto& entry : listeners_) {
        if (*entry.second == type)
            targets.push_back(entry.first);
    }
    for (EventListener* listener : targets) {
        // A listener may have removed another one of this round.
        if (listeners_.find(listener) != listeners_.end())
            listener->notifyEvent(event);
    }
}

void UIManager::release_queued() {
    std::deque<QDEvent*> left;
    {
        MonitorLock guard(this);
        left.swap(queue_);
    }
    for (QDEvent* event : left) {
        event->unhold();
        event->release();
    }
}

} // namespace QD
