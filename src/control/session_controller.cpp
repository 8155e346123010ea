// The session controller: the two line sessions and the paging receiver, SIP up
// and down, do not disturb, forwarding, mute, dropping every call, the status
// prints, the session timer events and the session look-ups.
#include "control/session_controller.h"

#include "config/config_guards.h"
#include "config/usable_settings.h"
#include "control/media_hook_controller.h"
#include "control/session_manager.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_exception.h"
#include "core/qd_sip_event.h"
#include "core/qd_telephony_event.h"
#include "core/terminal.h"
#include "core/ui_event_sink.h"
#include "core/ut_log.h"
#include "rtp/rtp_info.h"
#include "rtp/rtp_manager.h"
#include "session/session.h"
#include "session/session_timers.h"
#include "sip/call_object_keys.h"
#include "sip/page_receiver.h"
#include "sip/sip_debug_group.h"
#include "sip/sip_headers.h"
#include "sipstack/sdf_toolkit.h"

#include <cstring>

namespace {

// Unit-test channels.
constexpr unsigned kUtFeatures = 19; // "DND_ON", "DND_OFF"
constexpr unsigned kUtDeclined = 27; // the line of a declined or rejected call

// The controller whose sessions the line and hook controller finds.
std::atomic<QDSessionController*> lookup_owner{nullptr};

QDSession* LookupSession(uint8_t line)
{
    QDSessionController* controller = lookup_owner.load();
    return controller ? controller->GetSession(line) : nullptr;
}

// The records of the lines' calls for the RTP statistics monitor: the
// published session of each line, while its media is open.
class LineRtpStatistics : public QD::RtpLineStatistics {
public:
    bool AppendLineRecord(uint16_t line, std::vector<RtpInfo>& records) override
    {
        QDSessionController* controller = lookup_owner.load();
        QDSession* session = controller && line <= 2 ? controller->GetSession(uint8_t(line)) : nullptr;
        return session && session->GetRtpStatistics(records);
    }
};
LineRtpStatistics line_rtp_statistics;

QDMediaHookController* Lines()
{
    return QDMediaHookController::instance();
}

void PostTelephony(int type, QDSession* session)
{
    QD::PostToUI(new TelephonyEvent(type, session, 0));
}

bool IsHeldState(int state)
{
    return state == S_State_On_Hold || state == S_State_Trans_To_Off_Hold || state == S_State_Trans_To_On_Hold ||
           state == S_State_Conference_Hold;
}

ControllerSender default_sender;

} // namespace

// ------------------------------------------------------------------ sender

bool ControllerSender::SendResponse(SdfCallObject* call, const char* method, uint16_t status)
{
    QDSessionManager* manager = QDSessionManager::Current();
    SipError err = SDF_ERR_NONE;
    return manager && manager->SendResponse(call, method, status, &err);
}

bool ControllerSender::SendResponseLogged(SdfCallObject* call, const char* method, uint16_t status)
{
    QDSessionManager* manager = QDSessionManager::Current();
    SipError err = SDF_ERR_NONE;
    return manager && manager->SendResponseLogged(call, method, status, &err);
}

bool ControllerSender::DoSendResponse(SdfCallObject* call, const char* method, uint16_t status)
{
    QDSessionManager* manager = QDSessionManager::Current();
    SipError err = SDF_ERR_NONE;
    return manager && manager->DoSendResponse(call, method, status, &err);
}

bool ControllerSender::Send2XXResponse(SdfCallObject* call, const char* method, uint16_t status, bool hold,
                                       const char* body)
{
    QDSessionManager* manager = QDSessionManager::Current();
    SipError err = SDF_ERR_NONE;
    return manager && manager->Send2XXResponse(call, method, status, &err, hold, body);
}

bool ControllerSender::Send302Response(SdfCallObject* call, const char* method, const char* destination)
{
    QDSessionManager* manager = QDSessionManager::Current();
    SipError err = SDF_ERR_NONE;
    return manager && manager->Send302Response(call, method, destination, &err);
}

