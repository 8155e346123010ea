#include "control/media_hook_controller.h"
#include "control/session_manager.h"

#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/terminal.h"
#include "core/ui_event_sink.h"
#include "drivers/abstract_hardware.h"
#include "esl/esl_singleton.h"
#include "session/session.h"
#include "session/session_services.h"
#include "sip/delayed_requests.h"
#include "sip/sip_debug_group.h"

#include <algorithm>
#include <cstdio>

namespace {

std::atomic<QDMediaHookController::SessionLookup> session_lookup{nullptr};
std::atomic<QDMediaHookController::CallStatusReporter> call_status_reporter{nullptr};

const char* const kLineStateNames[] = {"IDLE", "ACTIVE", "ON_HOLD", "RINGING"};
const char* const kSpecialStateNames[] = {"Special State Idle",  "Line In Conference", "Line Is Transferred",
                                          "Transfer Consult Call", "Line Is Parked",   "Line in Conf is Parked"};

} // namespace

// The paging receiver's question: the line of the active call.
class QDMediaHookController::ActiveLine : public QD::ActiveLineProvider {
public:
    explicit ActiveLine(QDMediaHookController* owner) : owner_(owner) {}
    int32_t GetActiveLine() override { return owner_->GetActiveLine(); }

private:
    QDMediaHookController* owner_;
};

