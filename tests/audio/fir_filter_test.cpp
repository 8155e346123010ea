// FIR filtering of G.711 streams and the codec parameter table of the analog
// paths: small filters whose result is known, the two path filters against a
// double-precision convolution and their measured response (libspandsp's
// decoder and Goertzel filter), and the table the audio manager's start fills.
// test-labels: unit
#include "audio/codec_params.h"
#include "audio/fir_filter.h"

#include "core/g711.h"
#include "support/tone_measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> coded(const std::vector<int32_t>& samples, int law) {
    std::vector<uint8_t> out;
    for (int32_t s : samples)
        out.push_back(QD::linear_to_g711(s, law));
    return out;
}

// The filter A and B of the handset and headset paths.
FIRFilter* path_filter(int entry) {
    CodecM::Initialize();
    return static_cast<FIRFilter*>(CodecM::entry(entry)->fir());
}

TEST(FirFilterTest, SmallFiltersGiveWhatTheirCoefficientsSay) {
    for (int law : {0, 1}) {
        SCOPED_TRACE(law);
        std::vector<uint8_t> all(256);
        for (int i = 0; i < 256; ++i)
            all[size_t(i)] = uint8_t(i);

        // One tap of 1.0: every sample comes back (as the coder codes it).
        const int32_t one[] = {32768};
        FIRFilter identity(1, one);
        std::vector<uint8_t> out(256);
        identity.filter(all.data(), out.data(), 256, law);
        for (int i = 0; i < 256; ++i)
            EXPECT_EQ(QD::linear_to_g711(QD::g711_to_linear(uint8_t(i), law), law), out[size_t(i)]) << i;

        // Two taps of 0.5: the mean of this and the previous sample; silence before.
        const int32_t half[] = {16384, 16384};
        FIRFilter mean(2, half);
        const std::vector<uint8_t> in = coded({8000, -2000, 12000, 12000}, law);
        mean.filter(in.data(), out.data(), 4, law);
        int32_t previous = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            const int32_t x = QD::g711_to_linear(in[i], law);
            EXPECT_EQ(QD::linear_to_g711((x + previous) >> 1, law), out[i]) << i;
            previous = x;
        }
    }
}

TEST(FirFilterTest, LengthAndCoefficients) {
    const int32_t one[] = {32768};
    FIRFilter identity(1, one);
    EXPECT_EQ(1, identity.length());
    EXPECT_EQ(32768, identity.coefficient(0));
    EXPECT_EQ(0, identity.coefficient(1));

    FIRFilter* a = path_filter(0);
    EXPECT_EQ(15, a->length());
    EXPECT_EQ(944, a->coefficient(0)); // 953 without its lowest 4 bits
    EXPECT_EQ(34432, a->coefficient(7));
    EXPECT_EQ(0, a->coefficient(15));
    EXPECT_EQ(40, path_filter(1)->length());
    EXPECT_EQ(-94400, path_filter(1)->coefficient(18)); // -94387, 6 bits cleared

    std::vector<int32_t> many(300);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = int32_t(i) * 1000 - 150000;
    FIRFilter longest(300, many.data());
    EXPECT_EQ(256, longest.length());
    EXPECT_EQ(many[255] & ~511, longest.coefficient(255));
    EXPECT_EQ(0, longest.coefficient(256));

    // A filter of another kind has no taps to report.
    struct Plain : Filter {
        void filter(const uint8_t*, uint8_t*, int32_t, int32_t) override {}
    } plain;
    Filter& base = plain;
    EXPECT_EQ(-1, base.length());
    EXPECT_EQ(0, base.coefficient(0));
}

TEST(FirFilterTest, AStreamIsOneWhateverItsPiecesAndBuffers) {
    std::mt19937 random(7);
    std::vector<uint8_t> in(160);
    for (uint8_t& b : in)
        b = uint8_t(random());
    const int32_t taps[] = {953, 3947, 5830, 714, -8053, -6648, 7698, 34437, 7698, -6648, -8053, 714, 5830, 3947, 953};
    for (int law : {0, 1}) {
        SCOPED_TRACE(law);
        FIRFilter whole(15, taps), halves(15, taps);
        std::vector<uint8_t> a(160), b = in;
        whole.filter(in.data(), a.data(), 160, law);
        halves.filter(b.data(), b.data(), 80, law); // in place
        halves.filter(b.data() + 80, b.data() + 80, 80, law);
        EXPECT_EQ(a, b);
    }
}