bool ControllerSender::SendAck(SdfCallObject* call)
{
    QDSessionManager* manager = QDSessionManager::Current();
    SipError err = SDF_ERR_NONE;
    return manager && manager->SendAck(call, &err);
}

bool ControllerSender::SendBye(SdfCallObject* call)
{
    QDSessionManager* manager = QDSessionManager::Current();
    return manager && manager->SendBye(call);
}

bool ControllerSender::RejectRequest(SdfCallObject* call, uint16_t status)
{
    QDSessionManager* manager = QDSessionManager::Current();
    SipError err = SDF_ERR_NONE;
    return manager && manager->RejectRequest(call, status, &err);
}

void ControllerSender::LogRejectedCall(SdfCallObject* call)
{
    if (QDSessionManager* manager = QDSessionManager::Current())
        manager->LogRejectedCall(call);
}

void ControllerSender::LogMissedCallObject(SdfCallObject* call)
{
    if (QDSessionManager* manager = QDSessionManager::Current())
        manager->LogMissedCallObject(call);
}

namespace {

// A timer event that expired on the timer's thread goes on through the session
// manager's queue, as a copy (the timer deletes its own).
template <class Event> void PostCopy(const Event& event)
{
    if (QDSessionManager* manager = QDSessionManager::Current())
        manager->PostEvent(new Event(event));
}

} // namespace

// ------------------------------------------------------------------ a session's call, marked

SessionCallMark::SessionCallMark(QDSession* session, SdfCallObject* call) : session_(session), key_(nullptr)
{
    SipError err = SDF_ERR_NONE;
    if (call && !sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key_, &err))
        key_ = nullptr;
}

SessionCallMark::SessionCallMark(const SessionCallMark& other) : session_(other.session_), key_(other.key_)
{
    if (key_)
        sdf_ivk_uaAddRefCallObjectKey(key_);
}

SessionCallMark::~SessionCallMark()
{
    sdf_ivk_uaFreeCallObjectKey(key_);
}

bool SessionCallMark::IsSameCall(QDSession* session) const
{
    if (!session || !key_ || !session->GetCallObjectKey())
        return false;
    return CallObjectKeysEqual(session->GetCallObjectKey(), key_);
}

// ------------------------------------------------------------------ no-answer forward event

ForwardTimerEvent::ForwardTimerEvent(unsigned long delayMs, QDSession* session, SdfCallObject* call)
    : SessionEvent(), QD::TimerEventT<ForwardTimerEvent>(delayMs, this, &ForwardTimerEvent::OnExpiry),
      SessionCallMark(session, call)
{
}

ForwardTimerEvent::ForwardTimerEvent(const ForwardTimerEvent& other)
    : SessionEvent(other), QD::TimerEventT<ForwardTimerEvent>(0, this, &ForwardTimerEvent::OnExpiry),
      SessionCallMark(other)
{
}

void ForwardTimerEvent::OnExpiry()
{
    PostCopy(*this);
}

// ------------------------------------------------------------------ consultation end event

ConsultationEndTimerEvent::ConsultationEndTimerEvent(QDSession* consult, SdfCallObject* call)
    : SessionEvent(),
      QD::TimerEventT<ConsultationEndTimerEvent>(WAIT_MS, this, &ConsultationEndTimerEvent::OnExpiry),
      SessionCallMark(consult, call)
{
}

ConsultationEndTimerEvent::ConsultationEndTimerEvent(const ConsultationEndTimerEvent& other)
    : SessionEvent(other),
      QD::TimerEventT<ConsultationEndTimerEvent>(0, this, &ConsultationEndTimerEvent::OnExpiry),
      SessionCallMark(other)
{
}

void ConsultationEndTimerEvent::OnExpiry()
{
    PostCopy(*this);
}

// ------------------------------------------------------------------ REFER outcome event

ReferOutcomeTimerEvent::ReferOutcomeTimerEvent(uint32_t refer)
    : SessionEvent(), QD::TimerEventT<ReferOutcomeTimerEvent>(WAIT_MS, this, &ReferOutcomeTimerEvent::OnExpiry),
      refer_(refer)
{
}

