#include "session/session.h"

#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "core/qd_exception.h"
#include "core/qd_telephony_event.h"
#include "core/terminal.h"
#include "core/ui_event_sink.h"
#include "core/ut_log.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"
#include "net/net_setup.h"
#include "session/session_services.h"
#include "sip/call_object_table.h"
#include "sip/sdp_mikey.h"
#include "system/home_address.h"

#include <cstring>
#include <ctime>

namespace {

// "SS": enabled, maximum level 1, format 35.
class SessionDebugGroup : public ESL_Debug_Group {
public:
    SessionDebugGroup() : ESL_Debug_Group("SS", true, 1, 35) {}
};

const char* const kStateNames[] = {
    "S_State_Uninitialized",    "S_State_Idle",         "S_State_Idle_Reserved",     "S_State_Error",
    "S_State_Dialing",          "S_State_Trying",       "S_State_Ringing",           "Unknown",
    "S_State_In_Call",          "S_State_Call_End",     "S_State_On_Hold",           "S_State_Trans_To_On_Hold",
    "S_State_Trans_To_Off_Hold", "S_State_Far_End_Hold", "S_State_Conference_Hold", "S_State_Encrypt_Trans",
};

// Unit-test channels.
constexpr unsigned kUtLineReleased = 7;
constexpr unsigned kUtLineEvents = 19;
constexpr unsigned kUtLineState = 44;

AudioManager* audio() { return AudioManager::instance(); }

} // namespace

const char* GetCallTypeName(int type) {
    switch (type) {
    case CT_NONE:
        return "CT_NONE";
    case CT_THIRD_PARTY:
        return "CT_THIRD_PARTY";
    case CT_THIRD_PARTY_CONF:
        return "CT_THIRD_PARTY_CONF";
    default:
        return "Unknown";
    }
}

char KeyIndexToDtmfChar(int index) {
    static const char kDigits[] = "1234567890*#";
    return index >= 0 && index < 12 ? kDigits[index] : 0;
}

// ------------------------------------------------------------------ QDbaseSession

QDbaseSession::QDbaseSession(signed char line, intptr_t kind)
    : QD::KLog(ESL_Singleton<SessionDebugGroup>::instance()), line_(line), state_(S_State_Uninitialized),
      previous_state_(S_State_Uninitialized), active_(0), failure_code_(0), media_flags_(0), rtp_channel_(-1),
      tone_(NoTone), ui_notify_(true), call_log_kind_(number_entry::NO_CALL), call_log_time_{0, 0},
      ring_start_time_{0, 0}, connect_time_{0, 0}, hold_time_{0, 0}, encrypt_request_time_{0, 0}, call_timer_(0),
      call_end_time_(0), destination_{}, call_type_(CT_NONE), session_kind_(kind) {
    remote_party_.name.reset();
    local_party_.name.reset();
}

QDbaseSession::~QDbaseSession() = default;

bool QDbaseSession::IsSipSession() const { return session_kind_ == 0; }
int QDbaseSession::GetLine() const { return line_; }
char QDbaseSession::GetLineChar() const { return char('0' + line_); }
int QDbaseSession::GetState() const { return state_.load(std::memory_order_relaxed); }
bool QDbaseSession::IsActive() const { return active_.load(std::memory_order_relaxed) == 1; }
bool QDbaseSession::IsIdle() const { return GetState() == S_State_Idle; }

void QDbaseSession::Reserve() {
    int32_t idle = S_State_Idle;
    state_.compare_exchange_strong(idle, S_State_Idle_Reserved, std::memory_order_relaxed);
}

void QDbaseSession::Release() {}

bool QDbaseSession::IsStable() const {
    switch (GetState()) {
    case S_State_Dialing:
    case S_State_Trying:
    case S_State_Ringing:
    case S_State_Early_Media:
    case S_State_Call_End:
    case S_State_Trans_To_On_Hold:
    case S_State_Trans_To_Off_Hold:
    case S_State_Encrypt_Trans:
        return false;
    default:
        return true;
    }
}

number_entry QDbaseSession::GetRemoteParty() {
    QD::MonitorLock lock(this);
    return remote_party_;
}

void QDbaseSession::SetRemotePartyEntry(const number_entry& entry) {
    QD::MonitorLock lock(this);
    remote_party_ = entry;
}

