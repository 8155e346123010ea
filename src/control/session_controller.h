// The session controller: call control above the two line sessions.
//
// The session manager creates it and hands it, on "SIP_dispatch", every key and
// hook event, every SIP event of a call and every session timer event. This class
// holds the controller's state, its do-not-disturb bit and the entry points the
// session manager calls; the line sessions and their handlers come with the
// session classes. Every entry point is virtual so that the handlers can be
// built up over it (and tests can watch the hand-over).
#pragma once

#include "control/pbx_notify.h"
#include "core/qd_log.h"
#include "core/qd_string.h"
#include "esl/esl_sync.h"

#include "core/qd_event.h"
#include "core/qd_timer.h"

#include <atomic>
#include <cstdint>
#include <memory>

class HookEvent;
class QDEvent;
class QDPageReceiver;
class QDSession;
class SipEvent;
struct SdfCallObject;
struct SdfCallObjectKey;

// The controller's set of lines (lines 1 and 2 only): a flag per line and the
// number of lines set. The hook controller fills it with its ACTIVE lines.
class LineSet {
public:
    LineSet() { Clear(); }

    void Clear() {
        count_ = 0;
        flags_[0] = flags_[1] = 0;
    }
    // Lines other than 1 and 2 are ignored; a line already in the set is not
    // counted again.
    void Add(uint8_t line) {
        if (line < 1 || line > 2 || flags_[line - 1])
            return;
        flags_[line - 1] = 1;
        ++count_;
    }
    void Remove(uint8_t line) {
        if (line < 1 || line > 2 || !flags_[line - 1])
            return;
        flags_[line - 1] = 0;
        --count_;
    }
    bool Contains(uint8_t line) const { return line >= 1 && line <= 2 && flags_[line - 1] != 0; }
    uint32_t Count() const { return count_; }
    // The lowest line of the set, 0 when it is empty.
    uint8_t First() const { return flags_[0] ? 1 : flags_[1] ? 2 : 0; }

private:
    uint32_t count_;
    uint8_t flags_[2];
};

// Forward modes (the "FWD_CONDITION" setting): 0 none configured.
enum ForwardMode : uint8_t {
    FWD_NONE = 0,
    FWD_ALL = 1,
    FWD_NO_ANSW = 2,
    FWD_BUSY = 3,
};

// A call of a line session named by its call-object key (with a reference of its
// own), so that a call that ended meanwhile is never taken for the session's
// current one. The timer events that act on a call later carry one.
class SessionCallMark {
public:
    SessionCallMark(QDSession* session, SdfCallObject* call);
    SessionCallMark(const SessionCallMark& other);
    ~SessionCallMark();
    SessionCallMark& operator=(const SessionCallMark&) = delete;

    QDSession* GetSession() const { return session_; }
    // The key of the call (null when the call gave none).
    SdfCallObjectKey* GetCallKey() const { return key_; }
    // True when the session's current call is the marked one.
    bool IsSameCall(QDSession* session) const;

private:
    QDSession* session_;
    SdfCallObjectKey* key_;
};

// The no-answer forward of a ringing call: armed on the session manager's
// due-time timer when a call starts ringing while forwarding on no answer is on.
// When it expires a copy goes through the session manager's queue to the
// controller, which forwards the call when the same call still rings.
class ForwardTimerEvent : public SessionEvent, public QD::TimerEventT<ForwardTimerEvent>, public SessionCallMark {
public:
    // How long an unanswered call rings before it is forwarded.
    static constexpr unsigned long RING_TIME_MS = 20000;

    ForwardTimerEvent(unsigned long delayMs, QDSession* session, SdfCallObject* call);
    ForwardTimerEvent(const ForwardTimerEvent& other);
    ForwardTimerEvent& operator=(const ForwardTimerEvent&) = delete;

private:
    // Expiry on the timer's thread: a copy of the event is posted to the queue.
    void OnExpiry();
};

