// Measurements of synthesised G.711 audio with an independent coder and filter
// (libspandsp): decoding, Goertzel power and the sine amplitude it implies, peaks.
#pragma once

#include <spandsp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qdtest {

// Decodes u-law (law 0) or A-law (law 1) bytes with libspandsp's decoder.
inline std::vector<int16_t> spandsp_decode(const uint8_t* bytes, size_t count, int law = 0) {
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = law == 0 ? ulaw_to_linear(bytes[i]) : alaw_to_linear(bytes[i]);
    return out;
}
inline std::vector<int16_t> spandsp_decode(const std::vector<uint8_t>& bytes, int law = 0) {
    return spandsp_decode(bytes.data(), bytes.size(), law);
}

// Goertzel power of the samples at a frequency (libspandsp's filter, one block).
inline double goertzel_power(const int16_t* samples, size_t count, double freq) {
    goertzel_descriptor_t desc;
    make_goertzel_descriptor(&desc, float(freq), int(count));
    goertzel_state_t* state = goertzel_init(nullptr, &desc);
    goertzel_update(state, samples, int(count));
    const double power = double(goertzel_result(state));
    goertzel_free(state);
    return power;
}
inline double goertzel_power(const std::vector<int16_t>& samples, double freq) {
    return goertzel_power(samples.data(), samples.size(), freq);
}

// The peak of a sine at the frequency that gives this power over the samples
// (the frequency makes whole periods in the block): the filter gives (N * A)^2 / 2.
inline double sine_amplitude(const std::vector<int16_t>& samples, double freq) {
    return std::sqrt(2.0 * goertzel_power(samples, freq)) / double(samples.size());
}

// Ratio in dB of the powers of two frequencies.
inline double power_ratio_db(const std::vector<int16_t>& samples, double f, double reference) {
    return 10.0 * std::log10(goertzel_power(samples, f) / goertzel_power(samples, reference));
}

inline int peak_of(const std::vector<int16_t>& samples) {
    int peak = 0;
    for (int16_t s : samples)
        if (std::abs(int(s)) > peak)
            peak = std::abs(int(s));
    return peak;
}

// The u-law step at a linear value: the distance between the codes around it.
inline int ulaw_step_at(int value) {
    const int magnitude = std::abs(value) + 132;
    int seg = 0;
    for (int v = magnitude >> 8; v > 0; v >>= 1)
        ++seg;
    return 8 << seg;
}

} // namespace qdtest
