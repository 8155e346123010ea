// Incoming calls of a line session: offer, ring, answer, cancel and replacement.
//
// Handlers still to be written log that they are not handled yet.
#include "session/session.h"

void QDSession::NotifyNewCall(SdfCallObject*, SdpMediaInfo*, const char*) { NotBuilt("NotifyNewCall"); }

void QDSession::ReplaceExistingCall(SdfCallObject*, SdpMediaInfo*) { NotBuilt("ReplaceExistingCall"); }

bool QDSession::NotifyCancelReceived(SdfCallObject*) {
    NotBuilt("NotifyCancelReceived");
    return false;
}

void QDSession::NotifyCancelCompleted(SdfCallObject*) { NotBuilt("NotifyCancelCompleted"); }

bool QDSession::CancelCall(SdfCallObject*) {
    NotBuilt("CancelCall");
    return false;
}

bool QDSession::AnswerCall() {
    NotBuilt("AnswerCall");
    return false;
}

void QDSession::PlaySecondCallRing() { NotBuilt("PlaySecondCallRing"); }
