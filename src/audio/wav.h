// WAV images and files as the tone generator plays them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Sample format codes of a WAV "fmt " chunk.
enum WavFormat : int32_t { WAV_PCM = 1, WAV_ALAW = 6, WAV_ULAW = 7 };

// What a WAV header says.
struct WavInfo {
    int32_t format = 0;       // sample format code
    int32_t channels = 0;
    int32_t sample_rate = 0;
    int32_t bits = 0;         // bits per sample
    uint32_t data_offset = 0; // where the samples begin
    uint32_t length = 0;      // bytes of samples (cut to what the image holds)
};

// Parses the RIFF/WAVE header at the start of an image of `size` bytes: false when it
// is not a WAV image or has no "fmt " or "data" chunk. Only the chunk headers are
// read, so `size` may cover just the beginning of a file.
bool ParseWavHeader(const uint8_t* data, size_t size, WavInfo& info, size_t full_size);

// True when the tone generator plays the image: 8-bit u-law, one channel, 8000 Hz,
// with at least one sample inside the image.
bool IsPlayableWav(const uint8_t* data, size_t size);

// Reads a WAV file: the header at once, the samples in portions.
class WavReader {
public:
    explicit WavReader(const char* file);
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    // True when the file opened and its header is valid.
    bool ok() const { return ok_; }
    // The sample format code (7 = u-law); 0 when the header was not read.
    int32_t format() const { return info_.format; }
    // The length of the sample data in bytes.
    uint32_t length() const { return info_.length; }
    const WavInfo& info() const { return info_; }

    // Reads up to `size` further bytes of the samples; the count read, 0 at the end
    // or when the file is not usable.
    size_t read(void* buffer, size_t size);

private:
    FILE* file_;
    WavInfo info_;
    uint32_t left_;
    bool ok_;
};

