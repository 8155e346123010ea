#include "ui/ui_manager.h"

#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "control/media_hook_controller.h"
#include "control/session_controller.h"
#include "control/session_manager.h"
#include "core/qd_exception.h"
#include "config/i18n_event.h"
#include "core/qd_key_event.h"
#include "core/qd_locale.h"
#include "core/tov_locale.h"
#include "core/qd_telephony_event.h"
#include "core/qd_timer.h"
#include "drivers/display.h"
#include "esl/esl_singleton.h"
#include "net/time_service.h"
#include "session/session.h"
#include "ui/backlight_manager.h"
#include "ui/display_clock.h"
#include "ui/garbage_collector.h"
#include "ui/hold_notifier.h"
#include "ui/key_translator.h"
#include "ui/led_manager.h"
#include "ui/line_view.h"
#include "ui/ui_text.h"
#include "ui/ui_window.h"
#include "ui/screen.h"
#include "ui/screen_factory.h"
#include "ui/terminal.h"
#include "ui/window.h"
#include "ui/window_events.h"
#include "ui/window_finders.h"

#include <curses.h>
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace QD {

namespace {

std::atomic<ScreenFactory*> g_screen_factory{nullptr};

// Clock ticks come once a second and are kept out of every log line.
bool is_tick(QDEvent* event) { return typeid(*event) == typeid(TimeEvent); }

const char* dump_text(QDEvent* event, String& keep) {
    keep = event->dump();
    return keep.c_str();
}

enum { kInfo = 2, kDiag = 3, kDebug = 4 };

// The phone's own call control and audio manager.
class PhoneCallOps : public UICallOps {
public:
    int AudioMode() override { return QDMediaHookController::instance()->GetAudioMode(); }
    void StopLineTone(int line) override {
        QDSessionController* controller = QDSessionManager::instance()->GetSessionController();
        QDbaseSession* session = controller ? controller->GetSession(static_cast<uint8_t>(line)) : nullptr;
        if (session)
            session->StopTone();
    }
    void PlayLocalDtmf(char digit) override {
        AudioManager::instance()->ReplaceSrcByDst(ANALOG, 0, PSEUDO_DTMF, digit, 90);
    }
    void PostButton(int function) override {
        QDSessionManager::instance()->PostEvent(new ButtonEvent(function, -1), false);
    }
    void PlayClick() override { AudioManager::instance()->PlayOnce(ANALOG, 0, Click); }
};

} // namespace

void UICallOps::PlayHoldTone() { AudioManager::instance()->PlayOnce(ANALOG, 0, HoldTone); }

namespace {
std::atomic<UIPhoneOps*> g_phone_ops{nullptr};
}

UIPhoneOps* SetUIPhoneOps(UIPhoneOps* ops) { return g_phone_ops.exchange(ops); }

void UICallOps::PostToCallControl(QDEvent* event) { QDSessionManager::instance()->PostEvent(event, false); }

int UICallOps::ActiveLine() { return QDMediaHookController::instance()->GetActiveLine(); }

int UICallOps::LineState(int line) {
    return QDMediaHookController::instance()->GetLineState(static_cast<uint8_t>(line));
}

int UICallOps::FirstIdleLine() { return QDMediaHookController::instance()->GetFirstIdleLine(); }

int UICallOps::HeldLinesCount() { return QDMediaHookController::instance()->GetHeldLinesCount(); }

bool UICallOps::IsGoingOnHook(int function) {
    return QDMediaHookController::instance()->IsGoingOnHook(function, nullptr);
}

bool UICallOps::LinkedSessionOnLine(int line) {
    QDSessionController* controller = QDSessionManager::instance()->GetSessionController();
    QDSession* linked = controller ? controller->FindLinkedSession() : nullptr;
    if (!linked)
        return false;
    QDSession* peer = linked->GetPeerSession();
    return linked->GetLine() == line || (peer && peer->GetLine() == line);
}

void UICallOps::SetLocation(const char* location) {
    if (UIPhoneOps* phone = g_phone_ops.load())
        phone->SetLocation(location);
    else
        global_log_error("SetLocation: no phone object");
}

void UICallOps::UpdatePhoneStatus() { QDSessionManager::instance()->UpdatePhoneStatus(false); }

void UICallOps::ReloadLocale() {
    if (auto* locale = dynamic_cast<TovLocale*>(Locale::instance()))
        locale->set_locale(nullptr);
}

ScreenFactory* SetScreenFactory(ScreenFactory* factory) { return g_screen_factory.exchange(factory); }
ScreenFactory* GetScreenFactory() { return g_screen_factory.load(); }

UIDebugGroup::UIDebugGroup() : ESL_Debug_Group("UI", true, 1, 35) {}

// Not kept in a static: after the library stops and starts again, the manager is
// a new object.
UIManager* UIManager::instance() { return UIManagerImpl::instance(); }

UIManagerImpl* UIManagerImpl::instance() { return ESL_Singleton<UIManagerImpl>::instance(); }

UIManagerImpl::UIManagerImpl() : KLog(ESL_Singleton<UIDebugGroup>::instance()) {
    // What the timer workers and the clock use is made before the manager, so
    // that it outlives the manager when the process's singletons are destroyed:
    // the timer's log group and the settings (the time service is a static object).
    timer_.reset(new Timer);
    ESL_Singleton<QDConfigManager>::instance();
    // The backlight's off timer runs there.
    ESL_Singleton<Timer>::instance();
    SetUIEventSink(this);
    UIManagerImpl* none = nullptr;
    current_.compare_exchange_strong(none, this);
}

UIManagerImpl::~UIManagerImpl() {
    // Uninstalled first: a post in progress through the sink completes before.
    // Another manager installed meanwhile (tests) stays in place.
    UIEventSink* sink = SetUIEventSink(nullptr);
    if (sink != this)
        SetUIEventSink(sink);
    HookStateProvider* hook = SetHookStateProvider(nullptr);
    if (hook != this)
        SetHookStateProvider(hook);
    stop_running(true);
    delete_translator();
    backlight_manager_.reset();
    led_manager_.reset();
    UIManagerImpl* self = this;
    current_.compare_exchange_strong(self, nullptr);
    std::list<Window*> waiting;
    {
        std::lock_guard<std::mutex> guard(windows_lock_);
        waiting.swap(windows_);
    }
    for (Window* window : waiting)
        window->releaseRef();
}

void UIManagerImpl::Initialize(Terminal* terminal) {
    diag("UIManagerImpl::Initialize() begin");
    {
        MonitorLock guard(this);
        if (running_)
            return;
    }
    // The LED and backlight managers subscribe as listeners, which is never done
    // under the manager's lock: the UI thread takes the listener lock, then a
    // window's lock (a listener that is a window), then this one (a window being
    // activated sets the UI state or the key translator). The LED manager is
    // subscribed before the "boot" event is posted.
    if (!led_manager_)
        led_manager_.reset(new LEDManager(this));
    {
        MonitorLock guard(this);
        // A screen curses cannot open fails the start (QD::UIException).
        if (terminal)
            screen_ = new Screen(terminal, this);
        else
            warning("UI manager: no terminal, no screen");
        terminal_ = terminal;
        current_.store(this);
        thread_ = new Thread_Adaptor<UIManagerImpl>(this, &UIManagerImpl::MainLoop, "UI");
        if (lcd_driver) {
            int32_t contrast;
            {
                hw_config_RA hw;
                contrast = hw->lcd_contrast;
            }
            lcd_driver->set_contrast(static_cast<int16_t>(contrast & 0xffff));
        }
        timer_->start(4, "UI");
        if (!def_translator_.load()) {
            KeyTranslator* translator = new DefKeyTranslator(timer_.get());
            def_translator_.store(translator);
            translator_.store(translator);
        }
        SetHookStateProvider(this);
        {
            MonitorLock clock(&clock_lock_);
            blink_phase_ = true;
            first_tick_ = true;
        }
        running_ = true;
        thread_->start();
        Post(new SystemEvent(0));
        initialized_ = true;
    }
    if (!backlight_manager_)
        backlight_manager_.reset(new BKL_Manager(this));
    // The first tick at once; it starts the periodic one.
    add_timer_event(new TimerEventT<UIManagerImpl>(0, this, &UIManagerImpl::UpdateClock));
    diag("UIManagerImpl::Initialize() end");
}

void UIManagerImpl::Shutdown() {
    diag("UIManagerImpl::Shutdown() begin");
    {
        MonitorLock guard(this);
        if (!initialized_) {
            if (GarbageCollector* collector = GarbageCollector::existing())
                collector->stop();
            throw UIException("Shutdown() : UIManagerImpl not initilized!");
        }
    }
    stop_running(false);
    delete_translator();
    diag("UIManagerImpl::Shutdown() end");
}

// Stops the clock, the timer service and the UI thread, and ends the screen;
// only what runs. The garbage collector stops after the UI thread, not
// before: a window closed in the UI's last moments (its destroy event still
// queued, or queued at the collector but named by an event still waiting)
// would otherwise never be deleted. Once the thread and the timers are gone,
// nothing takes a window reference any more, so the events left are
// released and the collector's last pass deletes every closed window, all
// before the screen its curses windows belong to ends.
void UIManagerImpl::stop_running(bool from_destructor) {
    Thread_Adaptor<UIManagerImpl>* thread;
    {
        MonitorLock guard(this);
        thread = thread_;
        thread_ = nullptr;
    }
    timer_->stop();
    if (thread) {
        {
            MonitorLock guard(&queue_);
            running_ = false;
            guard.notifyAll();
        }
        thread->stop();
        delete thread;
    }
    release_queued();
    // The process's collector is this UI's one: a manager going without its
    // Shutdown (tests) leaves it running for the next.
    if (!from_destructor) {
        if (GarbageCollector* collector = GarbageCollector::existing())
            collector->finish();
    }
    end_screen();
}

void UIManagerImpl::Post(QDEvent* event, bool front) {
    if (!event)
        throw UIException("UIManagerImpl::Post: null event");
    log_event(kDiag, "Posted: ", event);
    MonitorLock guard(&queue_);
    if (front)
        queue_.events.push_front(event);
    else
        queue_.events.push_back(event);
    event->hold();
    guard.notifyAll();
}

bool UIManagerImpl::DeleteEvent(QDEvent* event) {
    if (!event)
        return false;
    if (group_ && group_->is_enabled(kDiag)) {
        String text;
        diag("Delete event: %s", dump_text(event, text));
    }
    MonitorLock guard(&queue_);
    for (auto it = queue_.events.begin(); it != queue_.events.end(); ++it) {
        if (*it == event) {
            queue_.events.erase(it);
            event->unhold();
            return true;
        }
    }
    return false;
}

void UIManagerImpl::SetUIState(int state) {
    MonitorLock guard(this);
    ui_state_.store(state);
    guard.notifyAll();
}

KeyTranslator* UIManagerImpl::SetKeyTranslator(KeyTranslator* translator) {
    MonitorLock guard(this);
    std::lock_guard<std::mutex> hook(hook_lock_);
    return translator_.exchange(translator);
}

// The stack's lock is never held while a window's reference is taken or given
// back: a window being activated holds its lock and pushes or pops.
Window* UIManagerImpl::PopWindow(Window* window) {
    Window* taken = nullptr;
    {
        std::lock_guard<std::mutex> guard(windows_lock_);
        diag("PopWindow()");
        if (window) {
            auto it = std::find(windows_.begin(), windows_.end(), window);
            if (it != windows_.end()) {
                windows_.erase(it);
                taken = window;
            }
        } else if (windows_.empty()) {
            return idle_window_.load();
        } else {
            taken = windows_.front();
            windows_.pop_front();
        }
    }
    if (taken)
        taken->releaseRef();
    return window ? window : taken;
}

void UIManagerImpl::PushWindow(Window* window, Window* after) {
    if (!window)
        return;
    diag("PushWindow(): %s after %s", window->className(), after ? after->className() : "top");
    window->addRef();
    std::lock_guard<std::mutex> guard(windows_lock_);
    if (after) {
        for (auto it = windows_.begin(); it != windows_.end(); ++it) {
            if (*it == after) {
                windows_.insert(std::next(it), window);
                return;
            }
        }
    }
    windows_.push_front(window);
}

Window* UIManagerImpl::FindWindow(Comparator& comparator, bool) {
    std::lock_guard<std::mutex> guard(windows_lock_);
    Window* shown = GetActiveWindow();
    if (comparator(shown))
        return shown;
    for (Window* window : windows_) {
        if (comparator(window))
            return window;
    }
    return nullptr;
}

Timer* UIManagerImpl::GetTimer() { return timer_.get(); }

void UIManagerImpl::GetDateTimeText(String& date, String& time, time_t when) {
    if (when == 0) {
        MonitorLock guard(&clock_lock_);
        date = date_text_;
        time = time_text_;
        return;
    }
    format_time(when, date, time);
}

// The texts of a time in the settings' formats; the cache stays as it is.
void UIManagerImpl::format_time(time_t when, String& date, String& time) {
    std::string date_text, time_text;
    DisplayClock::Format(DisplayClock::LocalTime(when), DisplayClock::DateFormat(), DisplayClock::TimeFormat(),
                         &date_text, &time_text);
    date = String(date_text.c_str());
    time = String(time_text.c_str());
}

// A timer event for the UI timer; a stopped timer leaves it with us.
void UIManagerImpl::add_timer_event(TimerEvent* event) {
    if (timer_->add(event) < 0)
        delete event;
}

void UIManagerImpl::UpdateClock() {
    MonitorLock guard(&clock_lock_);
    const char* pad = DisplayClock::Unpadded(DisplayClock::TimeFormat()) ? "" : " ";
    ClockTimeSource* source = GetClockTimeSource();
    if (!source->IsTimeSet()) {
        time_text_ = "--:--";
        time_text_ += pad;
        date_text_ = "";
    } else {
        struct timeval now;
        source->Now(&now);
        format_time(now.tv_sec, date_text_, time_text_);
        if (source->NtpStatus() == NTP_ERROR) {
            blink_phase_ = !blink_phase_;
            if (!blink_phase_) {
                time_text_ = "  :  ";
                time_text_ += pad;
            }
        }
    }
    Post(new TimeEvent(date_text_, time_text_), false);
    if (first_tick_) {
        first_tick_ = false;
        add_timer_event(new IntervalTimerEventT<UIManagerImpl>(DisplayClock::TICK_MS, this, &UIManagerImpl::UpdateClock));
    }
}

void UIManagerImpl::AddListener(EventListener* listener, const std::type_info* type) {
    if (!listener)
        return;
    std::lock_guard<std::mutex> guard(listeners_lock_);
    listeners_.emplace(listener, type);
}

void UIManagerImpl::RemoveListener(EventListener* listener) {
    std::unique_lock<std::mutex> guard(listeners_lock_);
    listeners_.erase(listener);
    // A listener removed by another thread is no longer called once this returns;
    // one that removes itself (or is removed by another listener of the round)
    // from the calling thread is just not called again.
    const std::thread::id self = std::this_thread::get_id();
    listeners_idle_.wait(guard, [&] {
        for (const ListenerCall& call : listener_calls_)
            if (call.listener == listener && call.thread != self)
                return false;
        return true;
    });
}

void UIManagerImpl::NotifyListeners(QDEvent* event) {
    if (!event)
        throw UIException("UIManagerImpl::NotifyListeners: null event");
    const std::type_info& type = typeid(*event);
    // The round works on a snapshot, in table order (ascending listener,
    // registrations in the order they were added); an entry removed meanwhile is
    // skipped. The listener lock is not held while a listener runs (a window that
    // listens takes its own lock, and a window being activated under its lock
    // subscribes and unsubscribes): the call in progress is recorded instead, so
    // that RemoveListener on another thread waits for it, and a listener may
    // register or remove listeners itself.
    std::vector<std::pair<EventListener*, const std::type_info*>> targets;
    {
        std::lock_guard<std::mutex> guard(listeners_lock_);
        for (const auto& entry : listeners_) {
            if (!entry.second || *entry.second == type)
                targets.push_back(entry);
        }
    }
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& target : targets) {
        {
            std::lock_guard<std::mutex> guard(listeners_lock_);
            bool present = false;
            auto range = listeners_.equal_range(target.first);
            for (auto it = range.first; it != range.second && !present; ++it)
                present = it->second == target.second;
            if (!present)
                continue;
            listener_calls_.push_back({target.first, self});
        }
        // Ends the record of this call, however the listener returns.
        struct CallEnd {
            UIManagerImpl* ui;
            EventListener* listener;
            std::thread::id thread;
            ~CallEnd() {
                std::lock_guard<std::mutex> guard(ui->listeners_lock_);
                auto& calls = ui->listener_calls_;
                for (auto it = calls.end(); it != calls.begin();) {
                    --it;
                    if (it->listener == listener && it->thread == thread) {
                        calls.erase(it);
                        break;
                    }
                }
                ui->listeners_idle_.notify_all();
            }
        } end{this, target.first, self};
        target.first->notifyEvent(event);
    }
}

