// The system window: the phone's start-up steps and failures, which the phone
// core posts as numbered system events, shown as short texts of the segment
// display ("Err dHCP\nInit FAIL") or as progress windows with a running counter
// while a lookup is under way ("tFtP", "dHCP", "Stun", "SIP").
//
// The UI manager's default handler opens it for a system event no window took
// (the "boot" event at the start brings it up over the idle window). While it
// exists calls are blocked and the hook and call keys give no key; "System
// ready" (32) closes it, after the hold time of a TFTP error text, or at its
// next activation when covered. Its destruction gives the key translator back,
// unblocks calls and tells call control the hook state the ignored hook keys
// left. The function key opens the function menu from it and from the "dHCP",
// "Stun" and "SIP" progress windows. A manufacturing-test start (28) opens the
// display plant test (speaker key held at power-up) or the manufacturing test
// (up key) through the test-window provider.
//
//   reason  shown                     reason  shown
//   0       "StArting"                10      "SIP" + progress "SIP"
//   1       "dEF CFG"                 11 16 25  unchanged
//   2       "StAt IP"                 12      "Err tFtP\nAddr not Found" (held)
//   3       "Err dHCP\nInit FAIL"     13      "Err tFtP\nFILE not Found" (held)
//   4       "not connctd"             14 15 24  progress "tFtP", "dHCP", "Stun"
//   5       "Err SIP\nAddr not Found" 26      "Stun Err"
//   6       "Err SIP\nInit FAIL"      28      a manufacturing test window
//   7 8     "Err nEt\nInit FAIL"      32      closes
//   9       blank                     others  "Err %d" (logged as an error)
//
// UI thread only.
#pragma once

#include "screens/progress_window.h"
#include "ui/ui_window.h"
#include "ui/window_timer.h"

#include <cstdint>

namespace QD {

class KeyTranslator;
class NoHooksKeyTranslator;

// Windows of this kind count as system windows for the UI manager.
class SystemWindowTag {
public:
    virtual ~SystemWindowTag() = default;
};

class SystemWindow : public UIWindow, public SystemWindowTag {
public:
    enum {
        BOOT = 0,
        SIP_REGISTRATION = 10,
        NO_TFTP = 12,
        NO_CFG = 13,
        TFTP_LOOKUP = 14,
        DHCP_LOOKUP = 15,
        STUN_LOOKUP = 24,
        MANU_TEST = 28,
        SYSTEM_READY = 32,
    };

    // UI state 12; shown by its opener.
    SystemWindow(Screen* screen, int reason);
    ~SystemWindow() override;

    bool handleEvent(QDEvent* event) override;
    void deactivate() override;
    void activate(Window* previous) override;
    void onCreate() override;
    void onDestroy() override;
    void notifyEvent(QDEvent* event) override;

    // Draws the text of the current reason.
    void display();
    int reason() const { return reason_; }

    // The key function that selects the test of a manufacturing start: BN_UP
    // (manufacturing test) for the keypad's key 24 held at power-up, BN_SPEAKER
    // (plant test) for its key 15, else BN_NONE. Tests replace it; null restores
    // the keypad's.
    using PowerUpKeyFunction = int (*)();
    static PowerUpKeyFunction SetPowerUpKeyFunction(PowerUpKeyFunction function);

private:
    void openTestWindow();

    NoHooksKeyTranslator* keyTranslator = nullptr;
    KeyTranslator* prevKeyTranslator = nullptr;
    int32_t reason_;
    WindowTimer timer;
    bool created_ = false;
};

// A progress window of a start-up lookup above the system window: the next
// system event closes it and goes on to the system window.
class SysProgress : public ProgressWindow, public SystemWindowTag {
public:
    SysProgress(SystemWindow* parent, const char* label, bool allowMenu);

    bool handleEvent(QDEvent* event) override;
    void onCreate() override;
    // Covered: a system event closes it at its next activation.
    void notifyEvent(QDEvent* event) override;

protected:
    SystemWindow* parent;
    bool allowMenu;
};

// "SIP" while the registration runs; a failed one turns the label into "SIP
// Err" and the counter goes on.
class RegistrationProgress : public SysProgress {
public:
    explicit RegistrationProgress(SystemWindow* parent);

    bool handleEvent(QDEvent* event) override;
    void notifyEvent(QDEvent* event) override;
};

// Opens the function menu on the screen.
void ShowFunctionMenu(Screen* screen);

} // namespace QD
