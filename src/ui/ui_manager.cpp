#include "ui/ui_manager.h"

#include "core/qd_exception.h"
#include "esl/esl_singleton.h"

#include <vector>

namespace QD {

UIDebugGroup::UIDebugGroup() : ESL_Debug_Group("UI", true, 1, 35) {}

UIManager* UIManager::instance() { return ESL_Singleton<UIManager>::instance(); }

UIManager::UIManager()
    : KLog(ESL_Singleton<UIDebugGroup>::instance()), thread_(nullptr), terminal_(nullptr), running_(false) {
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
    MonitorLock guard(this);
    if (running_)
        return;
    terminal_ = terminal;
    running_ = true;
    thread_ = new Thread_Adaptor<UIManager>(this, &UIManager::run, "UI");
    thread_->start();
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
    // Joined without the monitor: the thread takes it to look at the queue.
    thread->stop();
    delete thread;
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
