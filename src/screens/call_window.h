// The rules every call screen shares: the ringing, proceeding, in-call,
// conference and disconnect windows are line views (ui/line_view.h) that
//
// - follow telephony events while covered: subscribed to TelephonyEvent, a
//   covered window hands each one to its own handleEvent as a listener, whose
//   answer the UI ignores, so the event still reaches the window on top and the
//   default handler;
// - open the volume window over themselves on the up and down keys (the key
//   itself changes no level);
// - leave everything else to the line view (the clock tick redraws, Func steps
//   through the lines; other keys go on to the default handling);
// - close at once when shown, else mark the close pending and close at their
//   next activation instead of drawing.
//
// Call windows are built, given events and closed on the UI thread only.
#pragma once

#include "ui/line_view.h"

class QDEvent;
class QDbaseSession;
class TelephonyEvent;

namespace QD {

class CallWindow : public LineView {
public:
    enum { VOLUME_TIMEOUT_MS = 2000 };

    // name: the class name its log lines start with.
    CallWindow(Screen* screen, const char* name);
    ~CallWindow() override;

    // While covered: the window's own handleEvent.
    void notifyEvent(QDEvent* event) override;

protected:
    // At construction: lists the session (current and primary), draws it and
    // subscribes to telephony events.
    void listFirst(QDbaseSession* session);
    // An up or down key opens the volume window over this one: true then.
    bool volumeKey(QDEvent* event);
    // Marks the close pending and closes when shown.
    void closeWhenShown();
    // At activation: closes the window when its close is pending (true then).
    bool closedAtActivation();
    // The event's call session; null (logged at WARN) without one or for a
    // line other than 1 or 2.
    QDbaseSession* callSession(TelephonyEvent* event);
    // The listed session the event is about (compared by address only), or null.
    QDbaseSession* listedSession(TelephonyEvent* event);
    // The line of a session, -1 for none.
    static int lineOf(QDbaseSession* session);
    // Posts the press of a line key (BN_CALL1 .. BN_CALL4) to call control.
    static void postLineKey(int function);
    // "Error no\nrESOUrSE" over this window for DISPLAY_EVENTS.
    void showNoResource();

private:
    const char* name_;
};

} // namespace QD