bool UIManagerImpl::IsActive() {
    Window* shown = GetActiveWindow();
    if (!shown)
        return false;
    ScreenFactory* factory = GetScreenFactory();
    if (!factory)
        return true;
    return !factory->IsIdleWindow(shown) && !factory->HasSystemWindowTag(shown);
}

UICallOps* UIManagerImpl::SetCallOps(UICallOps* ops) { return call_ops_.exchange(ops); }

UICallOps* UIManagerImpl::call_ops() {
    static PhoneCallOps phone;
    UICallOps* ops = call_ops_.load();
    return ops ? ops : &phone;
}

bool UIManagerImpl::IsRunning() { return running_.load(); }

Terminal* UIManagerImpl::GetTerminal() {
    MonitorLock guard(this);
    return terminal_;
}

bool UIManagerImpl::HasScreen() {
    MonitorLock guard(this);
    return screen_ != nullptr;
}

// The hook state provider goes first, then the translators: a hook event being
// built meanwhile reads the flag under the lock, or finds no translator.
void UIManagerImpl::delete_translator() {
    HookStateProvider* hook = SetHookStateProvider(nullptr);
    if (hook != this)
        SetHookStateProvider(hook);
    KeyTranslator* translator;
    {
        std::lock_guard<std::mutex> guard(hook_lock_);
        translator = def_translator_.exchange(nullptr);
        translator_.store(nullptr);
    }
    delete translator;
}