// 1 s of noise at -20 dB through filters A and B: each output is within one
// coder step of the double-precision convolution with the filter's coefficients.
TEST(FirFilterTest, PathFiltersFollowTheirConvolution) {
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 3277.0);
    for (int entry : {0, 1}) {
        for (int law : {0, 1}) {
            SCOPED_TRACE(std::to_string(entry) + " law " + std::to_string(law));
            FIRFilter* f = path_filter(entry);
            std::vector<int32_t> samples(8000);
            for (int32_t& s : samples)
                s = int32_t(std::lround(std::max(-32000.0, std::min(32000.0, noise(random)))));
            const std::vector<uint8_t> in = coded(samples, law);
            std::vector<uint8_t> out(in.size());
            f->filter(in.data(), out.data(), int32_t(in.size()), law);
            int worse = 0;
            for (size_t n = 0; n < in.size(); ++n) {
                double expected = 0;
                for (int32_t k = 0; k < f->length() && size_t(k) <= n; ++k)
                    expected += f->coefficient(k) * double(QD::g711_to_linear(in[n - size_t(k)], law));
                expected = std::max(-32768.0, std::min(32767.0, expected / 32768.0));
                const uint8_t e = QD::linear_to_g711(int32_t(std::lround(expected)), law);
                const int step = std::abs(QD::g711_to_linear(e, law) - QD::g711_to_linear(uint8_t(e ^ 1), law));
                if (std::fabs(QD::g711_to_linear(out[n], law) - expected) > step + 1)
                    ++worse;
            }
            EXPECT_EQ(0, worse);
        }
    }
}

// A sine through each path filter: its gain at 300, 1000 and 3000 Hz is the
// response of the filter's coefficients, within 0.5 dB.
TEST(FirFilterTest, PathFiltersResponse) {
    constexpr double kPi = 3.14159265358979323846;
    for (int entry : {0, 1}) {
        for (double freq : {300.0, 1000.0, 3000.0}) {
            FIRFilter* f = path_filter(entry);
            std::complex<double> h = 0;
            for (int32_t k = 0; k < f->length(); ++k)
                h += double(f->coefficient(k)) / 32768.0 * std::polar(1.0, -2 * kPi * freq * k / 8000.0);
            const double expected_db = 20 * std::log10(std::abs(h));
            // The input's level keeps the output within the coder's range.
            const double amplitude = 3277.0 / std::max(1.0, std::abs(h));
            std::vector<int32_t> samples(8800);
            for (size_t n = 0; n < samples.size(); ++n)
                samples[n] = int32_t(std::lround(amplitude * std::sin(2 * kPi * freq * double(n) / 8000.0)));
            const std::vector<uint8_t> in = coded(samples, 0);
            std::vector<uint8_t> out(in.size());
            f->filter(in.data(), out.data(), int32_t(in.size()), 0);
            // After the first 800 samples: whole periods of every frequency.
            const std::vector<int16_t> x = qdtest::spandsp_decode(in.data() + 800, 8000, 0);
            const std::vector<int16_t> y = qdtest::spandsp_decode(out.data() + 800, 8000, 0);
            const double gain_db = 20 * std::log10(qdtest::sine_amplitude(y, freq) / qdtest::sine_amplitude(x, freq));
            EXPECT_NEAR(expected_db, gain_db, 0.5) << "entry " << entry << " at " << freq << " Hz";
        }
    }
}

TEST(CodecParamsTest, TheTableAfterTheStart) {
    CodecM::Initialize();
    const struct {
        int32_t taps;
        uint8_t p0, p1, p2;
    } rows[] = {{15, 27, 21, 64}, {40, 9, 21, 64}, {0, 155, 21, 32}, {0, 155, 21, 32}};
    for (int i = 0; i < CodecM::ENTRIES; ++i) {
        SCOPED_TRACE(i);
        CodecM* e = CodecM::entry(i);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(rows[i].taps, e->fir() ? e->fir()->length() : 0);
        EXPECT_EQ(rows[i].p0, e->parameter(0));
        EXPECT_EQ(rows[i].p1, e->parameter(1));
        EXPECT_EQ(rows[i].p2, e->parameter(2));
        EXPECT_EQ(nullptr, e->second());
        EXPECT_EQ(0, CodecM::GetThreshold(i));
    }
    EXPECT_EQ(nullptr, CodecM::entry(4));
    EXPECT_EQ(nullptr, CodecM::entry(-1));

    // A threshold reads back as the u-law step of its level.
    CodecM::SetThreshold(2, 1000);
    EXPECT_EQ(QD::g711_to_linear(QD::linear_to_g711(1000, 0), 0), CodecM::GetThreshold(2));
    EXPECT_NE(1000, CodecM::GetThreshold(2));
    CodecM::SetThreshold(2, 0);
    EXPECT_EQ(0, CodecM::GetThreshold(2));
    CodecM::SetThreshold(7, 1000); // no such entry: nothing
    EXPECT_EQ(0, CodecM::GetThreshold(7));

    char text[1024] = {};
    FILE* out = fmemopen(text, sizeof text - 1, "w");
    ASSERT_NE(nullptr, out);
    CodecM::Print(out);
    std::fclose(out);
    char expected[512];
    std::snprintf(expected, sizeof expected,
                  "CodecMprint 0, 1b, 15, 40 %p (nil)\nCodecMprint 1, 09, 15, 40 %p (nil)\n"
                  "CodecMprint 2, 9b, 15, 20 (nil) (nil)\nCodecMprint 3, 9b, 15, 20 (nil) (nil)\n",
                  static_cast<void*>(CodecM::entry(0)->fir()), static_cast<void*>(CodecM::entry(1)->fir()));
    EXPECT_EQ(std::string(expected), std::string(text));
}

} // namespace
