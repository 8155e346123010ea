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
//
// The voice mailboxes "/dev/oakvoice0" and "/dev/oakvoice1" run on a frame clock
// of 10 ms steps, in real time (a thread of the emulator) or stepped by a test.
// While a channel's encoder codec (block 0x40 + channel, word 1 bits 16-19) is not
// 0 it queues one voice packet per packet time (bits 20-22: 1 = 10 ms, else 20 ms)
// for reading, at most 4 (the oldest goes, counted). Packets written are checked
// (0x84, count, pad, 80/160/240 samples, codec 2, 3 or 4, a payload that fits
// them; else EINVAL, counted) and, while the decoder is on (word 1 bit 31),
// decoded into a playout queue of 6 frames that the clock plays out; while it is
// off they are dropped and counted. G.711 is the emulator's own coder; G.729 is
// bcg729's, its payload with the bytes of each pair swapped.
//
// Its "firmware" gives the DSP's signal numbers a meaning (kSignals in the .cpp):
// every 10 ms it runs the enabled blocks of its register image (pin fields,
// summation attenuations, output code 0 = mute; other gains are recorded and
// taken as unity) and feeds each encoder the sum of its input pins, or in loopback
// mode its own channel's decoder output. Preset A of the front end drives the
// handset (earpiece, handset microphone), preset C the loudspeaker and the
// hands-free microphone; with the front end's path flag on, the hands-free
// microphone feeds the acoustic canceller's near-end input.
#pragma once

#include "dsp/sound_file.h"
#include "sim/device_file.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qd {
namespace dsp {

enum class DspState { Reset, Boot, Running };

// The requests the emulator logs and can be told to fail.
enum class DspRequest { Open, Write, Read, Reset, Restart, Download, VoiceOpen, VoiceRead, VoiceWrite, Any };

const char* request_name(DspRequest request);

struct DspLogEntry {
    DspRequest request;
    uint64_t time_ms;           // monotonic clock
    uint32_t length;            // bytes written, asked for or downloaded
    uint32_t delivered;         // bytes of an answer handed out
    int error;                  // errno of a refused request, 0 when taken
    std::vector<uint8_t> bytes; // a register command as sent
};

// Counters of one voice channel.
struct VoiceCounters {
    size_t written = 0;         // packets taken by the decoder side
    size_t refused = 0;         // packets refused (EINVAL)
    size_t dropped_off = 0;     // packets dropped while the decoder was off
    size_t encoded = 0;         // packets the encoder queued
    size_t encoder_dropped = 0; // queued packets lost to a full queue
    size_t underruns = 0;       // 10-ms steps the decoder had nothing to play
};

// Where the emulator's analog side and encoders can be listened to.
enum class DspSink { Earpiece, Loudspeaker, Encoder0, Encoder1 };

// The peak of a sine at 0 dBm0 (16-bit linear, 3.17 dB below u-law clipping).
constexpr double ZERO_DBM0_PEAK = 22293.0;

class DspEmulator : public std::enable_shared_from_this<DspEmulator> {
public:
    static constexpr int BLOCKS = 256;
    static constexpr int CHANNELS = 2;
    static constexpr int STEP_SAMPLES = 80; // 10 ms at 8 kHz
    static constexpr size_t ENCODER_QUEUE = 4;
    static constexpr size_t PLAYOUT_QUEUE = 6;

    enum class Clock { RealTime, Stepped };

    explicit DspEmulator(Clock clock = Clock::RealTime);
    ~DspEmulator();

    // Serves "/dev/oakcmd" and "/dev/oakvoice%d" through the device-file layer
    // until detach(); a real-time clock runs meanwhile.
    void attach();
    void detach();

    // Runs the frame clock by n steps of 10 ms (stepped clock).
    void step(int n = 1);
    // The encoder of a channel codes its own decoder's output.
    void set_loopback(int channel, bool on);
    // Queues raw bytes as the channel's next encoder packet (fault injection).
    void inject_packet(int channel, const std::vector<uint8_t>& bytes);
    VoiceCounters counters(int channel) const;
    // The last packet the decoder side took (decoded or dropped), as written.
    std::vector<uint8_t> last_written(int channel) const;
    // Decoder output of the channel's last steps (up to `samples`, oldest first).
    std::vector<int16_t> decoder_output(int channel, size_t samples) const;

