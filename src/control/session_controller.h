// The session controller: call control above the two line sessions.
//
// The session manager creates it and hands it, on "SIP_dispatch", every key and
// hook event, every SIP event of a call and every session timer event. This class
// holds the controller's state, its do-not-disturb bit and the entry points the
// session manager calls; the line sessions and their handlers come with the
// session classes. Every entry point is virtual so that the handlers can be
// built up over it (and tests can watch the hand-over).
#pragma once

#include "core/qd_log.h"
#include "esl/esl_sync.h"

#include <atomic>
#include <cstdint>

class HookEvent;
class QDEvent;
class QDSession;
class SipEvent;
class SessionEvent;
struct SdfCallObjectKey;

enum SessionControllerState : int32_t {
    SM_Uninitialized = 0,
    SM_State_Idle = 1,
    SM_State_In_Active_Session = 2,
    SM_State_In_Conference = 3,
};

class QDSessionController : public QD::KLog {
public:
    QDSessionController();
    ~QDSessionController() override;

    // Creates what call control needs once the SIP side is started.
    virtual void Initialize();
    // 1 brings SIP up, 2 brings it down.
    virtual void BringSip(int mode);
    bool IsSipUp() const { return sip_up_.load(); }

    // A key (ButtonEvent) or hook (HookEvent) event. The dispatcher keeps
    // ownership of the event.
    virtual void DispatchHWEvent(QDEvent* event);
    // A SIP event of a call. The event holds one reference on its call object,
    // which the handler gives back.
    virtual void QDDispatchSipEvent(SipEvent* event);
    // A SIP event whose call left the call table while it waited: answers what
    // still needs an answer and gives back both references the event holds on its
    // call (its own and the one its invalidation took).
    virtual void ProcessInvalidatedTransaction(SipEvent* event);
    // A session timer event.
    virtual void ProcessTimerEvent(SessionEvent* event);

    // Mute of the sessions; stores the state in "MUTE_STATUS".
    virtual void NotifySessionsMute(bool mute);
    // Releases every call (force: also calls that are being set up).
    virtual void DropAllCalls(bool force);

    // Every session in its idle state.
    virtual bool IsIdle();
    // Lines 1 and 2 each idle or inactive, with no special state.
    virtual bool AreAllLinesIdle();

    SessionControllerState GetState() const { return state_.load(); }
    void SetState(SessionControllerState state) { state_ = state; }
    // "SM_Uninitialized", "SM_State_Idle", "SM_State_In_Active_Session",
    // "SM_State_In_Conference"; "SM_Uninitialized" for any other value.
    const char* GetStateName() const;

    // Feature bits: 1 do not disturb, 2 forwarding.
    bool IsDndOn() const { return (feature_bits_.load() & 1) != 0; }
    bool IsForwardOn() const { return (feature_bits_.load() & 2) != 0; }

    // ---- SIP up and down, do not disturb, forwarding, mute, dropping calls
    // (session_controller.cpp)
    // The published session of line 1 or 2 (null while SIP is down or for other lines).
    virtual QDSession* GetSession(uint8_t line);
    virtual QDSession* FindSessionByCallObjectKey(SdfCallObjectKey* key);
    virtual QDSession* FindSessionByCallId(const char* callId);
    virtual QDSession* FindSessionByKvCallId(const char* id);
    // The session that has a linked (peer) session, or null.
    virtual QDSession* FindLinkedSession();
    virtual bool IsAnySessionPaging();
    // Refreshes the line set and the state after a SIP event.
    virtual void UpdateAfterSipEvent(bool takeLock);
    virtual void NotifyConferenceStopped();
    virtual bool IsTransferCompletionHook(HookEvent* event);
    virtual bool IsEncryptionIdle();
    // -1 toggles, 0 off, 1 on.
    virtual void ToggleDND(int newState);
    // Bits: 1 do not disturb, 2 forwarding.
    virtual void ToggleFeatureBits(uint8_t bits);
    virtual bool RedirectRingingCall(uint8_t line, const char* destination);
    virtual void RejectRingingCall(int line);
    virtual void PrintSessions(bool toTerminal);
    virtual void PrintState(bool toTerminal);

    // ---- SIP event dispatch (sip_event_dispatch.cpp)

    // ---- Key and hook events (controller_hw_events.cpp)

    // ---- PBX-driven call actions (pbx_call_actions.cpp)
    // One line's step of the conference's encryption change is over (success or
    // failure).
    virtual void NotifyConfEncryptTrans(bool success);

protected:
    // The controller lock, held for a whole SIP or hardware event.
    ESL_Mutex lock_;
    std::atomic<bool> sip_up_;
    std::atomic<SessionControllerState> state_;
    std::atomic<uint8_t> feature_bits_;

    // ---- State of session_controller.cpp

    // ---- State of sip_event_dispatch.cpp

    // ---- State of controller_hw_events.cpp

    // ---- State of pbx_call_actions.cpp
};
