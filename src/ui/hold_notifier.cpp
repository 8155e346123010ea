#include "ui/hold_notifier.h"

#include "core/qd_session_base.h"
#include "core/qd_telephony_event.h"
#include "ui/display_clock.h"
#include "ui/ui_manager.h"

#include <typeinfo>

namespace QD {

HoldNotifier::HoldNotifier(UIManagerImpl* ui) : ui_(ui) {
    ui_->AddListener(this, typeid(TimeEvent));
    ui_->AddListener(this, typeid(TelephonyEvent));
}

HoldNotifier::~HoldNotifier() { ui_->RemoveListener(this); }

void HoldNotifier::notifyEvent(QDEvent* event) {
    if (dynamic_cast<TimeEvent*>(event)) {
        if (++ticks_ < REMINDER_TICKS)
            return;
        ticks_ = 0;
        if (on_hold_[0] || on_hold_[1])
            ui_->GetCallOps()->PlayHoldTone();
        return;
    }
    auto* telephony = dynamic_cast<TelephonyEvent*>(event);
    if (!telephony)
        return;
    const int type = telephony->GetType();
    if (type != QD_Tel_OnHold_Ev_Type && type != QD_Tel_OffHold_Ev_Type)
        return;
    QDSessionBase* session = telephony->GetSession();
    const int line = session ? session->GetLine() : 0;
    if (line < 1 || line > 2)
        return;
    if (type == QD_Tel_OnHold_Ev_Type) {
        if (!on_hold_[0] && !on_hold_[1])
            ticks_ = 0;
        on_hold_[line - 1] = 1;
    } else {
        on_hold_[line - 1] = 0;
    }
}

} // namespace QD