// The end of the consultation call of a transfer that succeeded: the target's
// new call replaces it, and a target that does not know the replacing (or does
// not act on it) leaves it up. Armed on the session manager's due-time timer when
// the transfer's NOTIFY reports success; when it expires a copy goes through the
// session manager's queue to the controller, which ends the consultation call
// itself when its session still carries it, set aside by the transfer.
class ConsultationEndTimerEvent : public SessionEvent,
                                  public QD::TimerEventT<ConsultationEndTimerEvent>,
                                  public SessionCallMark {
public:
    // How long the target has to end the consultation call.
    static constexpr unsigned long WAIT_MS = 5000;

    ConsultationEndTimerEvent(QDSession* consult, SdfCallObject* call);
    ConsultationEndTimerEvent(const ConsultationEndTimerEvent& other);
    ConsultationEndTimerEvent& operator=(const ConsultationEndTimerEvent&) = delete;

private:
    // Expiry on the timer's thread: a copy of the event is posted to the queue.
    void OnExpiry();
};

// The wait of a transfer for the outcome of its REFER (the answer to it, then the
// NOTIFY that reports the new call): armed on the session manager's due-time
// timer when the REFER goes out. When it expires a copy goes through the session
// manager's queue to the controller, which counts the transfer as refused when
// the same REFER still waits (the hook controller's number of it).
class ReferOutcomeTimerEvent : public SessionEvent, public QD::TimerEventT<ReferOutcomeTimerEvent> {
public:
    // How long a REFER may wait for its outcome.
    static constexpr unsigned long WAIT_MS = 32000;

    explicit ReferOutcomeTimerEvent(uint32_t refer);
    ReferOutcomeTimerEvent(const ReferOutcomeTimerEvent& other);
    ReferOutcomeTimerEvent& operator=(const ReferOutcomeTimerEvent&) = delete;

    uint32_t GetRefer() const { return refer_; }

private:
    // Expiry on the timer's thread: a copy of the event is posted to the queue.
    void OnExpiry();

    uint32_t refer_;
};

// What the controller asks of the session manager: responses and requests on a
// call and call-log entries. The default forwards each to the session manager
// that exists (QDSessionManager::Current()); tests install their own.
class ControllerSender {
public:
    virtual ~ControllerSender() = default;
    virtual bool SendResponse(SdfCallObject* call, const char* method, uint16_t status);
    virtual bool SendResponseLogged(SdfCallObject* call, const char* method, uint16_t status);
    virtual bool DoSendResponse(SdfCallObject* call, const char* method, uint16_t status);
    virtual bool Send2XXResponse(SdfCallObject* call, const char* method, uint16_t status, bool hold,
                                 const char* body);
    virtual bool Send302Response(SdfCallObject* call, const char* method, const char* destination);
    virtual bool SendAck(SdfCallObject* call);
    virtual bool SendBye(SdfCallObject* call);
    virtual bool RejectRequest(SdfCallObject* call, uint16_t status);
    virtual void LogRejectedCall(SdfCallObject* call);
    virtual void LogMissedCallObject(SdfCallObject* call);
};

enum SessionControllerState : int32_t {
    SM_Uninitialized = 0,
    SM_State_Idle = 1,
    SM_State_In_Active_Session = 2,
    SM_State_In_Conference = 3,
};

class QDSessionController : public QD::KLog, public PbxCallActions {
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
    // A SIP event of a call: a new call is offered to a free line session (or
    // answered here), any other event goes to the session of its call. The call
    // table keeps the call alive; only a new call's INVITE and a NOTIFY in a
    // dialog carry a reference of their own, which is given back exactly once
    // (here or by the session that takes the event).
    virtual void QDDispatchSipEvent(SipEvent* event);
    // A SIP event whose call left the call table while it waited: answers what
    // still needs an answer and gives back the reference its invalidation took
    // (and the INVITE's or NOTIFY's own).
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
    // The published session of line 1 or 2 (null while SIP is down or for other
    // lines). Takes no lock.
    virtual QDSession* GetSession(uint8_t line);
    // The first SIP session whose current call key (or, when it has a current key,
    // whose auxiliary key) equals the key.
    virtual QDSession* FindSessionByCallObjectKey(SdfCallObjectKey* key);
    // The first SIP session whose current call's Call-ID equals the text, as given
    // or %XX-decoded.
    virtual QDSession* FindSessionByCallId(const char* callId);
    // The first SIP session whose PBX call id equals the text (null text: none).
    virtual QDSession* FindSessionByKvCallId(const char* id);
    // The session that has a linked (peer) session, or null.
    virtual QDSession* FindLinkedSession();
    virtual bool IsAnySessionPaging();
    // The first published session in S_State_Idle, or null.
    virtual QDSession* FindIdleSession();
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
    // "ALL", "NO_ANSW", "BUSY"; "UNKNOWN" for any other mode.
    const char* GetForwardModeName() const;
    uint8_t GetForwardMode() const { return forward_mode_.load(); }
    // The forward key copies "FWD_CONDITION" here when it switches forwarding on.
    void SetForwardMode(uint8_t mode) { forward_mode_ = mode; }
    // The lines that were ACTIVE after the last SIP event.
    LineSet GetLineSet() const;
    // The paging receiver (null before Initialize).
    QDPageReceiver* GetPageReceiver() const { return page_receiver_; }
    // The sender and call log the controller uses (null: the session manager's).
    // The sender must outlive its use; returns the one before.
    ControllerSender* SetSender(ControllerSender* sender);
    ControllerSender& Sender();