int UIManagerImpl::currentHookState() {
    std::lock_guard<std::mutex> guard(hook_lock_);
    KeyTranslator* translator = GetKeyTranslator();
    if (!translator)
        return -1;
    return translator->getHookState() ? 1 : 0;
}

namespace {

// Shows a window the factory built (none: nothing).
void show_alt(Window* window) {
    if (window)
        window->showAlt();
}

QDbaseSession* session_of(TelephonyEvent* event) {
    return dynamic_cast<QDbaseSession*>(event->GetSession());
}

} // namespace

void UIManagerImpl::DefaultHandler(QDEvent* event) {
    ScreenFactory* factory = GetScreenFactory();
    if (auto* park = dynamic_cast<ParkEvent*>(event)) {
        if (factory)
            show_alt(factory->CreateParkWindow(GetScreen(), park));
    } else if (auto* telephony = dynamic_cast<TelephonyEvent*>(event)) {
        TelephonyDefault(telephony);
    } else if (auto* key = dynamic_cast<KeyEvent*>(event)) {
        KeyDefault(key);
    } else if (auto* system = dynamic_cast<SystemEvent*>(event)) {
        system_comp waiting;
        if (!FindWindow(waiting) && factory)
            show_alt(factory->CreateSystemWindow(GetScreen(), system->reason()));
    } else if (auto* dial = dynamic_cast<DialLocationEvent*>(event)) {
        const number_entry& entry = dial->GetEntry();
        const int hook_id = entry.ctype == number_entry::TRANSFERRED ? 0 : 3;
        call_ops()->PostToCallControl(
            new HookEvent(dial->GetKeyFunction(), entry.GetNumber().c_str(), HookEvent::HookId(hook_id)));
    } else if (dynamic_cast<I18nEvent*>(event)) {
        call_ops()->ReloadLocale();
    }
}

