// Capability bits that the phone's MTD character devices report in the flags of
// MEMGETINFO. The phone's kernel uses these values; current host headers define
// a different set (MTD_WRITEABLE, MTD_BIT_WRITEABLE), so the flash code and the
// flash emulator share these names instead.
#pragma once

#include <cstdint>

namespace qd {
namespace devices {

constexpr uint32_t kMtdClearBits = 0x1; // writing can clear bits (NOR)
constexpr uint32_t kMtdSetBits = 0x2;   // writing can set bits
constexpr uint32_t kMtdEraseable = 0x4; // MEMERASE is supported
constexpr uint32_t kMtdCapNorFlash = kMtdClearBits | kMtdEraseable;

} // namespace devices
} // namespace qd
