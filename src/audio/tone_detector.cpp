#include "audio/tone_detector.h"

#include "core/g711.h"

#include <algorithm>
#include <cstdint>

namespace {

// 32-bit two's complement arithmetic without undefined overflow.
int32_t wrap_add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
int32_t wrap_sub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }
int32_t wrap_mul(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }

} // namespace

ToneDetector::ToneDetector(int32_t count, int32_t window, const int32_t* frequencies)
    : count_(count > 0 ? count : 0), window_(window > 0 ? window : 1),
      frequencies_(size_t(count_), 0),
      energy_(size_t(window_)), windows_(size_t(count_) * 2 * size_t(window_)), sin_sums_(size_t(count_)),
      cos_sums_(size_t(count_)), total_(0), counter_(0), shift_(0), results_(size_t(count_) + 1) {
    if (frequencies)
        std::copy(frequencies, frequencies + count_, frequencies_.begin());
    while ((window_ >> (shift_ + 1)) >= 1)
        ++shift_;
    QD::build_g711_tables();
    Reset();
}

void ToneDetector::Reset() {
    std::fill(energy_.begin(), energy_.end(), 0);
    std::fill(windows_.begin(), windows_.end(), 0);
    std::fill(sin_sums_.begin(), sin_sums_.end(), 0);
    std::fill(cos_sums_.begin(), cos_sums_.end(), 0);
    total_ = 0;
    counter_ = 0;
}

void ToneDetector::AddSample(int32_t x) {
    x = std::max<int32_t>(-32767, std::min<int32_t>(32767, x));
    const int32_t s = x >> shift_;
    const int32_t e = wrap_mul(s, x);
    const uint32_t p = counter_ % uint32_t(window_);
    total_ = wrap_add(wrap_sub(total_, energy_[p]), e);
    energy_[p] = e;
    const int16_t* sine = QD::g711_tables().sine_table;
    const uint32_t at = counter_ % uint32_t(QD::G711_SINE_STEPS);
    for (int32_t k = 0; k < count_; ++k) {
        const uint32_t ph = (at * uint32_t(frequencies_[size_t(k)])) % uint32_t(QD::G711_SINE_STEPS);
        const int32_t sv = wrap_mul(s, sine[ph]);
        const int32_t cv = wrap_mul(s, sine[(ph + QD::G711_SINE_STEPS / 4) % QD::G711_SINE_STEPS]);
        int32_t* sin_window = &windows_[size_t(k) * 2 * size_t(window_)];
        int32_t* cos_window = sin_window + window_;
        sin_sums_[size_t(k)] = wrap_add(sin_sums_[size_t(k)], wrap_sub(sv, sin_window[p]));
        sin_window[p] = sv;
        cos_sums_[size_t(k)] = wrap_add(cos_sums_[size_t(k)], wrap_sub(cv, cos_window[p]));
        cos_window[p] = cv;
    }
    ++counter_;
}

const int32_t* ToneDetector::GetPowers() {
    int32_t scale = total_ >> 21;
    if (scale == 0)
        scale = 1;
    for (int32_t k = 0; k < count_; ++k) {
        const int32_t re = sin_sums_[size_t(k)] >> 16;
        const int32_t im = cos_sums_[size_t(k)] >> 16;
        const int32_t power = wrap_add(wrap_mul(re, re), wrap_mul(im, im));
        // INT32_MIN / -1 is the one quotient that does not fit.
        results_[size_t(k)] = (power == INT32_MIN && scale == -1) ? power : power / scale;
    }
    results_[size_t(count_)] = total_;
    return results_.data();
}
