// The command channel of the voice DSP ("/dev/oakcmd"): firmware load at start and
// the register reads and writes through which every DSP block is programmed.
//
// A register command is a command word (bits 0-7: N data words, 8-15: block,
// 24-31: class, 0x86 for a read request and 0x06 for a write) and N 16-bit data
// words, 4 + 2N bytes, handled as 32-bit words: word 1 holds data words 0 and 1
// (upper and lower half), word 2 data words 2 and 3, and so on. The process-wide
// register cache (IncaRegCache) keeps the last image of each block of at most 40
// bytes: an unchanged write is not sent and a known block is read without asking
// the DSP. A reset or a firmware download empties it (the DSP is back at its
// reset values), and a failed write forgets its block.
#pragma once

#include "core/qd_log.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_sync.h"

#include <cstdint>

// The debug group "inca_cmd" (enabled, maximum level 2, format 35).
class IncaCmdLog : public ESL_Debug_Group {
public:
    IncaCmdLog();
    static ESL_Debug_Group* instance();
};

class IncaRegCache {
public:
    static constexpr int32_t ENTRIES = 256;
    static constexpr int32_t ENTRY_BYTES = 40;

    // 0 when the entry is valid, len <= 40 and the bytes equal it; otherwise stores
    // min(len, 40) bytes, marks the entry valid and returns that count.
    static int32_t Update(uint32_t block, const void* bytes, int32_t len);
    // 0 when the entry is invalid; otherwise copies min(len, 40) bytes of it and
    // returns that count.
    static int32_t Lookup(uint32_t block, void* buf, int32_t len);
    static void Invalidate(uint32_t block);
    static void Clear();
};

class IncaCmd : public QD::KLog {
public:
    // Largest register command in bytes (254 data words).
    static constexpr int32_t MAX_CMD_BYTES = 512;
    // Time an answer to a register read is waited for.
    static constexpr int32_t READ_WAIT_MS = 200;

    IncaCmd();
    // Does not close the device: the owner calls Shutdown first.
    ~IncaCmd() override;

    // Opens "/dev/oakcmd" and loads the firmware "inca_dsp.bin" of the working
    // folder; answers the download's result. Throws ESL_Exception when the device
    // or the firmware file cannot be used.
    int32_t initialize();
    void Shutdown();
    bool IsOpen();

    // Raw transfers: the device's result (>= 0) or -1; the bytes delivered or -1.
    // A negative wait waits without limit; a wait that runs out still asks.
    int32_t WriteCmd(const void* bytes, int32_t len);
    int32_t ReadCmd(void* buf, int32_t len, int32_t wait_ms);
    int32_t Reset();
    int32_t Restart();
    // Reset, restart and download of the image; 0, -1 when the DSP refuses it.
    // Throws ESL_Exception for file errors.
    int32_t DownloadFirmware();

    // Reads the block of an identifier (low 16 bits: block and N) into buf, which
    // holds at least 4 + 2N bytes: command word and data. 0 or -1.
    int32_t ReadRegister(uint32_t id, void* buf);
    // Writes a command; its word 0 is made a write command in place. 0 or -1.
    int32_t WriteRegister(void* buf);
    // Read-modify-write of 32-bit word `word` (1 .. length/4) of a block: the bits
    // of mask take value, shifted to the mask's lowest bit when `shift` is set.
    int32_t ModifyRegister(uint32_t id, int32_t word, uint32_t mask, uint32_t value, bool shift);

private:
    int32_t m_fd; // -1 while not open
    ESL_Mutex m_mutex;
};
