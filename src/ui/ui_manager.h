// The UI manager: the queue of events for the user interface, the UI thread that
// handles them, the listeners registered by event type, the key translators, the
// UI state and the stack of windows waiting behind the shown one.
//
// Callers use the interface QD::UIManager (QD::UIManager::instance()); the one
// implementation is QD::UIManagerImpl. Any thread posts events; the UI thread
// takes them in order (waiting up to 100 ms for the next one) and, for each:
//   1. does the phone's own key and call-state work: a key event goes through the
//      current key translator; an untranslated dial key while a line is being
//      dialled plays its DTMF locally and reaches call control as a button event,
//      any other untranslated terminal key clicks; telephony events track the
//      line being dialled;
//   2. offers it to the listeners registered for exactly its type (or for every
//      type), in ascending listener order, once per registration;
//   3. gives it to the shown window's handleEvent;
//   4. when the window did not take it, to the default handler;
// then releases it. A QD::NonDispatchEvent reaches the listeners and then runs
// its own execute, never a window or the default handler. Clock ticks
// (QD::TimeEvent) are never logged.
//
// The manager installs itself as the core's UI event sink (core/ui_event_sink.h)
// and hook-state provider (core/qd_hook_state.h) for as long as it exists.
// Initialize starts the screen (curses on the terminal's streams), the UI's own
// timer service ("UI", 4 workers, for window timers and the clock), the clock
// tick (ui/display_clock.h) and the UI thread, and posts the "boot" system
// event. While its loop runs the UI thread keeps the hold reminder
// (ui/hold_notifier.h) subscribed.
#pragma once

#include "core/qd_event.h"
#include "core/qd_hook_state.h"
#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_string.h"
#include "core/qd_thread.h"
#include "core/ui_event_sink.h"
#include "esl/esl_debug_group.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

class QDbaseSession;
class TelephonyEvent;

namespace QD {

class Terminal;
class Screen;
class Timer;
class TimerEvent;
class Window;
class KeyTranslator;
class KeyEvent;
class LEDManager;
class BKL_Manager;

// The debug group "UI" (enabled, maximum level 1, format 35).
class UIDebugGroup : public ESL_Debug_Group {
public:
    UIDebugGroup();
};

class UIManager : public Monitor {
public:
    // A test over windows for FindWindow; a null window may be asked about.
    class Comparator {
    public:
        virtual ~Comparator() = default;
        virtual bool operator()(Window* window) = 0;
    };

    // The process's UI manager (a UIManagerImpl), created on first use.
    static UIManager* instance();

    ~UIManager() override = default;

    // Starts the screen on the terminal (not owned; null: no screen), the timer
    // service, the clock and the UI thread, and posts the "boot" event.
    virtual void Initialize(Terminal* terminal) = 0;
    // Stops the timer service and the UI thread (the windows still up, and
    // those closed whose deletion was still due, are deleted), then the
    // garbage collector, and ends the screen. Throws QD::UIException before
    // Initialize.
    virtual void Shutdown() = 0;

    // Queues the event at the back, or at the front when front is true; the
    // queue holds it (hold count) until the UI thread takes it. A null event
    // throws QD::UIException.
    virtual void Post(QDEvent* event, bool front = false) = 0;
    // Withdraws a queued event: true when it was queued (it is then offered to
    // nobody, and not deleted); false once the UI thread has taken it.
    virtual bool DeleteEvent(QDEvent* event) = 0;

    // The kind of screen up: 1 system window, 2 idle (at start), 3 digit
    // collection, 4 outgoing call, 6 main menu, 7 volume, 10 in call,
    // 11 conference, 12 system window built.
    virtual int GetUIState() = 0;
    virtual void SetUIState(int state) = 0;

    // The current and the default key translator; SetKeyTranslator makes one
    // current and returns the one before.
    virtual KeyTranslator* GetKeyTranslator() = 0;
    virtual KeyTranslator* GetDefKeyTranslator() = 0;
    virtual KeyTranslator* SetKeyTranslator(KeyTranslator* translator) = 0;

    // The window the display shows, or null.
    virtual Window* GetActiveWindow() = 0;
    // With a window: takes its upper entry off the stack and returns the window
    // given. With null: takes the top window off and returns it, or returns the
    // idle window when the stack is empty.
    virtual Window* PopWindow(Window* window) = 0;
    // Puts the window on the stack directly below `after`, or on top when after
    // is null or not on the stack.
    virtual void PushWindow(Window* window, Window* after) = 0;
    // The shown window when the comparator accepts it, else the first accepted
    // window on the stack from the top, else null.
    virtual Window* FindWindow(Comparator& comparator, bool unused = false) = 0;

