// The hold reminder: while a call waits on hold, the hold tone sounds once every
// 30 clock ticks.
//
// It listens to the clock tick (QD::TimeEvent) and to plain telephony events
// (exact type: a ParkEvent never reaches it). A line put on hold while no line
// was held starts the count again; a second line put on hold meanwhile does
// not; when no line is held any more the tones stop and the count goes on. The
// UI thread keeps one while its loop runs; it runs on the UI thread only.
#pragma once

#include "core/qd_event.h"

#include <cstdint>

namespace QD {

class UIManagerImpl;

class HoldNotifier : public EventListener {
public:
    enum { REMINDER_TICKS = 30 };

    // Subscribes to the manager's ticks and telephony events.
    explicit HoldNotifier(UIManagerImpl* ui);
    // Takes back both subscriptions.
    virtual ~HoldNotifier();

    HoldNotifier(const HoldNotifier&) = delete;
    HoldNotifier& operator=(const HoldNotifier&) = delete;

    void notifyEvent(QDEvent* event) override;

    int ticks() const { return ticks_; }
    bool onHold(int line) const { return line >= 1 && line <= 2 && on_hold_[line - 1] != 0; }

private:
    UIManagerImpl* ui_;
    int32_t ticks_ = 0;
    uint8_t on_hold_[2] = {0, 0};
};

} // namespace QD
