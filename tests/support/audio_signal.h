// Test signals: tones at a level in dBm0, their measurement with the Goertzel
// filter, and conversions to and from G.711 by sox (a coder independent of the
// program's and the emulator's).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qdtest {

// Peak amplitude (16-bit linear) of a sine at 0 dBm0: the G.711 digital
// milliwatt, 3.17 dB below the u-law clipping level of 32124.
constexpr double kZeroDbm0Peak = 22293.0;

inline std::vector<int16_t> tone(double hz, double dbm0, size_t samples, double rate = 8000.0) {
    std::vector<int16_t> out(samples);
    const double peak = kZeroDbm0Peak * std::pow(10.0, dbm0 / 20.0);
    for (size_t i = 0; i < samples; ++i)
        out[i] = static_cast<int16_t>(std::lround(peak * std::sin(2.0 * M_PI * hz * double(i) / rate)));
    return out;
}

// The level of one frequency in dBm0 (a sine's peak, measured by Goertzel).
inline double level_dbm0(const std::vector<int16_t>& s, double hz, double rate = 8000.0) {
    if (s.empty())
        return -200.0;
    const double w = 2.0 * M_PI * hz / rate, c = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (int16_t x : s) {
        double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    const double peak = 2.0 * std::sqrt(std::max(power, 0.0)) / double(s.size());
    return peak > 0 ? 20.0 * std::log10(peak / kZeroDbm0Peak) : -200.0;
}

// Runs sox on raw files, without dither: from 16-bit linear to "u-law"/"a-law" or
// back.
inline bool sox_raw(const std::string& in, const char* in_enc, int in_bits, const std::string& out,
                    const char* out_enc, int out_bits) {
    std::string cmd = "sox -q -D -t raw -r 8000 -c 1 -e " + std::string(in_enc) + " -b " + std::to_string(in_bits) +
                      " '" + in + "' -t raw -r 8000 -c 1 -e " + out_enc + " -b " + std::to_string(out_bits) + " '" +
                      out + "'";
    return std::system(cmd.c_str()) == 0;
}

template <class T>
inline bool write_raw(const std::string& path, const std::vector<T>& v) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(v.data(), sizeof(T), v.size(), f) == v.size();
    return std::fclose(f) == 0 && ok;
}

template <class T>
inline std::vector<T> read_raw(const std::string& path) {
    std::vector<T> v;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return v;
    T x;
    while (std::fread(&x, sizeof x, 1, f) == 1)
        v.push_back(x);
    std::fclose(f);
    return v;
}

// G.711 by sox: law "u-law" or "a-law".
inline std::vector<uint8_t> g711_encode(const std::string& dir, const char* law, const std::vector<int16_t>& pcm) {
    const std::string in = dir + "/sox_in.raw", out = dir + "/sox_out.raw";
    if (!write_raw(in, pcm) || !sox_raw(in, "signed", 16, out, law, 8))
        return {};
    return read_raw<uint8_t>(out);
}

inline std::vector<int16_t> g711_decode(const std::string& dir, const char* law, const std::vector<uint8_t>& codes) {
    const std::string in = dir + "/sox_in.raw", out = dir + "/sox_out.raw";
    if (!write_raw(in, codes) || !sox_raw(in, law, 8, out, "signed", 16))
        return {};
    return read_raw<int16_t>(out);
}

} // namespace qdtest
