// The firmware image the DSP emulator accepts: a 12-byte head (the magic "OAKF",
// the payload's length and its CRC-32, both big-endian) and the payload. The build
// writes one as "inca_dsp.bin" (tools/gen_dsp_image.cpp); tests make their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qd {
namespace dsp {

constexpr size_t IMAGE_HEAD_BYTES = 12;

// CRC-32 (IEEE 802.3, reflected, as zlib computes it).
uint32_t crc32(const uint8_t* data, size_t len);

// An image around the payload.
std::vector<uint8_t> make_image(const std::vector<uint8_t>& payload);
// The image the build installs: a version text and a fixed filler.
std::vector<uint8_t> default_image();

// Whether an image is whole and intact; why not in *why.
bool check_image(const uint8_t* data, size_t len, std::string* why = nullptr);

// Writes an image file; false with errno on failure.
bool write_image_file(const std::string& path, const std::vector<uint8_t>& image);

} // namespace dsp
} // namespace qd
