// The UI manager: the queue of events for the user interface, the UI thread that
// dispatches them, and the listeners registered by event type.
//
// Any thread posts events; the UI thread takes them in order (waiting up to
// 100 ms for the next one), hands each to the listeners registered for exactly
// its type, and then releases it. The manager is a monitor that callers may lock.
// It installs itself as the core's UI event sink (core/ui_event_sink.h) for as
// long as it exists, so that layers below the UI reach the same queue.
//
// Initialize also starts the screen (curses on the terminal's streams, cleared),
// the UI's own timer service ("UI", 4 workers, for window timers and the clock)
// and the display clock; Shutdown stops them again.
#pragma once

#include "core/qd_event.h"
#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_thread.h"
#include "core/ui_event_sink.h"
#include "esl/esl_debug_group.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace QD {

// The terminal the UI draws on (ui/terminal.h), the clock (ui/display_clock.h).
class Terminal;
class DisplayClock;
class Timer;

// The debug group "UI" (enabled, maximum level 1, format 35).
class UIDebugGroup : public ESL_Debug_Group {
public:
    UIDebugGroup();
};

class UIManager : public Monitor, public KLog, public UIEventSink {
public:
    // The process's UI manager, created on first use.
    static UIManager* instance();

    UIManager();
    // Shuts down and releases every event still queued.
    ~UIManager() override;

    // Starts the screen on the terminal (not owned; null: no screen), the timer
    // service, the clock and the UI thread; a second call while running does
    // nothing.
    void Initialize(Terminal* terminal);
    // Stops the clock, the timer service and the UI thread, ends the screen and
    // releases the events still queued.
    void Shutdown();

    // Queues the event at the back, or at the front when front is true; the
    // manager owns it from then on. A null event is a fatal error (throws
    // QD::UIException).
    void Post(QDEvent* event, bool front = false);

    // Registers the listener for events whose dynamic type is exactly `type`.
    void AddListener(EventListener* listener, const std::type_info& type);
    // Removes every registration of the listener; when this returns, the UI
    // thread no longer calls it.
    void RemoveListener(EventListener* listener);

    // True when a window is on screen that is neither the idle window nor a
    // system window. The window stack answers through the query it installs;
    // without one no window is shown and the answer is false.
    bool IsActive();
    typedef bool (*ActiveWindowQuery)();
    // Installs the query (null removes it); returns the one before.
    ActiveWindowQuery SetActiveWindowQuery(ActiveWindowQuery query);

    bool IsRunning();
    // The terminal given to Initialize, null before.
    Terminal* GetTerminal();
    // The display clock and the UI's timer service; null while not running.
    DisplayClock* GetClock();
    Timer* GetTimer();
    // Whether the curses screen was started on the terminal.
    bool HasScreen();

    void PostUIEvent(QDEvent* event, bool front) override { Post(event, front); }

private:
    void run();
    QDEvent* next_event();
    void dispatch(QDEvent* event);
    void release_queued();
    void start_screen();
    void end_screen();

    std::deque<QDEvent*> queue_;
    Thread_Adaptor<UIManager>* thread_;
    Terminal* terminal_;
    bool running_;
    std::unique_ptr<Timer> timer_;
    std::unique_ptr<DisplayClock> clock_;
    void* screen_ = nullptr; // curses SCREEN, used on the UI thread only once it runs
    std::recursive_mutex listeners_lock_;
    std::multimap<EventListener*, const std::type_info*> listeners_;
    std::atomic<ActiveWindowQuery> active_query_{nullptr};
};

// Posted by the screen each time another window becomes the active one.
class WindowChangedEvent : public QDEvent {
public:
    WindowChangedEvent() : QDEvent(QD_UI_Event) {}
};

} // namespace QD