// What call sessions ask of the line table, and of the session manager that
// exists (talk time, call end, its queue and due-time timer, the call log, the
// requests and responses); without a manager the neutral answers hold.
class QDMediaHookController::SessionServices : public QDSessionServices {
public:
    explicit SessionServices(QDMediaHookController* owner) : owner_(owner) {}
    bool IsLineInConference(int line) override {
        return line > 0 && line <= 255 && owner_->IsLineInConference(uint8_t(line));
    }
    bool IsConferenceEncrypted() override { return owner_->IsConferenceEncrypted(); }
    void CompleteLineReset(int line) override {
        if (line > 0 && line <= 255)
            owner_->CompleteLineReset(uint8_t(line));
    }
    void UpdateCallStatus(bool hold) override { QDMediaHookController::ReportCallStatus(hold); }
    bool IsLineParked(int line) override { return line > 0 && line <= 255 && owner_->IsLineParked(uint8_t(line)); }
    void ReleaseHeldLine(int line) override {
        if (line > 0 && line <= 255)
            owner_->ReleaseHeldLine(uint8_t(line));
    }
    void UpdateLineController(HookEvent* event) override {
        if (event)
            owner_->UpdateController(event);
    }
    void LogTransferredCall(number_entry& entry) override {
        if (QDSessionManager* manager = QDSessionManager::Current())
            manager->LogTransferredCall(entry);
    }
    bool SendDialogRequest(SdfCallObject* call, int kind, QDSession* session) override {
        QDSessionManager* manager = QDSessionManager::Current();
        return manager && manager->SendRequest(call, SipRequestKind(kind), session, nullptr, nullptr);
    }
    bool SendPbxNotify(const char* header, const char* body, int kind) override {
        QDSessionManager* manager = QDSessionManager::Current();
        if (!manager)
            return false;
        std::list<SipExtraHeader> headers;
        headers.emplace_back(header, SipHdrTypeEvent);
        QD::String text(body);
        return manager->SendNotify(&headers, &text, PendingNotifyKind(kind), nullptr);
    }
    // The session manager's part.
    void StartTalkTime() override {
        if (QDSessionManager* manager = QDSessionManager::Current())
            manager->StartTalkTime();
    }
    void StopTalkTime() override {
        if (QDSessionManager* manager = QDSessionManager::Current())
            manager->StopTalkTime();
    }
    void RecordCallEnd(int32_t kind, const timeval& logTime, const timeval& connectTime) override {
        if (QDSessionManager* manager = QDSessionManager::Current())
            manager->RecordCallEnd(kind, logTime, connectTime);
    }
    // Media, re-INVITE and release of a session.
    bool SendAck(SdfCallObject* call) override {
        SipError err;
        QDSessionManager* manager = QDSessionManager::Current();
        return manager && manager->SendAck(call, &err);
    }
    bool SendBye(SdfCallObject* call) override {
        QDSessionManager* manager = QDSessionManager::Current();
        return manager && manager->SendBye(call);
    }
    bool Send200ToInvite(SdfCallObject* call, bool hold) override {
        QDSessionManager* manager = QDSessionManager::Current();
        return manager && manager->Send200ToInvite(call, hold);
    }
    bool SendResponse(SdfCallObject* call, const char* method, uint16_t status) override {
        SipError err;
        QDSessionManager* manager = QDSessionManager::Current();
        return manager && manager->SendResponse(call, method, status, &err);
    }
    bool DeleteCallFromHash(SdfCallObject* call) override {
        QDSessionManager* manager = QDSessionManager::Current();
        return manager && manager->DeleteCallFromHash(call);
    }
    // Outgoing calls, hook and keys.
    void ParkLine(int line) override {
        if (line > 0 && line <= 255)
            owner_->ParkLine(uint8_t(line));
    }
    bool MakeCall(SdfCallObject* call, uint16_t mediaPort, const char* mediaAddress, const char* mediaProtocol,
                  const char* mikey, std::list<SipExtraHeader>* headers) override {
        QDSessionManager* manager = QDSessionManager::Current();
        return manager && manager->MakeCall(call, mediaPort, mediaAddress, mediaProtocol, mikey, headers);
    }
    bool SendRequest(SdfCallObject* call, SipRequestKind kind, QDSession* session, std::list<SipExtraHeader>* headers,
                     const char* body) override {
        QDSessionManager* manager = QDSessionManager::Current();
        return manager && manager->SendRequest(call, kind, session, headers, body);
    }
    void LogDialedCall(number_entry& entry, timeval* timeOut) override {
        if (QDSessionManager* manager = QDSessionManager::Current())
            manager->LogDialedCall(entry, timeOut);
    }
    QD::String FindPagingGroupExtension(const char* name) override {
        QDSessionManager* manager = QDSessionManager::Current();
        return manager ? manager->FindPagingGroupExtension(name ? name : "") : QD::String();
    }
    int32_t IsThirdPartyProxy() override {
        QDSessionManager* manager = QDSessionManager::Current();
        return manager ? manager->IsThirdPartyProxy() : 2;
    }
    int32_t IsPrimaryThirdPartyProxy() override {
        QDSessionManager* manager = QDSessionManager::Current();
        return manager ? manager->IsPrimaryThirdPartyProxy() : 2;
    }
    void PostEvent(QDEvent* event, bool front) override {
        if (QDSessionManager* manager = QDSessionManager::Current())
            manager->PostEvent(event, front);
        else if (event)
            event->release();
    }
    void LogReceivedCall(number_entry& entry, timeval* timeOut) override {
        if (QDSessionManager* manager = QDSessionManager::Current())
            manager->LogReceivedCall(entry, timeOut);
    }
    bool FindAddressBookName(number_entry& entry) override {
        QDSessionManager* manager = QDSessionManager::Current();
        return manager && manager->FindAddressBookName(entry);
    }
    bool GetUnknownHeaderBody(SipMessage* message, const char* name, QD::String* body) override {
        SipError err;
        return getUnknownHeaderBody(message, name, body, &err) == 1;
    }
    bool UseStunForRtp() override {
        QDSessionManager* manager = QDSessionManager::Current();
        return manager && manager->UseStunForRtp();
    }
    int GetTransferredLine() override { return owner_->GetTransferredLine(); }
    int GetConsultLine() override { return owner_->GetConsultLine(); }
    bool IsLineOnHold(int line) override { return line > 0 && line <= 255 && owner_->IsLineOnHold(uint8_t(line)); }
    void ToggleLineHold(int line) override {
        if (line > 0 && line <= 255)
            owner_->ToggleLineHold(uint8_t(line));
    }
    void CancelConsultCall() override { owner_->CancelConsultCall(); }
    int GetActiveLine() override { return owner_->GetActiveLine(); }
    int GetInConfLinesCount() override { return owner_->GetInConfLinesCount(); }
    QDSession* GetSessionForLine(int line) override {
        return line > 0 && line <= 255 ? QDMediaHookController::GetSessionForLine(uint8_t(line)) : nullptr;
    }
    QDSession* FindLinkedSession() override {
        QDSessionController* controller = Controller();
        return controller ? controller->FindLinkedSession() : nullptr;
    }
    void SetControllerIdle() override {
        if (QDSessionController* controller = Controller())
            controller->SetState(SM_State_Idle);
    }
    void NotifyConfEncryptTrans(int line, bool success) override {
        if (QDSessionController* controller = Controller())
            controller->NotifyConfEncryptTrans(line, success);
    }
    // Incoming calls and session timers.
    int GetActiveLinesCount() override { return owner_->GetActiveLinesCount(); }
    void ClearRingingLine(int line) override {
        if (line > 0 && line <= 255)
            owner_->ClearRingingLine(uint8_t(line));
    }
    int GetLineButton(int line) override {
        return line > 0 && line <= 255 ? QDMediaHookController::GetLineButton(uint8_t(line)) : BN_NONE;
    }
    long AddDueTimer(QD::TimerEvent* event) override {
        if (QDSessionManager* manager = QDSessionManager::Current())
            return manager->GetTimer().add(event);
        return QDSessionServices::AddDueTimer(event);
    }
    void AddDelayedRequest(SipDelayedReq* request) override {
        QDSessionManager* manager = QDSessionManager::Current();
        if (DelayedRequestProcessor* processor = manager ? manager->GetDelayedRequestProcessor() : nullptr)
            processor->Add(request);
        else
            QDSessionServices::AddDelayedRequest(request);
    }
    bool IsMessageWaiting() override {
        QDSessionManager* manager = QDSessionManager::Current();
        return manager && manager->IsMessageWaiting();
    }
    void LogMissedCall(const number_entry& entry) override {
        if (QDSessionManager* manager = QDSessionManager::Current()) {
            number_entry copy = entry;
            manager->LogMissedCall(copy);
        }
    }
    void LogRejectedCall(SdfCallObject* call) override {
        if (QDSessionManager* manager = QDSessionManager::Current())
            manager->LogRejectedCall(call);
    }
    bool SendResponseLogged(SdfCallObject* call, const char* method, uint16_t status) override {
        SipError err;
        QDSessionManager* manager = QDSessionManager::Current();
        return manager && manager->SendResponseLogged(call, method, status, &err);
    }
    bool SendCancel(SdfCallObject* call) override {
        QDSessionManager* manager = QDSessionManager::Current();
        return manager && manager->SendCancel(call);
    }

private:
    static QDSessionController* Controller() {
        QDSessionManager* manager = QDSessionManager::Current();
        return manager ? manager->GetSessionController() : nullptr;
    }

