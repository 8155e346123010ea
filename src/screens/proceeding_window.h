// The screen of an outgoing call being set up: the call in the form of a far
// end ringing ("%d. Calling" when a line is activated), then the outcome of a
// failed call or of a failed hold change, kept for DISPLAY_EVENTS:
//
//   code 5      the call cannot be placed: the time-out, or a key that is not a
//               telephony key, hangs the line up through call control (a press
//               of the line's call key); call control's release closes the window
//   codes 9, 10 hold or off-hold failed: the window just closes, and its end
//               re-posts the hold state the line really kept (off hold after a
//               failed hold, on hold after a failed off-hold)
//
// Connected (type 4): the close becomes pending and the in-call window opens
// over it. Released (5) or ended by the far end (12): it goes; after a far-end
// release a copy of the event goes to the front of the UI queue for the window
// below. While covered it only follows releases (type 5). Otherwise it follows
// the rules of every call window (screens/call_window.h).
#pragma once

#include "screens/call_window.h"
#include "ui/window_timer.h"

#include <cstdint>

class TelephonyEvent;

namespace QD {

class ProceedingWindow : public CallWindow {
public:
    enum { CODE_PROGRESS = 0, CODE_NOT_PLACED = 5, CODE_HOLD_FAILED = 9, CODE_OFF_HOLD_FAILED = 10 };

    // The type-2 event that opens it gives the call (current and primary) and
    // the code.
    ProceedingWindow(Screen* screen, TelephonyEvent* event);
    ~ProceedingWindow() override;

    bool handleEvent(QDEvent* event) override;
    void activate(Window* previous) override;
    void onCreate() override;
    void onDestroy() override;
    // Covered: only releases.
    void notifyEvent(QDEvent* event) override;
    // The primary call in the form of a far end ringing.
    void printExpanded(int code) override;

    int statusCode() const { return status_code_; }
    bool failureShown() const { return failure_shown_; }
    bool isReleased() const { return released_; }
    bool isDismissed() const { return dismissed_; }

private:
    bool telephony(TelephonyEvent* event);
    // Hangs the line up, or closes the window for a hold change (or without a
    // call); then the failure counts as dismissed.
    void dismiss();
    bool heldLikeARefusedCall();

    int32_t status_code_;
    WindowTimer timer_;
    bool failure_shown_ = false;
    bool released_ = false;
    bool dismissed_ = false;
    bool hang_up_on_dismiss_ = true;
};

} // namespace QD
