// Key and hook events in the session controller.
#include "control/session_controller.h"

#include "core/qd_event.h"

void QDSessionController::DispatchHWEvent(QDEvent* event)
{
    ESL_Guard<ESL_Mutex> guard(lock_);
    debug("No session takes %s", event ? event->dump().c_str() : "(null)");
}
