#include "screens/conference_window.h"

#include "core/qd_button.h"
#include "core/qd_key_event.h"
#include "core/qd_telephony_event.h"
#include "screens/disconnect_window.h"
#include "session/session.h"
#include "ui/ui_manager.h"

namespace QD {

ConferenceWindow::ConferenceWindow(Screen* screen, QDbaseSession* session) : CallWindow(screen, "ConferenceWindow") {
    listFirst(session);
    diag("ConferenceWindow created");
}

ConferenceWindow::~ConferenceWindow() = default;

bool ConferenceWindow::handleEvent(QDEvent* event) {
    if (volumeKey(event))
        return true;
    if (auto* key = dynamic_cast<KeyEvent*>(event)) {
        const int function = key->GetFunction();
        if (isLineKey(function) && hasLine(function - 15)) {
            postLineKey(function);
            return true;
        }
        return LineView::handleEvent(event);
    }
    if (auto* telephony_event = dynamic_cast<TelephonyEvent*>(event))
        return telephony(telephony_event);
    return LineView::handleEvent(event);
}

bool ConferenceWindow::telephony(TelephonyEvent* event) {
    switch (event->GetType()) {
    case QD_Tel_Disconnected_Ev_Type:
        if (QDbaseSession* leg = listedSession(event))
            removeSession(leg);
        updateView();
        if (sessions().empty() && isActive())
            close();
        return true;
    case QD_Tel_OffHold_Ev_Type:
        setCurrentSession(getPrimarySession());
        updateView();
        return true;
    case QD_Tel_FarEndDisconnect_Ev_Type: {
        updateView();
        QDbaseSession* leg = listedSession(event);
        if (!leg)
            return LineView::handleEvent(event);
        if (leg != getPrimarySession())
            return false;
        if (isActive() && sessions().size() == 1)
            (new DisconnectWindow(getScreen(), leg))->showAlt();
        removeSession(leg);
        if (!sessions().empty())
            updateView(); // the leg left is shown
        return true;
    }
    case QD_Tel_Conf_Started_Ev_Type: {
        QDbaseSession* leg = callSession(event);
        if (!leg)
            return false;
        addSession(leg);
        setCurrentSession(leg);
        updateView();
        return true;
    }
    case QD_Tel_Conf_Stopped_Ev_Type:
        if (sessions().size() == 1)
            dissolve();
        return true;
    case QD_Tel_Resource_Temporary_Unavailable:
        if (!isActive())
            return false;
        showNoResource();
        return true;
    default:
        updateView();
        return false;
    }
}

void ConferenceWindow::dissolve() {
    QDbaseSession* call = getPrimarySession();
    while (!sessions().empty())
        removeSession(sessions().front());
    if (isActive())
        close();
    if (!call)
        return;
    // The in-call window takes the call over, held when it is.
    postEvent(new TelephonyEvent(QD_Tel_Connected_Ev_Type, call, 0), false);
    if (call->GetLineStatusCode() == CODE_HELD)
        postEvent(new TelephonyEvent(QD_Tel_OnHold_Ev_Type, call, 0), false);
}

void ConferenceWindow::activate(Window*) {
    diag("ConferenceWindow activated");
    if (sessions().empty()) {
        close();
        return;
    }
    UIManagerImpl::current()->SetUIState(11);
    hideCursor();
}

void ConferenceWindow::deactivate() {
    CallWindow::deactivate();
    diag("ConferenceWindow deactivated");
}

} // namespace QD
