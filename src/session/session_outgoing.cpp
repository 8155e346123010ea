// Outgoing calls of a line session: the INVITE, far-end ringing, early media, answer, failure and redirection.
//
// Handlers still to be written log that they are not handled yet.
#include "session/session.h"

void QDSession::MakeCall(const char*, std::vector<SipExtraHeader*>*, const char*) { NotBuilt("MakeCall"); }

SdfCallObject* QDSession::CreateNewCall(const char*) {
    NotBuilt("CreateNewCall");
    return nullptr;
}

void QDSession::NotifyCallRinging(SdfCallObject*) { NotBuilt("NotifyCallRinging"); }

void QDSession::NotifyEarlyMedia(SdfCallObject*, SdpMediaInfo*) { NotBuilt("NotifyEarlyMedia"); }

void QDSession::NotifyCallAccepted(SdfCallObject*, SdpMediaInfo*) { NotBuilt("NotifyCallAccepted"); }

void QDSession::NotifyCallFailed(int, SdfCallObject*) { NotBuilt("NotifyCallFailed"); }

void QDSession::NotifyCallRedirected(SdfCallObject*) { NotBuilt("NotifyCallRedirected"); }