ReferOutcomeTimerEvent::ReferOutcomeTimerEvent(const ReferOutcomeTimerEvent& other)
    : SessionEvent(other), QD::TimerEventT<ReferOutcomeTimerEvent>(0, this, &ReferOutcomeTimerEvent::OnExpiry),
      refer_(other.refer_)
{
}

void ReferOutcomeTimerEvent::OnExpiry()
{
    PostCopy(*this);
}

// ------------------------------------------------------------------ life cycle

QDSessionController::QDSessionController()
    : QD::KLog(SipDebugGroup::instance()), sip_up_(false), state_(SM_State_Idle), feature_bits_(0),
      owned_{nullptr, nullptr}, published_{{nullptr}, {nullptr}}, page_receiver_(nullptr), forward_mode_(FWD_NONE),
      conf_encrypt_trans_(0), conf_encrypt_line_{{0}, {0}}, sender_(nullptr)
{
    line_set_.Clear();
}

QDSessionController::~QDSessionController()
{
    QDSessionController* self = this;
    if (lookup_owner.compare_exchange_strong(self, nullptr)) {
        QDMediaHookController::SetSessionLookup(nullptr);
        // Waits for a statistics reader still inside a session.
        QD::SetRtpLineStatistics(nullptr);
    }
    published_[0] = nullptr;
    published_[1] = nullptr;
    for (QDSession*& session : owned_) {
        delete session;
        session = nullptr;
    }
    delete page_receiver_;
    page_receiver_ = nullptr;
}

QDSession* QDSessionController::CreateSession(signed char line)
{
    return new QDSession(line);
}

QDPageReceiver* QDSessionController::CreatePageReceiver()
{
    return new QDPageReceiver;
}

void QDSessionController::Initialize()
{
    QD::RTPManager::instance()->SetBasePort(UsableRtpStartPort());
    {
        // The phone always starts unmuted.
        sip_config_WA sip;
        sip->mute_status = false;
    }
    if (owned_[0] || owned_[1]) {
        warning("SessionController: already initialised");
        return;
    }
    owned_[0] = CreateSession(1);
    owned_[1] = CreateSession(2);
    // From now on the line and hook controller finds the lines' sessions here.
    lookup_owner.store(this);
    QDMediaHookController::SetSessionLookup(LookupSession);
    QD::SetRtpLineStatistics(&line_rtp_statistics);
    // Without its port (taken by another program) the phone still makes calls;
    // it only hears no pages.
    try {
        page_receiver_ = CreatePageReceiver();
    } catch (const ESL_Exception& e) {
        error("SessionController: no paging receiver: %s", e.message());
    }
}

void QDSessionController::BringSip(int mode)
{
    ESL_Guard<ESL_Mutex> guard(lock_);
    if (mode == 1) {
        if (sip_up_.load())
            return;
        sip_up_ = true;
        info("SessionController: Bringing SIP UP...");
    } else if (mode == 2) {
        if (!sip_up_.load())
            return;
        sip_up_ = false;
        info("SessionController: Bringing SIP DOWN...");
    } else {
        info("SessionController: Restoring config...");
    }
    const bool up = sip_up_.load();
    for (uint8_t line = 1; line <= 2; ++line) {
        published_[line - 1] = up ? owned_[line - 1] : nullptr;
        Lines()->SetLineAvailable(line, up);
    }
}

QDSession* QDSessionController::GetSession(uint8_t line)
{
    if (line < 1 || line > 2)
        return nullptr;
    return published_[line - 1].load();
}

bool QDSessionController::IsIdle()
{
    ESL_Guard<ESL_Mutex> guard(lock_);
    for (uint8_t line = 1; line <= 2; ++line) {
        QDSession* session = GetSession(line);
        if (session && session->GetState() != S_State_Idle)
            return false;
    }
    return true;
}

