// Hook, keys, hold and retrieve of a line session.
//
// Handlers still to be written log that they are not handled yet.
#include "session/session.h"

bool QDSession::RetrieveFromHold() {
    NotBuilt("RetrieveFromHold");
    return false;
}

void QDSession::NotifyHookEvent(HookEvent*) { NotBuilt("NotifyHookEvent"); }

void QDSession::NotifyButtonEvent(ButtonEvent*) { NotBuilt("NotifyButtonEvent"); }

void QDSession::Hold() { NotBuilt("Hold"); }

void QDSession::RetriveConferenceLineFromHold() { NotBuilt("RetriveConferenceLineFromHold"); }

void QDSession::CompleteHold() { NotBuilt("CompleteHold"); }

void QDSession::CompleteRetrieve(SdpMediaInfo*) { NotBuilt("CompleteRetrieve"); }
