// Emulator of the segment LCD (simulation and tests).
//
// "/dev/lcd" keeps the controller's RAM of 128 nibbles behind the read and write
// controls (a range outside it is refused with EINVAL); "/dev/lcd_cmd" takes
// one-byte commands (1 clears the RAM, 3 switches the glass on; any other length
// is refused with EINVAL). The emulator decodes the RAM into the glass's two rows
// of 14 seven-segment positions with its own copy of the wiring, so that tests
// and the simulation read what a person would see.
#pragma once

#include "sim/device_file.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qd {
namespace devices {

class LcdEmulator : public std::enable_shared_from_this<LcdEmulator> {
public:
    enum { ROWS = 2, COLS = 14 };

    struct Write {
        int address;
        int count;
        uint8_t first; // the first byte of the buffer (its high half: the first nibble)
    };

    // The command bytes and the write records kept, each; the oldest half goes
    // beyond it, so a simulation left running holds flat memory.
    static constexpr size_t kRecordsKept = 4096;

    LcdEmulator();

    // The two device nodes, to be registered as "/dev/lcd" and "/dev/lcd_cmd".
    std::shared_ptr<dev::DeviceEmulator> ram_device();
    std::shared_ptr<dev::DeviceEmulator> cmd_device();

    // The nibble at an address (0 outside the RAM).
    uint8_t nibble(int address) const;
    // The command bytes so far, oldest first (the last kRecordsKept at most).
    std::vector<uint8_t> commands() const;
    bool glass_on() const;
    // The write controls so far, oldest first (the last kRecordsKept at most);
    // forget() drops them.
    std::vector<Write> writes() const;
    void forget();
    // Requests refused as outside the RAM or of a wrong length.
    int einval_count() const;
    // Controls that began while another one was still running.
    int overlap_count() const;

    // The lit segments of a position: bit s - 1 for segment s (1 = a ... 7 = g,
    // 8 = the point or colon).
    uint8_t segments(int col, int row) const;
    // What a row shows: blanks for dark positions, '?' for a set of segments no
    // character has. Digits are read where a letter looks the same.
    std::string row_text(int row) const;
    // Whether the row shows `text`, position by position, as segment sets (so '1'
    // and 'I' look alike).
    bool shows(int row, const std::string& text) const;
    // The row's extra segments: '.' for a lit point, ':' for a lit colon, ' '.
    std::string extras(int row) const;
    // The character a set of lit segments (a..g as bits 0..6) reads as: ' ' for
    // none, '?' for a set no character has.
    static char read_segments(uint8_t lit);

    // Called after every write that may change the glass (nibbles, clear, on),
    // outside the emulator's lock; one listener, an empty one removes it.
    void set_change_listener(std::function<void()> listener);

    // The next control of this request (LCD_READ_NIBBLES, LCD_WRITE_NIBBLES), or
    // the next command write (request 0), fails with this error.
    void fail_next(unsigned long request, int error);
    // The next open of the RAM node (cmd false) or command node (cmd true) fails.
    void refuse_open(bool cmd, int error);

    int control(unsigned long request, void* arg);
    long command(const void* buf, size_t len);
    bool take_refusal(bool cmd, int* error);

private:
    mutable std::mutex mutex_;
    uint8_t ram_[128];
    std::vector<uint8_t> commands_;
    std::vector<Write> writes_;
    bool on_ = false;
    int einval_ = 0;
    int overlaps_ = 0;
    std::atomic<int> in_flight_{0};
    unsigned long fail_request_ = ~0UL;
    int fail_error_ = 0;
    int refuse_ram_ = 0;
    int refuse_cmd_ = 0;
    std::function<void()> listener_;
    void changed();
    long apply_command(const void* buf, size_t len);
};

// The emulator of a simulation run, registered as "/dev/lcd" and "/dev/lcd_cmd"
// only while a simulation root is active.
std::shared_ptr<LcdEmulator> install_lcd_emulator();

} // namespace devices
} // namespace qd
