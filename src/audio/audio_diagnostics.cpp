#include "audio/audio_diagnostics.h"

#include "audio/audio_manager.h"
#include "audio/tone_generator.h"
#include "audio/wav.h"
#include "core/g711.h"
#include "drivers/abstract_hardware.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t kFrameSamples = 160;
constexpr uint32_t kStepMs = 4500;
constexpr int32_t kMeasurementSteps = 21;
constexpr int32_t kMeasurementToneHz = 440;

struct LevelTable {
    uint8_t entries[256];
    LevelTable() {
        for (int p = 256; p < 512; ++p)
            entries[p - 256] = uint8_t(std::lround(191.0 - 500.0 * std::log10(double(p) / 256.0)));
    }
};
const LevelTable g_levels;

// The level reference of the printed statistics: unset, or the level (tenths of
// a dB) of the first stream printed after "Codec Tx".
std::mutex g_reference_mutex;
bool g_reference_set = false;
int32_t g_reference = 0;

// "-x.y " or "+x.y " of a value in tenths.
void print_tenths(int32_t tenths) {
    if (tenths < 1)
        std::fprintf(stderr, "-%d.%d ", int(-tenths / 10), int(-tenths % 10));
    else
        std::fprintf(stderr, "%+2d.%d ", int(tenths / 10), int(tenths % 10));
}

} // namespace

const uint8_t* audio_level_table() { return g_levels.entries; }

void audio_print_level(uint32_t p, const char* name) {
    if (p == 0) {
        std::fprintf(stderr, "NO ENERGY");
        return;
    }
    int32_t a = -602;
    while (p >= 512) {
        p /= 2;
        a += 301;
    }
    while (p < 256) {
        p *= 2;
        a -= 301;
    }
    a = a - 2 * g_levels.entries[p - 256] - 200;
    int32_t r = 900 - a;
    if (r < 0)
        r = 0;
    r = (r + 5) / 10;
    const int32_t level = 90 - r;
    int32_t diff = 0;
    {
        std::lock_guard<std::mutex> guard(g_reference_mutex);
        if (std::strcmp(name, "Codec Tx") == 0) {
            g_reference_set = false;
        } else if (!g_reference_set) {
            g_reference_set = true;
            g_reference = level;
        }
        if (g_reference_set)
            diff = g_reference - level;
    }
    if (level < 1)
        std::fprintf(stderr, "-%d.%d ", int((r - 90) / 10), int((r - 90) % 10));
    else
        std::fprintf(stderr, "%+2d.%d ", int(level / 10), int(level % 10));
    std::fprintf(stderr, "dBm");
    std::fprintf(stderr, " Diff: ");
    print_tenths(diff);
}

// ------------------------------------------------------------------ statistics

void FrameStats::Reset() {
    power_sum = 0;
    mean_sum = 0;
    power_min = 0xFFFFFFFFu;
    power_max = 0;
    count = 0;
    mean_min = 32000;
    mean_max = -32000;
    sample_min = 32000;
    sample_max = -32000;
}

void FrameStats::AddFrame(const uint8_t* data, int32_t length) {
    uint32_t power = 0;
    int32_t mean = 0;
    if (data && length > 0) {
        int16_t samples[kFrameSamples];
        const int32_t n = length < kFrameSamples ? length : kFrameSamples;
        QD::g711_decode_buffer(data, samples, size_t(n), QD::G711_ULAW);
        uint32_t squares = 0;
        int32_t sum = 0;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t x = samples[i];
            if (x < sample_min)
                sample_min = x;
            if (x > sample_max)
                sample_max = x;
            const int32_t y = x >> 3;
            squares += uint32_t(y * y);
            sum += y;
        }
        power = squares / kFrameSamples;
        mean = sum / kFrameSamples;
        power -= uint32_t(mean * mean);
    }
    power_sum += power;
    mean_sum += mean;
    if (power < power_min)
        power_min = power;
    if (power > power_max)
        power_max = power;
    if (mean < mean_min)
        mean_min = mean;
    if (mean > mean_max)
        mean_max = mean;
    ++count;
}

// ------------------------------------------------------------------ recorder

AudioRecorder::AudioRecorder() = default;

AudioRecorder::~AudioRecorder() {
    if (!writer_)
        return;
    try {
        writer_->Close();
    } catch (const ESL_Exception& e) {
        std::fprintf(stderr, "Record Error: %s", e.message());
    }
}

