// Session timers and dial tones of a line session.
#include "session/session_timers.h"

#include "audio/audio_manager.h"
#include "core/qd_button.h"
#include "esl/esl_singleton.h"
#include "session/session.h"
#include "session/session_services.h"

#include <mutex>
#include <set>

namespace {

// The sessions that exist. Timer events may outlive their session (a test's
// session, or the sessions at shut-down while timer services still hold events):
// they look their session up here, under the lock, before they touch it.
std::recursive_mutex& live_lock() {
    static std::recursive_mutex lock;
    return lock;
}
std::set<const QDSession*>& live_sessions() {
    static std::set<const QDSession*> sessions;
    return sessions;
}

// Holds the lock; the session, or null when it is gone.
class LiveSession {
public:
    explicit LiveSession(QDSession* session) : guard_(live_lock()) {
        session_ = session && live_sessions().count(session) ? session : nullptr;
    }
    QDSession* get() const { return session_; }

private:
    std::lock_guard<std::recursive_mutex> guard_;
    QDSession* session_;
};

} // namespace

QDSession::TimerLink::TimerLink(const QDSession* session) : session_(session) {
    std::lock_guard<std::recursive_mutex> guard(live_lock());
    live_sessions().insert(session_);
}

QDSession::TimerLink::~TimerLink() {
    std::lock_guard<std::recursive_mutex> guard(live_lock());
    live_sessions().erase(session_);
}

// ------------------------------------------------------------------ timer events

SessionTmrEvent::SessionTmrEvent(unsigned long delay, QDSession* session)
    : SessionEvent(), QD::TimerEventT<SessionTmrEvent>(delay, this, &SessionTmrEvent::OnExpiry), session_(session),
      parameter_(0) {}

SessionTmrEvent::SessionTmrEvent(const SessionTmrEvent& other)
    : SessionEvent(other), QD::TimerEventT<SessionTmrEvent>(other), session_(other.session_),
      parameter_(other.parameter_) {
    // The copied timer part still points at the original.
    object_ = this;
}

void SessionTmrEvent::Trace(const char* className, const char* what) const {
    LiveSession live(session_);
    if (QDSession* session = live.get())
        session->debug("Session %c: %s %s", session->GetLineChar(), className, what);
}

// --- second-call ring

SecondCallRingTimerEvent::SecondCallRingTimerEvent(QDSession* session)
    : SessionTmrEvent(DELAY_MS, session), call_(session ? session->FindCallObject(false) : nullptr) {
    Trace("SecondCallRingTimerEvent", "created");
}

SecondCallRingTimerEvent::SecondCallRingTimerEvent(const SecondCallRingTimerEvent& other)
    : SessionTmrEvent(other), call_(other.call_) {
    Trace("SecondCallRingTimerEvent", "created");
}

SecondCallRingTimerEvent::~SecondCallRingTimerEvent() { Trace("SecondCallRingTimerEvent", "destroyed"); }

void SecondCallRingTimerEvent::OnExpiry() {
    Trace("SecondCallRingTimerEvent", "fired");
    QDSessionServices::get()->PostEvent(new SecondCallRingTimerEvent(*this), false);
}

// --- automatic answer

AutoAnswerTimerEvent::AutoAnswerTimerEvent(QDSession* session, int32_t mode, uint32_t ringSerial)
    : SessionTmrEvent(DELAY_MS, session), ring_serial_(ringSerial) {
    parameter_ = mode;
    Trace("AutoAnswerTimerEvent", "created");
}

AutoAnswerTimerEvent::~AutoAnswerTimerEvent() { Trace("AutoAnswerTimerEvent", "destroyed"); }

void AutoAnswerTimerEvent::OnExpiry() {
    Trace("AutoAnswerTimerEvent", "fired");
    LiveSession live(session_);
    QDSession* session = live.get();
    if (!session)
        return;
    // A call that stopped ringing (cancelled, answered, replaced by a new call)
    // must not be answered: the key would take the phone off hook instead.
    if (session->GetState() != S_State_Ringing || session->ring_serial_.load() != ring_serial_) {
        session->diag("Session %c: AutoAnswerTimerEvent ignored - the call no longer rings.", session->GetLineChar());
        return;
    }
    auto* hook = new HookEvent(parameter_ == 1 ? BN_SPEAKER : BN_HOOK2, nullptr, HookEvent::HookId(2));
    hook->SetLine(session->GetLine());
    QDSessionServices::get()->PostEvent(hook, false);
}

// --- disconnect after the call end was shown

DisconnectTimerEvent::DisconnectTimerEvent(unsigned long delay, QDSession* session)
    : SessionTmrEvent(delay, session) {
    Trace("DisconnectTimerEvent", "created");
}

DisconnectTimerEvent::~DisconnectTimerEvent() { Trace("DisconnectTimerEvent", "destroyed"); }

