// G.711 coders, transcoding, gain steps and tone synthesis, checked against
// reference formulas written here and against libspandsp.
// test-labels: unit
#include "core/g711.h"

#include "support/tone_measure.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace QD;

// The per-sample encoder written from the G.711 formulas, independent of the module.
uint8_t reference_encode(int32_t x, int law) {
    x = x > 32767 ? 32767 : x < -32768 ? -32768 : x;
    auto segment = [](int32_t v) {
        int s = 0;
        for (; v > 0; v >>= 1)
            ++s;
        return s;
    };
    if (law == 0) {
        int32_t m = x >= 0 ? x + 132 : 132 - x;
        m = m > 32767 ? 32767 : m;
        const int s = segment(m >> 8);
        const int32_t code = (s << 4) | ((m >> (s + 3)) & 15);
        return uint8_t(code ^ (x >= 0 ? 0xFF : 0x7F));
    }
    int32_t m = x >= 0 ? x : -x - 8;
    m = m < 0 ? 0 : m;
    const int s = segment(m >> 8);
    const int32_t mant = s < 2 ? m >> 4 : (m >> (s + 3)) & 15;
    return uint8_t(((s << 4) | mant) ^ (x >= 0 ? 0xD5 : 0x55));
}

TEST(G711Test, EncoderMatchesTheReferenceForEverySampleOfBothLaws) {
    for (int law = 0; law < 2; ++law) {
        for (int32_t x = -32768; x <= 32767; ++x)
            ASSERT_EQ(int(reference_encode(x, law)), int(linear_to_g711(x, law))) << "law " << law << " x " << x;
        for (int32_t x : {40000, -40000, 1 << 30, -(1 << 30)})
            EXPECT_EQ(int(reference_encode(x, law)), int(linear_to_g711(x, law))) << "law " << law << " x " << x;
    }
}

TEST(G711Test, DecoderMatchesSpandspAndRoundTripsEveryCode) {
    for (int code = 0; code < 256; ++code) {
        EXPECT_EQ(ulaw_to_linear(uint8_t(code)), g711_to_linear(uint8_t(code), 0)) << code;
        EXPECT_EQ(alaw_to_linear(uint8_t(code)), g711_to_linear(uint8_t(code), 1)) << code;
        const uint8_t ulaw_back = linear_to_g711(g711_to_linear(uint8_t(code), 0), 0);
        // u-law has two zeros; 0x7F (negative zero) encodes as 0xFF.
        EXPECT_EQ(code == 0x7F ? 0xFF : code, int(ulaw_back)) << code;
        EXPECT_EQ(code, int(linear_to_g711(g711_to_linear(uint8_t(code), 1), 1))) << code;
    }
}

TEST(G711Test, SpotValuesOfCodersAndTables) {
    struct Enc {
        int32_t x;
        int law;
        int code;
    };
    const Enc enc[] = {{0, 0, 0xFF},      {-1, 0, 0x7F},      {32767, 0, 0x80}, {40000, 0, 0x80},
                       {-40000, 0, 0x00}, {-32768, 0, 0x00},  {0, 1, 0xD5},     {-1, 1, 0x55},
                       // the former u-law coder's table of the power-up noise
                       {1, 0, 0xFF},      {100, 0, 0xF2},     {-100, 0, 0x72},  {1000, 0, 0xCE},
                       {8159, 0, 0x9F},   {16383, 0, 0x8F}};
    for (const Enc& e : enc)
        EXPECT_EQ(e.code, int(linear_to_g711(e.x, e.law))) << e.x << " law " << e.law;
    struct Dec {
        int code;
        int law;
        int x;
    };
    const Dec dec[] = {{0xFF, 0, 0}, {0x00, 0, -32124}, {0x80, 0, 32124}, {0xD5, 1, 8}, {0x55, 1, -8}, {0xAA, 1, 32256}};
    for (const Dec& d : dec)
        EXPECT_EQ(d.x, g711_to_linear(uint8_t(d.code), d.law)) << d.code << " law " << d.law;
    EXPECT_EQ(0xD5, QD::ulaw_to_alaw(0xFF));
    EXPECT_EQ(0xFE, QD::alaw_to_ulaw(0xD5));

    const G711Tables& t = g711_tables();
    EXPECT_EQ(0, t.sine_table[0]);
    EXPECT_EQ(16383, t.sine_table[2000]);
    EXPECT_EQ(0, t.sine_table[4000]);
    EXPECT_EQ(-16383, t.sine_table[6000]);
    struct Gain {
        int db;
        int factor;
    };
    for (const Gain& g : {Gain{-10, 1295}, Gain{-3, 2899}, Gain{0, 4096}, Gain{6, 8172}, Gain{12, 16306}})
        EXPECT_EQ(g.factor, t.gain_factors[g.db + 10]) << g.db;
    EXPECT_EQ(&t, &build_g711_tables());
    EXPECT_EQ(3, round_to_int(2.5));
    EXPECT_EQ(-3, round_to_int(-2.5));
    EXPECT_EQ(2, round_to_int(2.49));
    EXPECT_EQ(0, round_to_int(-0.4));
}

