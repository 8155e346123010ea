#include "dsp_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qd {
namespace dsp {

namespace {

const uint8_t kMagic[4] = {'O', 'A', 'K', 'F'};

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace

uint32_t crc32(const uint8_t* data, size_t len) {
    uint32_t crc = 0xFFFFFFFFU;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
    return ~crc;
}

std::vector<uint8_t> make_image(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> image(IMAGE_HEAD_BYTES + payload.size());
    std::memcpy(image.data(), kMagic, sizeof kMagic);
    put_be32(&image[4], static_cast<uint32_t>(payload.size()));
    put_be32(&image[8], crc32(payload.data(), payload.size()));
    if (!payload.empty())
        std::memcpy(&image[IMAGE_HEAD_BYTES], payload.data(), payload.size());
    return image;
}

std::vector<uint8_t> default_image() {
    static const char kText[] = "qd7 simulated voice DSP firmware 1\n";
    std::vector<uint8_t> payload(kText, kText + sizeof kText - 1);
    // A filler in place of program memory, so the image has a DSP program's size.
    uint32_t x = 0x2545F491U;
    while (payload.size() < 16384) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        payload.push_back(static_cast<uint8_t>(x));
    }
    return make_image(payload);
}

bool check_image(const uint8_t* data, size_t len, std::string* why) {
    auto fail = [why](const char* text) {
        if (why)
            *why = text;
        return false;
    };
    if (!data || len < IMAGE_HEAD_BYTES)
        return fail("shorter than its head");
    if (std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return fail("no image magic");
    uint32_t payload = get_be32(data + 4);
    if (payload != len - IMAGE_HEAD_BYTES)
        return fail("length differs from the head's");
    if (crc32(data + IMAGE_HEAD_BYTES, payload) != get_be32(data + 8))
        return fail("CRC mismatch");
    return true;
}

bool write_image_file(const std::string& path, const std::vector<uint8_t>& image) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
    int err = errno;
    if (std::fclose(f) != 0)
        ok = false;
    else if (!ok)
        errno = err;
    return ok;
}

} // namespace dsp
} // namespace qd