void AudioRecorder::AddFrame(const uint8_t* data, int32_t length) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    if (writer_ && data && length > 0) {
        try {
            writer_->Write(data, uint32_t(length));
        } catch (const ESL_Exception& e) {
            std::fprintf(stderr, "Record Error: %s", e.message());
        }
    }
    FrameStats& block = blocks_[current_];
    block.AddFrame(data, length);
    if (block.count >= FRAMES_PER_BLOCK) {
        current_ = current_ + 1 == BLOCKS ? 0 : current_ + 1;
        blocks_[current_].Reset();
    }
}

void AudioRecorder::PrintStats(const char* name, int32_t back) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    int32_t i = current_ - back % BLOCKS;
    if (i < 0)
        i += BLOCKS;
    const FrameStats& b = blocks_[i];
    std::fprintf(stderr, "%s, n=%d ", name, int(b.count));
    if (b.count != 0) {
        const uint32_t p = ((b.power_sum / uint32_t(b.count)) >> 9) & ~1u;
        std::fprintf(stderr, "Power: %6ld  ", long(p));
        audio_print_level(p, name);
        std::fprintf(stderr, " Range: %6d:%6d Average: %ld ", int(b.sample_min), int(b.sample_max),
                     long(b.mean_sum / b.count) * 2);
        const int32_t h = (b.sample_max - b.sample_min) / 2;
        // A block without energy has no factor (no division by zero).
        const double factor = p ? double(uint32_t(h * h) >> 16) / double(p) : 0.0;
        std::fprintf(stderr, "Factor %g", factor);
    }
    std::fprintf(stderr, "\n");
}

void AudioRecorder::Toggle(const char* name) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    if (writer_) {
        std::fprintf(stderr, "Close WAV\n");
        std::unique_ptr<WavWriter> closing(writer_.release());
        try {
            closing->Close();
        } catch (const ESL_Exception& e) {
            std::fprintf(stderr, "Record Error: %s", e.message());
            return;
        }
        std::fprintf(stderr, "End Write\n");
        return;
    }
    try {
        writer_.reset(new WavWriter(name, WAV_ULAW, 8));
        std::fprintf(stderr, "Start Write %s\n", name);
    } catch (const ESL_Exception& e) {
        writer_.reset();
        std::fprintf(stderr, "Record Error: %s", e.message());
    }
}

bool AudioRecorder::IsRecording() {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    return writer_ != nullptr;
}

// ------------------------------------------------------------------ diagnostics

AudioDiagnostics* AudioDiagnostics::instance() { return ESL_Singleton<AudioDiagnostics>::instance(); }

AudioDiagnostics::AudioDiagnostics() : clock([] { return get_time_ms(); }) {}

AudioDiagnostics::~AudioDiagnostics() = default;

void AudioDiagnostics::start_audio_recording() {
    input.Toggle("msin.wav");
    output.Toggle("mrin.wav");
}

void AudioDiagnostics::start_level_measurement() {
    ToneGenerator::instance()->SetTestToneFrequency(kMeasurementToneHz);
    AudioManager::instance()->Connect(TONE, ToneGenerator::TEST_TONE, ANALOG, 0);
    TAbstractHardware* hw = TAbstractHardware::instance();
    hw->CodecVolume(hw->GetCodec(), 0);
    step_start_ = clock();
    step_ = kMeasurementSteps;
    measuring_ = true;
}

void AudioDiagnostics::level_measurement_step() {
    if (!measuring_)
        return;
    const uint32_t now = clock();
    if (now - step_start_ < kStepMs)
        return;
    step_start_ = now;
    if (step_ == kMeasurementSteps)
        output.PrintStats("Codec Tx", 1);
    else
        input.PrintStats("Rx", 1);
    --step_;
    if (step_ >= 0) {
        TAbstractHardware* hw = TAbstractHardware::instance();
        hw->CodecVolume(hw->GetCodec(), step_);
        std::fprintf(stderr, "Volume %3d ", int(step_));
    } else {
        measuring_ = false;
    }
}

void AudioDiagnostics::play_test_tone(const char* file, int32_t gain_db) {
    ToneGenerator* tones = ToneGenerator::instance();
    tones->SetTestToneFile(file);
    tones->Gain(ToneGenerator::TEST_TONE, gain_db);
    AudioManager::instance()->PlayOnce(ANALOG, 0, ToneGenerator::TEST_TONE);
}

AecLog::AecLog() : ESL_Debug_Group("aec", true, 1, 2) {}

ESL_Debug_Group& AecLog::instance() { return *ESL_Singleton<AecLog>::instance(); }
