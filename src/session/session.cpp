#include "session/session.h"

#include "config/config_guards.h"

QDbaseSession::QDbaseSession(int line) : line_(line), call_(nullptr) {}

QDbaseSession::~QDbaseSession()
{
    SetCallObject(nullptr);
}

void QDbaseSession::SetCallObject(SdfCallObject* call)
{
    if (call == call_)
        return;
    SipError err;
    if (call)
        sdf_ivk_uaAddRefCallObject(call, &err);
    SdfCallObject* old = call_;
    call_ = call;
    sdf_ivk_uaFreeCallObject(old);
}

QDSession::QDSession(int line) : QDbaseSession(line) {}

QDSession::~QDSession() = default;

int32_t QDSession::AutoAnswerMode(CallKind kind)
{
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

bool QDSession::RingsDistinct(CallKind kind)
{
    if (kind != CALL_KIND_EXTERNAL)
        return false;
    audio_info_RA audio;
    return audio->distinctive_ring;
}

int32_t QDSession::AfterRemoteHangupMode()
{
    audio_info_RA audio;
    return audio->int_call_disconnect;
}

bool QDSession::UsesSpecialDialTone(bool messageWaiting)
{
    if (!messageWaiting)
        return false;
    audio_info_RA audio;
    return audio->stutter_tone;
}
