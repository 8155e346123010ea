// WAV images built by tests: a RIFF/WAVE header with its "fmt " chunk, an optional
// odd-sized extra chunk, and a "data" chunk of counting samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qdtest {

inline void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}
inline void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
inline void put_tag(std::vector<uint8_t>& v, const char* tag) { v.insert(v.end(), tag, tag + 4); }

// A WAV image; `extra` adds a chunk of odd size before "data".
inline std::vector<uint8_t> wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, size_t samples,
                                bool extra = false) {
    std::vector<uint8_t> v;
    put_tag(v, "RIFF");
    put32(v, 0);
    put_tag(v, "WAVE");
    put_tag(v, "fmt ");
    put32(v, 16);
    put16(v, format);
    put16(v, channels);
    put32(v, rate);
    put32(v, rate * channels * bits / 8);
    put16(v, uint16_t(channels * bits / 8));
    put16(v, bits);
    if (extra) {
        put_tag(v, "LIST");
        put32(v, 3);
        v.insert(v.end(), {'a', 'b', 'c', 0});
    }
    put_tag(v, "data");
    put32(v, uint32_t(samples));
    for (size_t i = 0; i < samples; ++i)
        v.push_back(uint8_t(i));
    return v;
}

} // namespace qdtest