TEST(G711Test, BufferOperationsEqualTheirLookups) {
    std::vector<uint8_t> codes(256);
    for (int i = 0; i < 256; ++i)
        codes[size_t(i)] = uint8_t(i);
    std::vector<uint8_t> out(256), in_place;
    for (int law = 0; law < 2; ++law) {
        std::vector<int16_t> linear(256);
        g711_decode_buffer(codes.data(), linear.data(), 256, law);
        g711_encode_buffer(linear.data(), out.data(), 256, law);
        for (int i = 0; i < 256; ++i) {
            ASSERT_EQ(g711_to_linear(uint8_t(i), law), linear[size_t(i)]);
            ASSERT_EQ(linear_to_g711(linear[size_t(i)], law), out[size_t(i)]);
        }
        // Gain steps: out of place and in place agree; outside -10..+12 dB clamps.
        for (int db : {-20, -10, -3, 0, 5, 12, 20}) {
            const int used = db < -10 ? -10 : db > 12 ? 12 : db;
            apply_gain_table(codes.data(), out.data(), 256, db, law);
            in_place = codes;
            apply_gain_table(in_place.data(), in_place.data(), 256, db, law);
            EXPECT_EQ(out, in_place) << db;
            std::vector<uint8_t> again = codes;
            apply_gain(again.data(), 256, db, law);
            EXPECT_EQ(out, again) << db;
            const int32_t factor = g711_tables().gain_factors[used + 10];
            for (int i = 0; i < 256; ++i)
                ASSERT_EQ(int(linear_to_g711((g711_to_linear(uint8_t(i), law) * factor) >> 12, law)),
                          int(out[size_t(i)]))
                    << "db " << db << " code " << i;
        }
    }
    ulaw_to_alaw_buffer(out.data(), codes.data(), 256);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(QD::ulaw_to_alaw(uint8_t(i)), out[size_t(i)]);
    alaw_to_ulaw_buffer(out.data(), codes.data(), 256);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(QD::alaw_to_ulaw(uint8_t(i)), out[size_t(i)]);
        ASSERT_EQ(linear_to_g711(g711_to_linear(uint8_t(i), 1), 0), out[size_t(i)]);
    }
    std::vector<int16_t> decoded(256);
    ulaw_decode_buffer(codes.data(), decoded.data(), 256);
    EXPECT_EQ(ulaw_to_linear(0x00), decoded[0]);
}

TEST(G711Test, DualToneLevelsAndPeaks) {
    std::vector<uint8_t> a(8000), b(8000);
    generate_dual_tone_db(a.data(), 1000, 1000, a.size(), 0, 0, 0, 0);
    generate_tone(b.data(), 1000, b.size(), 0, 0, 0);
    EXPECT_EQ(a, b);

    struct Level {
        int db;
        int peak;
    };
    for (const Level& l : {Level{0, 8191}, Level{-3, 5797}}) {
        generate_dual_tone_db(a.data(), 697, 1209, a.size(), l.db, l.db, 0, 0);
        const std::vector<int16_t> s = qdtest::spandsp_decode(a);
        for (int f : {697, 1209})
            EXPECT_NEAR(l.peak, qdtest::sine_amplitude(s, f), qdtest::ulaw_step_at(l.peak)) << l.db << " dB " << f;
    }
    generate_dual_tone(a.data(), 350, 440, a.size(), 7201, 9073, 0, 0);
    const std::vector<int16_t> s = qdtest::spandsp_decode(a);
    EXPECT_NEAR(7201, qdtest::sine_amplitude(s, 350), qdtest::ulaw_step_at(7201));
    EXPECT_NEAR(9073, qdtest::sine_amplitude(s, 440), qdtest::ulaw_step_at(9073));
    generate_single_tone(a.data(), 440, a.size(), 4000, 1, 0);
    EXPECT_NEAR(4000, qdtest::sine_amplitude(qdtest::spandsp_decode(a, 1), 440), 64);
    generate_triple_tone(a.data(), 350, 440, 620, a.size(), 3000, 4000, 5000, 0, 0);
    const std::vector<int16_t> t = qdtest::spandsp_decode(a);
    EXPECT_NEAR(3000, qdtest::sine_amplitude(t, 350), 128);
    EXPECT_NEAR(4000, qdtest::sine_amplitude(t, 440), 128);
    EXPECT_NEAR(5000, qdtest::sine_amplitude(t, 620), 128);
}

