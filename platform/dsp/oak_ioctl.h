// Device interface of the voice DSP's driver, shared by the phone's DSP code
// (src/drivers/inca) and the DSP emulator: the request codes of "/dev/oakcmd" and
// "/dev/oakvoice%d" and the records they take.
//
// The request codes keep the phone's own numbers. The records' address fields are
// pointer-sized here (32 bits on the phone). Commands and voice packets are
// sequences of host-order 32-bit words: data word i of a register command is the
// upper (i even) or lower (i odd) half of word 1 + i/2.
#pragma once

#include <cstdint>

namespace oak {

constexpr unsigned long OAK_IOC_READ = 0x20004F03UL;        // transfer record, rd_flag 1
constexpr unsigned long OAK_IOC_WRITE = 0x20004F04UL;       // transfer record, rd_flag 0
constexpr unsigned long OAK_IOC_VOICE_WRITE = 0x20004F05UL; // transfer record, rd_flag 0
constexpr unsigned long OAK_IOC_RESET = 0x20004F06UL;       // no argument
constexpr unsigned long OAK_IOC_RESTART = 0x20004F07UL;     // no argument
constexpr unsigned long OAK_IOC_DOWNLOAD = 0x20004F11UL;    // download record

// One exchange with a mailbox. On return rd_len holds the bytes delivered.
struct Transfer {
    uintptr_t wr_buf; // bytes to send, or 0
    uintptr_t rd_buf; // buffer for the answer, or 0
    uint32_t wr_len;
    uint32_t rd_len;
    uint32_t rd_flag; // 1 when an answer is asked for
};

struct Download {
    uintptr_t image;
    uint32_t length;
};

// Largest register command (command word and 254 data words).
constexpr uint32_t MAX_COMMAND_BYTES = 512;

// Command word fields.
constexpr uint32_t CMD_READ_BIT = 0x80000000U;
constexpr uint32_t CMD_REGISTER_CLASS = 0x06000000U; // bits 25 and 26
inline uint32_t cmd_words(uint32_t cmd) { return cmd & 0xFFU; }
inline uint32_t cmd_block(uint32_t cmd) { return (cmd >> 8) & 0xFFU; }
inline uint32_t cmd_class(uint32_t cmd) { return (cmd >> 24) & 0x7FU; }
inline uint32_t cmd_bytes(uint32_t cmd) { return 4 + 2 * cmd_words(cmd); }

} // namespace oak