    QDMediaHookController* owner_;
};

QDMediaHookController* QDMediaHookController::instance() { return ESL_Singleton<QDMediaHookController>::instance(); }

QDMediaHookController::QDMediaHookController()
    : QD::KLog(SipDebugGroup::instance()), hook_flags_(0), line_states_(0xFFFF), special_states_(0), audio_mode_(AM_NONE),
      volume_target_(AM_NONE), going_on_hook_(false), transfer_refer_(0), refers_sent_(0),
      active_line_(new ActiveLine(this)), session_services_(new SessionServices(this)) {
    previous_active_line_ = QD::ActiveLineProvider::install(active_line_.get());
    QDSessionServices::install(session_services_.get());
}

QDMediaHookController::~QDMediaHookController() {
    // Removes itself only where it is still the one installed.
    QD::ActiveLineProvider* mine = QD::ActiveLineProvider::install(previous_active_line_);
    if (mine != active_line_.get())
        QD::ActiveLineProvider::install(mine);
    QDSessionServices* services = QDSessionServices::install(nullptr);
    if (services != session_services_.get())
        QDSessionServices::install(services);
}

// ------------------------------------------------------------------ hooks

bool QDMediaHookController::IsIdle() const { return GetHookFlags() == 0; }
bool QDMediaHookController::IsPrimaryOffHook() const { return (GetHookFlags() & HOOK_PRIMARY) != 0; }
bool QDMediaHookController::IsSpeakerOffHook() const { return (GetHookFlags() & HOOK_SPEAKER) != 0; }
bool QDMediaHookController::IsSecondaryOffHook() const { return (GetHookFlags() & HOOK_SECONDARY) != 0; }

void QDMediaHookController::SetPrimaryOffHook(bool off) {
    if (off)
        hook_flags_.fetch_or(HOOK_PRIMARY, std::memory_order_relaxed);
    else
        hook_flags_.fetch_and(uint8_t(~HOOK_PRIMARY), std::memory_order_relaxed);
}

int QDMediaHookController::GetOffHookCount() const {
    uint8_t flags = GetHookFlags();
    return ((flags & HOOK_PRIMARY) != 0) + ((flags & HOOK_SPEAKER) != 0) + ((flags & HOOK_SECONDARY) != 0);
}

void QDMediaHookController::Announce(int button, bool on) {
    QD::PostToUI(new ButtonStateEvent(button, on ? 1 : 0), false);
}