void UIManagerImpl::TelephonyDefault(TelephonyEvent* event) {
    ScreenFactory* factory = GetScreenFactory();
    Screen* screen = GetScreen();
    UICallOps* ops = call_ops();
    QDbaseSession* session = session_of(event);
    switch (event->GetType()) {
    case QD_Tel_Ringing_Ev_Type: {
        ringing_comp ringing;
        if (Window* waiting = FindWindow(ringing)) {
            PopWindow(waiting);
            if (ops->ActiveLine() != 0)
                PushWindow(waiting, nullptr);
            else
                waiting->showAlt();
        } else if (!factory) {
            break;
        } else if (ops->ActiveLine() != 0) {
            if (Window* window = factory->CreateRingingWindow(screen, session))
                PushWindow(window, nullptr);
        } else {
            // The ringing window works with the default translator; the window
            // under it gets its own back when the ringing one closes.
            (new DefKeyTranslatorWindow(screen))->showAlt();
            show_alt(factory->CreateRingingWindow(screen, session));
        }
        break;
    }
    case QD_Tel_Connected_Ev_Type: {
        in_call_comp any_call;
        if (Window* waiting = FindWindow(any_call)) {
            PopWindow(waiting);
            waiting->showAlt();
        } else if (factory) {
            show_alt(factory->CreateInCallWindow(screen, session));
        }
        break;
    }
    case QD_Tel_OffHold_Ev_Type: {
        in_call_comp call_of(session);
        conf_comp conference_of(session);
        Window* waiting = FindWindow(call_of);
        if (!waiting)
            waiting = FindWindow(conference_of);
        if (waiting) {
            PopWindow(waiting);
            waiting->showAlt();
        }
        break;
    }
    case QD_Tel_Conf_Started_Ev_Type: {
        if (!factory || factory->IsConferenceWindow(GetActiveWindow()))
            break;
        conf_comp any_conference;
        Window* window = FindWindow(any_conference);
        if (window)
            PopWindow(window);
        else
            window = factory->CreateConferenceWindow(screen, session);
        if (!window)
            break;
        if (GetUIState() == 3)
            PushWindow(window, nullptr); // the digits being keyed stay in front
        else
            window->showAlt();
        break;
    }
    case QD_Tel_Encrypt_Far_Off_Ev_Type:
        Post(new EncryptEvent(Locale::translate("Warning:\nEncryption off\nby far end.")), false);
        break;
    case QD_Tel_Encrypt_Rejected_Ev_Type:
        EncryptRejected(session);
        break;
    case QD_Tel_SetLocation: {
        String location;
        {
            general_info_RA general;
            location = general->sel_location;
        }
        if (location.empty()) {
            locations_RA locations;
            location = locations->default_location;
        }
        // No guard of the store is held here: the phone object takes its own.
        ops->SetLocation(location.c_str());
        ops->UpdatePhoneStatus();
        break;
    }
    default:
        break;
    }
}