    // ---- SIP event dispatch (sip_event_dispatch.cpp)
    // Answers the session's ringing call on the path of the mode: "default" its
    // call key, "headset" the secondary hook, "speaker" the speaker; the hook event
    // goes at once to the key and hook handling. False for other modes.
    virtual bool SetAudioPath(const char* mode, QDSession* session);
    // Whether a line session holds the call (as its current call or the one a
    // transfer set aside); takes the controller lock, so any thread may ask.
    virtual bool HasSessionForCall(SdfCallObject* call);

    // ---- Key and hook events (controller_hw_events.cpp)
    // Phone-wide buttons (do not disturb, forwarding, mute, encryption); true
    // when the event was served here. Hook events are never served here.
    bool ProcessFeatureButton(QDEvent* event);
    // The handlers of the controller's state, after the line table took the event.
    void ProcessHookWhenIdle(HookEvent* event);
    void ProcessButtonWhenIdle(ButtonEvent* event);
    void ProcessHookWhenInSession(HookEvent* event);
    void ProcessButtonWhenInSession(ButtonEvent* event);
    void ProcessHookWhenInConference(HookEvent* event);
    void ProcessButtonWhenInConference(ButtonEvent* event);
    // The transfer key, and a hang-up that completes a transfer: starts a
    // transfer with a consultation call or completes the one in progress.
    void ProcessTransferButton(HookEvent* event);

    // ---- PBX-driven call actions (pbx_call_actions.cpp)
    // The PBX names a call by its PBX call id ("kv_call_id"). Each action takes the
    // controller lock for its whole run and gives false when it could not be done.
    // Silent monitoring (silent true) or barge-in of the supervisor on that call: a
    // free line calls the supervisor and joins the call in a local conference; a
    // later request of the same supervisor switches the mode by re-INVITE. On
    // failure errorCode and errorText hold the answer for the PBX ("503" "Line not
    // available", "515" "No session with kvCallID=...", "514" "Line on hold").
    bool ActionMonitorCall(const char* supervisorUri, const char* kvCallId, QD::String& errorCode,
                                   QD::String& errorText, bool silent) override;
    // Answers the ringing call on the audio path of the mode ("default",
    // "headset", "speaker").
    bool ActionAnswerCall(const char* kvCallId, const char* mode) override;
    // Ends the call, or every call of the local conference it belongs to.
    bool ActionDisconnectCall(const char* kvCallId, bool wholeConference) override;
    // Holds (true) or retrieves (false) the call.
    bool ActionHoldCall(const char* kvCallId, bool hold) override;
    // Switches the call's encryption; the session's answer.
    bool ActionEncryptCall(const char* kvCallId, bool on) override;
    // Presses a key as the user would (a dial-pad key also plays its tone locally).
    bool ActionPressButton(int32_t button) override;
    // The conference encryption transaction: the lines of the local conference
    // change their encryption together, and a line that succeeded is turned back
    // when another fails. Begin opens it (false when a conference line is not in
    // a call); sessions report each line's outcome to Notify.
    virtual bool BeginConfEncryptTrans();
    virtual void NotifyConfEncryptTrans(int line, bool success);
    virtual void EndConfEncryptTrans();
    virtual void RollbackConfEncryptTrans();
    // 0 none, 1 encrypting, 2 switching encryption off.
    int GetConfEncryptTrans() const { return conf_encrypt_trans_.load(); }
    // Step of line 1 or 2: 0 not taking part, 1 pending, 2 failed, 3 being undone,
    // 4 succeeded; 0 for other lines.
    int GetConfEncryptStep(int line) const {
        return line == 1 || line == 2 ? conf_encrypt_line_[line - 1].load() : 0;
    }

protected:
    // The controller lock, held for a whole SIP or hardware event.
    ESL_Mutex lock_;
    std::atomic<bool> sip_up_;
    std::atomic<SessionControllerState> state_;
    std::atomic<uint8_t> feature_bits_;

