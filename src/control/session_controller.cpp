#include "control/session_controller.h"

#include "config/config_guards.h"
#include "control/media_hook_controller.h"
#include "core/qd_event.h"
#include "core/qd_sip_event.h"
#include "sip/sip_debug_group.h"
#include "sipstack/sdf_toolkit.h"

QDSessionController::QDSessionController()
    : QD::KLog(SipDebugGroup::instance()), sip_up_(false), state_(SM_State_Idle), feature_bits_(0)
{
}

QDSessionController::~QDSessionController() = default;

void QDSessionController::Initialize()
{
    diag("Session controller initialised");
}

void QDSessionController::BringSip(int mode)
{
    ESL_Guard<ESL_Mutex> guard(lock_);
    if (mode == 1)
        sip_up_ = true;
    else if (mode == 2)
        sip_up_ = false;
    diag("BringSip(%d): SIP is %s", mode, sip_up_.load() ? "up" : "down");
}

void QDSessionController::ProcessTimerEvent(SessionEvent*) {}

void QDSessionController::NotifySessionsMute(bool mute)
{
    ESL_Guard<ESL_Mutex> guard(lock_);
    {
        sip_config_WA sip;
        sip->mute_status = mute;
    }
    diag("Sessions %s", mute ? "muted" : "unmuted");
}

void QDSessionController::DropAllCalls(bool force)
{
    diag("DropAllCalls(%s)", force ? "true" : "false");
}

bool QDSessionController::IsIdle()
{
    return true;
}

bool QDSessionController::AreAllLinesIdle()
{
    QDMediaHookController* lines = QDMediaHookController::instance();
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

// Session look-ups and bookkeeping: without sessions there is nothing to find.
QDSession* QDSessionController::GetSession(uint8_t) { return nullptr; }
QDSession* QDSessionController::FindSessionByCallObjectKey(SdfCallObjectKey*) { return nullptr; }
QDSession* QDSessionController::FindSessionByCallId(const char*) { return nullptr; }
QDSession* QDSessionController::FindSessionByKvCallId(const char*) { return nullptr; }
QDSession* QDSessionController::FindLinkedSession() { return nullptr; }
bool QDSessionController::IsAnySessionPaging() { return false; }
void QDSessionController::UpdateAfterSipEvent(bool) {}
void QDSessionController::NotifyConferenceStopped() {}
bool QDSessionController::IsTransferCompletionHook(HookEvent*) { return false; }
bool QDSessionController::IsEncryptionIdle() { return true; }
void QDSessionController::ToggleDND(int) { diag("ToggleDND: not handled yet"); }
void QDSessionController::ToggleFeatureBits(uint8_t) { diag("ToggleFeatureBits: not handled yet"); }
bool QDSessionController::RedirectRingingCall(uint8_t, const char*) { return false; }
void QDSessionController::RejectRingingCall(int) {}
void QDSessionController::PrintSessions(bool) {}
void QDSessionController::PrintState(bool) {}