void UIManagerImpl::EncryptRejected(QDbaseSession* session) {
    static const char* const kKey = "%d. Can't encrypt\n%s";
    if (!session) {
        warning("DefaultHandler: encryption refused without a session");
        return;
    }
    String text;
    text.format(translated_format(kKey).c_str(), session->GetLine(), session->GetLocalParty().name.c_str());
    Post(new EncryptEvent(text), false);
}

void UIManagerImpl::KeyDefault(KeyEvent* key) {
    Window* shown = GetActiveWindow();
    if (!shown)
        return;
    ScreenFactory* factory = GetScreenFactory();
    UICallOps* ops = call_ops();
    const int k = key->GetFunction();
    auto post_hook = [&] { ops->PostToCallControl(new HookEvent(k, nullptr, -1)); };
    auto collect = [&] {
        if (factory)
            show_alt(factory->CreateCollectWindow(GetScreen(), key));
    };
    if (k == BN_FUNC) {
        if (GetUIState() == 2 && factory)
            factory->ShowMainMenu(GetScreen());
        return;
    }
    if (k == BN_TRANS) {
        post_hook();
        return;
    }
    if (!isTelephonyKey(k)) {
        // The call keys outside the telephony group (hold, conference, DND,
        // park, mute, pickup, forward, encrypt) act on the shown line view's
        // line; any other key does nothing.
        if (isNonMenuKey(k)) {
            auto* view = dynamic_cast<LineView*>(shown);
            QDbaseSession* current = view ? view->getCurrentSession() : nullptr;
            ops->PostToCallControl(new ButtonEvent(k, current ? current->GetLine() : -1));
        }
        return;
    }
    if (factory && factory->IsRingingWindow(shown)) {
        auto* view = dynamic_cast<LineView*>(shown);
        QDbaseSession* current = view ? view->getCurrentSession() : nullptr;
        if (current)
            ops->PostToCallControl(new HookEvent(k, nullptr, HookEvent::Line(current->GetLine())));
        else
            post_hook();
        return;
    }
    const int dialling = GetDiallingLine();
    if (isLineKey(k)) {
        const int line = k - BN_CALL1 + 1;
        if (line != dialling && ops->LineState(line) == 0 && !ops->LinkedSessionOnLine(line))
            collect();
        else
            post_hook();
        return;
    }
    const bool starts_dialling =
        (!ops->IsGoingOnHook(k) && dialling == 0 && ops->FirstIdleLine() != 0) || k == BN_SOFT_HOOK;
    if (starts_dialling && !(dialling == 0 && ops->HeldLinesCount() != 0))
        collect();
    else
        post_hook();
}

