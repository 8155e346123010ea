#include "ui/window_finders.h"

#include "ui/screen_factory.h"
#include "ui/window.h"

namespace QD {

namespace {

// A waiting window: one the screen does not show.
ScreenFactory* waiting(Window* window) {
    if (!window || window->isActive())
        return nullptr;
    return GetScreenFactory();
}

} // namespace

bool conf_comp::operator()(Window* window) {
    ScreenFactory* factory = waiting(window);
    return factory && factory->IsConferenceWindow(window) &&
           (!session_ || factory->LineViewHoldsSession(window, session_));
}

bool in_call_comp::operator()(Window* window) {
    ScreenFactory* factory = waiting(window);
    return factory && factory->IsInCallWindow(window) &&
           (!session_ || factory->LineViewHoldsSession(window, session_));
}

bool ringing_comp::operator()(Window* window) {
    ScreenFactory* factory = waiting(window);
    return factory && factory->IsRingingWindow(window);
}

bool system_comp::operator()(Window* window) {
    ScreenFactory* factory = waiting(window);
    return factory && factory->IsSystemWindow(window);
}

} // namespace QD