// ------------------------------------------------------------------ line words

uint16_t QDMediaHookController::with_nibble(uint16_t word, uint8_t line, uint8_t value) {
    unsigned shift = 4 * (line - 1);
    return uint16_t((word & ~(0xFu << shift)) | (unsigned(value & 0xF) << shift));
}

uint8_t QDMediaHookController::GetLineState(uint8_t line) const {
    if (!valid(line))
        return LS_INACTIVE;
    return nibble(line_states_.load(std::memory_order_relaxed), line);
}

void QDMediaHookController::SetLineState(uint8_t line, uint8_t state, bool updateAudio) {
    if (!valid(line))
        return;
    line_states_.store(with_nibble(line_states_.load(std::memory_order_relaxed), line, state),
                       std::memory_order_relaxed);
    if (updateAudio)
        UpdateAudioMode(false);
}

uint8_t QDMediaHookController::GetLineSpecialState(uint8_t line) const {
    if (!valid(line))
        return LSS_IDLE;
    return nibble(special_states_.load(std::memory_order_relaxed), line);
}

void QDMediaHookController::set_special(uint8_t line, uint8_t value) {
    special_states_.store(with_nibble(special_states_.load(std::memory_order_relaxed), line, value),
                          std::memory_order_relaxed);
}

void QDMediaHookController::SetLineSpecialState(uint8_t line, uint8_t value) {
    if (valid(line))
        set_special(line, value);
}

bool QDMediaHookController::IsLineActive(uint8_t line) const { return GetLineState(line) == LS_ACTIVE; }
bool QDMediaHookController::IsLineOnHold(uint8_t line) const { return GetLineState(line) == LS_ON_HOLD; }

uint8_t QDMediaHookController::GetActiveLine() const {
    for (uint8_t line = 1; line <= kLines; ++line)
        if (GetLineState(line) == LS_ACTIVE)
            return line;
    return 0;
}

uint8_t QDMediaHookController::GetFirstIdleLine() {
    uint8_t found = 0;
    for (uint8_t line = 1; line <= kLines && !found; ++line)
        if (GetLineState(line) == LS_IDLE && !CarriesCall(line))
            found = line;
    diag("HookController::GetFirstIdleLine - %d", found);
    return found;
}

uint8_t QDMediaHookController::GetFirstRingingLine() {
    uint8_t found = 0;
    for (uint8_t line = 1; line <= kLines && !found; ++line)
        if (GetLineState(line) == LS_RINGING)
            found = line;
    diag("HookController::GetFirstRingingLine - %d", found);
    return found;
}

int QDMediaHookController::GetActiveLinesCount() const {
    int n = 0;
    for (uint8_t line = 1; line <= kLines; ++line)
        n += GetLineState(line) == LS_ACTIVE;
    return n;
}

int QDMediaHookController::GetHeldLinesCount() const {
    int n = 0;
    for (uint8_t line = 1; line <= kLines; ++line)
        n += GetLineState(line) == LS_ON_HOLD;
    return n;
}

int QDMediaHookController::GetRingingLinesCount() const {
    int n = 0;
    for (uint8_t line = 1; line <= kLines; ++line)
        n += GetLineState(line) == LS_RINGING;
    return n;
}

int QDMediaHookController::GetRingingThirdPartyCount() const {
    int n = 0;
    for (uint8_t line = 1; line <= kLines; ++line) {
        if (GetLineState(line) != LS_RINGING)
            continue;
        QDSession* session = GetSessionForLine(line);
        int type = session ? session->GetCallType() : CT_NONE;
        n += type == CT_THIRD_PARTY || type == CT_THIRD_PARTY_CONF;
    }
    return n;
}

uint8_t QDMediaHookController::SetFirstAvailableRinging(bool secondLineOnly) {
    uint8_t chosen = 0;
    if (secondLineOnly) {
        uint8_t state = GetLineState(2);
        if (state == LS_IDLE || state == LS_INACTIVE)
            chosen = 2;
    } else {
        for (uint8_t line = 1; line <= kLines && !chosen; ++line) {
            QDSession* session = GetSessionForLine(line);
            if (GetLineState(line) == LS_IDLE && session && session->IsSipSession() && !CarriesCall(line))
                chosen = line;
        }
    }
    if (chosen)
        SetLineState(chosen, LS_RINGING, true);
    diag("HookController::SetFirstAvailableRinging - %d", chosen);
    return chosen;
}

