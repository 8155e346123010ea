// The keypad and LED devices behind the hardware interface.
//
// Incaip_kbd reads the keypad's pending events ("/dev/keypad") and answers the raw
// code of the next pressed key. Incaip_led keeps one LED mask per blink phase and
// cycles through four phases of 250 ms on "/dev/ledmatrix", switching the LEDs off
// and on with two controls. Both trace into the debug group "Hardware" (enabled,
// maximum level 1, format 35) and are process-wide singletons (instance()).
#pragma once

#include "esl/esl_debug_group.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

// The debug group "Hardware": 0 errors, 1 start-up, 2 details, 3 destructors, 4 keys.
class HardwareLog : public ESL_Debug_Group {
public:
    HardwareLog();
    static ESL_Debug_Group& instance();
};

// One line into the group "Hardware" when its level lets it through.
#define HARDWARE_LOG(level, ...)                                                                                       \
    do {                                                                                                               \
        ESL_Debug_Group& hardware_group = HardwareLog::instance();                                                     \
        if (hardware_group.is_enabled(level))                                                                          \
            hardware_group.print(level, __VA_ARGS__);                                                                  \
    } while (0)

class Incaip_kbd {
public:
    static Incaip_kbd* instance();

    Incaip_kbd();
    ~Incaip_kbd();

    // Opens "/dev/keypad" read-only; throws ESL_Exception when it cannot.
    void open();
    void close();
    // The raw code of the next pressed key (releases are skipped), or a negative
    // value, or the device's non-zero answer when nothing is pending.
    int read_key();

private:
    std::atomic<int> fd; // -1 while closed
};

class Incaip_led {
public:
    static constexpr int PHASES = 4;
    static constexpr int PHASE_MS = 250;

    static Incaip_led* instance();

    Incaip_led();
    ~Incaip_led();

    // Opens "/dev/ledmatrix" write-only and starts the blink thread; throws
    // ESL_Exception when the device cannot be opened.
    void open();
    // Stops the thread and closes the device; open() may start them again.
    void shutdown();
    // Bit p of pattern lights LED `led` green in phase p (LEDs 0-3), bit 4 + p red
    // (LEDs 0-5). A negative LED does nothing.
    void set(int led, uint8_t pattern);
    uint32_t mask(int phase) const { return masks[phase & 3].load(); }

private:
    class BlinkThread;
    friend class BlinkThread;
    // One cycle of four phases; false when a stop came.
    bool cycle();
    bool pause(int ms);

    std::atomic<uint32_t> masks[PHASES];
    int fd; // -1 while closed
    std::unique_ptr<BlinkThread> thread_;
    std::mutex wait_mutex_;
    std::condition_variable wait_cv_;
    bool stop_ = false;
};
