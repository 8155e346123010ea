// What one analog device of the simulated DSP carries (the earpiece, the loudspeaker,
// the microphone), written to a WAV file while the emulator records the device: 8 kHz
// mono 16-bit PCM, a "LIST" chunk of type "INFO" whose "ICMT" text is
// "start=<s>.<us>" (the time of day of the first sample, so files of two phones can
// be laid side by side), then the "data" chunk. Each time the recording starts the
// file starts afresh; while it runs its sizes are brought up to date every 100 ms,
// so a reader sees a valid file at any time, and when it stops (or the emulator
// goes) they are final. A file that has grown to its limit (30 minutes of sound,
// 28.8 MB, by default) starts afresh too, with one line on standard error (the
// newest sound stays). A file that cannot be written costs one line for the run.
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

    // One step of the device: while recorded, its samples are appended; the first
    // step after it was not starts the file, the first step not recorded finishes it.
    void step(bool on, const int16_t* samples, size_t count);
    const std::string& path() const { return path_; }
    bool writing() const { return fd_ >= 0; }

private:
    bool start();
    void finish();
    void write_sizes();
    void report(int error);

    std::string path_;
    size_t limit_;
    int fd_ = -1;
    size_t samples_ = 0;      // in the data chunk
    size_t unsynced_ = 0;     // samples since the sizes were written
    bool failed_ = false;     // the last start failed
    bool reported_ = false;   // a failure was reported (once for the run)
    std::string pending_;     // bytes not yet written
};

} // namespace dsp
} // namespace qd