// After the UI thread has ended: the screen leaves curses.
void UIManagerImpl::end_screen() {
    Screen* screen;
    {
        MonitorLock guard(this);
        screen = screen_;
        screen_ = nullptr;
    }
    active_window_.store(nullptr);
    delete screen;
}

Screen* UIManagerImpl::GetScreen() {
    MonitorLock guard(this);
    return screen_;
}

UIManagerImpl* UIManagerImpl::current() {
    UIManagerImpl* ui = current_.load();
    return ui ? ui : instance();
}

std::atomic<UIManagerImpl*> UIManagerImpl::current_{nullptr};

QDEvent* UIManagerImpl::TakeEvent(int timeout_ms) {
    MonitorLock guard(&queue_);
    if (queue_.events.empty()) {
        if (timeout_ms == 0 || !running_)
            return nullptr;
        guard.wait(timeout_ms);
    }
    if (queue_.events.empty())
        return nullptr;
    QDEvent* event = queue_.events.front();
    queue_.events.pop_front();
    event->unhold();
    return event;
}

void UIManagerImpl::MainLoop() {
    ScreenFactory* factory = GetScreenFactory();
    Window* idle = factory ? factory->CreateIdleWindow(GetScreen()) : nullptr;
    idle_window_.store(idle);
    // The phone starts at rest; the windows opened later come over it.
    if (idle && !GetActiveWindow())
        idle->show();
    HoldNotifier hold_reminder(this);
    diag("UIManagerImpl::MainLoop() begin");
    while (running_) {
        QDEvent* event = TakeEvent(100);
        if (!event)
            continue;
        try {
            HandleEvent(event);
        } catch (const ESL_Exception& e) {
            String text;
            error("UI event %s failed: %s", dump_text(event, text), e.message());
        } catch (const std::exception& e) {
            String text;
            error("UI event %s failed: %s", dump_text(event, text), e.what());
        } catch (...) {
            String text;
            error("UI event %s failed", dump_text(event, text));
        }
        event->release();
    }
    // Windows still up when the UI stops (a system window that never saw
    // "System ready", its progress window, a dialling window) go with it,
    // each once.
    std::set<Window*> remaining;
    if (Window* shown = active_window_.load())
        remaining.insert(shown);
    for (;;) {
        Window* waiting;
        {
            std::lock_guard<std::mutex> guard(windows_lock_);
            if (windows_.empty())
                break;
            waiting = windows_.front();
            windows_.pop_front();
        }
        waiting->releaseRef();
        remaining.insert(waiting);
    }
    remaining.erase(idle);
    // The events still queued go first, with the references they hold on
    // the windows deleted below: a window closed just before the end, whose
    // destroy event never ran, is handed to the collector now.
    std::deque<QDEvent*> left;
    {
        MonitorLock guard(&queue_);
        left.swap(queue_.events);
    }
    for (QDEvent* event : left) {
        event->unhold();
        auto* destroy = dynamic_cast<DestroyWindowEvent*>(event);
        Window* named = destroy ? destroy->GetWindow() : nullptr;
        if (named && named != idle && !remaining.count(named))
            destroy->execute();
        event->release();
    }
    idle_window_.store(nullptr);
    active_window_.store(nullptr);
    Screen* screen = GetScreen();
    for (Window* window : remaining) {
        diag("deleting %s at the end", window->className());
        if (screen)
            screen->forgetWindow(window);
        delete window;
    }
    if (screen && idle)
        screen->forgetWindow(idle);
    delete idle;
    diag("UIManagerImpl::MainLoop() end");
}

