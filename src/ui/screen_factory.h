// The telephony screens, as the UI framework reaches them.
//
// The screens live above the UI framework; they install their factory at start
// (SetScreenFactory). The UI manager builds the windows it opens by itself
// through it and asks it what kind of window a window is. Without a factory no
// window is built and every kind test answers false.
#pragma once

class QDbaseSession;
class ParkEvent;

namespace QD {

class Screen;
class Window;
class KeyEvent;

class ScreenFactory {
public:
    virtual ~ScreenFactory() = default;

    // The windows the UI manager and its default handler open; each is built on
    // the screen (null while there is none) and owned by the caller.
    virtual Window* CreateIdleWindow(Screen* screen) = 0;
    virtual Window* CreateParkWindow(Screen* screen, ParkEvent* park_event) = 0;
    virtual Window* CreateRingingWindow(Screen* screen, QDbaseSession* session) = 0;
    virtual Window* CreateInCallWindow(Screen* screen, QDbaseSession* session) = 0;
    virtual Window* CreateConferenceWindow(Screen* screen, QDbaseSession* session) = 0;
    virtual Window* CreateCollectWindow(Screen* screen, KeyEvent* opening_key) = 0;
    virtual Window* CreateSystemWindow(Screen* screen, int reason) = 0;
    // Opens the main menu.
    virtual void ShowMainMenu(Screen* screen) = 0;

    // Kind tests; a null window is of no kind. A subclass counts as its base.
    virtual bool IsIdleWindow(Window* window) = 0;
    virtual bool IsRingingWindow(Window* window) = 0;
    virtual bool IsInCallWindow(Window* window) = 0;
    virtual bool IsConferenceWindow(Window* window) = 0;
    // A system window itself (not one of its progress windows).
    virtual bool IsSystemWindow(Window* window) = 0;
    // A window with the system window marker: the system window or one of its
    // progress windows. By default the system window alone.
    virtual bool HasSystemWindowTag(Window* window) { return IsSystemWindow(window); }
    virtual bool IsProceedingWindow(Window* window) = 0;
    // True when the window is a line view (ui/line_view.h) that holds the session.
    virtual bool LineViewHoldsSession(Window* window, QDbaseSession* session);
};

// Installs the factory (null removes it) and returns the one before. The factory
// must stay alive while installed. Safe from any thread.
ScreenFactory* SetScreenFactory(ScreenFactory* factory);
// The installed factory, or null.
ScreenFactory* GetScreenFactory();

} // namespace QD
