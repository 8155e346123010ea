// The screen of connected calls: the calls of the lines (the line view shows
// one, Func steps to the next) while call control reports their changes:
//
//   2  progress of a call or of a hold change: the proceeding window opens over
//      it (only while shown)
//   4  connected: listed, and the call shown and worked on
//   5  released: leaves the list; the window closes after the last one
//   7  off hold: that call is shown and worked on again
//   12 the far end hung up the call worked on: the disconnect window opens over
//      it and the call leaves the list (while covered the call stays until 5)
//   16 joined a conference: leaves the list, and the event goes on for the
//      conference window
//   28 no free line for a consultation call: "Error no\nrESOUrSE" for
//      DISPLAY_EVENTS (only while shown)
//
// Other types only redraw. The hold, transfer, conference, release and line
// keys are call control's: they go on to the default handling; the pickup key
// is swallowed unless the call is on hold. The default handler opens it for a
// connected call nobody took (and brings it back when stacked). It follows the
// rules of every call window (screens/call_window.h).
#pragma once

#include "screens/call_window.h"

namespace QD {

class InCallWindow : public CallWindow {
public:
    // Lists the session, which becomes current and primary; subscribes to
    // telephony events. Shown by its creator.
    InCallWindow(Screen* screen, QDbaseSession* session);
    ~InCallWindow() override;

    bool handleEvent(QDEvent* event) override;
    void deactivate() override;
    // Closes instead when nothing is listed; keeps the summary layout of a line
    // view it uncovers.
    void activate(Window* previous) override;

private:
    bool telephony(TelephonyEvent* event);
};

} // namespace QD