    // The microphone: silence, tones (frequency in Hz, level in dBm0), or samples
    // played once (then silence).
    void set_mic_silence();
    void set_mic_tones(const std::vector<std::pair<double, double>>& tones);
    void set_mic_samples(const std::vector<int16_t>& samples);
    // What a sink carried in the last steps (up to `samples`, oldest first).
    std::vector<int16_t> sink_output(DspSink sink, size_t samples) const;
    // Forgets what the sinks and decoders carried so far.
    void clear_outputs();
    // From now on the earpiece, the loudspeaker and the microphone are written to
    // "earpiece.wav", "speaker.wav" and "microphone.wav" in the folder (made when
    // missing; one line on standard error and no files when it cannot be written),
    // each while it carries a call, a tone or a test (sound_file.h), an idle phone
    // writing nothing:
    // - the earpiece from the first step the DSP has it on, for as long as the
    //   handset stays lifted (hook_file, read while the earpiece is off, holds "0":
    //   a call put on hold and taken back stays in one file, the hold silent);
    //   without a hook file, while the earpiece is on;
    // - the loudspeaker while it is on and sounds (not silent), and 5 s after (the
    //   pauses of a ring);
    // - the microphone while either of them is recorded (silence while it is off).
    void record_sound(const std::string& folder, const std::string& hook_file = "");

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

    // The request log (the oldest entries go past 20000), emptied by clear_log.
    std::vector<DspLogEntry> log() const;
    void clear_log();
    // Requests of a kind (Any: all) since the last clear_log, trimmed or not.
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

    // Device-side operations of an open "/dev/oakcmd" and "/dev/oakvoice%d" (used
    // by their handles).
    int command_ioctl(unsigned long request, void* arg);
    int command_poll(short events, int timeout_ms);
    int voice_ioctl(int channel, unsigned long request, void* arg);
    int voice_poll(int channel, short events, int timeout_ms);

private:
    struct Voice;

    void start_clock();
    void stop_clock();
    void clock_thread();
    void step_locked();
    void encode_locked(int channel, const int16_t* samples);
    int voice_write_locked(int channel, const uint8_t* bytes, uint32_t len);
    uint32_t channel_word1(int channel) const;
    // 32-bit word w (1, 2, ...) of a block's image, 0 where never written.
    uint32_t block_word(int block, int w) const;
    void run_signal_path(int16_t (*decoded)[STEP_SAMPLES], int16_t (*encoder_in)[STEP_SAMPLES]);
    void keep(std::deque<int16_t>& history, const int16_t* samples);
    Voice& voice(int channel);
    const Voice& voice(int channel) const;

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
    size_t totals_[static_cast<int>(DspRequest::Any)] = {}; // since clear_log, never trimmed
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

    const Clock clock_;
    std::condition_variable voice_cv_;
    std::vector<std::unique_ptr<Voice>> voices_;
    std::thread clock_thread_;
    bool clock_stop_;

    // The microphone and what the sinks carried.
    std::vector<std::pair<double, double>> mic_tones_;
    std::vector<int16_t> mic_samples_;
    size_t mic_at_;
    uint64_t mic_clock_; // samples since the tones were set
    std::deque<int16_t> sinks_[4];
    std::unique_ptr<SoundFile> sound_files_[3]; // earpiece, loudspeaker, microphone
    // What the recording of the devices goes by.
    bool handset_lifted() const;
    std::string hook_file_;
    bool ear_call_ = false;     // the earpiece is recorded
    int hook_check_in_ = 0;     // steps until the hook is read again while the earpiece is off
    int speaker_left_ = 0;      // steps the loudspeaker is still recorded after its last sound
};

// Installs the DSP emulator of a simulation run (only while a simulation root is
// active), its sound written to the root's folder "sound"; null otherwise.
std::shared_ptr<DspEmulator> install_dsp_emulator();

uint64_t monotonic_ms();

} // namespace dsp
} // namespace qd
