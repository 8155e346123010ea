#include "session/session_services.h"

#include "config/config_records.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_timer.h"
#include "sip/delayed_requests.h"
#include "sip/sip_network_host.h"

#include <atomic>

namespace {

class NeutralSessionServices : public QDSessionServices {};

NeutralSessionServices neutral_services;
std::atomic<QDSessionServices*> installed_services{nullptr};

} // namespace

bool QDSessionServices::IsLineInConference(int) { return false; }
bool QDSessionServices::IsConferenceEncrypted() { return false; }
void QDSessionServices::CompleteLineReset(int) {}
void QDSessionServices::StartTalkTime() {}
void QDSessionServices::StopTalkTime() {}
void QDSessionServices::RecordCallEnd(int32_t, const timeval&, const timeval&) {}
void QDSessionServices::UpdateCallStatus(bool) {}
bool QDSessionServices::IsLineParked(int) { return false; }
void QDSessionServices::ReleaseHeldLine(int) {}
void QDSessionServices::UpdateLineController(HookEvent*) {}
void QDSessionServices::LogTransferredCall(number_entry&) {}
bool QDSessionServices::SendDialogRequest(SdfCallObject*, int, QDSession*) { return false; }
bool QDSessionServices::SendPbxNotify(const char*, const char*, int) { return false; }
void QDSessionServices::ParkLine(int) {}
bool QDSessionServices::MakeCall(SdfCallObject*, uint16_t, const char*, const char*, const char*,
                                 std::list<SipExtraHeader>*) {
    return false;
}
bool QDSessionServices::SendRequest(SdfCallObject*, SipRequestKind, QDSession*, std::list<SipExtraHeader>*,
                                    const char*) {
    return false;
}
void QDSessionServices::LogDialedCall(number_entry&, timeval*) {}
QD::String QDSessionServices::FindPagingGroupExtension(const char*) { return QD::String(); }
int32_t QDSessionServices::IsThirdPartyProxy() { return 2; }
int32_t QDSessionServices::IsPrimaryThirdPartyProxy() { return 2; }

bool QDSessionServices::SendAck(SdfCallObject*) { return false; }
bool QDSessionServices::SendBye(SdfCallObject*) { return false; }
bool QDSessionServices::Send200ToInvite(SdfCallObject*, bool) { return false; }
bool QDSessionServices::SendResponse(SdfCallObject*, const char*, uint16_t) { return false; }
bool QDSessionServices::DeleteCallFromHash(SdfCallObject*) { return false; }

void QDSessionServices::PostEvent(QDEvent* event, bool front) {
    if (!event)
        return;
    if (SipNetworkHost* host = GetSipNetworkHost())
        host->PostEvent(event, front);
    else
        event->release();
}

void QDSessionServices::LogReceivedCall(number_entry&, timeval*) {}
bool QDSessionServices::FindAddressBookName(number_entry&) { return false; }
bool QDSessionServices::GetUnknownHeaderBody(SipMessage*, const char*, QD::String*) { return false; }
bool QDSessionServices::UseStunForRtp() { return false; }
int QDSessionServices::GetTransferredLine() { return 0; }
int QDSessionServices::GetConsultLine() { return 0; }
bool QDSessionServices::IsLineOnHold(int) { return false; }
void QDSessionServices::ToggleLineHold(int) {}
void QDSessionServices::CancelConsultCall() {}
int QDSessionServices::GetActiveLine() { return 0; }
int QDSessionServices::GetInConfLinesCount() { return 0; }
QDSession* QDSessionServices::GetSessionForLine(int) { return nullptr; }
QDSession* QDSessionServices::FindLinkedSession() { return nullptr; }
void QDSessionServices::SetControllerIdle() {}
void QDSessionServices::NotifyConfEncryptTrans(int, bool) {}

int QDSessionServices::GetActiveLinesCount() { return 0; }
void QDSessionServices::ClearRingingLine(int) {}
int QDSessionServices::GetLineButton(int) { return BN_NONE; }
long QDSessionServices::AddDueTimer(QD::TimerEvent* event) {
    delete event;
    return -1;
}
void QDSessionServices::AddDelayedRequest(SipDelayedReq* request) { delete request; }
bool QDSessionServices::IsMessageWaiting() { return false; }
void QDSessionServices::LogMissedCall(const number_entry&) {}
void QDSessionServices::LogRejectedCall(SdfCallObject*) {}
bool QDSessionServices::SendResponseLogged(SdfCallObject*, const char*, uint16_t) { return false; }
bool QDSessionServices::SendCancel(SdfCallObject*) { return false; }

QDSessionServices* QDSessionServices::get() {
    QDSessionServices* services = installed_services.load();
    return services ? services : &neutral_services;
}

QDSessionServices* QDSessionServices::install(QDSessionServices* services) {
    return installed_services.exchange(services);
}