    // ---- State of session_controller.cpp
    // A line session for the line (Initialize); tests make their own.
    virtual QDSession* CreateSession(signed char line);
    // The paging receiver (Initialize). It takes the fixed paging port: tests that
    // run beside others on one host make none.
    virtual QDPageReceiver* CreatePageReceiver();
    // Releases a ringing session: 603 (or, without a call, an error line), a
    // rejected-call entry, the line's RINGING state cleared, unit-test channel 27.
    void RejectRinging(QDSession* session);
    // Sets SM_State_Idle when no line is ACTIVE.
    void IdleWhenNoActiveLine();
    // Hands a press of the line's call key to the hook controller, then to the session.
    void PressLineKey(QDSession* session);
    void ProcessForwardTimer(ForwardTimerEvent* event);
    // The REFER of the transfer got no outcome in time: refused.
    void ProcessReferOutcomeTimer(ReferOutcomeTimerEvent* event);
    // The consultation call of a transfer that succeeded is still up: it ends
    // here, as at the user's hang-up.
    void ProcessConsultationEndTimer(ConsultationEndTimerEvent* event);
    // Ends a transferred consultation call that waits for the target to end it
    // (BYE, its session released) and lets its line go.
    void EndWaitingConsultation(QDSession* consult);

    QDSession* owned_[2];
    std::atomic<QDSession*> published_[2];
    QDPageReceiver* page_receiver_;
    LineSet line_set_;
    std::atomic<uint8_t> forward_mode_;
    std::atomic<int32_t> conf_encrypt_trans_;
    std::atomic<int32_t> conf_encrypt_line_[2];
    std::atomic<ControllerSender*> sender_;

    // ---- State of sip_event_dispatch.cpp
    void OfferNewCall(SipEvent* event);
    void RouteCallEvent(SipEvent* event);
    void ConfirmPark(SdfCallObject* call);
    void ReleaseCall(QDSession* session, SipEvent* event);
    // The consultation call of the transfer whose REFER still waits for its
    // outcome on the call of the line: that call ends, and the transfer with it.
    // Null when the line's call is no such transferred call, or the consultation
    // call is not placed.
    QDSession* ConsultationLeftUnfinished(uint8_t line);
    void ReferResult(QDSession* session, SipEvent* event);
    void NotifyInDialog(QDSession* session, SdfCallObject* call);
    // Ends a transfer the far end refused, in its answer to the REFER or in a
    // NOTIFY (shown: the transferred session already told the screen).
    void EndRefusedTransfer(QDSession* transferred, QDSession* consult, bool shown);
    // The consultation call of a transfer that ended unfinished goes on as an
    // ordinary call of its line (a connected one with its media, the call in
    // progress; one not connected ends as a failed call).
    void ResumeConsultation(QDSession* consult);
    // The consultation call resumed on the speaker that the phone switched on by
    // itself, every hook being on (the user had left to complete the transfer).
    std::unique_ptr<SessionCallMark> unattended_;
    // The session's call is that one, its line still the line in use on the
    // speaker alone (neither handset nor headset taken up since).
    bool IsUnattendedCall(QDSession* session) const;
    void EndLocalConferenceAfterNotify();
    // The transfer succeeded: the end of its consultation call is awaited, for a while.
    void AwaitConsultationEnd(QDSession* consult);
    // A press of the session's line key for the session, then the hook controller.
    void PressLineKeyAsSession(QDSession* session);

    // ---- State of controller_hw_events.cpp
    // The conference key outside a conference.
    void StartConferenceByKey(ButtonEvent* event);
    // The hold key in a conference.
    void HoldConferenceByKey();
    // Completes the transfer in progress; true when it was completed.
    bool CompleteTransferByKey(HookEvent* event);
    // Marks the transfer as waiting for the outcome of the REFER that just went
    // out, and arms the end of that wait.
    void AwaitReferOutcome();

    // ---- State of pbx_call_actions.cpp (the conference encryption transaction and
    // the steps of lines 1 and 2 are the members above)
};
