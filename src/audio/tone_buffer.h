// One prepared sound of the tone generator: G.711 u-law bytes at 8 kHz and an
// on/off cadence. It is filled once when the sound is selected (synthesised from
// two frequencies, copied, or loaded from a WAV file or image) and then answers,
// for a running 20 ms frame counter, with the 160 bytes of that frame or with
// nothing during an off period. The buffer keeps no playing position, so any
// number of connections play it at once, each with its own counter.
//
// A buffer has no lock: its owner (the tone generator's slot) guards it.
#pragma once

#include "esl/esl_debug_group.h"

#include <cstdint>

// Bytes of one 20 ms frame.
constexpr int32_t kToneFrameBytes = 160;

// A sound file and the pause after each playing of it (ms); a null path is "none".
struct ToneFileEntry {
    const char* file;
    int32_t pause;
};

// The trace group "ttone" (enabled, maximum level 1, format 2), created on first use.
class ToneTraceGroup : public ESL_Debug_Group {
public:
    ToneTraceGroup();
    static ESL_Debug_Group& instance();
};

class ToneBuffer {
public:
    ToneBuffer();
    ~ToneBuffer();
    // Deep copies.
    ToneBuffer(const ToneBuffer& other);
    ToneBuffer& operator=(const ToneBuffer& other);

    // Frees owned data; data null, frequencies 0 (cadence and size are kept).
    void Clear();
    // A copy of n bytes played back to back, with `extra` ms of pause after each run.
    bool SetData(const uint8_t* bytes, int32_t n, int32_t extra);
    // One second of f1 + f2 (levels a, b in dB, or amplitudes in amplitude mode;
    // b = 0x7FFFFFFF uses a) with the cadence; on1 = 0 is continuous.
    bool SetTone(int32_t f1, int32_t f2, int32_t on1, int32_t off1, int32_t on2, int32_t off2, int32_t a, int32_t b,
                 bool amplitude_mode);
    // A WAV file (u-law, or A-law converted); false with "Load Error: %s\n" when
    // it cannot be used, leaving the buffer empty.
    bool LoadFile(const ToneFileEntry& entry);
    // A WAV image in memory, looped without pause.
    bool LoadMemory(const void* image, int32_t image_size);
    // The frame's 160 bytes, or null in an off period or when empty.
    const uint8_t* GetTone(int32_t frame) const;
    // Scales the samples: right by `shift` bits when value < 1, else left,
    // saturating at 16 bits.
    void Gain(int32_t value, int32_t shift);

    const uint8_t* data() const { return data_; }
    bool empty() const { return data_ == nullptr; }
    int32_t size() const { return size_; }
    // How long one playing takes (ms): the end of the first on period.
    int32_t play_time() const { return on1_end_; }
    int32_t on1_end() const { return on1_end_; }
    int32_t off1_end() const { return off1_end_; }
    int32_t on2_end() const { return on2_end_; }
    int32_t cycle() const { return cycle_; }
    int32_t freq1() const { return freq1_; }
    int32_t freq2() const { return freq2_; }
    bool owns() const { return owns_; }

private:
    void Empty();
    // Replaces the data with an owned block of n bytes.
    void Allocate(int32_t n);

    uint8_t* data_ = nullptr;
    int32_t on1_end_ = 0;
    int32_t off1_end_ = 0;
    int32_t on2_end_ = 0;
    bool owns_ = false;
    int32_t size_ = 0;
    int32_t cycle_ = 0;
    int32_t freq1_ = 0;
    int32_t freq2_ = 0;
};
