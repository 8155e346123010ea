#include "session/session_services.h"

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

QDSessionServices* QDSessionServices::get() {
    QDSessionServices* services = installed_services.load();
    return services ? services : &neutral_services;
}

QDSessionServices* QDSessionServices::install(QDSessionServices* services) {
    return installed_services.exchange(services);
}
