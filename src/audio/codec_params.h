// The codec parameters of the analog paths: one CodecM entry per path (0
// handset, 1 headset, 2 speaker, 3 ringer) in one process-wide table, each with
// an optional FIR filter of the path, three parameter bytes and a level
// threshold kept as the low 7 bits of a u-law code (0: none). The audio
// manager's start fills the table; the voice path does not apply it.
#pragma once

#include "audio/fir_filter.h"

#include <cstdint>
#include <cstdio>

class CodecM {
public:
    static constexpr int32_t ENTRIES = 4;
    static constexpr int32_t PARAMETERS = 3;

    CodecM() = default;
    ~CodecM();
    CodecM(const CodecM&) = delete;
    CodecM& operator=(const CodecM&) = delete;

    // Entry 0..3 of the table; null outside.
    static CodecM* entry(int32_t i);
    // Fills the table: handset filter A (15 taps), headset filter B (40 taps),
    // and the parameters of each path.
    static void Initialize();
    // The threshold of an entry: 0 for level 0, else the u-law code of the
    // level; read back as the linear value of that code.
    static void SetThreshold(int32_t i, int32_t level);
    static int32_t GetThreshold(int32_t i);
    // One line "CodecMprint <i>, <p0>, <p1>, <p2> <filter> <second>" per entry.
    static void Print(FILE* out = stdout);

    // Deletes the filter in place; builds one of n taps when n is not 0.
    void BuildFilter(int32_t n, const int32_t* coefficients);
    // Parameter byte 0..2 (others: 0, or nothing set).
    uint8_t parameter(int32_t i) const { return i >= 0 && i < PARAMETERS ? params_[i] : 0; }
    void set_parameter(int32_t i, uint8_t value) {
        if (i >= 0 && i < PARAMETERS)
            params_[i] = value;
    }
    Filter* fir() const { return fir_; }
    void* second() const { return second_; }

private:
    Filter* fir_ = nullptr;
    void* second_ = nullptr; // never set
    uint8_t params_[PARAMETERS] = {};
    uint8_t threshold_ = 0;
};
