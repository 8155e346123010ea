// The system-event notifier: turns the numbered system events of the phone
// (address lookups, provisioning, SIP registration, STUN, firmware update,
// readiness) into SystemEvent objects for the UI queue.
//
// It keeps a busy mask of the activities in progress, so that "System ready"
// (reason 32) is held back while anything is busy and, after each change of the
// mask, the most important activity still running is shown again. While a user
// screen other than the idle screen or a system window is active, events wait
// in a list and are shown, in order, when the screen changes back.
//
// Busy bits: 1 SIP registration (10 sets, 11 clears), 2 DHCP lookup (15/16),
// 4 PPPoE lookup (17/18), 8 (19/20), 16 STUN lookup (24 sets and clears 32),
// 32 wrong NAT (26 sets and clears 16); 25 clears 16 and 32.
//
// Between BeginStartUp and EndStartUp the notifier does not derive "System
// ready" itself; EndStartUp posts it once when nothing is busy.
//
// OnEvent runs on the raising thread, notifyEvent on the UI thread; the busy
// mask, the start-up flag and the pending list are all guarded by one mutex, so
// each event's effects happen together.
#pragma once

#include "core/qd_event.h"
#include "core/qd_log.h"
#include "core/qd_string.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_sync.h"

#include <atomic>
#include <cstdint>
#include <list>

class SystemEvent;

// The trace group "QD7phone" of the phone object and the notifier (enabled,
// maximum level 1, format 35), created on first use.
class QD7phoneDebugGroup : public ESL_Debug_Group {
public:
    QD7phoneDebugGroup();
    static ESL_Debug_Group& instance();
};

class QDSysEventNotifier : public QD::KLog, public QD::EventListener {
public:
    // Registers with the UI manager for WindowChangedEvent.
    QDSysEventNotifier();
    // Unregisters and deletes the events still held back.
    virtual ~QDSysEventNotifier();
    QDSysEventNotifier(const QDSysEventNotifier&) = delete;
    QDSysEventNotifier& operator=(const QDSysEventNotifier&) = delete;

    // Reports one system event.
    void OnEvent(int reason);
    // Opens the start-up window; always true.
    bool BeginStartUp();
    // Closes it; posts "System ready" when nothing is busy.
    void EndStartUp();

    // A WindowChangedEvent: when no user screen is active any more, the events
    // held back are shown in order.
    void notifyEvent(QDEvent* event) override;

    // "Registering: Yes; Dhcp lookup: No; PPPoE lookup: No; Stun lookup: No; "
    QD::String GetBusyText();
    uint32_t GetBusyMask();

private:
    bool UpdateBusyMask(int reason);
    void PostBusyState(int reason);
    void PostReason(int reason);
    void PostEvent(SystemEvent* event);

    uint32_t busy_mask_;
    bool start_up_;
    // The reason of the event posted last (0 before any): the end of the start-up
    // does not say "System ready" a second time in a row.
    std::atomic<int> last_posted_{0};
    std::list<SystemEvent*> pending_;
    ESL_Mutex mutex_;
};
