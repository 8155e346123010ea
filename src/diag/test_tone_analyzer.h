// The voice path check of the unit-test link: eleven test tones generated into
// and recognised in 160-sample u-law frames (TestToneAnalyzer), and the energy of
// chosen frequencies in the received voice (AudioLevelMeter). Both use the tone
// detector; the audio device thread owns one of each and feeds them from its
// channel threads (one thread at a time: no locking here).
#pragma once

#include "audio/tone_detector.h"
#include "drivers/audio_device.h"

#include <cstdint>
#include <memory>

class TestToneAnalyzer : public TestToneAnalyzerBase {
public:
    static constexpr int32_t TONES = 11;
    // Test tone id i + 1 is kFrequencies[i] Hz; id 0 is no tone.
    static const int32_t kFrequencies[TONES];
    static constexpr int32_t DEFAULT_THRESHOLD = 120000;
    // A negative threshold level is in dB relative to this energy.
    static constexpr double THRESHOLD_REFERENCE = 1200000.0;
    // The unit-test link's channel of the evaluation reports.
    static constexpr unsigned kReportChannel = 53;

    // Detector over the eleven tones with a window of `window` samples; threshold
    // level -10, one evaluation to accept a tone or silence.
    explicit TestToneAnalyzer(int32_t window);

    // Each argument that is not 0 replaces its setting; the detector starts over.
    void Configure(int32_t threshold_level, int32_t on_count, int32_t off_count);
    // A negative level in dB relative to 1200000, else the energy itself.
    void SetThreshold(int32_t level);

    void SetTone(int32_t id) override;
    uint32_t Generate(uint8_t* buffer, int32_t n) override;
    void AddReceived(const uint8_t* buffer, int32_t n) override;
    // A threshold level that is not 0 is applied first.
    int32_t Evaluate(int32_t threshold_level, bool report) override;

    int32_t Threshold() const { return threshold_; }
    int32_t OnCount() const { return on_count_; }
    int32_t OffCount() const { return off_count_; }
    uint32_t Position() const { return position_; }
    uint32_t Frequency() const { return frequency_; }

private:
    int32_t threshold_ = DEFAULT_THRESHOLD;
    int32_t on_count_ = 1;
    int32_t off_count_ = 1;
    int32_t run_ = 0;
    int32_t candidate_ = 0;
    int32_t current_ = 0;
    ToneDetector detector_;
    uint32_t position_ = 0;
    uint32_t frequency_ = 0;
};

class AudioLevelMeter : public AudioLevelMeterBase {
public:
    explicit AudioLevelMeter(int32_t window);

    // Measures `count` frequencies (Hz) from now on (a negative count: the total
    // energy only; 0: nothing, inactive); a frequency counts as present above the
    // threshold (0: the powers are reported as a list). Returns the report flag.
    bool Configure(int32_t count, const int32_t* frequencies, int32_t threshold, bool report);
    void Reset();

    bool IsActive() override { return detector_ != nullptr; }
    void AddSamples(const uint8_t* buffer, int32_t n) override;
    const int32_t* GetPowers() override;
    int32_t FrequencyCount() override { return frequency_count_; }
    int32_t Threshold() override { return threshold_; }
    // Bit per frequency above the threshold, the first frequency highest (the
    // total energy's one bit for a negative count); with the report flag the
    // values go to the unit-test link.
    int32_t Report() override;

private:
    int32_t window_;
    int32_t frequency_count_ = 0;
    std::unique_ptr<ToneDetector> detector_;
    int32_t threshold_ = 0;
    bool report_ = false;
};

// Gives the audio device thread its analyzer and meter (160-sample windows, made
// once and kept for the process's life); the start runs it before the thread.
void install_audio_test_instruments();