void QDMediaHookController::ClearRingingLine(uint8_t line) {
    if (GetLineState(line) == LS_RINGING)
        SetLineState(line, LS_IDLE, true);
}

void QDMediaHookController::SetLineAvailable(uint8_t line, bool available) {
    if (!valid(line))
        return;
    uint8_t state = GetLineState(line);
    if (available && state == LS_INACTIVE) {
        SetLineState(line, LS_IDLE, false);
        info("HookController: line %d now avail", line);
    } else if (!available && state != LS_INACTIVE) {
        CompleteLineReset(line);
        SetLineState(line, LS_INACTIVE, false);
        warning("HookController: line %d now not avail", line);
    }
}

bool QDMediaHookController::IsAllLinesIdle() const {
    for (uint8_t line = 1; line <= kLines; ++line) {
        uint8_t state = GetLineState(line);
        if ((state != LS_IDLE && state != LS_INACTIVE) || GetLineSpecialState(line) != LSS_IDLE)
            return false;
    }
    return true;
}

void QDMediaHookController::GetActiveLines(LineSet& lines) const {
    lines.Clear();
    for (uint8_t line = 1; line <= kLines; ++line)
        if (GetLineState(line) == LS_ACTIVE)
            lines.Add(line);
}

void QDMediaHookController::ReleaseActiveLines() {
    for (uint8_t line = 1; line <= kLines; ++line) {
        if (GetLineState(line) != LS_ACTIVE)
            continue;
        SetLineState(line, LS_IDLE, false);
        if (IsLineInConference(line))
            RemoveFromConference(line);
        else if (GetLineSpecialState(line) == LSS_CONSULT)
            ClearTransferStates();
        else if (IsLineParked(line))
            UnparkLine(line);
    }
    UpdateAudioMode(false);
}

void QDMediaHookController::CompleteLineReset(uint8_t line) {
    debug("CompleteLineReset: %d", line);
    if (!valid(line))
        return;
    if (IsLineInConference(line))
        RemoveFromConference(line);
    else if (IsLineParked(line))
        UnparkLine(line);
    else if (GetLineSpecialState(line) != LSS_IDLE)
        ClearTransferStates();
    if (GetLineState(line) == LS_ON_HOLD)
        DeleteLineFromHoldList(line);
    SetLineState(line, LS_IDLE, true);
    hook_flags_.fetch_and(uint8_t(~(HOOK_SPEAKER | HOOK_SECONDARY)), std::memory_order_relaxed);
    UpdateAudioMode(false);
    Announce(BN_SPEAKER, IsSpeakerOffHook());
    Announce(BN_HOOK2, IsSecondaryOffHook());
    LogState(nullptr);
}

int QDMediaHookController::GetLineButton(uint8_t line) {
    return line >= 1 && line <= 4 ? BN_CALL1 + line - 1 : BN_NONE;
}

uint8_t QDMediaHookController::GetButtonLine(int button) {
    return button >= BN_CALL1 && button <= BN_CALL4 ? uint8_t(button - BN_CALL1 + 1) : 0;
}

QDSession* QDMediaHookController::GetSessionForLine(uint8_t line) {
    SessionLookup lookup = session_lookup.load();
    return lookup ? lookup(line) : nullptr;
}

bool QDMediaHookController::CarriesCall(uint8_t line) {
    QDSession* session = GetSessionForLine(line);
    return session && !session->IsFree();
}

QDMediaHookController::SessionLookup QDMediaHookController::SetSessionLookup(SessionLookup lookup) {
    return session_lookup.exchange(lookup);
}

// ------------------------------------------------------------------ hold

void QDMediaHookController::AddLineToHoldList(uint8_t line) {
    {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        hold_list_.erase(std::remove(hold_list_.begin(), hold_list_.end(), line), hold_list_.end());
        hold_list_.push_back(line);
    }
    debug("** AddLineToHoldList: Line %d added", line);
}

bool QDMediaHookController::DeleteLineFromHoldList(uint8_t line) {
    {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        auto it = std::find(hold_list_.begin(), hold_list_.end(), line);
        if (it == hold_list_.end())
            return false;
        hold_list_.erase(it);
    }
    debug("** DeleteLineFromHoldList: Line %d deleted", line);
    return true;
}

uint8_t QDMediaHookController::GetFirstHeldLine() {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    return hold_list_.empty() ? 0 : hold_list_.front();
}

