// Mid-call SIP of a line session: far-end re-INVITEs, answers to our own, far-end hang-up and time-out.
//
// Handlers still to be written log that they are not handled yet.
#include "session/session.h"

bool QDSession::IsKeepAlive(SdfCallObject*, SdpMediaInfo*) {
    NotBuilt("IsKeepAlive");
    return false;
}

bool QDSession::IsSameMediaDescription(const SdpMediaInfo*, const SdpMediaInfo*) {
    NotBuilt("IsSameMediaDescription");
    return false;
}

void QDSession::NotifyReInvite(SdfCallObject*, SdpMediaInfo*) { NotBuilt("NotifyReInvite"); }

void QDSession::NotifyReInviteAccepted(SdfCallObject*, SdpMediaInfo*) { NotBuilt("NotifyReInviteAccepted"); }

void QDSession::NotifyCallReleased(SdfCallObject*) { NotBuilt("NotifyCallReleased"); }

void QDSession::NotifyRetransmissionTimeout(SdfCallObject*) { NotBuilt("NotifyRetransmissionTimeout"); }
