// Base64: any text decodes without writing past the output or reading past the
// text; whatever decodes encodes back to a text that decodes to the same bytes.
#include "core/base64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the output size, so that too small buffers are tried too.
    if (size == 0)
        return 0;
    const size_t out_size = data[0] % 2 ? size : data[0] / 8;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<unsigned char> out(out_size ? out_size : 1);
    int n = base64_decode(text.c_str(), out.data(), out_size);
    if (n < 0)
        return 0;
    if (static_cast<size_t>(n) > out_size)
        std::abort();

    // Four characters per three bytes, and at worst a line break after every four.
    std::vector<char> encoded((static_cast<size_t>(n) / 3 + 1) * 5 + 1);
    const unsigned line = data[0] % 80;
    if (base64_encode(out.data(), static_cast<size_t>(n), encoded.data(), encoded.size(), line) != 0)
        std::abort();
    std::vector<unsigned char> back(static_cast<size_t>(n) + 1);
    int m = base64_decode(encoded.data(), back.data(), back.size());
    if (m != n || std::memcmp(back.data(), out.data(), static_cast<size_t>(n)) != 0)
        std::abort();
    return 0;
}
