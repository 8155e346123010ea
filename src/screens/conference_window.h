// The screen of a conference: its legs (the calls on the phone's lines that
// take part; the line view shows one, Func steps to the next). The line key of
// a listed leg goes to call control as a press of that key; call control's
// reports:
//
//   5  released: the leg leaves the list; the window closes after the last one
//   7  off hold: the leg worked on is shown again
//   12 the far end hung up the leg worked on: it leaves the list; when it was
//      the only one and the window is shown, the disconnect window opens over it
//   16 joined: listed and shown
//   17 the conference ended: with one leg left the window goes and hands the
//      call to the in-call window (a new connected event, and a new on-hold
//      event after it while the call is held); with more legs nothing changes
//   28 no free line for a consultation call: "Error no\nrESOUrSE" for
//      DISPLAY_EVENTS (only while shown)
//
// Other types only redraw. The default handler opens it for a conference call
// nobody took (or brings a stacked one back). It follows the rules of every
// call window (screens/call_window.h).
#pragma once

#include "screens/call_window.h"

namespace QD {

class ConferenceWindow : public CallWindow {
public:
    // Lists the session, which becomes current and primary; subscribes to
    // telephony events. Shown by its creator.
    ConferenceWindow(Screen* screen, QDbaseSession* session);
    ~ConferenceWindow() override;

    bool handleEvent(QDEvent* event) override;
    void deactivate() override;
    // Closes instead when nothing is listed.
    void activate(Window* previous) override;

private:
    bool telephony(TelephonyEvent* event);
    // The end of the conference with one leg left.
    void dissolve();
};

} // namespace QD
