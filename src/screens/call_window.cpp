#include "screens/call_window.h"

#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_locale.h"
#include "core/qd_key_event.h"
#include "core/qd_telephony_event.h"
#include "screens/msg_window.h"
#include "screens/screen_settings.h"
#include "screens/volume_window.h"
#include "session/session.h"
#include "ui/ui_manager.h"

#include <typeinfo>

namespace QD {

CallWindow::CallWindow(Screen* screen, const char* name) : LineView(screen), name_(name) {}

CallWindow::~CallWindow() = default;

void CallWindow::listFirst(QDbaseSession* session) {
    if (session)
        addSession(session);
    updateView();
    addListener(typeid(TelephonyEvent));
}

void CallWindow::notifyEvent(QDEvent* event) {
    if (isActive())
        return; // it comes through dispatch
    handleEvent(event);
}

bool CallWindow::volumeKey(QDEvent* event) {
    auto* key = dynamic_cast<KeyEvent*>(event);
    if (!key || (key->GetFunction() != BN_UP && key->GetFunction() != BN_DOWN))
        return false;
    (new VolumeWindow(getScreen(), false, VOLUME_TIMEOUT_MS))->showAlt();
    return true;
}

void CallWindow::closeWhenShown() {
    setClosePending(true);
    if (isActive())
        close();
}

bool CallWindow::closedAtActivation() {
    if (!isClosePending())
        return false;
    close();
    return true;
}

QDbaseSession* CallWindow::callSession(TelephonyEvent* event) {
    auto* session = dynamic_cast<QDbaseSession*>(event->GetSession());
    if (!session) {
        warning("%s: %s without a session ignored", name_, TelephonyEventTypeName(event->GetType()));
        return nullptr;
    }
    const int line = session->GetLine();
    if (line != 1 && line != 2) {
        warning("%s: %s for line %d ignored", name_, TelephonyEventTypeName(event->GetType()), line);
        return nullptr;
    }
    return session;
}

QDbaseSession* CallWindow::listedSession(TelephonyEvent* event) {
    QDSessionBase* session = event->GetSession();
    for (QDbaseSession* listed : sessions()) {
        if (static_cast<QDSessionBase*>(listed) == session)
            return listed;
    }
    return nullptr;
}

int CallWindow::lineOf(QDbaseSession* session) { return session ? session->GetLine() : -1; }

void CallWindow::postLineKey(int function) {
    UIManagerImpl::current()->GetCallOps()->PostToCallControl(new HookEvent(function, nullptr, -1));
}

void CallWindow::showNoResource() {
    (new MsgWindow(getScreen(), Locale::translate("Error no\nrESOUrSE").c_str(), DisplayEventsMs()))->showAlt();
}

} // namespace QD
