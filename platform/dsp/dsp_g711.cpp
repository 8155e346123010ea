#include "dsp_g711.h"

namespace qd {
namespace dsp {

uint8_t ulaw_encode(int16_t sample) {
    int value = sample;
    uint8_t sign = 0;
    if (value < 0) {
        value = -value;
        sign = 0x80;
    }
    // 16-bit scale: the bias of 33 on 14 bits is 132, the top of the last segment 32635.
    if (value > 32635)
        value = 32635;
    value += 132;
    int exponent = 7;
    for (int bit = 0x4000; (value & bit) == 0 && exponent > 0; bit >>= 1)
        --exponent;
    int mantissa = (value >> (exponent + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

int16_t ulaw_decode(uint8_t code) {
    code = static_cast<uint8_t>(~code);
    int exponent = (code >> 4) & 0x07;
    int mantissa = code & 0x0F;
    int value = (((mantissa << 3) + 132) << exponent) - 132;
    return static_cast<int16_t>((code & 0x80) ? -value : value);
}

uint8_t alaw_encode(int16_t sample) {
    int value = sample;
    uint8_t sign = 0x80; // set for positive values
    if (value < 0) {
        value = -value - 1;
        sign = 0;
    }
    value >>= 3; // 13-bit magnitude, 0..4095
    int exponent = 0;
    int mantissa;
    if (value < 32) {
        mantissa = value >> 1;
    } else {
        exponent = 1;
        while (value >= (32 << exponent) && exponent < 7)
            ++exponent;
        mantissa = (value >> exponent) & 0x0F;
    }
    return static_cast<uint8_t>((sign | (exponent << 4) | mantissa) ^ 0x55);
}

int16_t alaw_decode(uint8_t code) {
    code ^= 0x55;
    int exponent = (code >> 4) & 0x07;
    int mantissa = code & 0x0F;
    int value = exponent == 0 ? (mantissa << 1) + 1 : ((mantissa | 0x10) << exponent) + (1 << (exponent - 1));
    value <<= 3;
    return static_cast<int16_t>((code & 0x80) ? value : -value);
}

} // namespace dsp
} // namespace qd