number_entry QDbaseSession::GetLocalParty() {
    QD::MonitorLock lock(this);
    return local_party_;
}

timeval QDbaseSession::GetRingStartTime() {
    QD::MonitorLock lock(this);
    return ring_start_time_;
}

timeval QDbaseSession::GetConnectTime() {
    QD::MonitorLock lock(this);
    return connect_time_;
}

timeval QDbaseSession::GetHoldTime() {
    QD::MonitorLock lock(this);
    return hold_time_;
}

timeval QDbaseSession::GetEncryptRequestTime() {
    QD::MonitorLock lock(this);
    return encrypt_request_time_;
}

int32_t QDbaseSession::Now() { return int32_t(time(nullptr)); }

// Products in 32-bit arithmetic, as the call timer's users expect (wrapping, not
// overflowing).
int QDbaseSession::GetSubState() {
    int tone = GetTone();
    int failure = GetFailureCode();
    bool busy_answer = failure == 1 || failure == 8;
    bool playing = HasMediaFlag(MEDIA_TONE) && (tone == BusyTone || tone == FastBusyTone);
    // A call that could not be sent, its failure tone playing: "Error".
    if (failure == 5 && playing && GetState() == S_State_Call_End)
        return 2;
    return busy_answer && playing ? 1 : 0;
}

int32_t QDbaseSession::GetCallTimerMs() {
    QD::MonitorLock lock(this);
    if (GetState() == S_State_Call_End) {
        // A call that ended before it connected never froze its timer, which
        // still holds the time it started (after any connect time of the line's
        // calls before): it shows no time.
        if (connect_time_.tv_sec < call_timer_)
            return 0;
        return int32_t(uint32_t(call_timer_) * 1000u);
    }
    if (call_timer_ == 0)
        return 0;
    return int32_t((uint32_t(Now()) - uint32_t(call_timer_)) * 1000u);
}

int32_t QDbaseSession::GetCallDurationMs() {
    QD::MonitorLock lock(this);
    // A call that never connected has lasted no time (its connect time is 0,
    // and the difference would be the whole clock).
    if (connect_time_.tv_sec == 0)
        return 0;
    int32_t end = call_end_time_ != 0 ? call_end_time_ : Now();
    return int32_t((uint32_t(end) - uint32_t(connect_time_.tv_sec)) * 1000u);
}

int QDbaseSession::GetLineStatusCode() { return 0; }
int QDbaseSession::GetFailureCode() const { return failure_code_.load(std::memory_order_relaxed); }

void QDbaseSession::DumpStatus(bool toTerminal) {
    const char* active = IsActive() ? "yes" : "no";
    const char* state = GetStateName();
    if (toTerminal) {
        if (TTerminal* term = TTerminal::active_or_null())
            term->printf("Session %c; State: %s; Active: %s; Call Type: %s\n", GetLineChar(), state, active,
                         GetCallTypeName(GetCallType()));
    } else {
        diag("Session %c; State: %s; Active: %s, Call Type: %s", GetLineChar(), state, active,
             GetCallTypeName(GetCallType()));
    }
    if (QD::UtIsConnected())
        QD::UtLog(kUtLineState, "LINE:%d,%s,%s", int(line_), state, active);
}

const char* QDbaseSession::GetStateName() const {
    int state = GetState();
    return state >= 0 && state <= S_State_Encrypt_Trans ? kStateNames[state] : "Unknown";
}

void QDbaseSession::SetActive(int) {}
void QDbaseSession::Mute() {}
void QDbaseSession::NotifyHookEvent(HookEvent*) {}
void QDbaseSession::NotifyButtonEvent(ButtonEvent*) {}
bool QDbaseSession::IsEncrypted() const { return false; }
bool QDbaseSession::IsPageCall() const { return false; }
bool QDbaseSession::IsTransferredLine() { return false; }
bool QDbaseSession::IsConsultLine() { return false; }
void QDbaseSession::Hold() {}
void QDbaseSession::RetriveConferenceLineFromHold() {}
void QDbaseSession::PlaySecondCallRing() {}
void QDbaseSession::StartTestSending(bool) {}
void QDbaseSession::StopTestSending() {}
void QDbaseSession::StartTestReceiving(bool) {}
void QDbaseSession::StopTestReceiving() {}
int QDbaseSession::GetCallType() const { return CT_NONE; }
bool QDbaseSession::IsFree() const { return true; }