bool QDSessionController::AreAllLinesIdle()
{
    QDMediaHookController* lines = Lines();
    for (uint8_t line = 1; line <= QDMediaHookController::kLines; ++line) {
        const uint8_t state = lines->GetLineState(line);
        if ((state != LS_IDLE && state != LS_INACTIVE) || lines->GetLineSpecialState(line) != LSS_IDLE)
            return false;
    }
    return true;
}

const char* QDSessionController::GetStateName() const
{
    switch (state_.load()) {
    case SM_State_Idle:
        return "SM_State_Idle";
    case SM_State_In_Active_Session:
        return "SM_State_In_Active_Session";
    case SM_State_In_Conference:
        return "SM_State_In_Conference";
    default:
        return "SM_Uninitialized";
    }
}

const char* QDSessionController::GetForwardModeName() const
{
    switch (forward_mode_.load()) {
    case FWD_ALL:
        return "ALL";
    case FWD_NO_ANSW:
        return "NO_ANSW";
    case FWD_BUSY:
        return "BUSY";
    default:
        return "UNKNOWN";
    }
}

LineSet QDSessionController::GetLineSet() const
{
    return line_set_;
}

ControllerSender* QDSessionController::SetSender(ControllerSender* sender)
{
    return sender_.exchange(sender);
}

ControllerSender& QDSessionController::Sender()
{
    ControllerSender* sender = sender_.load();
    return sender ? *sender : default_sender;
}

// ------------------------------------------------------------------ do not disturb, forwarding, mute

void QDSessionController::ToggleFeatureBits(uint8_t bits)
{
    const uint8_t now = feature_bits_.fetch_xor(bits) ^ bits;
    if (bits == 1 && QD::UtIsConnected())
        QD::UtLog(kUtFeatures, "%s", (now & 1) ? "DND_ON" : "DND_OFF");
}

void QDSessionController::ToggleDND(int newState)
{
    if (newState < -1 || newState > 1) {
        error("ToggleDND: incorrect newDndState: %d", newState);
        return;
    }
    if (newState != -1 && IsDndOn() == (newState == 1)) {
        error("ToggleDND failed");
        return;
    }
    ToggleFeatureBits(1);
    const bool on = IsDndOn();
    PostTelephony(on ? QD_Tel_BusyOn_Ev_Type : QD_Tel_BusyOff_Ev_Type, nullptr);
    sip_config_WA sip;
    sip->dnd_status = on;
}

void QDSessionController::NotifySessionsMute(bool mute)
{
    info("->>>NotifySessionsMute");
    bool current = false;
    {
        sip_config_RA sip;
        current = sip->mute_status;
    }
    if (current == mute) {
        warning("Mute is already %s", mute ? "On" : "Off");
        return;
    }
    {
        sip_config_WA sip;
        sip->mute_status = mute;
    }
    {
        ESL_Guard<ESL_Mutex> guard(lock_);
        for (uint8_t line = 1; line <= 2; ++line)
            if (QDSession* session = GetSession(line))
                session->Mute();
    }
    PostTelephony(mute ? QD_Tel_Muted_Ev_Type : QD_Tel_UnMuted_Ev_Type, nullptr);
    info("<<<-NotifySessionsMute");
}

// ------------------------------------------------------------------ releasing calls

void QDSessionController::IdleWhenNoActiveLine()
{
    if (Lines()->GetActiveLinesCount() == 0)
        SetState(SM_State_Idle);
}

void QDSessionController::PressLineKey(QDSession* session)
{
    const uint8_t line = uint8_t(session->GetLine());
    HookEvent press(QDMediaHookController::GetLineButton(line), nullptr, -1);
    Lines()->UpdateController(&press);
    session->NotifyHookEvent(&press);
}

void QDSessionController::RejectRinging(QDSession* session)
{
    const int line = session->GetLine();
    SdfCallObject* call = session->FindCallObject(false);
    if (!call) {
        error("Call not found by id. Can't reject ringing line %d", line);
    } else {
        Sender().SendResponse(call, "INVITE", 603);
        Sender().LogRejectedCall(call);
    }
    session->Release();
    Lines()->ClearRingingLine(uint8_t(line));
    if (QD::UtIsConnected())
        QD::UtLog(kUtDeclined, "%d", line);
}

