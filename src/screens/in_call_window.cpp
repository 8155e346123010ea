#include "screens/in_call_window.h"

#include "core/qd_button.h"
#include "core/qd_key_event.h"
#include "core/qd_telephony_event.h"
#include "screens/disconnect_window.h"
#include "screens/proceeding_window.h"
#include "session/session.h"
#include "ui/ui_manager.h"

namespace QD {

InCallWindow::InCallWindow(Screen* screen, QDbaseSession* session) : CallWindow(screen, "InCallWindow") {
    listFirst(session);
    diag("InCallWindow created");
}

InCallWindow::~InCallWindow() = default;

bool InCallWindow::handleEvent(QDEvent* event) {
    if (volumeKey(event))
        return true;
    if (auto* key = dynamic_cast<KeyEvent*>(event)) {
        // Without a call to work on a key changes nothing here.
        QDbaseSession* call = getPrimarySession();
        if (!call || sessions().empty())
            return false;
        if (key->GetFunction() == BN_PICKUP && call->GetLineStatusCode() != CODE_HELD)
            return true;
        return LineView::handleEvent(event);
    }
    if (auto* telephony_event = dynamic_cast<TelephonyEvent*>(event))
        return telephony(telephony_event);
    return LineView::handleEvent(event);
}

bool InCallWindow::telephony(TelephonyEvent* event) {
    switch (event->GetType()) {
    case QD_Tel_Proceeding_Ev_Type:
        if (!isActive())
            return false;
        (new ProceedingWindow(getScreen(), event))->showAlt();
        return true;
    case QD_Tel_Connected_Ev_Type: {
        QDbaseSession* call = callSession(event);
        if (!call)
            return false;
        addSession(call);
        setPrimarySession(call);
        setCurrentSession(call);
        updateView();
        return true;
    }
    case QD_Tel_Disconnected_Ev_Type: {
        QDbaseSession* call = listedSession(event);
        if (!call)
            return false;
        removeSession(call);
        updateView();
        if (sessions().empty() && isActive())
            close();
        return true;
    }
    case QD_Tel_OffHold_Ev_Type: {
        QDbaseSession* call = listedSession(event);
        if (!call)
            return false;
        setPrimarySession(call);
        setCurrentSession(call);
        updateView();
        return true;
    }
    case QD_Tel_FarEndDisconnect_Ev_Type: {
        QDbaseSession* call = listedSession(event);
        if (!call)
            return false;
        updateView();
        if (call != getPrimarySession())
            return false;
        if (isActive()) {
            (new DisconnectWindow(getScreen(), call))->showAlt();
            removeSession(call);
        }
        return true; // covered, the call stays listed until its release
    }
    case QD_Tel_Conf_Started_Ev_Type: {
        // The conference window takes the call over.
        if (QDbaseSession* call = listedSession(event))
            removeSession(call);
        setCurrentSession(getPrimarySession());
        updateView();
        if (sessions().empty() && isActive())
            close();
        return false;
    }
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

void InCallWindow::activate(Window* previous) {
    diag("InCallWindow activated");
    if (sessions().empty()) {
        close();
        return;
    }
    auto* view = dynamic_cast<LineView*>(previous);
    if (view && view->getViewMode() == VIEW_SUMMARY)
        setViewMode(VIEW_SUMMARY);
    updateView();
    UIManagerImpl::current()->SetUIState(10);
    hideCursor();
}

void InCallWindow::deactivate() {
    CallWindow::deactivate();
    diag("InCallWindow deactivated");
}

} // namespace QD