bool QDbaseSession::IsMuted() {
    sip_config_RA sip;
    return sip->mute_status;
}

bool QDbaseSession::InConference() { return QDSessionServices::get()->IsLineInConference(line_); }

void QDbaseSession::DisconnectRtpDst() {
    if (HasRtpPort())
        audio()->DiscDst(RTP0, rtp_channel_);
}

void QDbaseSession::DisconnectRtpSrc() {
    if (HasRtpPort())
        audio()->DiscSrc(RTP0, rtp_channel_);
}

void QDbaseSession::SwapMixerVsAnalog() {
    debug("SwapMixerVsAnalog called for session %c.", GetLineChar());
    if (HasMediaFlag(MEDIA_TONE)) {
        StopTone();
        StartTone(GetTone());
    }
    if (HasMediaFlag(MEDIA_SENDING) || HasMediaFlag(MEDIA_SEND_REQUEST)) {
        ResetSending(0);
        SetSending(0);
    }
    if (HasMediaFlag(MEDIA_RECEIVING)) {
        ResetRecving(0);
        SetRecving(0);
    }
    if (!InConference() && audio()->IsConnected(MIXER0, 2))
        audio()->DiscDst(MIXER0, 2);
}

void QDbaseSession::StopTone() {
    if (!HasMediaFlag(MEDIA_TONE))
        return;
    if (audio()->IsTonePlaying()) {
        debug("Tone is active for session %c. Disconnecting source.", GetLineChar());
        if (audio()->IsConnected(MIXER0, MixerIndex()))
            audio()->DiscDst(MIXER0, MixerIndex());
        else
            audio()->DiscDst(ANALOG, 0);
    } else {
        debug("Tone is not active for session %c.", GetLineChar());
    }
    ClearMediaFlag(MEDIA_TONE);
    info("Session %c stopped tone.", GetLineChar());
}

void QDbaseSession::ResetSending(int mode) {
    if (!HasMediaFlag(MEDIA_SENDING)) {
        warning("ResetSending ignored: session %c is not sending.", GetLineChar());
        return;
    }
    ClearMediaFlag(MEDIA_SEND_REQUEST | MEDIA_SENDING);
    DisconnectRtpDst();
    if (mode == 2 && audio()->IsConnected(MIXER0, 2))
        audio()->DiscDst(MIXER0, 2);
    info("Session %c stopped sending.", GetLineChar());
}

void QDbaseSession::SetSending(int mode) {
    if (mode != 0) {
        error("Sending is not implemented yet for test mode.");
        return;
    }
    ClearMediaFlag(MEDIA_SEND_REQUEST);
    if (HasMediaFlag(MEDIA_SENDING)) {
        warning("SetSending ignored: session %c is already sending.", GetLineChar());
        return;
    }
    bool conference = InConference();
    if (IsMuted()) {
        SetMediaFlag(MEDIA_SEND_REQUEST);
        info("SetSending set request flag: session %c is muted.", GetLineChar());
        if (HasRtpPort()) {
            if (conference)
                audio()->Connect(MIXER0, MixerIndex(), RTP0, rtp_channel_);
            else
                audio()->Connect(TONE, Silence, RTP0, rtp_channel_);
        }
        return;
    }
    SetMediaFlag(MEDIA_SENDING);
    StopTone();
    if (!conference) {
        if (HasRtpPort())
            audio()->Connect(ANALOG, 0, RTP0, rtp_channel_);
    } else {
        warning("DEBUG: SetSending (line %c == in_conference)", GetLineChar());
        if (!audio()->IsConnected(MIXER0, 2) && GetState() != S_State_Conference_Hold)
            audio()->Connect(ANALOG, 0, MIXER0, 2);
        if (HasRtpPort())
            audio()->Connect(MIXER0, MixerIndex(), RTP0, rtp_channel_);
    }
    info("Session %c started sending.", GetLineChar());
}

void QDbaseSession::ResetRecving(int mode) {
    ClearMediaFlag(MEDIA_RECV_REQUEST);
    if (!HasMediaFlag(MEDIA_RECEIVING)) {
        warning("ResetRecving ignored: session %c is not receiving.", GetLineChar());
        return;
    }
    ClearMediaFlag(MEDIA_RECEIVING);
    DisconnectRtpSrc();
    if (mode == 1 && audio()->IsConnected(ANALOG, 0))
        audio()->DiscDst(ANALOG, 0);
    info("Session %c stopped receiving.", GetLineChar());
}