    // The UI's own timer service.
    virtual Timer* GetTimer() = 0;
    // The date and time texts of a time (seconds since the epoch) in the
    // settings' formats; 0: the clock's present texts (the dashed placeholder
    // while the time is not known, empty before the first tick).
    virtual void GetDateTimeText(String& date, String& time, time_t when) = 0;

    // Registers the listener for events of exactly that type (null: every
    // event); a listener may hold several registrations.
    virtual void AddListener(EventListener* listener, const std::type_info* type) = 0;
    void AddListener(EventListener* listener, const std::type_info& type) { AddListener(listener, &type); }
    // Removes every registration of the listener; when this returns, the UI
    // thread no longer calls it.
    virtual void RemoveListener(EventListener* listener) = 0;
    // Calls every matching registration with the event (on the caller's thread).
    virtual void NotifyListeners(QDEvent* event) = 0;

    // True when a window is shown that is neither the idle window nor a system
    // window or one of its progress windows.
    virtual bool IsActive() = 0;
};

// What the UI thread's key work asks of call control and the audio manager.
// The manager uses the phone's own by default; tests install a recording one.
class UICallOps {
public:
    virtual ~UICallOps() = default;
    // The hook controller's audio mode (3: ringer).
    virtual int AudioMode() = 0;
    // Stops the tone of the session of line 1 or 2 (StopTone).
    virtual void StopLineTone(int line) = 0;
    // Feeds the analog port from the DTMF source with the character for 90 ms.
    virtual void PlayLocalDtmf(char digit) = 0;
    // Posts ButtonEvent(key function, -1) to the back of call control's queue.
    virtual void PostButton(int function) = 0;
    // Plays the key click once on the analog port.
    virtual void PlayClick() = 0;
    // Plays the hold tone once on the analog port (the hold reminder).
    virtual void PlayHoldTone();

    // What the default handler asks of call control (the hook controller, the
    // session controller and manager) and of the phone object.
    // Posts the event to the back of call control's queue.
    virtual void PostToCallControl(QDEvent* event);
    // The active line, 0 for none.
    virtual int ActiveLine();
    // The hook controller's state of a line (0: idle).
    virtual int LineState(int line);
    // The first idle line, 0 for none.
    virtual int FirstIdleLine();
    virtual int HeldLinesCount();
    // Whether the key releases the present audio path.
    virtual bool IsGoingOnHook(int function);
    // Whether the linked session or its peer is on the line.
    virtual bool LinkedSessionOnLine(int line);
    // The phone object applies the location (with the time zone of LOCATIONS).
    virtual void SetLocation(const char* location);
    // The phone-status notification of the PBX event package.
    virtual void UpdatePhoneStatus();
    // The display locale applies its language again.
    virtual void ReloadLocale();
};

// What the UI needs of the phone object, which installs it while it exists.
class UIPhoneOps {
public:
    // False when refused (an empty location, one without a time zone).
    virtual bool SetLocation(const char* location) = 0;

protected:
    ~UIPhoneOps() = default;
};

// Installs the phone object's operations (null removes them); the ones before.
UIPhoneOps* SetUIPhoneOps(UIPhoneOps* ops);

class UIManagerImpl : public KLog, public UIManager, public UIEventSink, public HookStateProvider {
public:
    // The process's UI manager, created on first use.
    static UIManagerImpl* instance();

    UIManagerImpl();
    // Stops what runs (never throws) and releases every event still queued.
    ~UIManagerImpl() override;

    void Initialize(Terminal* terminal) override;
    void Shutdown() override;
    void Post(QDEvent* event, bool front = false) override;
    bool DeleteEvent(QDEvent* event) override;
    int GetUIState() override { return ui_state_.load(); }
    void SetUIState(int state) override;
    KeyTranslator* GetKeyTranslator() override { return translator_.load(); }
    KeyTranslator* GetDefKeyTranslator() override { return def_translator_.load(); }
    KeyTranslator* SetKeyTranslator(KeyTranslator* translator) override;
    Window* GetActiveWindow() override { return active_window_.load(); }
    Window* PopWindow(Window* window) override;
    void PushWindow(Window* window, Window* after) override;
    Window* FindWindow(Comparator& comparator, bool unused = false) override;
    Timer* GetTimer() override;
    void GetDateTimeText(String& date, String& time, time_t when) override;
    // The clock routine, on the UI timer: formats the time (or the placeholder
    // "--:--"; every other tick "  :  " while the time server fails), caches
    // the texts and posts them as a TimeEvent; its first run starts the 1 s tick.
    void UpdateClock();
    using UIManager::AddListener;
    void AddListener(EventListener* listener, const std::type_info* type) override;
    void RemoveListener(EventListener* listener) override;
    void NotifyListeners(QDEvent* event) override;
    bool IsActive() override;

