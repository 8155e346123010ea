#include "screens/main_menu.h"

#include "core/qd_button.h"
#include "core/qd_key_event.h"
#include "core/qd_timer.h"
#include "esl/esl_singleton.h"
#include "net/time_service.h"
#include "screens/contrast_forward.h"
#include "screens/date_time_setup.h"
#include "screens/network_info.h"
#include "screens/time_zone_setup.h"
#include "ui/ui_manager.h"
#include "ui/ui_window.h"

#include <memory>

namespace QD {

namespace {

// The expiry of one generation of the timer, handled on the UI thread.
class MenuTimeoutEvent : public NonDispatchEvent {
public:
    explicit MenuTimeoutEvent(uint32_t generation) : generation_(generation) {}
    void execute() override { ESL_Singleton<MainMenu>::instance()->onTimeout(generation_); }

private:
    uint32_t generation_;
};

Timer* ui_timer() {
    UIManagerImpl* ui = UIManagerImpl::current();
    return ui ? ui->GetTimer() : nullptr;
}

bool ntp_unavailable() { return g_time_service && g_time_service->is_ntp_unavailable(); }

} // namespace

// The timer event on the UI timer's worker: hands its generation to the UI queue.
class MainMenu::Expiry : public TimerEventT<MainMenu> {
public:
    Expiry(unsigned long delay, MainMenu* menu, uint32_t generation)
        : TimerEventT<MainMenu>(delay, menu, nullptr), generation_(generation) {}
    void execute() override { Window::postEvent(new MenuTimeoutEvent(generation_)); }

private:
    uint32_t generation_;
};

MainMenu::MainMenu() : KLog(ESL_Singleton<UIDebugGroup>::instance()) { diag("*** Menu: C-tor"); }

// At exit the UI and its timer service have gone (or go) first, with any
// expiry still queued on it.
MainMenu::~MainMenu() = default;

void MainMenu::Show(Screen* screen) {
    MonitorLock lock(this);
    if (sel_num_ != ST_NONE) {
        diag("*** Menu: Show() while open");
        return;
    }
    diag("*** Menu: Show()");
    screen_ = screen;
    sel_num_ = FIRST;
    first_show_ = true;
    ShowWindow();
}

void MainMenu::ShowWindow() {
    MonitorLock lock(this);
    diag("*** Menu: ShowWindow(%d)", sel_num_);
    if (sel_num_ < FIRST || sel_num_ > LAST)
        sel_num_ = FIRST;
    if (sel_num_ == 3) {
        auto* forwarding = dynamic_cast<CallFwdOn*>(current_);
        if (!forwarding || !forwarding->isEnabled())
            sel_num_ = 4;
    }
    if (sel_num_ == 5 && !ntp_unavailable())
        sel_num_ = 6;
    UIWindow* window = nullptr;
    switch (sel_num_) {
    case 1: window = new LCDContrast(screen_); break;
    case 2: window = new CallFwdOn(screen_); break;
    case 3: window = new CallFwdNumber(screen_); break;
    case 4: window = new TimeZoneSetup(screen_); break;
    case 5: window = new DateTimeSetup(screen_); break;
    case 6: window = new MacAddr(screen_); break;
    case 7: window = new DhcpMode(screen_); break;
    default: window = new IpComm(screen_, sel_num_ - 8); break;
    }
    current_ = window;
    if (first_show_) {
        first_show_ = false;
        window->showAlt();
    } else {
        window->show();
    }
}

bool MainMenu::activate() {
    MonitorLock lock(this);
    diag("*** Menu: activate()");
    stopTimer();
    if (current_ && !current_->isClosePending()) {
        startTimer(TIMEOUT_MS);
        if (UIManagerImpl* ui = UIManagerImpl::current())
            ui->SetUIState(6);
        return true;
    }
    if (current_)
        Hide();
    return false;
}

bool MainMenu::onKey(KeyEvent* event) {
    MonitorLock lock(this);
    stopTimer();
    startTimer(TIMEOUT_MS);
    if (!event || !current_)
        return false;
    switch (event->GetFunction()) {
    case BN_POUND:
        diag("*** Menu: on Pound key");
        current_->setClosePending(true);
        Hide();
        return true;
    case BN_FUNC:
        diag("*** Menu: on Func key");
        current_->setClosePending(true);
        if (++sel_num_ > LAST)
            sel_num_ = FIRST;
        ShowWindow();
        return true;
    default:
        return false;
    }
}

int MainMenu::getSelNum() {
    MonitorLock lock(this);
    return sel_num_;
}

void MainMenu::Hide() {
    MonitorLock lock(this);
    diag("*** Menu: Hide()");
    UIWindow* window = current_;
    // Cleared first: the window's onDestroy, run by its close, finds the menu
    // closed already.
    current_ = nullptr;
    screen_ = nullptr;
    sel_num_ = ST_NONE;
    if (window)
        window->close();
}

void MainMenu::startTimer(int ms) {
    MonitorLock lock(this);
    if (timer_id_ != 0) {
        warning("*** Menu: attempt to start running timer");
        return;
    }
    Timer* service = ui_timer();
    if (!service)
        return;
    ++generation_;
    std::unique_ptr<Expiry> event(new Expiry(static_cast<unsigned long>(ms), this, generation_));
    const long id = service->add(event.get());
    if (id < 0)
        return; // the service has stopped; the event is still ours
    event.release();
    timer_id_ = id;
}

void MainMenu::stopTimer() {
    MonitorLock lock(this);
    if (timer_id_ == 0)
        return;
    if (Timer* service = ui_timer())
        service->cancel(timer_id_);
    timer_id_ = 0;
}

void MainMenu::onTimeout(uint32_t generation) {
    MonitorLock lock(this);
    if (timer_id_ == 0 || generation != generation_) {
        diag("*** Menu: ignoring event from stopped timer");
        return;
    }
    diag("*** Menu: input timeout");
    if (!current_)
        return;
    current_->setClosePending(true);
    if (current_->isActive())
        Hide();
}

void MainMenu::windowGone(UIWindow* window) {
    MonitorLock lock(this);
    if (!window || window != current_)
        return;
    diag("*** Menu: current window gone");
    stopTimer();
    current_ = nullptr;
    screen_ = nullptr;
    sel_num_ = ST_NONE;
}

UIWindow* MainMenu::currentWindow() {
    MonitorLock lock(this);
    return current_;
}

bool MainMenu::timerRunning() {
    MonitorLock lock(this);
    return timer_id_ != 0;
}

} // namespace QD
