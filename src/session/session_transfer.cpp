// Call transfer by REFER and call park of a line session.
//
// Handlers still to be written log that they are not handled yet.
#include "session/session.h"

void QDSession::NotifyRefer(SdfCallObject*, ReferToTarget*) { NotBuilt("NotifyRefer"); }

char* QDSession::ConstructReferTo(bool) {
    NotBuilt("ConstructReferTo");
    return nullptr;
}

char* QDSession::ConstructReferToDestination(const char*) {
    NotBuilt("ConstructReferToDestination");
    return nullptr;
}

bool QDSession::CompleteTransfer(const char*) {
    NotBuilt("CompleteTransfer");
    return false;
}

void QDSession::NotifyReferAccepted(SdfCallObject*, bool) { NotBuilt("NotifyReferAccepted"); }

void QDSession::NotifyReferCompleted(SdfCallObject*) { NotBuilt("NotifyReferCompleted"); }

void QDSession::NotifyParked(SdfCallObject*, const char*) { NotBuilt("NotifyParked"); }

void QDSession::NotifyParkFailed(SdfCallObject*) { NotBuilt("NotifyParkFailed"); }

bool QDSession::IsTransferredLine() { return QDbaseSession::IsTransferredLine(); }

bool QDSession::IsConsultLine() { return QDbaseSession::IsConsultLine(); }
