#include "core/base64.h"

#include <cerrno>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// Value of each byte in the alphabet, -1 for every other byte.
struct Decode_Table {
    signed char value[256]{};
    constexpr Decode_Table() {
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
};

constexpr Decode_Table kDecode;

} // namespace

int base64_encode(const void* data, size_t count, char* out, size_t size, unsigned line_length) {
    const unsigned char* in = static_cast<const unsigned char*>(data);
    const unsigned width = line_length & ~3u;
    size_t used = 0;
    unsigned line = 0;

    auto group = [&](uint32_t v, int chars) {
        if (size - used < 4)
            return false;
        for (int i = 0; i < 4; ++i)
            out[used++] = i < chars ? kAlphabet[(v >> (18 - 6 * i)) & 0x3f] : '=';
        line += 4;
        return true;
    };

    size_t i = 0;
    for (; count - i >= 3; i += 3) {
        if (!group((uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2], 4))
            return ENOMEM;
        if (width && line >= width) {
            if (used == size)
                return ENOMEM;
            out[used++] = '\n';
            line = 0;
        }
    }
    if (i < count) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (count - i == 2)
            v |= uint32_t(in[i + 1]) << 8;
        // One byte gives two characters, two give three; '=' fills the group.
        if (!group(v, static_cast<int>(count - i) + 1))
            return ENOMEM;
    }
    if (width && line > 0) {
        if (used == size)
            return ENOMEM;
        out[used++] = '\n';
    }
    if (used == size)
        return ENOMEM;
    out[used] = '\0';
    return 0;
}

int base64_decode(const char* text, void* out, size_t size) {
    unsigned char* dst = static_cast<unsigned char*>(out);
    int written = 0;
    if (text == nullptr)
        return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    for (;;) {
        uint32_t v = 0;
        int k = 0;
        while (k < 4) {
            unsigned char c = *p;
            if (c == '\r' || c == '\n') {
                ++p;
                continue;
            }
            if (c == '=' || c == '\0')
                break;
            int value = kDecode.value[c];
            if (value < 0)
                return -EINVAL;
            v |= uint32_t(value) << (18 - 6 * k);
            ++k;
            ++p;
        }
        if (k == 0 && *p == '\0')
            return written;
        int bytes = k * 6 / 8;
        for (int b = 0; b < bytes; ++b) {
            if (static_cast<size_t>(written) >= size)
                return -ENOMEM;
            dst[written++] = static_cast<unsigned char>(v >> (16 - 8 * b));
        }
        if (bytes < 3 || *p == '\0')
            return written;
    }
}