TEST(G711Test, WholeFrequencyBuffersContinueSeamlessly) {
    std::vector<uint8_t> first(8000), next(8000);
    for (int f : {1, 7, 350, 425, 440, 1000, 1497, 2999, 3999}) {
        for (int law = 0; law < 2; ++law) {
            generate_tone(first.data(), f, 8000, 0, law, 0);
            generate_tone(next.data(), f, 8000, 0, law, 8000);
            ASSERT_EQ(first, next) << f << " Hz law " << law;
        }
        generate_dual_tone_db(first.data(), f, 4000 - f, 8000, -3, 0, 0, 0);
        generate_dual_tone_db(next.data(), f, 4000 - f, 8000, -3, 0, 0, 8000);
        ASSERT_EQ(first, next) << f << " Hz dual";
        // A frame started at sample 160 equals the second frame of a longer buffer.
        generate_dual_tone_db(next.data(), f, 4000 - f, 160, -3, 0, 0, 160);
        ASSERT_EQ(0, std::memcmp(first.data() + 160, next.data(), 160)) << f << " Hz frame";
    }
}

TEST(G711Test, SpectrumOfToneAndSweep) {
    std::vector<uint8_t> bytes(8000);
    for (int f : {300, 1000, 2500, 3400}) {
        generate_tone(bytes.data(), f, bytes.size(), 0, 0, 0);
        const std::vector<int16_t> s = qdtest::spandsp_decode(bytes);
        EXPECT_NEAR(16383, qdtest::sine_amplitude(s, f), qdtest::ulaw_step_at(16383)) << f;
        EXPECT_LT(qdtest::power_ratio_db(s, f - 100, f), -40) << f;
        EXPECT_LT(qdtest::power_ratio_db(s, f + 100, f), -40) << f;
    }
    generate_tone(bytes.data(), 1000, bytes.size(), -6, 0, 0);
    EXPECT_NEAR(16383 / 2, qdtest::sine_amplitude(qdtest::spandsp_decode(bytes), 1000), 300);

    generate_sweep(bytes.data(), 300, 3400, bytes.size(), 0, 0);
    const std::vector<int16_t> s = qdtest::spandsp_decode(bytes);
    const std::vector<int16_t> head(s.begin(), s.begin() + 400), tail(s.end() - 400, s.end());
    EXPECT_GT(qdtest::power_ratio_db(head, 300, 3400), 20);
    EXPECT_GT(qdtest::power_ratio_db(tail, 3400, 300), 20);
}

using G711TracedTest = qdtest::TracedSimRootTest;

TEST_F(G711TracedTest, FrequencyOutsideTheSineTableGivesSilenceAndAWarning) {
    std::vector<uint8_t> bytes(320, 0x12);
    for (int f : {-1, 8000, 12000}) {
        generate_tone(bytes.data(), f, bytes.size(), 0, 0, 0);
        EXPECT_EQ(std::vector<uint8_t>(320, 0xFF), bytes) << f;
        bytes.assign(320, 0x12);
        generate_dual_tone_db(bytes.data(), 440, f, bytes.size(), 0, 0, 0, 0);
        EXPECT_EQ(std::vector<uint8_t>(320, 0xFF), bytes) << f;
        EXPECT_EQ(2, traced_count("frequency " + std::to_string(f) + " Hz outside")) << trace_text();
    }
    generate_sweep(bytes.data(), 300, 9000, bytes.size(), 0, 1);
    EXPECT_EQ(std::vector<uint8_t>(320, 0xD5), bytes);
}

TEST(G711DeathTest, LawOtherThanUlawOrAlawAsserts) {
    EXPECT_DEATH(linear_to_g711(0, 2), "law");
    EXPECT_DEATH(g711_to_linear(0, -1), "law");
}

} // namespace