void QDSessionController::DropAllCalls(bool force)
{
    ESL_Guard<ESL_Mutex> guard(lock_);
    // Every session of the phone is a SIP session, so force changes nothing in
    // practice; without it only SIP sessions are touched.
    auto each = [&](auto&& step) {
        for (uint8_t line = 1; line <= 2; ++line) {
            QDSession* session = GetSession(line);
            if (session && (force || session->IsSipSession()))
                step(session);
        }
    };

    // Ringing calls are declined; an answered call still waiting for its ACK
    // (it rings until then) is ended below with its BYE, which waits for the
    // ACK: no other final answer may follow our 2xx.
    each([&](QDSession* session) {
        if (session->GetState() == S_State_Ringing && !session->IsAnswerSent())
            RejectRinging(session);
    });
    IdleWhenNoActiveLine();

    // Held calls are ended.
    each([&](QDSession* session) {
        if (!IsHeldState(session->GetState()))
            return;
        const int line = session->GetLine();
        Lines()->ReleaseHeldLine(uint8_t(line));
        SdfCallObject* call = session->FindCallObject(false);
        if (!call)
            error("Call not found by id. Can't disconnect line on hold %d", line);
        else
            Sender().SendBye(call);
        session->Release();
    });

    // Calls being set up (the far end's progress heard or not, its early media
    // playing), then established or ending calls, are hung up as if the user
    // pressed the line key: an outgoing call not answered yet gets its CANCEL
    // (held back until its first provisional answer when none has come), a call
    // whose own re-INVITE is pending its BYE at once as well.
    each([&](QDSession* session) {
        const int state = session->GetState();
        if (state == S_State_Trying || state == S_State_Early_Media || state == S_State_Dialing)
            PressLineKey(session);
    });
    IdleWhenNoActiveLine();
    each([&](QDSession* session) {
        const int state = session->GetState();
        if (state == S_State_In_Call || state == S_State_Far_End_Hold || state == S_State_Encrypt_Trans ||
            state == S_State_Error || state == S_State_Call_End)
            PressLineKey(session);
    });
    // The answered calls whose ACK has not come: their line goes idle as at the
    // user's hang-up, and their BYE goes out with the ACK, or when the 2xx's
    // retransmissions end without one.
    each([&](QDSession* session) {
        if (session->GetState() != S_State_Ringing || !session->IsAnswerSent())
            return;
        const uint8_t line = uint8_t(session->GetLine());
        info("Line %d: the answered call ends with a BYE once its ACK has come", int(line));
        if (session->IsActive()) {
            HookEvent press(QDMediaHookController::GetLineButton(line), nullptr, -1);
            Lines()->UpdateController(&press);
        }
        session->EndAnsweredCall();
        Lines()->ClearRingingLine(line);
    });
    IdleWhenNoActiveLine();
}

void QDSessionController::RejectRingingCall(int line)
{
    if (line < 1 || line > 2) {
        error("Reject Ringing Call failed: incorrect line number");
        return;
    }
    ESL_Guard<ESL_Mutex> guard(lock_);
    QDSession* session = GetSession(uint8_t(line));
    if (session && session->GetState() == S_State_Ringing)
        RejectRinging(session);
    IdleWhenNoActiveLine();
}

