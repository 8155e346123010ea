// What one analog device of the simulated DSP carries (the earpiece, the loudspeaker,
// the microphone), written to a WAV file while the device is on: 8 kHz mono 16-bit
// PCM, a "LIST" chunk of type "INFO" whose "ICMT" text is "start=<s>.<us>" (the
// time of day of the first sample, so files of two phones can be laid side by
// side), then the "data" chunk. Each time the device is switched on the file
// starts afresh; while it runs its sizes are brought up to date every 100 ms, so
// a reader sees a valid file at any time, and when it is switched off (or the
// emulator goes) they are final. A file that has grown to its limit starts afresh
// too (the newest sound stays).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qd {
namespace dsp {

class SoundFile {
public:
    static constexpr size_t DEFAULT_LIMIT = 30u * 60u * 8000u; // 30 minutes of samples

    explicit SoundFile(std::string path, size_t limit_samples = DEFAULT_LIMIT);
    ~SoundFile();
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;

    // One step of the device: while on, its samples are appended; the first step
    // after it was off starts the file, the first off step finishes it.
    void step(bool on, const int16_t* samples, size_t count);
    const std::string& path() const { return path_; }
    bool writing() const { return fd_ >= 0; }

private:
    bool start();
    void finish();
    void write_sizes();

    std::string path_;
    size_t limit_;
    int fd_ = -1;
    size_t samples_ = 0;      // in the data chunk
    size_t unsynced_ = 0;     // samples since the sizes were written
    bool failed_ = false;     // the last start failed (reported once)
    std::string pending_;     // bytes not yet written
};

} // namespace dsp
} // namespace qd
