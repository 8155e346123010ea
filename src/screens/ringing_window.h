// The screen of incoming calls: while lines ring it lists their calls (the line
// view shows one, Func steps to the next) and closes once none is left. The
// default handler builds it for the first incoming call nobody took, later
// calls join it; answering and rejecting are call control's, the window only
// follows the telephony events:
//
//   3  a call rings: listed (a pending close is withdrawn)
//   4  answered: leaves the list; the last one leaves the window waiting, close
//      pending, under the in-call window the default handler opens
//   5  released: leaves the list; the window closes after the last one
//   16 joined a conference: as 5, and the event goes on
//
// It follows the rules of every call window (screens/call_window.h).
#pragma once

#include "screens/call_window.h"

namespace QD {

class RingingWindow : public CallWindow {
public:
    // Lists the session, which becomes current and primary; subscribes to
    // telephony events. Shown by its creator.
    RingingWindow(Screen* screen, QDbaseSession* session);
    ~RingingWindow() override;

    bool handleEvent(QDEvent* event) override;
    void activate(Window* previous) override;
    void onDestroy() override;

private:
    bool telephony(TelephonyEvent* event);
};

} // namespace QD
