// The session manager's senders of call control: the INVITE of an outgoing call,
// responses to the request being answered, requests inside a dialog and the
// re-INVITEs that change hold and media.
//
// Senders still to be written log that they are not handled yet and give false.
#include "control/session_manager.h"

namespace {

bool NotBuilt(QD::KLog* log, const char* operation) {
    log->error("%s: not handled yet", operation);
    return false;
}

} // namespace

bool QDSessionManager::MakeCall(SdfCallObject*, uint16_t, const char*, const char*, const char*,
                                std::list<SipExtraHeader>*) {
    return NotBuilt(this, "MakeCall");
}

bool QDSessionManager::Send200ToInvite(SdfCallObject*, bool) { return NotBuilt(this, "Send200ToInvite"); }

bool QDSessionManager::SendResponseLogged(SdfCallObject*, const char*, uint16_t, SipError*) {
    return NotBuilt(this, "SendResponseLogged");
}

bool QDSessionManager::DoSendResponse(SdfCallObject*, const char*, uint16_t, SipError*) {
    return NotBuilt(this, "DoSendResponse");
}

bool QDSessionManager::Send302Response(SdfCallObject*, const char*, const char*, SipError*) {
    return NotBuilt(this, "Send302Response");
}

bool QDSessionManager::SendRequest(SdfCallObject*, SipRequestKind, QDSession*, std::list<SipExtraHeader>*,
                                   const char*) {
    return NotBuilt(this, "SendRequest");
}

bool QDSessionManager::SendCancel(SdfCallObject*) { return NotBuilt(this, "SendCancel"); }

bool QDSessionManager::SendReInvite(SdfCallObject*, SipList*) { return NotBuilt(this, "SendReInvite"); }

bool QDSessionManager::PlaceOnHold(SdfCallObject*) { return NotBuilt(this, "PlaceOnHold"); }

bool QDSessionManager::FillDefaultSdp(SdfCallObject*, SdfTransaction*, SipError*) {
    return NotBuilt(this, "FillDefaultSdp");
}

const char* QDSessionManager::GetRequestName(SipRequestKind kind) {
    switch (kind) {
    case SIP_REQ_BYE:
        return "BYE";
    case SIP_REQ_CANCEL:
        return "CANCEL";
    case SIP_REQ_HOLD:
    case SIP_REQ_REINVITE:
        return "INVITE";
    case SIP_REQ_NOTIFY:
        return "NOTIFY";
    default:
        return "UNKNOWN";
    }
}
