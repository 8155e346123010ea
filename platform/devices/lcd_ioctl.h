// Driver interface of the segment LCD: the controller's RAM of 4-bit nibbles behind
// "/dev/lcd" and its one-byte commands on "/dev/lcd_cmd", shared by the driver and
// its emulator. The request codes keep the phone's numbers.
#pragma once

#include <cstdint>

namespace kv {

// Reads `count` nibbles from `address` into `nibbles`.
constexpr unsigned long LCD_READ_NIBBLES = 0x400CEB01UL;
// Writes `count` nibbles from `nibbles` to `address`.
constexpr unsigned long LCD_WRITE_NIBBLES = 0x800CEB02UL;

// The record of both controls. Two nibbles per byte, the first in the high half.
// The buffer field is a pointer of the machine's width (32-bit on the phone).
struct LcdNibbleRequest {
    int32_t address;
    int32_t count;
    uint8_t* nibbles;
};

// The controller's RAM size in nibbles.
constexpr int LCD_RAM_NIBBLES = 128;

// Controller commands: clear the RAM, switch the glass on.
constexpr uint8_t LCD_CMD_CLEAR = 1;
constexpr uint8_t LCD_CMD_ON = 3;

} // namespace kv
