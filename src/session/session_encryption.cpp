// Call encryption of a line session: SRTP switched on and off by re-INVITE with
// MIKEY, and the outcome reported to the user and the PBX.
//
// A request (encrypt key or PBX action) becomes a re-INVITE offering encrypted
// or clear media; the answer's media description tells whether the far end
// followed (NotifyEncrypted). The MIKEY association of the call creates the
// messages this side puts into its SDP. Keys and salt never go to the log; only
// the first six hexadecimal digits of the salt leave the phone, in the report to
// the PBX. Everything here runs on "SIP_dispatch".
#include "session/session.h"

#include "core/qd_telephony_event.h"
#include "core/ut_log.h"
#include "session/session_random.h"
#include "session/session_services.h"

#include <sys/time.h>

namespace {

// Unit-test channel of line events.
constexpr unsigned kUtLineEvents = 19;

// Requests in a dialog (the session manager's SipRequestKind values).
constexpr int kReInviteEncrypt = 4;
constexpr int kReInviteClear = 5;

// Pending-notify kind of the encryption report to the PBX.
constexpr int kNotifyPhoneAction = 8;
// Hexadecimal digits of the salt the PBX report carries.
constexpr size_t kReportedSaltDigits = 6;

} // namespace

bool QDSession::ProcessEncryptRequest(bool on) {
    if (on == IsEncrypted()) {
        warning("Session is already encrypted");
        return false;
    }
    info("encrypt req state = %s", on ? "Yes" : "No");
    switch (GetState()) {
    case S_State_In_Call:
        if (on) {
            PostTelephonyEvent(QD_Tel_Encrypt_Setup_Ev_Type, 0);
            timeval now;
            gettimeofday(&now, nullptr);
            QD::MonitorLock lock(this);
            encrypt_request_time_ = now;
        }
        RequestEncryptMode(on);
        return true;
    case S_State_Dialing:
        // The choice applies to the call being dialled: no signalling yet.
        PostTelephonyEvent(on ? QD_Tel_Encrypt_On_Ev_Type : QD_Tel_Encrypt_Off_Ev_Type, 0);
        media_encrypted_.store(on);
        requested_encryption_ = on ? 1 : 2;
        return true;
    case S_State_Encrypt_Trans:
        warning("BN_ENCRYPT ignored - session in encription transition state");
        return false;
    default:
        return false;
    }
}

bool QDSession::RequestEncryptMode(bool on) {
    info("RequestEncryptMode: Change encryption for line %c to %s.", GetLineChar(), on ? "On" : "Off");
    SetState(S_State_Encrypt_Trans);
    requested_encryption_ = on ? 1 : 2;
    SdfCallObject* call = FindCallObject(false);
    if (!call) {
        error("RequestEncryptMode: no call on line %c.", GetLineChar());
        SetState(S_State_Error);
        return false;
    }
    if (!QDSessionServices::get()->SendDialogRequest(call, on ? kReInviteEncrypt : kReInviteClear, this)) {
        error("RequestEncryptMode: the re-INVITE of line %c could not be sent.", GetLineChar());
        SetState(S_State_Error);
        return false;
    }
    return true;
}

void QDSession::NotifyEncrypted(bool on, bool byFarEnd) {
    bool old = IsEncrypted();
    info("NotifyEncrypted: new=%d old=%d req=%d", on ? 1 : 0, old ? 1 : 0, int(requested_encryption_));
    if ((requested_encryption_ == 1 && !on) || (requested_encryption_ == 2 && on)) {
        encryption_change_failed_ = 1;
        warning("NotifyEncrypted: change encryption request to remote party failed. Encription is %s",
                old ? "On" : "Off");
        PostTelephonyEvent(QD_Tel_Encrypt_Rejected_Ev_Type, 0);
    } else {
        if (on)
            PostTelephonyEvent(QD_Tel_Encrypt_On_Ev_Type, 0);
        else if (old)
            PostTelephonyEvent(byFarEnd ? QD_Tel_Encrypt_Far_Off_Ev_Type : QD_Tel_Encrypt_Off_Ev_Type, 0);
        else if (!byFarEnd)
            PostTelephonyEvent(QD_Tel_Encrypt_Off_Ev_Type, 0);

        if (on || old) {
            QD::String key;
            if (on) {
                key = GetSaltHex();
                if (key.length() > kReportedSaltDigits)
                    key = key.substr(0, int(kReportedSaltDigits));
            }
            QD::String body;
            body.format("[event]\nname=%s\n[action]\n%s=%s\n%s=%s\n%s=%s\n", "korvan.event.phone.action",
                        "encryption", on ? "on" : "off", "kv_call_id", GetCallId().c_str(), "encryption_key",
                        key.c_str());
            if (!QDSessionServices::get()->SendPbxNotify("Event: korvan.event", body.c_str(), kNotifyPhoneAction))
                warning("NotifyEncrypted: encryption of line %c not reported to the PBX.", GetLineChar());
        }
    }
    if (QD::UtIsConnected())
        QD::UtLog(kUtLineEvents, "%s:%d", on ? "ENCRYPT_ON" : "ENCRYPT_OFF", int(line_));
    media_encrypted_.store(on);
    requested_encryption_ = 0;
}

QD::String QDSession::CreateMikeyRequest() {
    if (!local_params_drawn_) {
        local_params_drawn_ = 1;
        DrawSessionRandom(&local_seq_, sizeof local_seq_, this);
        DrawSessionRandom(&local_ssrc_, sizeof local_ssrc_, this);
    }
    QD::String text;
    if (mikey_.create_request(local_ssrc_, local_seq_, text) != 0)
        error("Session %c: the MIKEY request could not be created.", GetLineChar());
    local_mikey_ = text;
    return text;
}

QD::String QDSession::CreateMikeyResponse() {
    QD::String text;
    if (mikey_.create_response(local_ssrc_, local_seq_, text) != 0)
        error("Session %c: the MIKEY response could not be created.", GetLineChar());
    local_mikey_ = text;
    return text;
}

QD::String QDSession::GetSaltHex() {
    const unsigned char* salt = mikey_.get_salt();
    unsigned length = mikey_.get_salt_length();
    QD::String text;
    if (!salt)
        return text;
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(size_t(length) * 2);
    for (unsigned i = 0; i < length; ++i) {
        hex += kDigits[salt[i] >> 4];
        hex += kDigits[salt[i] & 0xF];
    }
    text = hex.c_str();
    return text;
}