    // The screen reports the window it shows (null: none).
    void SetActiveWindow(Window* window) { active_window_.store(window); }
    // The idle window, built by the UI thread through the screen factory.
    Window* GetIdleWindow() { return idle_window_.load(); }
    // The line whose digits the user is keying (1 or 2), 0 for none.
    int GetDiallingLine() { return dialling_line_.load(); }

    // Installs the key work's call-control and audio operations (null: the
    // phone's own); returns the ones before.
    UICallOps* SetCallOps(UICallOps* ops);
    // The installed operations, or the phone's own.
    UICallOps* GetCallOps() { return call_ops(); }

    bool IsRunning();
    // The terminal given to Initialize, null before.
    Terminal* GetTerminal();
    // The LED and backlight managers that Initialize made; null before.
    LEDManager* GetLEDManager() { return led_manager_.get(); }
    BKL_Manager* GetBacklightManager() { return backlight_manager_.get(); }
    // Whether the curses screen was started on the terminal.
    bool HasScreen();
    // The screen on the terminal; null without one.
    Screen* GetScreen();
    // The manager the windows of this process talk to: the one initialised last
    // (the process's one when none was).
    static UIManagerImpl* current();

    void PostUIEvent(QDEvent* event, bool front) override { Post(event, front); }
    int currentHookState() override;

protected:
    // Opens the screen an event calls for when neither the listeners' window nor
    // the shown window took it. Runs on the UI thread.
    virtual void DefaultHandler(QDEvent* event);

private:
    void MainLoop();
    static void format_time(time_t when, String& date, String& time);
    void add_timer_event(TimerEvent* event);
    QDEvent* TakeEvent(int timeout_ms);
    void HandleEvent(QDEvent* event);
    void KeyWork(KeyEvent* key);
    void TelephonyDefault(TelephonyEvent* event);
    void KeyDefault(KeyEvent* key);
    void EncryptRejected(QDbaseSession* session);
    void log_event(int level, const char* prefix, QDEvent* event);
    bool Dispatch(QDEvent* event);
    void release_queued();
    void delete_translator();
    void end_screen();
    void stop_running(bool from_destructor);
    UICallOps* call_ops();

    // Event queue (its own monitor; a push wakes the UI thread).
    struct EventsQueue : Monitor {
        std::deque<QDEvent*> events;
    } queue_;
    // Listener table, ordered by listener pointer; a null type matches every event.
    // The lock guards the table and the calls in progress, and is never held while
    // a listener runs; RemoveListener waits on listeners_idle_ while another
    // thread still calls the listener.
    std::mutex listeners_lock_;
    std::condition_variable listeners_idle_;
    std::multimap<EventListener*, const std::type_info*> listeners_;
    struct ListenerCall {
        EventListener* listener;
        std::thread::id thread;
    };
    std::vector<ListenerCall> listener_calls_;
    // Window stack, top first; one reference per entry.
    std::mutex windows_lock_;
    std::list<Window*> windows_;

    std::atomic<int> ui_state_{2};
    std::atomic<int> dialling_line_{0};
    bool initialized_ = false;
    std::atomic<bool> running_{false};
    Thread_Adaptor<UIManagerImpl>* thread_ = nullptr;
    Terminal* terminal_ = nullptr;
    // Guards the translators against their deletion while the hook state is read.
    std::mutex hook_lock_;
    std::atomic<KeyTranslator*> def_translator_{nullptr};
    std::atomic<KeyTranslator*> translator_{nullptr};
    std::atomic<Window*> active_window_{nullptr};
    std::atomic<Window*> idle_window_{nullptr};
    std::unique_ptr<Timer> timer_;
    // The clock's texts and flags (UpdateClock, GetDateTimeText).
    Monitor clock_lock_;
    String date_text_;
    String time_text_;
    bool blink_phase_ = true;
    bool first_tick_ = true;
    Screen* screen_ = nullptr;
    static std::atomic<UIManagerImpl*> current_;
    std::atomic<UICallOps*> call_ops_{nullptr};
    // Made by Initialize, kept until the manager goes.
    std::unique_ptr<LEDManager> led_manager_;
    std::unique_ptr<BKL_Manager> backlight_manager_;
};

} // namespace QD