void QDbaseSession::SetRecving(int mode) {
    if (!GetConfLegFlag()) {
        ResetRecving(0);
        return;
    }
    ClearMediaFlag(MEDIA_RECV_REQUEST);
    if (HasMediaFlag(MEDIA_RECEIVING)) {
        warning("SetRecving ignored: session %c is already receiving.", GetLineChar());
        return;
    }
    SetMediaFlag(MEDIA_RECEIVING);
    StopTone();
    if (!InConference() && mode != 8) {
        if (HasRtpPort())
            audio()->Connect(RTP0, rtp_channel_, ANALOG, 0);
    } else {
        warning("DEBUG: SetRecving (line %c == in_conference)", GetLineChar());
        if (!audio()->IsConnected(ANALOG, 0) && GetState() != S_State_Conference_Hold)
            audio()->Connect(MIXER0, 2, ANALOG, 0);
        if (HasRtpPort())
            audio()->Connect(RTP0, rtp_channel_, MIXER0, MixerIndex());
    }
    info("Session %c started receiving.", GetLineChar());
}

void QDbaseSession::StopTransmission() {
    ClearMediaFlag(MEDIA_SENDING | MEDIA_RECEIVING);
    DisconnectRtpDst();
    DisconnectRtpSrc();
    info("Session %c stopped transmission.", GetLineChar());
}

void QDbaseSession::StartMedia() {
    SetSending(0);
    SetRecving(0);
}

