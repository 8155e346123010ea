// A window that shows a label with the time elapsed since it was made and a row
// of progress marks that grows once a second:
//
//   tFtP        01:15        (" %02d:%02d:%02d" from the first hour on,
//   ▮▮▮▮▮                     ending in column 12; 0 to 14 marks, seconds mod 15)
//
// A one-second window timer redraws it until stop (onDestroy stops it too). The
// system window's lookup screens derive from it. UI thread only.
#pragma once

#include "core/qd_string.h"
#include "ui/ui_window.h"
#include "ui/window_timer.h"

#include <sys/time.h>

namespace QD {

class ProgressWindow : public UIWindow {
public:
    enum { TICK_MS = 1000, MARK = 0x8B };

    bool handleEvent(QDEvent* event) override;
    void activate(Window* previous) override;
    void onCreate() override;
    void onDestroy() override;

    // Called at every tick before the redraw.
    virtual void onTick(QDEvent* event);
    // Label, marks and elapsed time; neither erases nor refreshes.
    virtual void display();

    // A new label, drawn by the next display.
    void setLabel(const char* label) { label_ = label ? label : ""; }
    const String& label() const { return label_; }
    // Ends the ticking for good.
    void stop();
    bool isStopped() const { return stopped_; }

    // The moment the counter counts from (construction; tests move it).
    void setStartTime(const struct timeval& start) { start_time_ = start; }
    // " %02d:%02d" of minutes and seconds, " %02d:%02d:%02d" from one hour on.
    static String ElapsedText(long elapsed_ms);

protected:
    // Only subclasses make progress windows.
    ProgressWindow(Screen* screen, const char* label);
    ~ProgressWindow() override;

private:
    String label_;
    struct timeval start_time_;
    bool stopped_ = false;
    WindowTimer timer_;
};

} // namespace QD
