#include "audio/fir_filter.h"

#include "core/g711.h"

namespace {

// The smallest s >= 1 with n >> s == 0.
int32_t significant_bits(int32_t n) {
    int32_t s = 1;
    while ((n >> s) != 0)
        ++s;
    return s;
}

} // namespace

FIRFilter::FIRFilter(int32_t n, const int32_t* h)
    : taps(n < 0 ? 0 : (n > MAX_TAPS ? MAX_TAPS : n)), coeffs(new int32_t[taps > 0 ? taps : 1]),
      shift(significant_bits(taps)) {
    for (int32_t i = 0; i < taps; ++i)
        coeffs[i] = h[taps - 1 - i] >> shift;
}

FIRFilter::~FIRFilter() { delete[] coeffs; }

int32_t FIRFilter::coefficient(int32_t i) {
    if (i < 0 || i >= taps)
        return 0;
    return int32_t(uint32_t(coeffs[taps - 1 - i]) << shift);
}

void FIRFilter::filter(const uint8_t* in, uint8_t* out, int32_t count, int32_t law) {
    for (int32_t n = 0; n < count; ++n) {
        ++index; // wraps at 256
        history[index] = QD::g711_to_linear(in[n], law);
        uint8_t j = uint8_t(index - uint8_t(taps % MAX_TAPS) + 1);
        // The sum wraps in 32 bits as the phone's integer unit does.
        uint32_t acc = 0;
        for (int32_t k = 0; k < taps; ++k, ++j)
            acc += uint32_t(coeffs[k]) * uint32_t(history[j]);
        out[n] = QD::linear_to_g711(int32_t(acc) >> (15 - shift), law);
    }
}
