// The screen of a call the far end has ended: the call with the reason the line
// view derives from it (disconnected, far end busy, network busy, call
// rejected, error) until call control releases the session (type 5 for that
// session closes it, at once or at its next activation). The in-call and
// conference windows open it on a far-end release. Its call is shown (current
// and primary) but not listed. It follows the rules of every call window
// (screens/call_window.h) and ends no call itself.
#pragma once

#include "screens/call_window.h"

namespace QD {

class DisconnectWindow : public CallWindow {
public:
    DisconnectWindow(Screen* screen, QDbaseSession* session);
    ~DisconnectWindow() override;

    bool handleEvent(QDEvent* event) override;
    void activate(Window* previous) override;
};

} // namespace QD
