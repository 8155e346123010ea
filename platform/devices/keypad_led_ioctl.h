// Driver interface of the phone's keypad ("/dev/keypad") and LED matrix
// ("/dev/ledmatrix"), shared by the drivers and their emulators. The request codes
// keep the phone's numbers.
#pragma once

#include <cstdint>

namespace kv {

// Read control of the keypad: fills one KeypadEvent; non-zero when none is pending.
constexpr unsigned long KEYPAD_READ = 0x400C4701UL;

struct KeypadEvent {
    int8_t code; // raw key code
    uint8_t unused[3];
    int32_t state; // 1 pressed, anything else released
    int32_t unused2;
};
static_assert(sizeof(KeypadEvent) == 12, "the device's record is 12 bytes");

constexpr int32_t KEY_PRESSED = 1;
constexpr int32_t KEY_RELEASED = 0;

// LED controls; the argument is the mask itself, not a pointer to it. Bit i
// (0..3) lights LED i green, bit 4 + i (i = 0..5) LED i red.
constexpr unsigned long LED_ON = 0x80045401UL;
constexpr unsigned long LED_OFF = 0x80045402UL;

} // namespace kv
