// Reading back the simulated DSP's sound files ("<root>/sound/earpiece.wav" and
// the like): 8 kHz mono 16-bit samples and the time of day of the first one, from
// the "ICMT" text "start=<s>.<us>" of the file's "LIST" chunk. A file still being
// written is read up to the sizes it carries now.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qdtest {

struct SoundRecording {
    std::vector<int16_t> samples;
    double start = 0.0; // seconds since the epoch of samples[0]; 0 when the file names none

    // The samples between two times of day (clipped to the recording).
    std::vector<int16_t> between(double from, double to) const {
        auto index = [&](double t) {
            const double i = std::floor((t - start) * 8000.0);
            return i < 0 ? size_t(0) : std::min(samples.size(), size_t(i));
        };
        return std::vector<int16_t>(samples.begin() + std::ptrdiff_t(index(from)),
                                    samples.begin() + std::ptrdiff_t(index(to)));
    }
    // The last `seconds` of it.
    std::vector<int16_t> last(double seconds) const {
        const size_t n = std::min(samples.size(), size_t(seconds * 8000.0));
        return std::vector<int16_t>(samples.end() - std::ptrdiff_t(n), samples.end());
    }
    double end() const { return start + double(samples.size()) / 8000.0; }
};

inline uint32_t sound_le(const uint8_t* p, int bytes) {
    uint32_t x = 0;
    for (int i = bytes - 1; i >= 0; --i)
        x = (x << 8) | p[i];
    return x;
}

// False, with the reason in *why, when the file is missing or not such a file.
inline bool read_sound_recording(const std::string& path, SoundRecording* out, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = path + ": cannot open";
        return false;
    }
    const std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(&d[8], "WAVE", 4) != 0) {
        *why = path + ": not a WAV file";
        return false;
    }
    *out = SoundRecording();
    bool format_ok = false;
    for (size_t at = 12; at + 8 <= d.size();) {
        const size_t size = sound_le(&d[at + 4], 4), body = at + 8;
        if (std::memcmp(&d[at], "fmt ", 4) == 0 && size >= 16 && body + 16 <= d.size()) {
            format_ok = sound_le(&d[body], 2) == 1 && sound_le(&d[body + 2], 2) == 1 &&
                        sound_le(&d[body + 4], 4) == 8000 && sound_le(&d[body + 14], 2) == 16;
        } else if (std::memcmp(&d[at], "LIST", 4) == 0 && size >= 12 && body + size <= d.size() &&
                   std::memcmp(&d[body], "INFO", 4) == 0 && std::memcmp(&d[body + 4], "ICMT", 4) == 0) {
            const std::string text(reinterpret_cast<const char*>(&d[body + 12]),
                                   std::min<size_t>(sound_le(&d[body + 8], 4), size - 12));
            if (text.rfind("start=", 0) == 0)
                out->start = std::strtod(text.c_str() + 6, nullptr);
        } else if (std::memcmp(&d[at], "data", 4) == 0) {
            if (!format_ok) {
                *why = path + ": not 8 kHz mono 16-bit PCM";
                return false;
            }
            const size_t bytes = std::min(size, d.size() - body) & ~size_t(1);
            for (size_t i = 0; i < bytes; i += 2)
                out->samples.push_back(int16_t(sound_le(&d[body + i], 2)));
            return true;
        }
        at = body + size + (size & 1);
    }
    *why = path + ": no data chunk";
    return false;
}

} // namespace qdtest