bool QDSessionController::RedirectRingingCall(uint8_t line, const char* destination)
{
    ESL_Guard<ESL_Mutex> guard(lock_);
    QDSession* session = GetSession(line);
    if (!session || !session->IsSipSession()) {
        warning("Can not redirect call: not SIP session.");
        return false;
    }
    if (session->GetState() != S_State_Ringing) {
        warning("Can not redirect call: session is either not in ringing state.");
        return false;
    }
    if (!SipUrlNamesHost(BuildSipUrlFromDestination(destination ? destination : "").c_str())) {
        warning("Forwarding address %s names no host: the call on line %d is not forwarded.",
                destination ? destination : "", int(line));
        return false;
    }
    SdfCallObject* call = session->FindCallObject(false);
    if (call)
        Sender().Send302Response(call, "INVITE", destination ? destination : "");
    else
        error("Call not found by id. Can't redirect ringing line %d", int(line));
    session->Release();
    Lines()->ClearRingingLine(line);
    IdleWhenNoActiveLine();
    return true;
}

// ------------------------------------------------------------------ status prints

void QDSessionController::PrintSessions(bool toTerminal)
{
    ESL_Guard<ESL_Mutex> guard(lock_);
    for (uint8_t line = 1; line <= 2; ++line) {
        QDSession* session = GetSession(line);
        if (session && session->IsSipSession())
            session->DumpStatus(toTerminal);
    }
}

void QDSessionController::PrintState(bool toTerminal)
{
    if (!toTerminal) {
        info("Session Controller: State: %s", GetStateName());
        return;
    }
    if (TTerminal* term = TTerminal::active_or_null())
        term->printf("Session Controller: State: %s\n", GetStateName());
}

// ------------------------------------------------------------------ timer events

void QDSessionController::ProcessTimerEvent(SessionEvent* event)
{
    if (auto* forward = dynamic_cast<ForwardTimerEvent*>(event)) {
        ProcessForwardTimer(forward);
    } else if (auto* refer = dynamic_cast<ReferOutcomeTimerEvent*>(event)) {
        ProcessReferOutcomeTimer(refer);
    } else if (auto* consultation = dynamic_cast<ConsultationEndTimerEvent*>(event)) {
        ProcessConsultationEndTimer(consultation);
    } else if (auto* ring = dynamic_cast<SecondCallRingTimerEvent*>(event)) {
        diag("start processing SecondCallRingTimerEvent");
        QDSession* session = ring->GetSession();
        if (!session || (session != owned_[0] && session != owned_[1]))
            return;
        if (session->GetState() == S_State_Ringing && session->FindCallObject(false) == ring->GetCallObject()) {
            diag("before PlaySecondCallRing()");
            session->PlaySecondCallRing();
        } else {
            info("Second call ring is ignored for session %d", session->GetLine());
        }
    } else if (auto* dialTone = dynamic_cast<SpecialDialTimerEvent*>(event)) {
        // The end of a special dial tone: the session switches to the continuous tone.
        dialTone->Deliver();
    } else if (auto* referring = dynamic_cast<ReferringEndTimerEvent*>(event)) {
        // The transferor did not end the call that referred ours: the session does.
        ESL_Guard<ESL_Mutex> guard(lock_);
        referring->Deliver();
    }
}

void QDSessionController::ProcessForwardTimer(ForwardTimerEvent* event)
{
    diag("Processing No-Answer-Forward timer event");
    // Held against a drop of every call from another thread.
    ESL_Guard<ESL_Mutex> guard(lock_);
    QDSession* session = event->GetSession();
    if (!session || (session != owned_[0] && session != owned_[1]))
        return;
    if (!event->IsSameCall(session) || session->GetState() != S_State_Ringing)
        return;
    // The user may have switched forwarding off while the call rang.
    if (!IsForwardOn() || GetForwardMode() != FWD_NO_ANSW) {
        diag("No-answer forward is off: the call on line %d keeps ringing", session->GetLine());
        return;
    }
    SdfCallObject* call = session->FindCallObject(false);
    if (!call)
        return;
    QD::String destination;
    {
        sip_config_RA sip;
        destination = sip->fwd_address;
    }
    if (!SipUrlNamesHost(BuildSipUrlFromDestination(destination.c_str()).c_str())) {
        warning("Forwarding address %s names no host: the call on line %d keeps ringing.", destination.c_str(),
                int(session->GetLine()));
        return;
    }
    Sender().LogMissedCallObject(call);
    Sender().Send302Response(call, "INVITE", destination.c_str());
    Lines()->ClearRingingLine(uint8_t(session->GetLine()));
    session->Release();
}