void QDbaseSession::SetState(int state) {
    previous_state_.store(state_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    state_.store(state, std::memory_order_relaxed);
    DumpStatus(false);
}

void QDbaseSession::RestorePreviousState() {
    state_.store(previous_state_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void QDbaseSession::ResetMedia() {
    StopTone();
    media_flags_.store(0, std::memory_order_relaxed);
    DisconnectRtpDst();
    DisconnectRtpSrc();
    info("ResetMedia for session %c", GetLineChar());
}

void QDbaseSession::SetMuteState() {
    if (IsMuted()) {
        if (HasMediaFlag(MEDIA_SENDING)) {
            ClearMediaFlag(MEDIA_SENDING);
            SetMediaFlag(MEDIA_SEND_REQUEST);
        }
        audio()->ReplaceSrc(ANALOG, 0, TONE, Silence, 0);
        if (QD::UtIsConnected())
            QD::UtLog(kUtLineEvents, "MUTE:%d", int(line_));
    } else {
        if (HasMediaFlag(MEDIA_SEND_REQUEST)) {
            if (InConference())
                audio()->DiscDst(MIXER0, 2);
            else
                DisconnectRtpDst();
            if (IsActive())
                SetSending(0);
        }
        if (QD::UtIsConnected())
            QD::UtLog(kUtLineEvents, "UNMUTE:%d", int(line_));
    }
}

void QDbaseSession::ClearSendRequest() { ClearMediaFlag(MEDIA_SEND_REQUEST); }
void QDbaseSession::SetSendRequest() { SetMediaFlag(MEDIA_SEND_REQUEST); }
void QDbaseSession::ClearRecvRequest() { ClearMediaFlag(MEDIA_RECV_REQUEST); }
void QDbaseSession::SetRecvRequest() { SetMediaFlag(MEDIA_RECV_REQUEST); }

void QDbaseSession::ClearMediaRequests() {
    ClearSendRequest();
    ClearRecvRequest();
}

void QDbaseSession::SetMediaRequests() { SetMediaFlag(MEDIA_SEND_REQUEST | MEDIA_RECV_REQUEST); }

void QDbaseSession::StartTone(int tone) {
    if (!GetConfLegFlag())
        return;
    if (HasMediaFlag(MEDIA_TONE))
        StopTone();
    if (InConference())
        audio()->Connect(TONE, tone, MIXER0, MixerIndex());
    else
        audio()->Connect(TONE, tone, ANALOG, 0);
    SetMediaFlag(MEDIA_TONE);
    tone_.store(tone, std::memory_order_relaxed);
    info("Session %c started tone %d.", GetLineChar(), tone);
}

void QDbaseSession::SendDtmf(char digit, bool force) {
    bool muted = IsMuted();
    if (!HasMediaFlag(MEDIA_SENDING) && !force && !muted) {
        warning("Session %c is not sending: ignoring dtmf.", GetLineChar());
        return;
    }
    info("Session %c send dtmf %c.", GetLineChar(), digit);
    if (!HasRtpPort())
        return;
    try {
        QD::RTPManager::instance()->SendDTMF(rtp_channel_, digit);
    } catch (const ESL_Exception& e) {
        error("Session %c: dtmf not sent: %s", GetLineChar(), e.message());
    }
}

void QDbaseSession::UpdateCallTimer() {
    QD::MonitorLock lock(this);
    if (GetState() == S_State_Call_End)
        call_timer_ = int32_t(uint32_t(Now()) - uint32_t(call_timer_));
    else
        call_timer_ = Now();
}

void QDbaseSession::MarkCallEnd() {
    QD::MonitorLock lock(this);
    call_end_time_ = Now();
}

void QDbaseSession::HandleMediaNotification(QDEvent* event, bool front) {
    if (!event)
        return;
    if (GetConfLegFlag())
        QD::PostToUI(event, front);
    else
        event->release();
}

void QDbaseSession::PostTelephonyEvent(int type, int failureCode) {
    HandleMediaNotification(new TelephonyEvent(type, this, failureCode), false);
}

// ---------------------------------------------------------------------- QDSession

QDSession::QDSession(signed char line)
    : QDbaseSession(line, 0), ringing_reported_(0), final_response_sent_(0), last_failure_code_(0),
      hook_line_status_(HOOK_LINE_ORDINARY), remote_media_(nullptr), media_encrypted_(false),
      requested_encryption_(0), encryption_change_failed_(0), talk_time_running_(0), local_seq_(0),
      local_ssrc_(0), local_params_drawn_(0), rtp_stopped_(1), encryption_retry_allowed_(1), external_call_(1),
      peer_session_(nullptr), dial_tone_generation_(0), special_dial_tone_active_(0), call_key_(nullptr),
      aux_call_key_(nullptr) {
    QD::String nai;
    {
        sip_config_RA sip;
        nai.format("%s@%pa", sip->device_id.c_str(), GetLocalIpAddress());
    }
    mikey_.set_local_nai(nai.c_str());
    rtp_channel_ = QD::RTPManager::instance()->CreateSession(this);
    if (rtp_channel_ < 0)
        error("Session %c has no RTP channel: its calls run without media.", GetLineChar());
    call_type_.store(CT_NONE, std::memory_order_relaxed);
    SetState(S_State_Idle);
}

QDSession::~QDSession() {
    Release();
    if (rtp_channel_ >= 0)
        QD::RTPManager::instance()->DeleteSession(rtp_channel_);
}

void QDSession::StoreKey(SdfCallObjectKey*& slot, SdfCallObjectKey* key) {
    SdfCallObjectKey* old = slot;
    slot = key;
    if (old && old != key)
        sdf_ivk_uaFreeCallObjectKey(old);
}

void QDSession::SetCallObjectKey(SdfCallObjectKey* key) { StoreKey(call_key_, key); }
void QDSession::SetAuxCallObjectKey(SdfCallObjectKey* key) { StoreKey(aux_call_key_, key); }

bool QDSession::SetCallObject(SdfCallObject* call) {
    SdfCallObjectKey* key = nullptr;
    SipError err;
    if (!call || !sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, &err) || !key) {
        error("Session %c: the call gives no call-object key.", GetLineChar());
        return false;
    }
    SetCallObjectKey(key);
    return true;
}

bool QDSession::IsFree() const { return call_key_ == nullptr; }

void QDSession::Release() {
    HandOverReferringBye();
    SetCallObjectKey(nullptr);
    SetAuxCallObjectKey(nullptr);
    if (QD::UtIsConnected())
        QD::UtLog(kUtLineReleased, "%d", int(line_));
    ResetMedia();
    if (GetState() == S_State_Error)
        QDSessionServices::get()->CompleteLineReset(line_);
    if (talk_time_running_)
        StopTalkTime();
    SetState(S_State_Idle);
    PostTelephonyEvent(QD_Tel_Disconnected_Ev_Type, 0);

    ringing_reported_ = 0;
    final_response_sent_ = 0;
    active_.store(0, std::memory_order_relaxed);
    last_failure_code_ = 0;
    failure_code_.store(0, std::memory_order_relaxed);
    hook_line_status_ = HOOK_LINE_ORDINARY;
    destination_[0] = 0;
    media_encrypted_.store(false);
    requested_encryption_ = 0;
    encryption_change_failed_ = 0;
    encryption_retry_allowed_ = 1;
    external_call_ = 1;
    call_type_.store(CT_NONE, std::memory_order_relaxed);
    local_params_drawn_ = 0;
    SetConfLegFlag(true);
    SetPeerSession(nullptr);

    SetCallId(QD::String());
    SetSupervisorUri(QD::String());
    PostTelephonyEvent(QD_Tel_Encrypt_Off_Ev_Type, 0);

    {
        QD::MonitorLock lock(this);
        local_party_.name.reset();
        local_party_.SetNumber(QD::String());
        remote_party_.name.reset();
        remote_party_.SetNumber(QD::String());
        call_log_kind_ = number_entry::NO_CALL;
        call_log_time_ = timeval{0, 0};
        call_timer_ = 0;
        call_end_time_ = 0;
    }

    remote_sdp_origin_.reset();
    delete remote_media_;
    remote_media_ = nullptr;
    referring_ = ReferringCall();

    mikey_.reset();
    local_mikey_.reset();
    remote_key_.reset();

    CloseRtpSession();
}

void QDSession::SetActive(int active) {
    QD::MonitorLock lock(&call_lock_);
    if (active == 0 && IsActive()) {
        if (QD::UtIsConnected())
            QD::UtLog(kUtLineEvents, "DEACT:%d", int(line_));
        ResetMedia();
        if (GetState() == S_State_Ringing)
            PlaySecondCallRing();
    } else if (active == 1 && !IsActive()) {
        PostTelephonyEvent(QD_Tel_Line_Activated_Ev_Type, 0);
        if (QD::UtIsConnected())
            QD::UtLog(kUtLineEvents, "ACTIV:%d", int(line_));
    }
    active_.store(active, std::memory_order_relaxed);
    DumpStatus(false);
}

void QDSession::Mute() {
    SetMuteState();
    info("Session %c %s.", GetLineChar(), IsMuted() ? "muted" : "unmuted");
}

bool QDSession::IsEncrypted() const { return media_encrypted_.load(); }
bool QDSession::IsPageCall() const { return hook_line_status_ == HOOK_LINE_PAGE; }
int QDSession::GetCallType() const { return call_type_.load(std::memory_order_relaxed); }

void QDSession::StartTestSending(bool mixer) { SetSending(mixer ? 8 : 4); }
void QDSession::StopTestSending() { ResetSending(2); }
void QDSession::StartTestReceiving(bool mixer) { SetRecving(mixer ? 8 : 4); }
void QDSession::StopTestReceiving() { ResetRecving(1); }

void QDSession::NotBuilt(const char* operation) {
    debug("%s: not handled yet (session %c)", operation, GetLineChar());
}

void QDSession::StartTalkTime() {
    if (talk_time_running_)
        return;
    QDSessionServices::get()->StartTalkTime();
    talk_time_running_ = 1;
}

void QDSession::StopTalkTime() {
    if (!talk_time_running_)
        return;
    QDSessionServices* services = QDSessionServices::get();
    services->StopTalkTime();
    int32_t kind;
    timeval logTime, connectTime;
    {
        QD::MonitorLock lock(this);
        kind = call_log_kind_;
        logTime = call_log_time_;
        connectTime = connect_time_;
    }
    services->RecordCallEnd(kind, logTime, connectTime);
    talk_time_running_ = 0;
}

int QDSession::GetHookLineStatus(HookEvent* event) {
    if (!event)
        return 0;
    switch (event->GetHookId()) {
    case 0:
        return 1;
    case 1:
        return 2;
    case 2:
        return 4;
    default:
        return 0;
    }
}

void QDSession::CloseRtpSession() {
    ESL_Guard<ESL_Mutex> guard(rtp_mutex_);
    if (rtp_stopped_)
        return;
    rtp_stopped_ = 1;
    if (!HasRtpPort())
        return;
    try {
        QD::RTP_Monitor::instance()->AddRecord(GetRtpInfo());
    } catch (const ESL_Exception& e) {
        error("Session %c: no RTP statistics: %s", GetLineChar(), e.message());
    }
    QD::RTPManager::instance()->CloseSession(rtp_channel_);
}

SdfCallObject* QDSession::FindCallObject(bool auxiliary) {
    SdfCallObjectKey* key = auxiliary ? aux_call_key_ : call_key_;
    if (!key)
        return nullptr;
    CallObjectTableGuard guard;
    SdfHashTable* table = GetCallObjectTable();
    CallObjectHashKey lookup{key, nullptr};
    auto* call = static_cast<SdfCallObject*>(sdf_ivk_uaHashFetch(table, &lookup));
    if (call)
        sdf_ivk_uaHashRelease(table, &lookup);
    return call;
}

uint16_t QDSession::GetLocalRtpPort(bool encrypted) {
    if (!HasRtpPort())
        return 0;
    return QD::RTPManager::instance()->GetLocalPort(rtp_channel_, encrypted);
}

QD::String QDSession::GetMediaProtocol(bool encrypted) {
    sip_config_RA sip;
    return encrypted ? sip->sdp_secure_protocol : sip->sdp_protocol;
}

uint16_t QDSession::GetLocalRtpPort() { return GetLocalRtpPort(IsEncrypted()); }

QD::String QDSession::GetLocalRtpAddress() {
    uint32_t address = HasRtpPort() ? QD::RTPManager::instance()->GetLocalAddress(rtp_channel_) : GetLocalIpAddress();
    return QD::String(ip_to_string(address));
}

QD::String QDSession::GetMediaProtocol() { return GetMediaProtocol(IsEncrypted()); }

void QDSession::NotifyStreamActivity(bool) {}

QD::String QDSession::GetCallId() {
    QD::MonitorLock lock(this);
    return call_id_;
}

void QDSession::SetCallId(const QD::String& id) {
    {
        QD::MonitorLock lock(this);
        call_id_ = id;
    }
    if (!id.empty() && InConference())
        QDSessionServices::get()->UpdateCallStatus(false);
}

QD::String QDSession::GetSupervisorUri() {
    QD::MonitorLock lock(this);
    return supervisor_uri_;
}

void QDSession::SetSupervisorUri(const QD::String& uri) {
    QD::MonitorLock lock(this);
    supervisor_uri_ = uri;
}

void QDSession::SetMikeyMsgInSrvTran(SdfCallObject* call, const char* mikey) {
    if (!mikey) {
        error("Null mikey message");
        return;
    }
    void* element = nullptr;
    SipError err;
    if (!call || !call->uasTransaction || !sdf_listGetAt(&call->uasTransaction->bodies, 0, &element, &err) ||
        !element) {
        error("Unable to get message body from transaction. Session %c.", GetLineChar());
        return;
    }
    if (SetMikeyMsgInMsgBody(static_cast<SipMsgBody*>(element), mikey, 0))
        diag("SetMikeyMsgInSrvTran: done");
}

int QDSession::GetEncryptionPolicy() {
    int policy;
    {
        sip_config_RA sip;
        policy = sip->encryption_mode;
    }
    if (InConference())
        policy = QDSessionServices::get()->IsConferenceEncrypted() ? ENCRYPT_ALWAYS : ENCRYPT_NEVER;
    diag("GetEncryptionPolicy: line %c policy %d ", GetLineChar(), policy);
    return policy;
}

RtpInfo QDSession::GetRtpInfo() {
    RtpInfo info = QD::RTPManager::instance()->GetRtpInfo(rtp_channel_);
    info.line_ = uint16_t(line_);
    return info;
}

int32_t QDSession::AutoAnswerMode(CallKind kind) {
    audio_info_RA audio;
    switch (kind) {
    case CALL_KIND_DESKTOP:
        return audio->kvpc_call_answer;
    case CALL_KIND_INTERNAL:
        return audio->int_call_answer;
    case CALL_KIND_EXTERNAL:
    default:
        return audio->ext_call_answer;
    }
}

bool QDSession::RingsDistinct(CallKind kind) {
    if (kind != CALL_KIND_EXTERNAL)
        return false;
    audio_info_RA audio;
    return audio->distinctive_ring;
}

int32_t QDSession::AfterRemoteHangupMode() {
    audio_info_RA audio;
    return audio->int_call_disconnect;
}

bool QDSession::UsesSpecialDialTone(bool messageWaiting) {
    if (!messageWaiting)
        return false;
    audio_info_RA audio;
    return audio->stutter_tone;
}
