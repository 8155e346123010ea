#include "screens/progress_window.h"

#include "core/qd_timer_clock.h"

#include <cstdio>

namespace QD {

ProgressWindow::ProgressWindow(Screen* screen, const char* label)
    : UIWindow(screen, 0, 0, SCREEN_COLS, 2), label_(label ? label : ""), timer_(this) {
    time_after_ms(start_time_, 0);
    display();
}

ProgressWindow::~ProgressWindow() = default;

String ProgressWindow::ElapsedText(long elapsed_ms) {
    if (elapsed_ms < 0)
        elapsed_ms = 0;
    const long seconds = elapsed_ms / 1000 % 60;
    const long minutes = elapsed_ms / 60000 % 60;
    const long hours = elapsed_ms / 3600000;
    char text[32];
    if (hours != 0)
        std::snprintf(text, sizeof text, " %02ld:%02ld:%02ld", hours, minutes, seconds);
    else
        std::snprintf(text, sizeof text, " %02ld:%02ld", minutes, seconds);
    return String(text);
}

void ProgressWindow::display() {
    print(0, 0, label_.c_str());
    struct timeval now;
    time_after_ms(now, 0);
    const long elapsed = timeval_diff_ms(now, start_time_);
    const long seconds = elapsed < 0 ? 0 : elapsed / 1000 % 60;
    char marks[SCREEN_COLS + 1];
    const int count = static_cast<int>(seconds % 15);
    for (int i = 0; i < count; ++i)
        marks[i] = static_cast<char>(MARK);
    marks[count] = '\0';
    print(0, 1, marks);
    const String time = ElapsedText(elapsed);
    print(13 - static_cast<int>(time.length()), 0, time.c_str());
    diag("%s", time.c_str());
}

void ProgressWindow::onTick(QDEvent*) {}

bool ProgressWindow::handleEvent(QDEvent* event) {
    if (event != static_cast<QDEvent*>(&timer_) || stopped_)
        return false;
    onTick(event);
    erase();
    display();
    refresh(false);
    timer_.Start(TICK_MS);
    return true;
}

void ProgressWindow::activate(Window*) {
    diag("ProgressWindow activated");
    if (isClosePending())
        close();
    else
        hideCursor();
}

void ProgressWindow::onCreate() {
    UIWindow::onCreate();
    timer_.Start(TICK_MS);
}

void ProgressWindow::onDestroy() {
    stop();
    UIWindow::onDestroy();
}

void ProgressWindow::stop() {
    stopped_ = true;
    timer_.Stop();
}

} // namespace QD
