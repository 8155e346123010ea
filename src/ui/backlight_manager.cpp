#include "ui/backlight_manager.h"

#include "core/qd_key_event.h"
#include "core/qd_telephony_event.h"
#include "core/qd_timer.h"
#include "drivers/abstract_hardware.h"
#include "esl/esl_assert.h"
#include "esl/esl_singleton.h"
#include "ui/ui_manager.h"

#include <typeinfo>

namespace QD {

// One-shot: switches the backlight off unless a later switch-on overtook it.
class BKL_Manager::OffTimer : public TimerEvent {
public:
    OffTimer(BKL_Manager* manager, uint32_t generation)
        : TimerEvent(BKL_TIMEOUT_MS), manager_(manager), generation_(generation) {}
    void execute() override { manager_->backlightOff(generation_); }

private:
    BKL_Manager* manager_;
    uint32_t generation_;
};

BKL_Manager::BKL_Manager(UIManager* ui, Timer* timer)
    : ui_(ui ? ui : UIManager::instance()), timer_(timer ? timer : ESL_Singleton<Timer>::instance()) {
    ui_->AddListener(this, typeid(KeyEvent));
    ui_->AddListener(this, typeid(TelephonyEvent));
    std::lock_guard<std::mutex> guard(lock_);
    TAbstractHardware::instance()->SetBacklight(0);
}

BKL_Manager::~BKL_Manager() {
    ui_->RemoveListener(this);
    std::lock_guard<std::mutex> guard(lock_);
    if (off_timer_id_ != 0)
        timer_->cancel(off_timer_id_);
    off_timer_id_ = 0;
}

void BKL_Manager::notifyEvent(QDEvent* event) {
    ESL_ASSERT(dynamic_cast<KeyEvent*>(event) || dynamic_cast<TelephonyEvent*>(event));
    if (dynamic_cast<KeyEvent*>(event)) {
        backlightOn();
    } else if (auto* tel = dynamic_cast<TelephonyEvent*>(event)) {
        if (tel->GetType() == QD_Tel_Ringing_Ev_Type)
            backlightOn();
    }
}

void BKL_Manager::backlightOn() {
    std::lock_guard<std::mutex> guard(lock_);
    if (off_timer_id_ != 0)
        timer_->cancel(off_timer_id_);
    off_timer_id_ = 0;
    ++generation_;
    auto* timer = new OffTimer(this, generation_);
    const long id = timer_->add(timer);
    if (id < 0)
        delete timer; // the service is stopped: the backlight stays on
    else
        off_timer_id_ = id;
    backlight_on_ = true;
    TAbstractHardware::instance()->SetBacklight(1);
}

void BKL_Manager::backlightOff(uint32_t generation) {
    std::lock_guard<std::mutex> guard(lock_);
    // A key came after this timer had left the queue: its own timer is queued.
    if (generation != generation_)
        return;
    backlight_on_ = false;
    TAbstractHardware::instance()->SetBacklight(0);
    off_timer_id_ = 0;
}

bool BKL_Manager::IsOn() {
    std::lock_guard<std::mutex> guard(lock_);
    return backlight_on_;
}

long BKL_Manager::GetOffTimerId() {
    std::lock_guard<std::mutex> guard(lock_);
    return off_timer_id_;
}

} // namespace QD