void QDSessionController::ProcessReferOutcomeTimer(ReferOutcomeTimerEvent* event)
{
    ESL_Guard<ESL_Mutex> guard(lock_);
    QDMediaHookController* lines = Lines();
    // The transfer ended meanwhile, or waits for a later REFER.
    if (!lines->IsTransferInProgress() || lines->GetTransferReferred() != event->GetRefer())
        return;
    QDSession* transferred = GetSession(lines->GetTransferredLine());
    QDSession* consult = GetSession(lines->GetConsultLine());
    if (!transferred || !consult) {
        lines->ClearTransferStates();
        return;
    }
    warning("Session %c: the REFER got no outcome within %lu s; the transfer counts as refused.",
            transferred->GetLineChar(), ReferOutcomeTimerEvent::WAIT_MS / 1000);
    EndRefusedTransfer(transferred, consult, false);
    UpdateAfterSipEvent(false);
}

void QDSessionController::ProcessConsultationEndTimer(ConsultationEndTimerEvent* event)
{
    ESL_Guard<ESL_Mutex> guard(lock_);
    QDSession* consult = event->GetSession();
    if (!consult || (consult != owned_[0] && consult != owned_[1]))
        return;
    // Ended by the target (or otherwise), or taken up again by the user.
    if (!event->IsSameCall(consult) || consult->IsActive())
        return;
    info("Session %c: the transfer's target did not end the consultation call within %lu s; it ends here.",
         consult->GetLineChar(), ConsultationEndTimerEvent::WAIT_MS / 1000);
    EndWaitingConsultation(consult);
    UpdateAfterSipEvent(false);
}

void QDSessionController::EndWaitingConsultation(QDSession* consult)
{
    const uint8_t line = uint8_t(consult->GetLine());
    HookEvent press(QDMediaHookController::GetLineButton(line), nullptr, -1);
    const int state = consult->GetState();
    if (state == S_State_On_Hold || state == S_State_Conference_Hold) {
        // Held meanwhile (the hold key during the wait): a held call that is not
        // the active one ignores a hang-up, so it ends as a held call does.
        SdfCallObject* call = consult->FindCallObject(false);
        if (call)
            Sender().SendBye(call);
        consult->Release();
    } else {
        consult->NotifyHookEvent(&press);
    }
    // The line goes idle: as at the user's hang-up while it is the line in use;
    // else at once, since a press of its key would turn the speaker on (every
    // hook on) or switch to it from the line in use. A line the user no longer
    // had (the transfer completed with every hook on) is idle already.
    QDMediaHookController* lines = Lines();
    if (lines->GetLineState(line) == LS_ON_HOLD)
        lines->ReleaseHeldLine(line);
    else if (!lines->IsIdle() && lines->GetActiveLine() == line)
        lines->UpdateController(&press);
    else if (lines->GetLineState(line) != LS_IDLE)
        lines->CompleteLineReset(line);
}

// ------------------------------------------------------------------ after SIP events

void QDSessionController::UpdateAfterSipEvent(bool takeLock)
{
    if (takeLock)
        lock_.acquire();
    Lines()->GetActiveLines(line_set_);
    if (line_set_.Count() == 0) {
        SetState(SM_State_Idle);
        if (Lines()->GetFirstRingingLine() == 0)
            PostTelephony(QD_Tel_Idle_Ev_Type, nullptr);
    }
    if (takeLock)
        lock_.release();
}

void QDSessionController::NotifyConferenceStopped()
{
    for (uint8_t line = 1; line <= 2; ++line) {
        if (!Lines()->IsLineInConference(line) && !line_set_.Contains(line))
            continue;
        QDSession* session = GetSession(line);
        if (session && session->GetState() != S_State_Dialing)
            PostTelephony(QD_Tel_Conf_Stopped_Ev_Type, session);
    }
}