void DisconnectTimerEvent::OnExpiry() {
    Trace("DisconnectTimerEvent", "fired");
    LiveSession live(session_);
    QDSession* session = live.get();
    if (!session)
        return;
    if (session->GetState() != S_State_Call_End) {
        session->diag("Session %c : DisconnectTimerEvent ignored - not in call end state.", session->GetLineChar());
        return;
    }
    QDSessionServices* services = QDSessionServices::get();
    services->PostEvent(new HookEvent(services->GetLineButton(session->GetLine()), nullptr, -1), false);
}

// --- end of the special dial tone

SpecialDialTimerEvent::SpecialDialTimerEvent(unsigned long delay, QDSession* session, int32_t generation)
    : SessionTmrEvent(delay, session) {
    parameter_ = generation;
    Trace("SpecialDialTimerEvent", "created");
}

SpecialDialTimerEvent::SpecialDialTimerEvent(const SpecialDialTimerEvent& other) : SessionTmrEvent(other) {
    Trace("SpecialDialTimerEvent", "created");
}

SpecialDialTimerEvent::~SpecialDialTimerEvent() { Trace("SpecialDialTimerEvent", "destroyed"); }

void SpecialDialTimerEvent::OnExpiry() {
    Trace("SpecialDialTimerEvent", "fired");
    QDSessionServices::get()->PostEvent(new SpecialDialTimerEvent(*this), false);
}

void SpecialDialTimerEvent::Deliver() {
    LiveSession live(session_);
    if (QDSession* session = live.get())
        session->OnSpecialDialToneTimer(parameter_);
}

// --- end of the call that referred ours

ReferringEndTimerEvent::ReferringEndTimerEvent(QDSession* session, int32_t serial)
    : SessionTmrEvent(WAIT_MS, session) {
    parameter_ = serial;
    Trace("ReferringEndTimerEvent", "created");
}

ReferringEndTimerEvent::ReferringEndTimerEvent(const ReferringEndTimerEvent& other) : SessionTmrEvent(other) {
    Trace("ReferringEndTimerEvent", "created");
}

ReferringEndTimerEvent::~ReferringEndTimerEvent() { Trace("ReferringEndTimerEvent", "destroyed"); }

void ReferringEndTimerEvent::OnExpiry() {
    Trace("ReferringEndTimerEvent", "fired");
    QDSessionServices::get()->PostEvent(new ReferringEndTimerEvent(*this), false);
}

void ReferringEndTimerEvent::Deliver() {
    LiveSession live(session_);
    if (QDSession* session = live.get())
        session->OnReferringEndTimer(parameter_);
}

void QDSession::StartDisconnectTimer(unsigned long delayMs) {
    auto* timer = new DisconnectTimerEvent(delayMs, this);
    if (ESL_Singleton<QD::Timer>::instance()->add(timer) < 0) {
        warning("Session %c: the line is not cleared later (the global timer is stopped).", GetLineChar());
        delete timer;
    }
}

// ------------------------------------------------------------------ dial tones

void QDSession::StartTone(int tone) {
    // A silent-monitoring session (one with a peer) plays no tones.
    if (GetPeerSession())
        return;
    QDbaseSession::StartTone(tone);
}

void QDSession::StartSpecialDialTone() {
    if (!UsesSpecialDialTone(QDSessionServices::get()->IsMessageWaiting())) {
        StartTone(DialTone);
        return;
    }
    StartTone(SpecialDialTone);
    int32_t length = AudioManager::instance()->GetSpecialDialToneLength();
    debug("Session %c: special dial tone length is %dms", GetLineChar(), length);
    ++dial_tone_generation_;
    auto* timer = new SpecialDialTimerEvent(static_cast<unsigned long>(length > 0 ? length : 0), this,
                                            dial_tone_generation_);
    if (ESL_Singleton<QD::Timer>::instance()->add(timer) < 0) {
        // The global timer is stopped: nothing would end the special tone.
        delete timer;
        StartTone(DialTone);
        return;
    }
    special_dial_tone_active_ = 1;
    diag("Session %c: started special dial tone", GetLineChar());
}

void QDSession::OnSpecialDialToneTimer(int32_t generation) {
    if (generation != dial_tone_generation_) {
        debug("Session %c: ignored dial tone event", GetLineChar());
        return;
    }
    debug("Session %c: switching dial tone to continuous", GetLineChar());
    special_dial_tone_active_ = 0;
    StartTone(DialTone);
}

void QDSession::CancelDialTone() {
    if (special_dial_tone_active_) {
        ++dial_tone_generation_;
        special_dial_tone_active_ = 0;
        debug("Session %c: cancelled dial tone event", GetLineChar());
    }
    QDbaseSession::StopTone();
}
