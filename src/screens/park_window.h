// The result of parking a call: "Pr Id: <identifier>" (the identifier the PBX
// parked it under, white space around it removed, cut to the row) or "Pr FAIL".
// It stays for DISPLAY_EVENTS, counted from its first showing and running on
// while covered, or until a key, which closes it and still reaches the default
// handling. While the time runs, an incoming call puts a ringing window on the
// stack (unless one is there) and a connected call brings the in-call window
// (the stacked one, or a new one) to the top of the stack. Once the time is
// over its close is pending: it stays shown until a key, closes instead of
// being drawn again, or closes at once when a call arrived meanwhile; calls
// then only leave it for the default handler. The default handler opens it
// for every park result. UI thread only.
#pragma once

#include "core/qd_string.h"
#include "ui/ui_window.h"
#include "ui/window_timer.h"

#include <vector>

class ParkEvent;
class TelephonyEvent;

namespace QD {

class ParkWindow : public UIWindow {
public:
    ParkWindow(Screen* screen, ParkEvent* event);
    ~ParkWindow() override;

    bool handleEvent(QDEvent* event) override;
    void deactivate() override;
    void activate(Window* previous) override;
    void onDestroy() override;
    // Draws the result.
    virtual void display();

    const String& parkId() const { return lines_.front(); }
    bool isFailed() const { return failed_; }
    bool isTimedOut() const { return timed_out_; }

private:
    bool telephony(TelephonyEvent* event);

    WindowTimer timer_;
    std::vector<String> lines_;
    bool timed_out_ = false;
    bool failed_;
    bool call_arrived_ = false;
};

} // namespace QD
