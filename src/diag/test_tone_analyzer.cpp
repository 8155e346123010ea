#include "diag/test_tone_analyzer.h"

#include "core/g711.h"
#include "core/ut_log.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

const int32_t TestToneAnalyzer::kFrequencies[TestToneAnalyzer::TONES] = {509,  609,  709,  1109, 1309, 1609,
                                                                         1709, 1909, 2309, 2509, 1400};

TestToneAnalyzer::TestToneAnalyzer(int32_t window) : detector_(TONES, window, kFrequencies) {
    Configure(-10, 1, 1);
}

void TestToneAnalyzer::Configure(int32_t threshold_level, int32_t on_count, int32_t off_count) {
    if (threshold_level != 0)
        SetThreshold(threshold_level);
    if (on_count != 0)
        on_count_ = on_count;
    if (off_count != 0)
        off_count_ = off_count;
    detector_.Reset();
}

void TestToneAnalyzer::SetThreshold(int32_t level) {
    threshold_ = level < 0 ? int32_t(THRESHOLD_REFERENCE * std::pow(10.0, double(level) / 10.0)) : level;
}

void TestToneAnalyzer::SetTone(int32_t id) {
    position_ = 0;
    frequency_ = id >= 1 && id <= TONES ? uint32_t(kFrequencies[id - 1]) : 0;
}

uint32_t TestToneAnalyzer::Generate(uint8_t* buffer, int32_t n) {
    if (n <= 0)
        return position_;
    if (frequency_ == 0) {
        std::memset(buffer, 0, size_t(n));
    } else {
        const int16_t* sine = QD::g711_tables().sine_table;
        uint32_t index = uint32_t(uint64_t(position_) * frequency_ % QD::G711_SINE_STEPS);
        for (int32_t i = 0; i < n; ++i) {
            buffer[i] = QD::linear_to_g711(sine[index], QD::G711_ULAW);
            index = (index + frequency_) % QD::G711_SINE_STEPS;
        }
    }
    position_ += uint32_t(n);
    return position_;
}

void TestToneAnalyzer::AddReceived(const uint8_t* buffer, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        detector_.AddSample(QD::g711_to_linear(buffer[i], QD::G711_ULAW));
}

int32_t TestToneAnalyzer::Evaluate(int32_t threshold_level, bool report) {
    if (threshold_level != 0)
        SetThreshold(threshold_level);
    const int32_t* p = detector_.GetPowers();
    const int32_t energy = p[TONES];
    int32_t candidate = 0;
    if (energy >= threshold_) {
        int strongest = 0;
        for (int i = 1; i < TONES; ++i)
            if (p[i] >= p[strongest])
                strongest = i;
        int64_t second = INT64_MIN;
        for (int i = 0; i < TONES; ++i)
            if (i != strongest && p[i] > second)
                second = p[i];
        const int64_t limit = 10 * second + 5000;
        if (p[strongest] > limit)
            candidate = strongest + 1;
        if (report && QD::UtIsConnected()) {
            const int64_t ratio = limit != 0 ? int64_t(p[strongest]) * 1000 / limit : 0;
            QD::UtLog(kReportChannel, "=== [%5d %5d %5d %5d] %5d %5d %5d %5d %5d %5d %5d %5d %5d %5d %5d (%5d))",
                      energy, int(ratio), p[strongest], int(second), p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7],
                      p[8], p[9], p[10], energy);
        }
    }
    run_ = candidate == candidate_ ? run_ + 1 : 1;
    candidate_ = candidate;
    if (candidate != current_ && run_ >= (candidate != 0 ? on_count_ : off_count_))
        current_ = candidate;
    return current_;
}

// ------------------------------------------------------------------ meter

AudioLevelMeter::AudioLevelMeter(int32_t window) : window_(window) {}

bool AudioLevelMeter::Configure(int32_t count, const int32_t* frequencies, int32_t threshold, bool report) {
    detector_.reset();
    if (count != 0) {
        detector_.reset(new ToneDetector(count > 0 ? count : 0, window_, frequencies));
        threshold_ = threshold;
        detector_->Reset();
    }
    frequency_count_ = count;
    report_ = report;
    return report_;
}

void AudioLevelMeter::Reset() {
    if (detector_)
        detector_->Reset();
}

void AudioLevelMeter::AddSamples(const uint8_t* buffer, int32_t n) {
    if (!detector_)
        return;
    for (int32_t i = 0; i < n; ++i)
        detector_->AddSample(QD::g711_to_linear(buffer[i], QD::G711_ULAW));
}

const int32_t* AudioLevelMeter::GetPowers() {
    static const int32_t kNone[1] = {0};
    return detector_ ? detector_->GetPowers() : kNone;
}

int32_t AudioLevelMeter::Report() {
    const int32_t* p = GetPowers();
    const int32_t values = frequency_count_ >= 0 ? frequency_count_ + 1 : 1;
    int32_t bits = 0;
    if (frequency_count_ >= 0) {
        for (int32_t i = 0; i < frequency_count_; ++i)
            bits = int32_t(uint32_t(bits) * 2u + (p[i] > threshold_ ? 1u : 0u));
    } else {
        bits = p[0] > threshold_ ? 1 : 0;
    }
    if (report_ && QD::UtIsConnected()) {
        std::string text;
        char value[16];
        for (int32_t i = 0; i < values; ++i) {
            std::snprintf(value, sizeof value, " %5d", p[i]);
            text += value;
        }
        QD::UtLog(TestToneAnalyzer::kReportChannel, "%s", text.c_str());
    }
    return bits;
}

void install_audio_test_instruments() {
    static TestToneAnalyzer* const analyzer = new TestToneAnalyzer(160);
    static AudioLevelMeter* const meter = new AudioLevelMeter(160);
    TAudio::instance()->SetTestInstruments(analyzer, meter);
}
