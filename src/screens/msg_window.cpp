#include "screens/msg_window.h"

#include "core/qd_key_event.h"

namespace QD {

MsgWindow::MsgWindow(Screen* screen, const char* text, int timeout_ms)
    : UIWindow(screen, 0, 0, SCREEN_COLS, 2), timeout_ms_(timeout_ms), timer_(this) {
    print(0, 0, text);
}

MsgWindow::~MsgWindow() = default;

void MsgWindow::done(int) { close(); }

void MsgWindow::onCreate() {
    if (timeout_ms_ > 0)
        timer_.Start(timeout_ms_);
    UIWindow::onCreate();
}

void MsgWindow::activate(Window* previous) {
    if (isClosePending())
        done(0);
    else
        UIWindow::activate(previous);
}

bool MsgWindow::handleEvent(QDEvent* event) {
    if (auto* key = dynamic_cast<KeyEvent*>(event)) {
        if (key->GetTKey() == KEY_RETURN) {
            done(1);
            return true;
        }
        if (key->GetTKey() == KEY_ESCAPE) {
            done(0);
            return true;
        }
        return false;
    }
    if (event == static_cast<QDEvent*>(&timer_)) {
        if (isActive())
            done(0);
        else
            setClosePending(true);
        return true;
    }
    return false;
}

} // namespace QD
