// G.711 of the simulated DSP, written from the recommendation's segment rules
// (14-bit u-law with a bias of 33, 13-bit A-law with its even bits inverted), on
// 16-bit linear samples.
#pragma once

#include <cstdint>

namespace qd {
namespace dsp {

uint8_t ulaw_encode(int16_t sample);
int16_t ulaw_decode(uint8_t code);
uint8_t alaw_encode(int16_t sample);
int16_t alaw_decode(uint8_t code);

} // namespace dsp
} // namespace qd
