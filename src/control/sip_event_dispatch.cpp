// SIP events of calls in the session controller: new calls offered to a free
// line session, call events routed to the session of their call.
#include "control/session_controller.h"

#include "control/media_hook_controller.h"
#include "control/session_manager.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_sip_event.h"
#include "session/session.h"
#include "sipstack/sdf_toolkit.h"

#include <cstring>

// Without sessions nothing keeps the call: the event's reference is given back.
static void FreeEventCall(SipEvent* event)
{
    if (event && event->GetCallObject())
        sdf_ivk_uaFreeCallObject(event->GetCallObject());
}

void QDSessionController::QDDispatchSipEvent(SipEvent* event)
{
    ESL_Guard<ESL_Mutex> guard(lock_);
    debug("No session takes %s", event ? event->dump().c_str() : "(null)");
    FreeEventCall(event);
}

void QDSessionController::ProcessInvalidatedTransaction(SipEvent* event)
{
    ESL_Guard<ESL_Mutex> guard(lock_);
    debug("Invalidated transaction %s", event ? event->dump().c_str() : "(null)");
    // The event's own reference and the one its invalidation took.
    FreeEventCall(event);
    FreeEventCall(event);
}

// Answers a ringing call on the audio path of the mode, through the key and hook
// handling: "default" presses the line's call key, "headset" the secondary hook,
// "speaker" the speaker key. Other modes do nothing.
bool QDSessionController::SetAudioPath(const char* mode, QDSession* session) {
    if (!mode || !session)
        return false;
    int type;
    if (std::strcmp(mode, "default") == 0)
        type = QDMediaHookController::GetLineButton(uint8_t(session->GetLine()));
    else if (std::strcmp(mode, "headset") == 0)
        type = BN_HOOK2;
    else if (std::strcmp(mode, "speaker") == 0)
        type = BN_SPEAKER;
    else
        return false;
    HookEvent* event = new HookEvent(type, nullptr, -1);
    event->SetLine(session->GetLine());
    if (QDSessionManager* manager = QDSessionManager::Current())
        manager->DispatchHookEvent(event);
    event->release();
    return true;
}
