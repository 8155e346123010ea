#include "core/g711.h"

#include "core/qd_log.h"
#include "esl/esl_singleton.h"

#include <cassert>
#include <cmath>
#include <memory>

namespace QD {

namespace {

int clamp_gain(int gain_db) {
    if (gain_db < G711_MIN_GAIN_DB)
        return G711_MIN_GAIN_DB;
    if (gain_db > G711_MAX_GAIN_DB)
        return G711_MAX_GAIN_DB;
    return gain_db;
}

void check_law(int law) {
    assert((law == G711_ULAW || law == G711_ALAW) && "law is 0 (u-law) or 1 (A-law)");
    (void)law;
}

// Index of a sample in an encoder table: sample/4 as 14-bit two's complement, toward
// zero, with -1..-3 at the extra entry 16384; samples beyond 16 bits clamp.
inline int32_t encoder_index(int32_t x) {
    if (x >= 0)
        return x > 32767 ? 8191 : x >> 2;
    if (x >= -32768)
        return ((x & 0xFFFF) + 3) >> 2;
    return 8192;
}

// Number of significant bits of v (0..127).
int segment_of(int32_t v) {
    int seg = 0;
    while (v > 0) {
        ++seg;
        v >>= 1;
    }
    return seg;
}

} // namespace

void fill_g711_tables(G711Tables* t) {
    for (int i = 0; i < G711_SINE_STEPS; ++i)
        t->sine_table[i] = int16_t(round_to_int(G711_SINE_PEAK * std::sin(2.0 * M_PI * i / G711_SINE_STEPS)));
    for (int k = 0; k < G711_GAIN_STEPS; ++k)
        t->gain_factors[k] = int32_t(4096.0 * std::pow(10.0, (k + G711_MIN_GAIN_DB) / 20.0));
    for (int law = 0; law < 2; ++law) {
        for (int b = 0; b < 256; ++b)
            t->g711_to_linear_table[law][b] = g711_reference_decode(uint8_t(b), law);
        for (int i = 0; i < 16384; ++i) {
            const int32_t s = i < 8192 ? 4 * i : 4 * (i - 16384);
            t->linear_to_g711_table[law][i] = g711_reference_encode(s, law);
        }
        t->linear_to_g711_table[law][16384] = g711_reference_encode(-1, law);
        for (int k = 0; k < G711_GAIN_STEPS; ++k)
            for (int b = 0; b < 256; ++b) {
                const int32_t scaled = (int32_t(t->g711_to_linear_table[law][b]) * t->gain_factors[k]) >> 12;
                t->gain_tables[k][law][b] = t->linear_to_g711_table[law][encoder_index(scaled)];
            }
    }
    for (int b = 0; b < 256; ++b) {
        const int32_t a = t->g711_to_linear_table[G711_ALAW][b];
        const int32_t u = t->g711_to_linear_table[G711_ULAW][b];
        t->alaw_to_ulaw_table[b] = t->linear_to_g711_table[G711_ULAW][encoder_index(a)];
        t->ulaw_to_alaw_table[b] = t->linear_to_g711_table[G711_ALAW][encoder_index(u)];
    }
}

namespace {

// True when f can index the sine table; otherwise logs once per call and the caller
// writes silence.
bool frequency_ok(int f) {
    if (f >= 0 && f < G711_SINE_STEPS)
        return true;
    ESL_Singleton<GlobalLog>::instance()->warning("tone synthesis: frequency %d Hz outside 0..7999, silence", f);
    return false;
}

void silence(uint8_t* out, size_t count, int law) {
    const uint8_t s = linear_to_g711(0, law);
    for (size_t i = 0; i < count; ++i)
        out[i] = s;
}

uint32_t start_phase(int f, uint32_t start_sample) {
    return uint32_t((uint64_t(start_sample) * uint64_t(f)) % G711_SINE_STEPS);
}

// Reads the sine at the phase and advances it by f.
inline int32_t next_sine(const int16_t* sine, uint32_t& phase, int f) {
    if (phase >= uint32_t(G711_SINE_STEPS))
        phase -= G711_SINE_STEPS;
    const int32_t v = sine[phase];
    phase += uint32_t(f);
    return v;
}

} // namespace

const G711Tables& build_g711_tables() {
    static const std::unique_ptr<G711Tables> tables = [] {
        std::unique_ptr<G711Tables> t(new G711Tables);
        fill_g711_tables(t.get());
        return t;
    }();
    return *tables;
}

uint8_t g711_reference_encode(int32_t x, int law) {
    check_law(law);
    if (x > 32767)
        x = 32767;
    if (x < -32768)
        x = -32768;
    if (law == G711_ULAW) {
        int32_t magnitude = x >= 0 ? x + 132 : 132 - x;
        if (magnitude > 32767)
            magnitude = 32767;
        const int seg = segment_of(magnitude >> 8);
        const int32_t code = (seg << 4) | ((magnitude >> (seg + 3)) & 15);
        return uint8_t(x >= 0 ? code ^ 0xFF : code ^ 0x7F);
    }
    int32_t magnitude = x >= 0 ? x : -x - 8;
    if (magnitude < 0)
        magnitude = 0;
    const int seg = segment_of(magnitude >> 8);
    const int32_t mantissa = seg < 2 ? (magnitude >> 4) & 15 : (magnitude >> (seg + 3)) & 15;
    const int32_t code = (seg << 4) | mantissa;
    return uint8_t(x >= 0 ? code ^ 0xD5 : code ^ 0x55);
}

int16_t g711_reference_decode(uint8_t code, int law) {
    check_law(law);
    if (law == G711_ULAW) {
        const int32_t u = ~code & 0xFF;
        const int32_t t = (((u & 15) << 3) + 132) << ((u & 0x70) >> 4);
        return int16_t((u & 0x80) ? 132 - t : t - 132);
    }
    const int32_t a = code ^ 0x55;
    int32_t t = (a & 15) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else if (seg == 1)
        t += 264;
    else
        t = (t + 264) << (seg - 1);
    return int16_t((a & 0x80) ? t : -t);
}

uint8_t linear_to_g711(int32_t x, int law) {
    check_law(law);
    return g711_tables().linear_to_g711_table[law][encoder_index(x)];
}

int16_t g711_to_linear(uint8_t code, int law) {
    check_law(law);
    return g711_tables().g711_to_linear_table[law][code];
}

void g711_encode_buffer(const int16_t* in, uint8_t* out, size_t count, int law) {
    check_law(law);
    const uint8_t* table = g711_tables().linear_to_g711_table[law];
    for (size_t i = 0; i < count; ++i)
        out[i] = table[encoder_index(in[i])];
}

void g711_decode_buffer(const uint8_t* in, int16_t* out, size_t count, int law) {
    check_law(law);
    const int16_t* table = g711_tables().g711_to_linear_table[law];
    for (size_t i = 0; i < count; ++i)
        out[i] = table[in[i]];
}

uint8_t ulaw_to_alaw(uint8_t code) { return g711_tables().ulaw_to_alaw_table[code]; }
uint8_t alaw_to_ulaw(uint8_t code) { return g711_tables().alaw_to_ulaw_table[code]; }

void ulaw_to_alaw_buffer(uint8_t* out, const uint8_t* in, size_t count) {
    const uint8_t* table = g711_tables().ulaw_to_alaw_table;
    for (size_t i = 0; i < count; ++i)
        out[i] = table[in[i]];
}

void alaw_to_ulaw_buffer(uint8_t* out, const uint8_t* in, size_t count) {
    const uint8_t* table = g711_tables().alaw_to_ulaw_table;
    for (size_t i = 0; i < count; ++i)
        out[i] = table[in[i]];
}

void apply_gain_table(const uint8_t* in, uint8_t* out, size_t count, int gain_db, int law) {
    check_law(law);
    const uint8_t* table = g711_tables().gain_tables[clamp_gain(gain_db) - G711_MIN_GAIN_DB][law];
    for (size_t i = 0; i < count; ++i)
        out[i] = table[in[i]];
}

void generate_tone(uint8_t* out, int freq, size_t count, int gain_db, int law, uint32_t start_sample) {
    check_law(law);
    if (!frequency_ok(freq))
        return silence(out, count, law);
    const int16_t* sine = g711_tables().sine_table;
    uint32_t phase = start_phase(freq, start_sample);
    for (size_t i = 0; i < count; ++i)
        out[i] = linear_to_g711(next_sine(sine, phase, freq), law);
    if (gain_db != 0)
        apply_gain(out, count, gain_db, law);
}

void generate_single_tone(uint8_t* out, int freq, size_t count, int amplitude, int law, uint32_t start_sample) {
    check_law(law);
    if (!frequency_ok(freq))
        return silence(out, count, law);
    const int16_t* sine = g711_tables().sine_table;
    uint32_t phase = start_phase(freq, start_sample);
    for (size_t i = 0; i < count; ++i)
        out[i] = linear_to_g711(int32_t(int64_t(next_sine(sine, phase, freq)) * amplitude / G711_SINE_PEAK), law);
}

void generate_dual_tone_db(uint8_t* out, int f1, int f2, size_t count, int level1_db, int level2_db, int law,
                           uint32_t start_sample) {
    check_law(law);
    if (!frequency_ok(f1) || !frequency_ok(f2))
        return silence(out, count, law);
    const G711Tables& t = g711_tables();
    const int32_t g1 = t.gain_factors[clamp_gain(level1_db) - G711_MIN_GAIN_DB];
    const int32_t g2 = t.gain_factors[clamp_gain(level2_db) - G711_MIN_GAIN_DB];
    uint32_t p1 = start_phase(f1, start_sample), p2 = start_phase(f2, start_sample);
    for (size_t i = 0; i < count; ++i) {
        const int32_t s1 = next_sine(t.sine_table, p1, f1);
        const int32_t s2 = next_sine(t.sine_table, p2, f2);
        out[i] = linear_to_g711((s1 * g1 + s2 * g2) >> 13, law);
    }
}

void generate_dual_tone(uint8_t* out, int f1, int f2, size_t count, int amplitude1, int amplitude2, int law,
                        uint32_t start_sample) {
    check_law(law);
    if (!frequency_ok(f1) || !frequency_ok(f2))
        return silence(out, count, law);
    const int16_t* sine = g711_tables().sine_table;
    uint32_t p1 = start_phase(f1, start_sample), p2 = start_phase(f2, start_sample);
    for (size_t i = 0; i < count; ++i) {
        const int64_t s1 = next_sine(sine, p1, f1);
        const int64_t s2 = next_sine(sine, p2, f2);
        out[i] = linear_to_g711(int32_t((s1 * amplitude1 + s2 * amplitude2) / G711_SINE_PEAK), law);
    }
}

void generate_triple_tone(uint8_t* out, int f1, int f2, int f3, size_t count, int amplitude1, int amplitude2,
                          int amplitude3, int law, uint32_t start_sample) {
    check_law(law);
    if (!frequency_ok(f1) || !frequency_ok(f2) || !frequency_ok(f3))
        return silence(out, count, law);
    const int16_t* sine = g711_tables().sine_table;
    uint32_t p1 = start_phase(f1, start_sample), p2 = start_phase(f2, start_sample),
             p3 = start_phase(f3, start_sample);
    for (size_t i = 0; i < count; ++i) {
        const int64_t s1 = next_sine(sine, p1, f1);
        const int64_t s2 = next_sine(sine, p2, f2);
        const int64_t s3 = next_sine(sine, p3, f3);
        out[i] = linear_to_g711(int32_t((s1 * amplitude1 + s2 * amplitude2 + s3 * amplitude3) / G711_SINE_PEAK),
                                law);
    }
}

void generate_sweep(uint8_t* out, int f0, int f1, size_t count, int gain_db, int law) {
    check_law(law);
    if (!frequency_ok(f0) || !frequency_ok(f1))
        return silence(out, count, law);
    const int16_t* sine = g711_tables().sine_table;
    const int64_t n = int64_t(count);
    const int64_t mid = f0 + (f1 - f0) / 2;
    for (int64_t i = 0; i < n; ++i) {
        int64_t index = (i * (mid * i + (n - i) * f0) / n) % G711_SINE_STEPS;
        if (index < 0)
            index += G711_SINE_STEPS;
        out[i] = linear_to_g711(sine[index], law);
    }
    if (gain_db != 0)
        apply_gain(out, count, gain_db, law);
}

int round_to_int(double value) { return int(value < 0 ? std::ceil(value - 0.5) : std::floor(value + 0.5)); }

} // namespace QD
