// The windows of the manufacturing tests, which the system window opens when the
// phone starts in manufacturing-test mode. They live in the diagnostics library,
// above the screens, which installs its provider at start; without one the
// system window opens no test window.
#pragma once

namespace QD {

class UIWindow;

struct TestWindowProvider {
    virtual ~TestWindowProvider() = default;
    virtual UIWindow* createManuTest(UIWindow* parent) = 0;     // the manufacturing test window, parent = the system window
    virtual UIWindow* createLcdPlantTest(UIWindow* parent) = 0; // the display plant test window
};

// Null removes it; not owned (it must stay alive while installed). Safe from any thread.
void InstallTestWindowProvider(TestWindowProvider* provider);
// The installed provider, or null.
TestWindowProvider* GetTestWindowProvider();

} // namespace QD
