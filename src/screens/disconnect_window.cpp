#include "screens/disconnect_window.h"

#include "core/qd_telephony_event.h"
#include "session/session.h"

#include <typeinfo>

namespace QD {

DisconnectWindow::DisconnectWindow(Screen* screen, QDbaseSession* session) : CallWindow(screen, "DisconnectWindow") {
    setPrimarySession(session);
    setCurrentSession(session);
    updateView();
    addListener(typeid(TelephonyEvent));
    diag("DisconnectWindow created");
}

DisconnectWindow::~DisconnectWindow() = default;

bool DisconnectWindow::handleEvent(QDEvent* event) {
    auto* telephony = dynamic_cast<TelephonyEvent*>(event);
    if (telephony && telephony->GetType() == QD_Tel_Disconnected_Ev_Type) {
        // Compared by address only: the session may be gone already.
        if (getPrimarySession() && static_cast<QDSessionBase*>(getPrimarySession()) == telephony->GetSession()) {
            closeWhenShown();
            return true;
        }
    }
    if (volumeKey(event))
        return true;
    return LineView::handleEvent(event);
}

void DisconnectWindow::activate(Window* previous) {
    diag("DisconnectWindow activated");
    if (closedAtActivation())
        return;
    CallWindow::activate(previous);
    hideCursor();
}

} // namespace QD
