// The segment LCD driver: draws the display buffer on the phone's glass of 2 rows
// of 14 seven-segment positions (with a decimal point after columns 3, 6 and 9 and
// a colon at columns 7 and 10).
//
// The LCD controller behind "/dev/lcd" holds the segments in a RAM of 4-bit
// nibbles; a character touches two nibbles, written with the device's nibble
// controls. "/dev/lcd_cmd" takes one-byte controller commands (1, then 3, at
// start). The driver's thread blinks a switched-on cursor every 500 ms on the
// monotonic clock; it sleeps while no cursor is on. All drawing runs under the
// display buffer's lock. Traces go to the debug group "lcd".
#pragma once

#include "core/qd_monitor.h"
#include "drivers/display.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_thread.h"

#include <cstdint>

// The debug group "lcd": 0 not implemented, 1 start, contrast, colon misuse,
// 3 characters and commands, 4 nibble writes and the cursor.
class LcdLog : public ESL_Debug_Group {
public:
    LcdLog();
    static ESL_Debug_Group& instance();
};

class LCD_SEG : public ESL_Thread, public QD::Display, public QD::Monitor {
public:
    // Opens the devices, sends the start commands and starts the cursor thread;
    // throws ESL_Exception when a device cannot be opened or a command fails.
    LCD_SEG();
    ~LCD_SEG() override;

    void set_contrast(int16_t level) override;
    int32_t contrast() const override { return contrast_; }
    bool is_real() const override { return true; }
    void SelfTest(int) override;
    void print_bitmap() override;

    // Stops the thread's waits so it can end.
    void wakeup() override;

protected:
    void execute() override;
    void DrawChar(int x, int y, uint8_t ch) override;
    void DrawCursor(bool on) override;
    void OnLock() override {}
    // The start commands (clear, on) again.
    bool ResetController() override;

private:
    void send_command(uint8_t cmd);
    void write_nibbles(const uint8_t* buf, int address, int count);
    void merge_nibbles(const uint8_t* buf, int address, int count);
    void close_devices();
    static uint32_t now_ms();

    bool cursor_drawn = false;
    uint32_t last_cursor_ms = 0;
    int fd_lcd = -1;
    int fd_cmd = -1;
    bool blink = true;
    int32_t contrast_ = -1;
    uint64_t changes_ = 0; // cursor drawings, under the monitor: wakes the thread
};
