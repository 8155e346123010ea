// A window that shows a fixed message ("Error no\nrESOUrSE") until the user
// confirms it (carriage return: done(1)) or cancels it (escape: done(0)), or
// until its optional time-out. Only the raw terminal keys count, not the key
// functions. A time-out while covered closes it at its next activation. The
// text is printed as it is, never used as a format. UI thread only.
#pragma once

#include "ui/ui_window.h"
#include "ui/window_timer.h"

#include <cstdint>

namespace QD {

class MsgWindow : public UIWindow {
public:
    enum { KEY_RETURN = 13, KEY_ESCAPE = 27 };

    // timeout_ms of 0 or less: no time-out.
    MsgWindow(Screen* screen, const char* text, int timeout_ms);
    ~MsgWindow() override;

    bool handleEvent(QDEvent* event) override;
    void activate(Window* previous) override;
    void onCreate() override;

    // Closes the window, whatever the result.
    virtual void done(int result);

private:
    int32_t timeout_ms_;
    WindowTimer timer_;
};

} // namespace QD
