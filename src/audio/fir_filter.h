// Filters of G.711 byte streams. FIRFilter decodes each byte to a linear sample,
// convolves the latest N samples (N <= 256) with Q15 coefficients (32768 is 1.0)
// in 32-bit integer arithmetic, and codes the result in the same law again. Its
// history carries over from call to call, so consecutive frames are one stream;
// it starts silent.
#pragma once

#include <cstdint>

class Filter {
public:
    virtual ~Filter() = default;
    // Filters count bytes of the law (0 u-law, 1 A-law); out may be in.
    virtual void filter(const uint8_t* in, uint8_t* out, int32_t count, int32_t law) = 0;
    // The number of taps; -1 when it has none.
    virtual int32_t length() { return -1; }
    // Coefficient i; 0 outside.
    virtual int32_t coefficient(int32_t i) {
        (void)i;
        return 0;
    }
};

class FIRFilter : public Filter {
public:
    static constexpr int32_t MAX_TAPS = 256;

    // n coefficients h (only the first 256 are used). Each is kept pre-shifted
    // by the bit count of N, so that N products of 16-bit samples stay within 32
    // bits: its lowest bits are lost.
    FIRFilter(int32_t n, const int32_t* h);
    ~FIRFilter() override;
    FIRFilter(const FIRFilter&) = delete;
    FIRFilter& operator=(const FIRFilter&) = delete;

    void filter(const uint8_t* in, uint8_t* out, int32_t count, int32_t law) override;
    int32_t length() override { return taps; }
    // h[i] as the filter uses it (its lowest `shift` bits cleared); 0 outside.
    int32_t coefficient(int32_t i) override;

private:
    int32_t taps;
    int32_t* coeffs; // reversed, each shifted right by `shift`
    uint8_t index = 0;
    int32_t history[MAX_TAPS] = {};
    int32_t shift;
};