// ------------------------------------------------------------------ look-ups

QDSession* QDSessionController::FindSessionByCallObjectKey(SdfCallObjectKey* key)
{
    if (!key)
        return nullptr;
    // Current calls first, then the calls a transfer set aside; a session without
    // a current call is not asked about the other.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint8_t line = 1; line <= 2; ++line) {
            QDSession* session = GetSession(line);
            if (!session || !session->IsSipSession() || !session->GetCallObjectKey())
                continue;
            SdfCallObjectKey* mine = pass == 0 ? session->GetCallObjectKey() : session->GetAuxCallObjectKey();
            if (mine && CallObjectKeysEqual(mine, key))
                return session;
        }
    }
    return nullptr;
}

QDSession* QDSessionController::FindSessionByCallId(const char* callId)
{
    if (!callId)
        return nullptr;
    for (uint8_t line = 1; line <= 2; ++line) {
        QDSession* session = GetSession(line);
        if (!session || !session->IsSipSession() || !session->GetCallObjectKey())
            continue;
        const char* mine = session->GetCallObjectKey()->callId ? session->GetCallObjectKey()->callId : "";
        debug("Comparing call ids %s %s", mine, callId);
        if (std::strcmp(mine, callId) == 0) {
            debug("Call id matched with session %d", session->GetLine());
            return session;
        }
        if (std::strchr(callId, '%')) {
            QD::String decoded = UnescapeUriString(callId);
            debug("Comparing call ids %s %s", mine, decoded.c_str());
            if (std::strcmp(mine, decoded.c_str()) == 0) {
                debug("Call id matched with session %d", session->GetLine());
                return session;
            }
        }
        debug("Call ids didn't match.");
    }
    return nullptr;
}

QDSession* QDSessionController::FindSessionByKvCallId(const char* id)
{
    // An empty id names no call: it would match every session without one.
    if (!id || !*id)
        return nullptr;
    for (uint8_t line = 1; line <= 2; ++line) {
        QDSession* session = GetSession(line);
        if (session && session->IsSipSession() && session->GetCallId() == id)
            return session;
    }
    return nullptr;
}

QDSession* QDSessionController::FindLinkedSession()
{
    for (uint8_t line = 1; line <= 2; ++line) {
        QDSession* session = GetSession(line);
        if (session && session->IsSipSession() && session->GetPeerSession())
            return session;
    }
    return nullptr;
}

bool QDSessionController::IsAnySessionPaging()
{
    for (uint8_t line = 1; line <= 2; ++line) {
        QDSession* session = GetSession(line);
        if (session && session->IsPageCall())
            return true;
    }
    return false;
}

QDSession* QDSessionController::FindIdleSession()
{
    for (uint8_t line = 1; line <= 2; ++line) {
        QDSession* session = GetSession(line);
        if (session && session->GetState() == S_State_Idle)
            return session;
    }
    return nullptr;
}

bool QDSessionController::IsEncryptionIdle()
{
    for (uint8_t line = 1; line <= 2; ++line) {
        QDSession* session = GetSession(line);
        if (session && session->GetState() == S_State_Encrypt_Trans)
            return false;
    }
    return true;
}

bool QDSessionController::IsTransferCompletionHook(HookEvent* event)
{
    if (!event)
        return false;
    QDMediaHookController* lines = Lines();
    const uint8_t active = lines->GetActiveLine();
    if (active == 0 || !lines->IsTransferInProgress() || active != lines->GetConsultLine())
        return false;
    if (!lines->IsGoingOnHook(event->GetType(), event->GetDnis()))
        return false;
    QDSession* consult = GetSession(active);
    if (!consult)
        return false;
    const int state = consult->GetState();
    const bool dialled = event->GetDnis() && *event->GetDnis();
    const bool calling = (state == S_State_Dialing && dialled) || state == S_State_Trying ||
                         state == S_State_Early_Media || state == S_State_In_Call;
    const int button = event->GetType();
    return calling && (button < BN_CALL1 || button >= BN_SEND);
}
