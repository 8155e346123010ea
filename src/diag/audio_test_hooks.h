// What the audio self tests call when they start, and a level measurement of the
// received voice: frames fed by whoever sees them, the level read at a volume
// step of the current analog path.
#pragma once

#include <cstdint>

namespace QD {
class AudioTest;
class AudioReturnTestUI;
} // namespace QD

// The self tests' start notices (nothing to do on this phone).
void audio_test_started(QD::AudioTest* test);
void audio_return_test_started(QD::AudioReturnTestUI* test);
void audio_tone_test_started(int32_t frequency, int32_t second);
void audio_test_hook(int32_t first, int32_t second);

// Adds the samples of one frame of 160 u-law bytes to the measurement.
void audio_level_feed(const uint8_t* frame);
// Sets the current analog path's volume, waits 100 ms, starts over and measures
// the frames fed in the next 200 ms: their AC power in dB relative to a sine of
// 16-bit full scale's square: 20 log10(variance / 2^28); -inf when no frame
// came (or the frames carry no AC power).
double audio_level_measure(int32_t volume);
