// G.711 coding (u-law and A-law), gain steps applied to G.711 bytes and tone
// synthesis straight into G.711 bytes, all through process-wide lookup tables.
//
// The tables are built once, on first use, by a thread-safe initialisation and are
// read-only afterwards, so every operation may run on any thread at any time,
// including from constructors of other static objects. Nothing here computes a
// sine or a logarithm after the build: encoding, decoding, gain and transcoding are
// one table lookup per byte, synthesis one sine read and one lookup per sample and
// component.
//
// Law numbers: 0 u-law, 1 A-law (any other law is a programming error and asserts).
// Gains and levels in dB are clamped to -10..+12 first. Frequencies are whole Hz in
// 0..7999; anything else synthesises silence and logs a warning.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QD {

enum G711Law : int { G711_ULAW = 0, G711_ALAW = 1 };

// Gain steps of the gain tables: -10..+12 dB.
constexpr int G711_MIN_GAIN_DB = -10;
constexpr int G711_MAX_GAIN_DB = 12;
constexpr int G711_GAIN_STEPS = G711_MAX_GAIN_DB - G711_MIN_GAIN_DB + 1;
// Entries of the sine table: one period; stepping f entries a sample at 8 kHz gives f Hz.
constexpr int G711_SINE_STEPS = 8000;
// Peak of the sine table (half of 16-bit full scale).
constexpr int G711_SINE_PEAK = 16383;
// Entries of one law's encoder table: 14-bit index of sample/4, plus the encoding of -1.
constexpr int G711_ENCODER_ENTRIES = 16385;

struct G711Tables {
    int16_t sine_table[G711_SINE_STEPS];
    int32_t gain_factors[G711_GAIN_STEPS]; // 4096 is 0 dB; index = dB + 10
    int16_t g711_to_linear_table[2][256];
    uint8_t linear_to_g711_table[2][G711_ENCODER_ENTRIES];
    uint8_t gain_tables[G711_GAIN_STEPS][2][256];
    uint8_t alaw_to_ulaw_table[256];
    uint8_t ulaw_to_alaw_table[256];
};

// Builds every table on the first call (thread-safe) and returns them.
const G711Tables& build_g711_tables();
// Computes every table into t (what the first build_g711_tables does).
void fill_g711_tables(G711Tables* t);
// The built tables (the same object as build_g711_tables).
inline const G711Tables& g711_tables() { return build_g711_tables(); }

// Per-sample reference coders of G.711 that fill the tables.
uint8_t g711_reference_encode(int32_t sample, int law);
int16_t g711_reference_decode(uint8_t code, int law);

// One sample to a G.711 byte; samples beyond 16 bits clamp.
uint8_t linear_to_g711(int32_t sample, int law);
int16_t g711_to_linear(uint8_t code, int law);

void g711_encode_buffer(const int16_t* in, uint8_t* out, size_t count, int law);
void g711_decode_buffer(const uint8_t* in, int16_t* out, size_t count, int law);
inline void ulaw_decode_buffer(const uint8_t* in, int16_t* out, size_t count) {
    g711_decode_buffer(in, out, count, G711_ULAW);
}

uint8_t ulaw_to_alaw(uint8_t code);
uint8_t alaw_to_ulaw(uint8_t code);
void ulaw_to_alaw_buffer(uint8_t* out, const uint8_t* in, size_t count);
void alaw_to_ulaw_buffer(uint8_t* out, const uint8_t* in, size_t count);

// Rescales G.711 bytes by a gain step; in and out may be the same buffer.
void apply_gain_table(const uint8_t* in, uint8_t* out, size_t count, int gain_db, int law);
inline void apply_gain(uint8_t* buffer, size_t count, int gain_db, int law) {
    apply_gain_table(buffer, buffer, count, gain_db, law);
}

// Synthesis. Each component starts at phase (start_sample * f) mod 8000, so a buffer
// continued at start_sample + count joins the one before without a step.
// A sine of peak 16383; a non-zero gain is applied afterwards as a gain step.
void generate_tone(uint8_t* out, int freq, size_t count, int gain_db, int law, uint32_t start_sample);
// A sine of peak `amplitude`.
void generate_single_tone(uint8_t* out, int freq, size_t count, int amplitude, int law, uint32_t start_sample);
// Two sines at levels in dB: each of peak 16383 * factor / 8192 (8191 at 0 dB, 5797 at -3 dB).
void generate_dual_tone_db(uint8_t* out, int f1, int f2, size_t count, int level1_db, int level2_db, int law,
                           uint32_t start_sample);
// Two sines of peaks amplitude1 and amplitude2.
void generate_dual_tone(uint8_t* out, int f1, int f2, size_t count, int amplitude1, int amplitude2, int law,
                        uint32_t start_sample);
void generate_triple_tone(uint8_t* out, int f1, int f2, int f3, size_t count, int amplitude1, int amplitude2,
                          int amplitude3, int law, uint32_t start_sample);
// A linear chirp from f0 to f1 Hz over count samples, peak 16383, then the gain step.
void generate_sweep(uint8_t* out, int f0, int f1, size_t count, int gain_db, int law);

// Rounds half away from zero.
int round_to_int(double value);

} // namespace QD
