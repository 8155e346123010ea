// The tone detector: powers of its frequencies and the energy of its window over
// the last N samples, against values worked out from the sine table and against
// libspandsp's Goertzel filter on the same samples.
// test-labels: unit
#include "audio/tone_detector.h"

#include "core/g711.h"
#include "support/tone_measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Samples of the sine table at a frequency, scaled down by a divisor.
std::vector<int32_t> table_sine(int32_t hz, size_t n, int32_t divisor = 1) {
    const int16_t* sine = QD::g711_tables().sine_table;
    std::vector<int32_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = sine[(i * size_t(hz)) % QD::G711_SINE_STEPS] / divisor;
    return out;
}

std::vector<int32_t> feed(ToneDetector& d, const std::vector<int32_t>& samples) {
    for (int32_t s : samples)
        d.AddSample(s);
    const int32_t* p = d.GetPowers();
    return std::vector<int32_t>(p, p + d.Count() + 1);
}

const int32_t kTwo[] = {1000, 1400};

TEST(ToneDetectorTest, PowersOfATableSine) {
    ToneDetector d(2, 800, kTwo);
    EXPECT_EQ((std::vector<int32_t>{0, 0, 0}), feed(d, {}));
    const std::vector<int32_t> full = feed(d, table_sine(1000, 800));
    EXPECT_NEAR(1.02e5, full[0], 0.05 * 1.02e5);
    EXPECT_EQ(0, full[1]);
    EXPECT_NEAR(2.07e8, full[2], 0.05 * 2.07e8);
    // A quarter of the amplitude: about the same power, a sixteenth of the energy.
    d.Reset();
    const std::vector<int32_t> quarter = feed(d, table_sine(1000, 800, 4));
    EXPECT_NEAR(1.16e5, quarter[0], 0.05 * 1.16e5);
    EXPECT_EQ(0, quarter[1]);
    EXPECT_NEAR(full[2] / 16.0, quarter[2], 0.05 * full[2] / 16.0);
    // The energy agrees with the window's mean square as Goertzel sees the tone.
    std::vector<int16_t> pcm;
    for (int32_t s : table_sine(1000, 800))
        pcm.push_back(int16_t(s));
    const double peak = qdtest::sine_amplitude(pcm, 1000);
    EXPECT_NEAR(16383.0, peak, 50.0);
    EXPECT_NEAR(800.0 * peak * peak / 2.0 / 512.0, full[2], 0.02 * full[2]);
}

TEST(ToneDetectorTest, OnlyTheLastWindowCounts) {
    for (int32_t n : {160, 800}) {
        SCOPED_TRACE(n);
        ToneDetector d(2, n, kTwo);
        feed(d, table_sine(1000, size_t(n)));
        EXPECT_EQ((std::vector<int32_t>{0, 0, 0}), feed(d, std::vector<int32_t>(size_t(n), 0)));
    }
    // Shifts of the window lengths.
    const struct {
        int32_t n, shift;
    } shifts[] = {{1, 0}, {2, 1}, {159, 7}, {160, 7}, {800, 9}, {1024, 10}};
    for (const auto& s : shifts)
        EXPECT_EQ(s.shift, ToneDetector(1, s.n, kTwo).Shift()) << s.n;
}

TEST(ToneDetectorTest, SamplesBeyondSixteenBitsAreClamped) {
    const struct {
        int32_t beyond, clamped;
    } cases[] = {{-40000, -32767}, {40000, 32767}, {-32768, -32767}, {INT32_MIN, -32767}, {INT32_MAX, 32767}};
    for (const auto& c : cases) {
        ToneDetector a(2, 160, kTwo), b(2, 160, kTwo);
        std::vector<int32_t> ramp = table_sine(1400, 100);
        ramp.push_back(c.beyond);
        const std::vector<int32_t> got = feed(a, ramp);
        ramp.back() = c.clamped;
        EXPECT_EQ(feed(b, ramp), got) << c.beyond;
    }
}

} // namespace
