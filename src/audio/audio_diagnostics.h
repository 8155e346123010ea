// Diagnostics around the analog path: the recorders of the frames read from and
// written to ANALOG (per-second statistics of every frame, and the WAV files
// "msin.wav" and "mrin.wav" while recording is on), a level measurement that plays
// a 440 Hz test tone and steps the codec volume while it prints levels, and a test
// tone played once from a WAV file.
//
// The port cycle feeds the recorders on the audio device thread; recording,
// printing and the measurement run on other threads, and each recorder's mutex
// serialises them. Printing goes to standard error.
#pragma once

#include "esl/esl_debug_group.h"
#include "esl/esl_sync.h"

#include <cstdint>
#include <functional>
#include <memory>

class WavWriter;

// Statistics of up to 50 frames (one second).
struct FrameStats {
    uint32_t power_sum;
    int32_t mean_sum;
    uint32_t power_min;
    uint32_t power_max;
    int32_t count;
    int32_t mean_min;
    int32_t mean_max;
    int32_t sample_min;
    int32_t sample_max;

    FrameStats() { Reset(); }
    void Reset();
    // One frame of u-law bytes (null: a frame without data, power and mean 0).
    void AddFrame(const uint8_t* data, int32_t length);
};

class AudioRecorder {
public:
    static constexpr int32_t BLOCKS = 10;
    static constexpr int32_t FRAMES_PER_BLOCK = 50;

    AudioRecorder();
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Adds the frame to the statistics and, while recording, to the file.
    void AddFrame(const uint8_t* data, int32_t length);
    // Prints the block `back` seconds before the one being filled.
    void PrintStats(const char* name, int32_t back);
    // Starts writing the WAV file (u-law, 8 bits), or ends the file being written.
    void Toggle(const char* name);
    bool IsRecording();

private:
    FrameStats blocks_[BLOCKS];
    int32_t current_ = 0;
    std::unique_ptr<WavWriter> writer_;
    ESL_Mutex mutex_;
};

class AudioDiagnostics {
public:
    // ESL_Singleton<AudioDiagnostics>::instance().
    static AudioDiagnostics* instance();

    AudioDiagnostics();
    ~AudioDiagnostics();

    AudioRecorder input;  // frames read from ANALOG
    AudioRecorder output; // frames written to ANALOG

    // "msin.wav" on input, then "mrin.wav" on output: started, or ended.
    void start_audio_recording();
    // The 440 Hz test tone to ANALOG, volume 0, then 21 steps of 4.5 s.
    void start_level_measurement();
    // One step when 4.5 s passed: statistics of the last second, the next volume.
    void level_measurement_step();
    bool measuring() const { return measuring_; }
    // Plays the file once on ANALOG at a gain (dB), then the source before.
    void play_test_tone(const char* file, int32_t gain_db);

    // The millisecond clock of the measurement (get_time_ms; tests drive their own).
    std::function<uint32_t()> clock;

private:
    bool measuring_ = false;
    uint32_t step_start_ = 0;
    int32_t step_ = 0;
};

// The level table: entry p - 256 for a power p normalised to 256..511, about
// 191 - 500 x log10(p / 256).
const uint8_t* audio_level_table();
// The level of a power as the statistics print it ("NO ENERGY", or "x.y dBm" and
// " Diff: " against the reference, which "Codec Tx" unsets and the next stream
// sets), on standard error.
void audio_print_level(uint32_t power, const char* name);

// The echo canceller's trace group "aec" (enabled, maximum level 1, format 2).
class AecLog : public ESL_Debug_Group {
public:
    AecLog();
    static ESL_Debug_Group& instance();
};
