// Media description, RTP destination, call parties and line status of a line session.
//
// Handlers still to be written log that they are not handled yet.
#include "session/session.h"

void QDSession::SetDestination(const SdpMediaInfo&) { NotBuilt("SetDestination"); }

void QDSession::SetRemoteAddress(SdpMediaInfo*) { NotBuilt("SetRemoteAddress"); }

bool QDSession::SetLocalMediaPortInSrvTran(SdfCallObject*) {
    NotBuilt("SetLocalMediaPortInSrvTran");
    return false;
}

bool QDSession::SetLocalMediaAddrInSrvTran(SdfCallObject*) {
    NotBuilt("SetLocalMediaAddrInSrvTran");
    return false;
}

bool QDSession::SetLocalMediaProtoInSrvTran(SdfCallObject*) {
    NotBuilt("SetLocalMediaProtoInSrvTran");
    return false;
}

bool QDSession::SetLocalMediaPortInClientTran(SdfCallObject*) {
    NotBuilt("SetLocalMediaPortInClientTran");
    return false;
}

bool QDSession::SetLocalMediaAddrInClientTran(SdfCallObject*) {
    NotBuilt("SetLocalMediaAddrInClientTran");
    return false;
}

void QDSession::SetLocalParty(const SdfNameInfo*) { NotBuilt("SetLocalParty"); }

void QDSession::SetRemoteParty(const SdfNameInfo*) { NotBuilt("SetRemoteParty"); }

void QDSession::NotifyCallAcknowledged(SdfCallObject*, SdpMediaInfo*) { NotBuilt("NotifyCallAcknowledged"); }

void QDSession::NotifyDtmf(char) { NotBuilt("NotifyDtmf"); }

void QDSession::NotifySilence(bool) { NotBuilt("NotifySilence"); }

bool QDSession::IsSameCallObject(SdfCallObject*) {
    NotBuilt("IsSameCallObject");
    return false;
}

number_entry QDSession::GetRemoteParty() { return QDbaseSession::GetRemoteParty(); }

int QDSession::GetLineStatusCode() { return QDbaseSession::GetLineStatusCode(); }
