// The telephony screens as the UI framework reaches them: the factory through
// which the UI manager and its default handler build the phone's windows and
// ask what kind a window is.
//
// The program installs it before the UI starts (InstallPhoneScreens); tests of
// the UI framework install recording factories of their own instead.
#pragma once

#include "ui/screen_factory.h"

namespace QD {

class PhoneScreenFactory : public ScreenFactory {
public:
    Window* CreateIdleWindow(Screen* screen) override;
    Window* CreateParkWindow(Screen* screen, ParkEvent* park_event) override;
    Window* CreateRingingWindow(Screen* screen, QDbaseSession* session) override;
    Window* CreateInCallWindow(Screen* screen, QDbaseSession* session) override;
    Window* CreateConferenceWindow(Screen* screen, QDbaseSession* session) override;
    Window* CreateCollectWindow(Screen* screen, KeyEvent* opening_key) override;
    Window* CreateSystemWindow(Screen* screen, int reason) override;
    void ShowMainMenu(Screen* screen) override;

    bool IsIdleWindow(Window* window) override;
    bool IsRingingWindow(Window* window) override;
    bool IsInCallWindow(Window* window) override;
    bool IsConferenceWindow(Window* window) override;
    bool IsSystemWindow(Window* window) override;
    bool HasSystemWindowTag(Window* window) override;
    bool IsProceedingWindow(Window* window) override;
};

// Installs the phone's factory (once per process; later calls install it
// again) and returns it.
PhoneScreenFactory* InstallPhoneScreens();

} // namespace QD
