// Call encryption of a line session: SRTP switched by re-INVITE with MIKEY.
//
// Handlers still to be written log that they are not handled yet.
#include "session/session.h"

bool QDSession::RequestEncryptMode(bool) {
    NotBuilt("RequestEncryptMode");
    return false;
}

void QDSession::NotifyEncrypted(bool, bool) { NotBuilt("NotifyEncrypted"); }

QD::String QDSession::CreateMikeyRequest() {
    NotBuilt("CreateMikeyRequest");
    return QD::String();
}

QD::String QDSession::CreateMikeyResponse() {
    NotBuilt("CreateMikeyResponse");
    return QD::String();
}

QD::String QDSession::GetSaltHex() {
    NotBuilt("GetSaltHex");
    return QD::String();
}

bool QDSession::ProcessEncryptRequest(bool) {
    NotBuilt("ProcessEncryptRequest");
    return false;
}
