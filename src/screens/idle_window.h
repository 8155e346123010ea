// The screen of a phone at rest: the date in row 0 and the time in row 1, both
// ending at the right edge (a 24-hour time one column further left, so that the
// last visible character of every time format stands in column 12), redrawn on
// each clock tick.
//
// Besides the dialling shortcuts of its base (memory locations, message and
// redial keys, the hand-over to the proceeding window), a dial key, the pound
// key or a call key opens the collect window with that key, lifting the handset
// too; putting it down is left to the rest of the UI. The up and down keys open
// the volume window. Other keys redraw the clock and go on to the UI manager's
// default handling (Func opens the main menu there).
//
// The UI manager builds the one idle window through the screen factory when its
// thread starts and shows it whenever the window stack runs empty; destroy and
// onDestroy do nothing, so showing another window over it with show keeps it
// with its state. UI thread only.
#pragma once

#include "core/qd_string.h"
#include "screens/dial_window.h"

namespace QD {

class IdleWindow : public DialWindow<UIWindow> {
public:
    explicit IdleWindow(Screen* screen);
    ~IdleWindow() override;

    bool handleEvent(QDEvent* event) override;
    // Kept alive: the UI manager owns the idle window.
    void destroy() override;
    void deactivate() override;
    // UI state 2, cursor off, the clock drawn.
    void activate(Window* previous) override;
    // The clock's present texts.
    void onCreate() override;
    void onDestroy() override;

    const String& dateText() const { return date_; }
    const String& timeText() const { return time_; }

private:
    void drawClock();

    String date_;
    String time_;
};

} // namespace QD
