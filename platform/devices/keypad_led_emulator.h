// Emulators of the keypad and the LED matrix (simulation and tests).
//
// The keypad queues press and release events; while a key is held, every read
// control answers it pressed (so the keypad thread's auto-repeat works). With
// nothing pending the control fails with EAGAIN (-1, never a positive value).
// The LED matrix takes LED_ON and LED_OFF masks by value, keeps the lit mask and a
// time-stamped history of the controls, and can be told to fail the next one.
#pragma once

#include "sim/device_file.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qd {
namespace devices {

class KeypadEmulator : public dev::DeviceEmulator, public std::enable_shared_from_this<KeypadEmulator> {
public:
    std::unique_ptr<dev::DeviceHandle> open(int flags) override;

    // A key goes down (and stays down until release) or up.
    void press(int8_t raw);
    void release(int8_t raw);
    // Down and up at once.
    void tap(int8_t raw);
    // Refuses the next open with this error.
    void refuse_open(int error);

    int read_event(void* arg);
    int poll(short events, int timeout_ms);
    // How many reads found nothing pending (each one a pass of the reader that
    // saw every earlier event and no key down).
    uint64_t empty_reads() const;

private:
    struct Event {
        int8_t code;
        int32_t state;
    };
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> events_;
    uint64_t empty_reads_ = 0;
    bool holding_ = false; // a key is held down
    int8_t held_ = 0;
    int refuse_ = 0;
};

class LedEmulator : public dev::DeviceEmulator, public std::enable_shared_from_this<LedEmulator> {
public:
    struct Control {
        uint64_t time_ms; // monotonic
        unsigned long request;
        uint32_t mask;
    };

    std::unique_ptr<dev::DeviceHandle> open(int flags) override;

    uint32_t lit() const;
    std::vector<Control> history() const;
    void fail_next(unsigned long request, int error);
    void refuse_open(int error);
    // Called after a control that changed the lit mask, outside the emulator's
    // lock; one listener, an empty one removes it.
    void set_change_listener(std::function<void()> listener);

    int control(unsigned long request, void* arg);

private:
    mutable std::mutex mutex_;
    uint32_t lit_ = 0;
    std::vector<Control> history_;
    unsigned long fail_request_ = 0;
    int fail_error_ = 0;
    int refuse_ = 0;
    std::function<void()> listener_;
};

// The keypad's key numbers (a raw code is its number minus 1).
constexpr int kKeyNumbers = 35;

// The key held down at power-up: the key number in the root's
// "/proc/sys/dev/kv/powerup_key" (1 to 35), 0 for none (missing, 0 or anything else).
int powerup_key_number();

// The emulators of a simulation run ("/dev/keypad", "/dev/ledmatrix"), registered
// only while a simulation root is active. The keypad starts with the power-up
// key held down (until its release).
std::shared_ptr<KeypadEmulator> install_keypad_emulator();
std::shared_ptr<LedEmulator> install_led_emulator();

} // namespace devices
} // namespace qd
