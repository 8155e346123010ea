#include "screens/ringing_window.h"

#include "core/qd_key_event.h"
#include "core/qd_telephony_event.h"
#include "session/session.h"
#include "ui/ui_manager.h"

#include <typeinfo>

namespace QD {

RingingWindow::RingingWindow(Screen* screen, QDbaseSession* session) : CallWindow(screen, "RingingWindow") {
    if (session)
        addSession(session);
    diag("RingingWindow c-tor. Current line: %d, active line: %d, sessions: %d", lineOf(getCurrentSession()),
         lineOf(getPrimarySession()), int(sessions().size()));
    updateView();
    addListener(typeid(TelephonyEvent));
    diag("RingingWindow created");
}

RingingWindow::~RingingWindow() = default;

bool RingingWindow::handleEvent(QDEvent* event) {
    if (volumeKey(event))
        return true;
    if (auto* telephony_event = dynamic_cast<TelephonyEvent*>(event))
        return telephony(telephony_event);
    return LineView::handleEvent(event);
}

bool RingingWindow::telephony(TelephonyEvent* event) {
    const int type = event->GetType();
    if (type != QD_Tel_Ringing_Ev_Type && type != QD_Tel_Connected_Ev_Type && type != QD_Tel_Disconnected_Ev_Type &&
        type != QD_Tel_Conf_Started_Ev_Type)
        return false;
    QDbaseSession* session = callSession(event);
    if (!session)
        return false;
    switch (type) {
    case QD_Tel_Ringing_Ev_Type:
        setClosePending(false);
        addSession(session);
        if (sessions().size() == 1)
            setCurrentSession(getPrimarySession());
        diag("RingingWindow::handleEvent(): current line: %d, active line: %d, sessions: %d",
             lineOf(getCurrentSession()), lineOf(getPrimarySession()), int(sessions().size()));
        updateView();
        return true;
    case QD_Tel_Connected_Ev_Type:
        // The in-call window opens over it.
        removeSession(session);
        if (sessions().empty())
            setClosePending(true);
        return false;
    default: // released, or joined a conference
        removeSession(session);
        if (!sessions().empty())
            updateView();
        else
            closeWhenShown();
        return type == QD_Tel_Disconnected_Ev_Type;
    }
}

void RingingWindow::activate(Window*) {
    diag("RingingWindow activated. Current line: %d, active line: %d, sessions: %d", lineOf(getCurrentSession()),
         lineOf(getPrimarySession()), int(sessions().size()));
    if (closedAtActivation())
        return;
    hideCursor();
    updateView();
}

void RingingWindow::onDestroy() {
    UIManagerImpl::current()->RemoveListener(this);
    CallWindow::onDestroy();
}

} // namespace QD
