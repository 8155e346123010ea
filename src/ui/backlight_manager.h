// The backlight manager: the display's backlight is on while the phone is in use.
//
// A key press or a ringing call switches it on and (re)starts a 40 s off timer on
// the global timer service ("GTimer"); when that timer runs, the backlight goes
// off. The manager listens to exactly QD::KeyEvent and TelephonyEvent (not their
// subclasses) and drives the backlight through the hardware interface.
//
// Each switch-on is numbered and its off timer carries that number: a timer that
// was overtaken by a later key (it had already left the queue when the key
// cancelled it) switches nothing off.
#pragma once

#include "core/qd_event.h"

#include <cstdint>
#include <mutex>

namespace QD {

class UIManager;
class Timer;

class BKL_Manager : public EventListener {
public:
    static constexpr unsigned long BKL_TIMEOUT_MS = 40000;

    // Registers with the UI manager (null: the process's) and switches the
    // backlight off. Off timers go to the timer service given (null: "GTimer").
    explicit BKL_Manager(UIManager* ui = nullptr, Timer* timer = nullptr);
    // Unregisters and cancels a pending off timer.
    ~BKL_Manager();

    BKL_Manager(const BKL_Manager&) = delete;
    BKL_Manager& operator=(const BKL_Manager&) = delete;

    void notifyEvent(QDEvent* event) override;

    // Switches on and restarts the off timer.
    void backlightOn();
    // The off timer's work for the switch-on numbered generation.
    void backlightOff(uint32_t generation);

    bool IsOn();
    // The id of the queued off timer, 0 for none.
    long GetOffTimerId();

private:
    class OffTimer;

    std::mutex lock_;
    UIManager* ui_;
    Timer* timer_;
    long off_timer_id_ = 0;
    bool backlight_on_ = false;
    uint32_t generation_ = 0;
};

} // namespace QD
