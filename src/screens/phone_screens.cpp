#include "screens/phone_screens.h"

#include "screens/collect_window.h"
#include "screens/conference_window.h"
#include "screens/idle_window.h"
#include "screens/in_call_window.h"
#include "screens/main_menu.h"
#include "screens/park_window.h"
#include "screens/proceeding_window.h"
#include "screens/ringing_window.h"
#include "screens/system_window.h"
#include "esl/esl_singleton.h"

namespace QD {

// The windows not built here yet are not opened: the UI goes on without them.
// Without a screen there is nothing to show it on.
Window* PhoneScreenFactory::CreateIdleWindow(Screen* screen) { return screen ? new IdleWindow(screen) : nullptr; }
Window* PhoneScreenFactory::CreateParkWindow(Screen* screen, ParkEvent* park_event) {
    return new ParkWindow(screen, park_event);
}
Window* PhoneScreenFactory::CreateRingingWindow(Screen* screen, QDbaseSession* session) {
    return new RingingWindow(screen, session);
}
Window* PhoneScreenFactory::CreateInCallWindow(Screen* screen, QDbaseSession* session) {
    return new InCallWindow(screen, session);
}
Window* PhoneScreenFactory::CreateConferenceWindow(Screen* screen, QDbaseSession* session) {
    return new ConferenceWindow(screen, session);
}
Window* PhoneScreenFactory::CreateCollectWindow(Screen* screen, KeyEvent* opening_key) {
    return screen ? new CollectWindow(screen, opening_key) : nullptr;
}
Window* PhoneScreenFactory::CreateSystemWindow(Screen* screen, int reason) {
    return screen ? new SystemWindow(screen, reason) : nullptr;
}
void PhoneScreenFactory::ShowMainMenu(Screen* screen) {
    if (screen)
        ESL_Singleton<MainMenu>::instance()->Show(screen);
}

bool PhoneScreenFactory::IsIdleWindow(Window* window) { return dynamic_cast<IdleWindow*>(window) != nullptr; }
bool PhoneScreenFactory::IsRingingWindow(Window* window) { return dynamic_cast<RingingWindow*>(window) != nullptr; }
bool PhoneScreenFactory::IsInCallWindow(Window* window) { return dynamic_cast<InCallWindow*>(window) != nullptr; }
bool PhoneScreenFactory::IsConferenceWindow(Window* window) {
    return dynamic_cast<ConferenceWindow*>(window) != nullptr;
}
bool PhoneScreenFactory::IsSystemWindow(Window* window) { return dynamic_cast<SystemWindow*>(window) != nullptr; }
bool PhoneScreenFactory::HasSystemWindowTag(Window* window) {
    return dynamic_cast<SystemWindowTag*>(window) != nullptr;
}
bool PhoneScreenFactory::IsProceedingWindow(Window* window) {
    return dynamic_cast<ProceedingWindow*>(window) != nullptr;
}

PhoneScreenFactory* InstallPhoneScreens() {
    static PhoneScreenFactory factory;
    SetScreenFactory(&factory);
    return &factory;
}

} // namespace QD
