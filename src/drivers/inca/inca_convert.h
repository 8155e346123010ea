// Conversions of settings (decibels, times) into DSP register values. The
// settings reach them from tuning texts and the debug shell, so any double may
// arrive: each value is limited to its target's range before it becomes an
// integer, and NaN counts as the lowest value. Values inside the range convert
// as plain truncation toward zero.
#pragma once

#include <cmath>
#include <cstdint>

namespace inca {

// Truncation into an unsigned field of at most `max`.
inline uint32_t to_field(double v, uint32_t max) {
    if (std::isnan(v) || v < 1.0)
        return 0;
    if (v >= double(max))
        return max;
    return static_cast<uint32_t>(v);
}

// Truncation into a 32-bit integer whose low bits the caller keeps (bytes and
// 16-bit words that wrap as two's complement).
inline int32_t to_int(double v) {
    if (std::isnan(v) || v <= double(INT32_MIN))
        return INT32_MIN;
    if (v >= double(INT32_MAX))
        return INT32_MAX;
    return static_cast<int32_t>(v);
}

// A value limited to lo .. hi; NaN gives lo.
inline double limit(double v, double lo, double hi) {
    if (std::isnan(v) || v < lo)
        return lo;
    return v > hi ? hi : v;
}

} // namespace inca
