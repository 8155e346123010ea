// The simulated voice DSP behind "/dev/oakcmd": a state (reset, boot, running), a
// register store of 256 blocks, firmware download of its own image format
// (dsp_image.h) and a log of every request. The simulation start installs one
// (install_dsp_emulator); tests make their own, attach it and drive its faults.
//
// Register commands follow oak_ioctl.h. A write of class 0x06 (bit 31 clear) of
// exactly 4 + 2N bytes stores the command image of its block; a read request (the
// command word alone, bit 31 set) queues an answer of exactly 4 + 2N bytes: the
// request word followed by the stored data (0 where never written). Commands of
// another length, above 512 bytes or of an unknown class are refused with EINVAL
// and store nothing. Register commands are taken only while the DSP runs (EIO
// otherwise).
#pragma once

#include "sim/device_file.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qd {
namespace dsp {

enum class DspState { Reset, Boot, Running };

// The requests the emulator logs and can be told to fail.
enum class DspRequest { Open, Write, Read, Reset, Restart, Download, Any };

const char* request_name(DspRequest request);

struct DspLogEntry {
    DspRequest request;
    uint64_t time_ms;           // monotonic clock
    uint32_t length;            // bytes written, asked for or downloaded
    uint32_t delivered;         // bytes of an answer handed out
    int error;                  // errno of a refused request, 0 when taken
    std::vector<uint8_t> bytes; // a register command as sent
};

class DspEmulator : public std::enable_shared_from_this<DspEmulator> {
public:
    static constexpr int BLOCKS = 256;

    DspEmulator();
    ~DspEmulator();

    // Serves "/dev/oakcmd" through the device-file layer until detach().
    void attach();
    void detach();

    DspState state() const;
    // Puts the DSP straight into a state (tests that need a running DSP without
    // a download).
    void set_state(DspState state);

    // Data word i of a block as the phone's word view reads it.
    uint16_t data_word(int block, int i) const;
    // The stored command image of a block (its last write), or empty.
    std::vector<uint8_t> block_image(int block) const;
    // Number of register writes taken for a block.
    size_t writes_of(int block) const;

    std::vector<DspLogEntry> log() const;
    void clear_log();
    size_t count(DspRequest request) const;

    // Fault injection: the next request of that kind (Any: of any kind) fails with
    // the error; an open is refused.
    void fail_next(DspRequest request, int error);
    // Answers to read requests become readable only after this delay.
    void delay_answers(int ms);
    // The next answer delivers only this many bytes.
    void shorten_next_answer(uint32_t bytes);
    // The next read request gets no answer at all.
    void drop_next_answer();
    // Download payload, when one was taken.
    size_t downloaded_bytes() const;

    // Device-side operations of an open "/dev/oakcmd" (used by its handles).
    int command_ioctl(unsigned long request, void* arg);
    int command_poll(short events, int timeout_ms);

private:
    struct Block {
        std::vector<uint8_t> image; // last written command, 4 + 2N bytes
        size_t writes = 0;
    };

    bool take_fault(DspRequest request, int* error);
    void record(DspRequest request, uint32_t length, uint32_t delivered, int error,
                const uint8_t* bytes = nullptr, size_t nbytes = 0);
    int refuse(DspRequest request, int error, uint32_t length, const uint8_t* bytes = nullptr, size_t n = 0);
    int do_write(const uint8_t* bytes, uint32_t len);
    int do_read(uint8_t* buf, uint32_t* len);
    int do_download(const uint8_t* image, uint32_t len);

    mutable std::mutex mutex_;
    std::condition_variable answer_cv_;
    DspState state_;
    std::vector<Block> blocks_;
    std::vector<DspLogEntry> log_;
    std::vector<std::pair<DspRequest, int>> faults_;
    int answer_delay_ms_;
    int64_t shorten_next_;
    bool drop_next_;
    // The pending answer and when it becomes readable.
    std::vector<uint8_t> answer_;
    bool answer_pending_;
    uint64_t answer_due_ms_;
    size_t downloaded_;
    bool attached_;
};

// Installs the DSP emulator of a simulation run (only while a simulation root is
// active); null otherwise.
std::shared_ptr<DspEmulator> install_dsp_emulator();

uint64_t monotonic_ms();

} // namespace dsp
} // namespace qd
