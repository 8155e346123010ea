// Tone detector: how strongly each of a fixed set of frequencies is present in
// the last N samples of a stream, and the energy of those samples.
//
// One sine and one cosine running sum per frequency (products with the G.711
// module's sine table, in 32-bit integer arithmetic) over a sliding window: each
// sample adds its products and removes those of the sample leaving the window, so
// a sample costs the same whatever N is. A frequency's power is normalised by the
// window's energy, so it tells how much of the signal lies at that frequency;
// the last result, the total energy, carries the loudness. No locking: one thread
// feeds and reads a detector. Nothing is allocated after construction.
#pragma once

#include <cstdint>
#include <vector>

class ToneDetector {
public:
    // count frequencies (Hz) over a window of `window` samples (both at least 1).
    ToneDetector(int32_t count, int32_t window, const int32_t* frequencies);
    ToneDetector(const ToneDetector&) = delete;
    ToneDetector& operator=(const ToneDetector&) = delete;

    // Forgets every sample.
    void Reset();
    // One sample; beyond +-32767 it counts as +-32767.
    void AddSample(int32_t sample);
    // count powers, then the total energy; valid until the next call.
    const int32_t* GetPowers();

    int32_t Count() const { return count_; }
    int32_t Window() const { return window_; }
    // floor(log2(window)): the shift of a sample before its products.
    int32_t Shift() const { return shift_; }

private:
    int32_t count_;
    int32_t window_;
    std::vector<int32_t> frequencies_;
    std::vector<int32_t> energy_;
    // Frequency k's sine window at k * 2N, its cosine window N values later.
    std::vector<int32_t> windows_;
    std::vector<int32_t> sin_sums_;
    std::vector<int32_t> cos_sums_;
    int32_t total_;
    uint32_t counter_;
    int32_t shift_;
    std::vector<int32_t> results_;
};