// One log line of an event, never for a clock tick; the dump is made only when
// the level is on.
void UIManagerImpl::log_event(int level, const char* prefix, QDEvent* event) {
    if (!group_ || !group_->is_enabled(level) || is_tick(event))
        return;
    String text;
    dump_text(event, text);
    if (level == kDiag)
        diag("%s%s", prefix, text.c_str());
    else if (level == kDebug)
        debug("%s%s", prefix, text.c_str());
    else
        info("%s%s", prefix, text.c_str());
}

void UIManagerImpl::HandleEvent(QDEvent* event) {
    log_event(kDiag, "Got event: ", event);

    if (auto* own = dynamic_cast<NonDispatchEvent*>(event)) {
        NotifyListeners(event);
        log_event(kDebug, "Handle non-dispatch: ", event);
        own->execute();
    } else {
        if (auto* key = dynamic_cast<KeyEvent*>(event)) {
            KeyWork(key);
        } else if (auto* telephony = dynamic_cast<TelephonyEvent*>(event)) {
            int type = telephony->GetType();
            if (type == QD_Tel_Line_Activated_Ev_Type || type == QD_Tel_Connected_Ev_Type) {
                if (QDSessionBase* session = telephony->GetSession())
                    dialling_line_.store(session->GetLine());
            } else if (type == QD_Tel_Idle_Ev_Type) {
                dialling_line_.store(0);
            }
        }
        log_event(kDebug, "Notify listeners: ", event);
        NotifyListeners(event);
        if (!Dispatch(event)) {
            log_event(kDebug, "Call default handler for: ", event);
            DefaultHandler(event);
        }
    }
    log_event(kDiag, "Done event: ", event);
}

