// Timer events of a line session.
//
// Each is both a session event (so that it can travel through the session
// manager's queue to the session controller's timer handling) and a timer event
// (so that a timer service runs it). A timer service owns an event from `add` on
// and deletes it after it ran; a copy posted to the session manager's queue is the
// queue's like any event. Each event keeps a pointer to its session (not owned);
// the sessions live as long as call control runs.
//
// Construction, destruction and expiry are logged at debug level on the session's
// log ("Session 1: AutoAnswerTimerEvent created" ...).
#pragma once

#include "core/qd_event.h"
#include "core/qd_timer.h"

#include <cstdint>

class QDSession;
struct SdfCallObject;

class SessionTmrEvent : public SessionEvent, public QD::TimerEventT<SessionTmrEvent> {
public:
    // Due after delay milliseconds; the timer part runs OnExpiry.
    SessionTmrEvent(unsigned long delay, QDSession* session);
    // Same session and parameter; the copy's timer part runs the copy's own OnExpiry.
    SessionTmrEvent(const SessionTmrEvent& other);
    SessionTmrEvent& operator=(const SessionTmrEvent&) = delete;
    ~SessionTmrEvent() override = default;

    QDSession* GetSession() const { return session_; }
    int32_t GetParameter() const { return parameter_; }

protected:
    virtual void OnExpiry() = 0;
    // Logs "Session <line>: <class> <what>" at debug level on the session's log.
    void Trace(const char* className, const char* what) const;

    QDSession* session_;
    int32_t parameter_;
};

// Repeats the second-call tone of a waiting call: armed on the session manager's
// due-time timer; on expiry a copy goes to the back of the session manager's
// queue, where the session controller plays the tone again when the session still
// rings with the same call object.
class SecondCallRingTimerEvent : public SessionTmrEvent {
public:
    static constexpr unsigned long DELAY_MS = 10000;

    // Keeps the session's present call object (FindCallObject; may be null).
    explicit SecondCallRingTimerEvent(QDSession* session);
    SecondCallRingTimerEvent(const SecondCallRingTimerEvent& other);
    ~SecondCallRingTimerEvent() override;

    // The call that was ringing when the timer was armed (compared only, never
    // used: it may be gone).
    SdfCallObject* GetCallObject() const { return call_; }

protected:
    void OnExpiry() override;

private:
    SdfCallObject* call_;
};

// Answers a ringing call automatically: armed on "GTimer" with the answer mode;
// on expiry posts a hook event (BN_SPEAKER for mode 1, else BN_HOOK2; hook id 2,
// the automatic answer; the session's line) to the session manager's queue, as
// long as the session still rings for the call it was armed for.
class AutoAnswerTimerEvent : public SessionTmrEvent {
public:
    static constexpr unsigned long DELAY_MS = 600;

    // ringSerial: the session's incoming-call number when armed.
    AutoAnswerTimerEvent(QDSession* session, int32_t mode, uint32_t ringSerial);
    ~AutoAnswerTimerEvent() override;

protected:
    void OnExpiry() override;

private:
    uint32_t ring_serial_;
};

// Clears a line whose call end was shown: armed on "GTimer" for the event display
// time; on expiry, when the session is still in S_State_Call_End, posts the line
// key's hook event (no text, state -1) as if the user pressed the line key.
class DisconnectTimerEvent : public SessionTmrEvent {
public:
    DisconnectTimerEvent(unsigned long delay, QDSession* session);
    ~DisconnectTimerEvent() override;

protected:
    void OnExpiry() override;
};

// Ends the special dial tone: armed on "GTimer" for the tone's length with the
// session's dial-tone generation number. On expiry a copy goes to the back of the
// session manager's queue; the session controller's timer handling calls Deliver,
// so the switch to the continuous dial tone runs on "SIP_dispatch" like every other
// change of the session's tones.
class SpecialDialTimerEvent : public SessionTmrEvent {
public:
    SpecialDialTimerEvent(unsigned long delay, QDSession* session, int32_t generation);
    SpecialDialTimerEvent(const SpecialDialTimerEvent& other);
    ~SpecialDialTimerEvent() override;

    // The session's OnSpecialDialToneTimer with the generation number.
    void Deliver();

protected:
    void OnExpiry() override;
};

// Ends the call that referred the session's call when its transferor has not
// ended it: armed on the session manager's due-time timer once the transferor has
// taken the report of the referred call's success, with the number of that wait.
// On expiry a copy goes to the back of the session manager's queue; the session
// controller's timer handling calls Deliver, so that the BYE goes on
// "SIP_dispatch" like every other request of the session.
class ReferringEndTimerEvent : public SessionTmrEvent {
public:
    // How long the transferor has to end its call itself.
    static constexpr unsigned long WAIT_MS = 5000;

    ReferringEndTimerEvent(QDSession* session, int32_t serial);
    ReferringEndTimerEvent(const ReferringEndTimerEvent& other);
    ~ReferringEndTimerEvent() override;

    // The session's OnReferringEndTimer with the number of the wait.
    void Deliver();

protected:
    void OnExpiry() override;
};
