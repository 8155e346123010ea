// SIP events of calls in the session controller: new calls offered to a free
// line session, call events routed to the session of their call.
#include "control/session_controller.h"

#include "core/qd_event.h"
#include "core/qd_sip_event.h"
#include "sipstack/sdf_toolkit.h"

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