void UIManagerImpl::KeyWork(KeyEvent* key) {
    bool untranslated = key->GetFunction() == BN_NONE;
    if (KeyTranslator* translator = GetKeyTranslator())
        translator->TranslateKey(*key);
    if (!untranslated)
        return;
    UICallOps* ops = call_ops();
    int line = dialling_line_.load();
    int function = key->GetFunction();
    if (line != 0 && function >= 0 && function <= 11 && ops->AudioMode() != 3) {
        ScreenFactory* factory = GetScreenFactory();
        bool proceeding = factory && factory->IsProceedingWindow(GetActiveWindow());
        if (!proceeding)
            ops->StopLineTone(line);
        static const char digits[] = "1234567890*#";
        char digit = digits[function];
        debug("Playing DTMF:%c to speaker.", digit);
        ops->PlayLocalDtmf(digit);
        ops->PostButton(function);
    } else if (key->GetTKey() != 0) {
        ops->PlayClick();
    }
}

bool UIManagerImpl::Dispatch(QDEvent* event) {
    Window* window = GetActiveWindow();
    if (!window)
        return false;
    if (group_ && group_->is_enabled(kInfo) && !is_tick(event)) {
        String text;
        info("Dispatch %s to %s", dump_text(event, text), window->className());
    }
    return window->handleEvent(event);
}

void UIManagerImpl::release_queued() {
    std::deque<QDEvent*> left;
    {
        MonitorLock guard(&queue_);
        left.swap(queue_.events);
    }
    for (QDEvent* event : left) {
        event->unhold();
        event->release();
    }
}

} // namespace QD