std::vector<uint8_t> QDMediaHookController::GetHoldList() {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    return hold_list_;
}

void QDMediaHookController::ToggleLineHold(uint8_t line) {
    if (!valid(line))
        return;
    uint8_t state = GetLineState(line);
    if (state == LS_ON_HOLD) {
        if (IsIdle()) {
            SetHookFlags(HOOK_SPEAKER);
            Announce(BN_SPEAKER, true);
        }
        if (IsLineInConference(line)) {
            ResumeConference();
        } else {
            SetLineState(line, LS_ACTIVE, true);
            DeleteLineFromHoldList(line);
        }
        if (GetLineSpecialState(line) == LSS_TRANSFERRED)
            ClearTransferStates();
    } else if (state == LS_ACTIVE) {
        if (IsLineInConference(line)) {
            HoldConference();
        } else {
            SetLineState(line, LS_ON_HOLD, true);
            AddLineToHoldList(line);
        }
    }
}

void QDMediaHookController::ReleaseHeldLine(uint8_t line) {
    if (!valid(line) || GetLineState(line) != LS_ON_HOLD)
        return;
    SetLineState(line, LS_IDLE, true);
    DeleteLineFromHoldList(line);
    RemoveFromConference(line);
    ClearTransferStates();
    if (GetActiveLine() == 0) {
        if (IsSpeakerOffHook()) {
            hook_flags_.fetch_and(uint8_t(~HOOK_SPEAKER), std::memory_order_relaxed);
            Announce(BN_SPEAKER, false);
        } else if (IsSecondaryOffHook()) {
            hook_flags_.fetch_and(uint8_t(~HOOK_SECONDARY), std::memory_order_relaxed);
            Announce(BN_HOOK2, false);
        }
    }
    LogState(nullptr);
}

// ------------------------------------------------------------------ conference

bool QDMediaHookController::IsLineInConference(uint8_t line) const {
    uint8_t value = GetLineSpecialState(line);
    return value == LSS_IN_CONFERENCE || value == LSS_CONF_PARKED;
}

int QDMediaHookController::GetInConfLinesCount() {
    int n = 0;
    for (uint8_t line = 1; line <= kLines; ++line)
        n += IsLineInConference(line);
    debug("GetInConfLinesCount returning %d", n);
    return n;
}

void QDMediaHookController::AddToConference(uint8_t line) {
    if (!valid(line))
        return;
    diag("AddToConference: line %d", line);
    set_special(line, LSS_IN_CONFERENCE);
    ReportCallStatus(false);
}

void QDMediaHookController::RemoveFromConference(uint8_t line) {
    if (!valid(line))
        return;
    uint8_t value = GetLineSpecialState(line);
    if (value == LSS_IN_CONFERENCE)
        set_special(line, LSS_IDLE);
    else if (value == LSS_CONF_PARKED)
        set_special(line, LSS_PARKED);
    if (GetInConfLinesCount() == 1)
        DissolveConference();
    else
        ReportCallStatus(false);
}

void QDMediaHookController::DissolveConference() {
    for (uint8_t line = 1; line <= kLines; ++line) {
        uint8_t value = GetLineSpecialState(line);
        if (value == LSS_IN_CONFERENCE)
            set_special(line, LSS_IDLE);
        else if (value == LSS_CONF_PARKED)
            set_special(line, LSS_PARKED);
    }
    ReportCallStatus(false);
}

void QDMediaHookController::ReleaseAllInConference() {
    debug("ReleaseAllInConference called");
    for (uint8_t line = 1; line <= kLines; ++line)
        if (IsLineInConference(line))
            SetLineState(line, LS_IDLE, false);
    UpdateAudioMode(false);
    DissolveConference();
}

void QDMediaHookController::ResumeConference() {
    for (uint8_t line = 1; line <= kLines; ++line)
        if (IsLineInConference(line)) {
            SetLineState(line, LS_ACTIVE, false);
            DeleteLineFromHoldList(line);
        }
    UpdateAudioMode(false);
    ReportCallStatus(true);
}

void QDMediaHookController::HoldConference() {
    for (uint8_t line = 1; line <= kLines; ++line)
        if (IsLineInConference(line)) {
            SetLineState(line, LS_ON_HOLD, false);
            AddLineToHoldList(line);
        }
    UpdateAudioMode(false);
    ReportCallStatus(true);
}

bool QDMediaHookController::IsConferenceOnHold() const {
    for (uint8_t line = 1; line <= kLines; ++line)
        if (IsLineInConference(line) && GetLineState(line) == LS_ON_HOLD)
            return true;
    return false;
}

