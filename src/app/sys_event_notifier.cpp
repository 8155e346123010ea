#include "app/sys_event_notifier.h"

#include "core/qd_telephony_event.h"
#include "esl/esl_singleton.h"
#include "ui/ui_manager.h"
#include "ui/window_events.h"

#include <typeinfo>

namespace {

constexpr int kSystemReady = 32;

constexpr uint32_t kRegistering = 1;
constexpr uint32_t kDhcpLookup = 2;
constexpr uint32_t kPppoeLookup = 4;
constexpr uint32_t kBit8 = 8;
constexpr uint32_t kStunLookup = 16;
constexpr uint32_t kStunWrongNat = 32;

// Reasons after which the activity still running is shown again.
bool changes_busy_state(int reason) {
    switch (reason) {
    case 10: case 11: case 15: case 16: case 17: case 18: case 19: case 20: case 24: case 25: case 26:
        return true;
    default:
        return false;
    }
}

} // namespace

QD7phoneDebugGroup::QD7phoneDebugGroup() : ESL_Debug_Group("QD7phone", true, 1, DEFAULT_FORMAT) {}

ESL_Debug_Group& QD7phoneDebugGroup::instance() { return *ESL_Singleton<QD7phoneDebugGroup>::instance(); }

QDSysEventNotifier::QDSysEventNotifier()
    : QD::KLog(&QD7phoneDebugGroup::instance()), busy_mask_(0), start_up_(false) {
    QD::UIManager::instance()->AddListener(this, typeid(QD::WindowChangedEvent));
}

QDSysEventNotifier::~QDSysEventNotifier() {
    QD::UIManager::instance()->RemoveListener(this);
    ESL_Guard<ESL_Mutex> guard(mutex_);
    for (SystemEvent* event : pending_)
        delete event;
    pending_.clear();
}

void QDSysEventNotifier::OnEvent(int reason) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    if (busy_mask_ != 0 && reason == kSystemReady) {
        info("Ignoring ready event: system is busy.");
        diag("%s", GetBusyText().c_str());
        return;
    }
    if (QD::UIManager::instance()->IsActive()) {
        // Shown when the user leaves the screen; the busy mask follows then.
        pending_.push_back(new SystemEvent(reason));
        return;
    }
    if (UpdateBusyMask(reason)) {
        PostReason(reason);
        PostBusyState(reason);
    } else {
        diag("Ignored event %d. System has this state already.", reason);
    }
}

bool QDSysEventNotifier::BeginStartUp() {
    debug("event notifier: begin start up");
    ESL_Guard<ESL_Mutex> guard(mutex_);
    start_up_ = true;
    return true;
}

void QDSysEventNotifier::EndStartUp() {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    debug("event notifier: end start up(%d)", static_cast<int>(busy_mask_));
    start_up_ = false;
    // Straight to the UI: the start-up ends on the idle screen. A phone that
    // has just said so (no registration to wait for) is not told twice.
    if (busy_mask_ == 0 && last_posted_.load() != kSystemReady)
        PostReason(kSystemReady);
}

void QDSysEventNotifier::notifyEvent(QDEvent*) {
    if (QD::UIManager::instance()->IsActive())
        return;
    ESL_Guard<ESL_Mutex> guard(mutex_);
    while (!pending_.empty()) {
        SystemEvent* event = pending_.front();
        pending_.pop_front();
        int reason = event->reason();
        // Shown even when it no longer changes the busy state.
        PostEvent(event);
        UpdateBusyMask(reason);
        PostBusyState(reason);
    }
}

uint32_t QDSysEventNotifier::GetBusyMask() {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    return busy_mask_;
}

QD::String QDSysEventNotifier::GetBusyText() {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    QD::String text;
    text += (busy_mask_ & kRegistering) ? "Registering: Yes; " : "Registering: No; ";
    text += (busy_mask_ & kDhcpLookup) ? "Dhcp lookup: Yes; " : "Dhcp lookup: No; ";
    text += (busy_mask_ & kPppoeLookup) ? "PPPoE lookup: Yes; " : "PPPoE lookup: No; ";
    text += (busy_mask_ & (kStunLookup | kStunWrongNat)) ? "Stun lookup: Yes; " : "Stun lookup: No; ";
    return text;
}

bool QDSysEventNotifier::UpdateBusyMask(int reason) {
    uint32_t before = busy_mask_;
    switch (reason) {
    case 10: busy_mask_ |= kRegistering; break;
    case 11: busy_mask_ &= ~kRegistering; break;
    case 15: busy_mask_ |= kDhcpLookup; break;
    case 16: busy_mask_ &= ~kDhcpLookup; break;
    case 17: busy_mask_ |= kPppoeLookup; break;
    case 18: busy_mask_ &= ~kPppoeLookup; break;
    case 19: busy_mask_ |= kBit8; break;
    case 20: busy_mask_ &= ~kBit8; break;
    case 24:
        if (!(busy_mask_ & kStunLookup))
            busy_mask_ = (busy_mask_ & ~kStunWrongNat) | kStunLookup;
        break;
    case 26:
        if (!(busy_mask_ & kStunWrongNat))
            busy_mask_ = (busy_mask_ & ~kStunLookup) | kStunWrongNat;
        break;
    case 25: busy_mask_ &= ~(kStunLookup | kStunWrongNat); break;
    default:
        // No busy meaning: always shown.
        return true;
    }
    if (busy_mask_ == before)
        return false;
    diag("%s", GetBusyText().c_str());
    return true;
}

void QDSysEventNotifier::PostBusyState(int reason) {
    if (!changes_busy_state(reason))
        return;
    if (busy_mask_ == 0) {
        if (!start_up_)
            PostReason(kSystemReady);
        return;
    }
    if ((busy_mask_ & kDhcpLookup) && reason != 15)
        PostReason(15);
    else if ((busy_mask_ & kPppoeLookup) && reason != 17)
        PostReason(17);
    else if ((busy_mask_ & kStunLookup) && reason != 24)
        PostReason(24);
    else if ((busy_mask_ & kStunWrongNat) && reason != 26)
        PostReason(26);
    else if ((busy_mask_ & kBit8) && reason != 19)
        PostReason(19);
    else if ((busy_mask_ & kRegistering) && reason != 10)
        PostReason(10);
}

void QDSysEventNotifier::PostReason(int reason) { PostEvent(new SystemEvent(reason)); }

void QDSysEventNotifier::PostEvent(SystemEvent* event) {
    info("Post event: %s", event->dump().c_str());
    last_posted_ = event->reason();
    QD::UIManager::instance()->Post(event, false);
}
