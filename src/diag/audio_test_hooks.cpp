#include "diag/audio_test_hooks.h"

#include "core/g711.h"
#include "drivers/abstract_hardware.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

namespace {

constexpr int kFrameSamples = 160;

struct LevelSums {
    std::mutex mutex;
    int32_t count = 0;
    double sum = 0.0;
    double squares = 0.0;
};

LevelSums& level_sums() {
    static LevelSums sums;
    return sums;
}

} // namespace

void audio_test_started(QD::AudioTest*) {}
void audio_return_test_started(QD::AudioReturnTestUI*) {}
void audio_tone_test_started(int32_t, int32_t) {}
void audio_test_hook(int32_t, int32_t) {}

void audio_level_feed(const uint8_t* frame) {
    int16_t samples[kFrameSamples];
    QD::ulaw_decode_buffer(frame, samples, kFrameSamples);
    LevelSums& sums = level_sums();
    std::lock_guard<std::mutex> guard(sums.mutex);
    for (int16_t s : samples) {
        ++sums.count;
        sums.sum += s;
        sums.squares += double(s) * double(s);
    }
}

double audio_level_measure(int32_t volume) {
    TAbstractHardware* hardware = TAbstractHardware::instance();
    hardware->CodecVolume(hardware->GetCodec(), volume);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    LevelSums& sums = level_sums();
    {
        std::lock_guard<std::mutex> guard(sums.mutex);
        sums.count = 0;
        sums.sum = 0.0;
        sums.squares = 0.0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> guard(sums.mutex);
    if (sums.count == 0)
        return -HUGE_VAL; // no frame came: no level, never a NaN
    const double n = double(sums.count);
    const double mean = sums.sum / n;
    return 20.0 * std::log10((sums.squares / n - mean * mean) / 268435456.0);
}