bool QDMediaHookController::IsLineConnected(uint8_t line) const {
    QDSession* session = GetSessionForLine(line);
    return session && session->GetState() != S_State_Dialing;
}

bool QDMediaHookController::AreConferenceLinesConnected() const {
    for (uint8_t line = 1; line <= kLines; ++line)
        if (IsLineInConference(line) && !IsLineConnected(line))
            return false;
    return true;
}

bool QDMediaHookController::IsConferenceEncrypted() const {
    for (uint8_t line = 1; line <= kLines; ++line)
        if (IsLineInConference(line) && IsLineConnected(line))
            return GetSessionForLine(line)->IsEncrypted();
    return false;
}

QDMediaHookController::CallStatusReporter QDMediaHookController::SetCallStatusReporter(CallStatusReporter reporter) {
    return call_status_reporter.exchange(reporter);
}

void QDMediaHookController::ReportCallStatus(bool hold) {
    if (CallStatusReporter reporter = call_status_reporter.load())
        reporter(hold);
}

// ------------------------------------------------------------------ transfer

uint8_t QDMediaHookController::GetTransferredLine() const {
    for (uint8_t line = 1; line <= kLines; ++line)
        if (GetLineSpecialState(line) == LSS_TRANSFERRED)
            return line;
    return 0;
}

uint8_t QDMediaHookController::GetConsultLine() const {
    for (uint8_t line = 1; line <= kLines; ++line)
        if (GetLineSpecialState(line) == LSS_CONSULT)
            return line;
    return 0;
}

bool QDMediaHookController::IsTransferInProgress() const { return GetTransferredLine() && GetConsultLine(); }

uint8_t QDMediaHookController::ActivateTransferConsultCall() {
    for (uint8_t line = 1; line <= kLines; ++line)
        if (GetLineState(line) == LS_IDLE) {
            SetLineState(line, LS_ACTIVE, true);
            set_special(line, LSS_CONSULT);
            debug("Line %d activated as a transfer consult call.", line);
            return line;
        }
    warning("Can not activate transfer consult call: all lines are busy.");
    return 0;
}

bool QDMediaHookController::StartTransfer() {
    uint8_t active = GetActiveLine();
    if (!active)
        return false;
    // The active line's session must be a call session (a line without one is busy).
    QDSession* session = GetSessionForLine(active);
    if (!session || !session->IsSipSession())
        return false;
    if (!ActivateTransferConsultCall())
        return false;
    set_special(active, LSS_TRANSFERRED);
    transfer_refer_ = 0;
    debug("Line %d put on hold for transfer.", active);
    LogState(nullptr);
    return true;
}

void QDMediaHookController::CancelConsultCall() {
    if (uint8_t consult = GetConsultLine())
        SetLineState(consult, LS_IDLE, true);
    ClearTransferStates();
}

void QDMediaHookController::ClearTransferStates() {
    for (uint8_t line = 1; line <= kLines; ++line) {
        uint8_t value = GetLineSpecialState(line);
        if (value == LSS_TRANSFERRED || value == LSS_CONSULT)
            set_special(line, LSS_IDLE);
    }
    transfer_refer_ = 0;
}

uint32_t QDMediaHookController::MarkTransferReferred() {
    uint32_t serial = ++refers_sent_;
    if (serial == 0) // 0 stands for none
        serial = ++refers_sent_;
    transfer_refer_ = serial;
    debug("Transfer: REFER %u waits for its outcome.", serial);
    return serial;
}

uint32_t QDMediaHookController::GetTransferReferred() const { return transfer_refer_.load(); }

// ------------------------------------------------------------------ park

bool QDMediaHookController::IsLineParked(uint8_t line) const {
    uint8_t value = GetLineSpecialState(line);
    return value == LSS_PARKED || value == LSS_CONF_PARKED;
}

void QDMediaHookController::ParkLine(uint8_t line) {
    if (!valid(line))
        return;
    set_special(line, IsLineInConference(line) ? LSS_CONF_PARKED : LSS_PARKED);
}

void QDMediaHookController::UnparkLine(uint8_t line) {
    if (!valid(line))
        return;
    uint8_t value = GetLineSpecialState(line);
    if (value == LSS_PARKED)
        set_special(line, LSS_IDLE);
    else if (value == LSS_CONF_PARKED)
        set_special(line, LSS_IN_CONFERENCE);
}

// ------------------------------------------------------------------ audio

void QDMediaHookController::UpdateAudioMode(bool reset) {
    if (reset)
        audio_mode_.store(AM_NONE, std::memory_order_relaxed);
    if (GetActiveLine() == 0) {
        SetAudioMode(AM_RINGER);
        return;
    }
    if (IsSecondaryOffHook())
        SetAudioMode(AM_HANDSET);
    else if (IsSpeakerOffHook())
        SetAudioMode(AM_SPEAKER);
    else if (IsPrimaryOffHook())
        SetAudioMode(AM_HANDSET);
}

void QDMediaHookController::SetAudioMode(int mode) {
    if (mode == GetAudioMode())
        return;
    audio_mode_.store(mode, std::memory_order_relaxed);
    AudioManager* audio = AudioManager::instance();
    if (mode == AM_RINGER && !audio->CheckIdle() && !audio->IsPagingActive() && IsGoingOnHookFlag()) {
        debug("Setting ringer volume to zero.");
        TAbstractHardware::instance()->CodecVolume(AM_RINGER, 0);
        audio->RequestVolumeRestore();
    }
    audio->SetAnalogCodec(mode);
}

void QDMediaHookController::RefreshAudio() {
    UpdateAudioMode(false);
    AudioManager::instance()->RestoreCodecVolumes();
}

int QDMediaHookController::GetVolume() {
    int mode = GetAudioMode();
    {
        hw_config_RA hw;
        switch (mode) {
        case AM_HANDSET:
            return hw->handset_volume;
        case AM_SPEAKER:
            return hw->speaker_volume;
        case AM_RINGER:
            return hw->ring_volume;
        default:
            break;
        }
    }
    error("Unknown codec type");
    return -1;
}

void QDMediaHookController::SetVolume(int level) {
    int mode = GetAudioMode();
    const char* name;
    switch (mode) {
    case AM_HANDSET:
        name = "Handset";
        break;
    case AM_SPEAKER:
        name = "Speaker";
        break;
    case AM_RINGER:
        name = "Ringer";
        break;
    default:
        return;
    }
    TAbstractHardware::instance()->CodecVolume(mode, level);
    {
        hw_config_WA hw;
        if (mode == AM_HANDSET)
            hw->handset_volume = level;
        else if (mode == AM_SPEAKER)
            hw->speaker_volume = level;
        else
            hw->ring_volume = level;
    }
    info("Set %s volume to %d", name, level);
}

void QDMediaHookController::EndVolumeAdjust() {
    if (GetVolumeAdjustTarget() == AM_NONE)
        return;
    volume_target_.store(AM_NONE, std::memory_order_relaxed);
    AudioManager::instance()->DiscDst(ANALOG, 0);
}

// ------------------------------------------------------------------ dump

const char* QDMediaHookController::LineStateName(int state) {
    if (state >= LS_IDLE && state <= LS_RINGING)
        return kLineStateNames[state];
    return state == LS_INACTIVE ? "INACTIVE" : "UNKNOWN";
}

const char* QDMediaHookController::LineSpecialStateName(int value) {
    return value >= LSS_IDLE && value <= LSS_CONF_PARKED ? kSpecialStateNames[value] : "No Special State";
}

void QDMediaHookController::Print(const HookEvent* event, bool toTerminal) {
    TTerminal* term = toTerminal ? TTerminal::active_or_null() : nullptr;
    auto output = [&](const char* text) {
        if (toTerminal) {
            if (term)
                term->printf("%s\n", text);
        } else {
            info("%s", text);
        }
    };
    char text[256];
    if (event) {
        const char* dnis = event->GetDnis();
        snprintf(text, sizeof text, "Hook Info: %s. DNIS: %s", ButtonName(event->GetType()), dnis ? dnis : "NULL");
        output(text);
    }
    int n = snprintf(text, sizeof text, "\nPR_HOOK: %s SEC_HOOK: %s SPKR: %s", IsPrimaryOffHook() ? "off" : "on",
                     IsSecondaryOffHook() ? "off" : "on", IsSpeakerOffHook() ? "off" : "on");
    for (uint8_t line = 1; line <= kLines && n > 0 && size_t(n) < sizeof text; ++line)
        n += snprintf(text + n, sizeof text - size_t(n), "\nLine %d: %s (%s)", line,
                      LineStateName(GetLineState(line)), LineSpecialStateName(GetLineSpecialState(line)));
    output(text);
}
