// Lookups of the DSP tuning section by volume step and equaliser number.
// test-labels: unit
#include "config/config_records.h"

#include "support/strings_environment.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using DspSettingsTest = qdtest::StringsTest;

TEST_F(DspSettingsTest, PerVolumeListsGiveTheValueOfEachStep) {
    dsp_cfg dsp;
    const struct {
        const char* list;
        int vol;
        int want;
    } cases[] = {
        {"7", -1, 7},  {"7", 0, 7},  {"7", 1, 7},  {"7", 20, 7},
        {"7,5", -1, 7}, {"7,5", 0, 5},
        {"7,5,9", -3, 7}, {"7,5,9", 0, 5}, {"7,5,9", 1, 9}, {"7,5,9", 20, 9},
        {"7,5,10,20,30,40", 1, 10}, {"7,5,10,20,30,40", 10, 20}, {"7,5,10,20,30,40", 20, 40},
        {"7,5,10,,30", 11, 20}, {"7,5,10,,30", 10, 10}, {"7,5,10,,30", 20, 30},
        {"7,5,,,30", 1, 30}, {"7,5,10,,", 20, 10},
        {"7,5,10,,,,17", 10, 11}, {"7,5,10,,,,17", 14, 13}, // between 10 (point 1) and 17 (point 5)
        {"0x10", 3, 16}, {"010", 3, 8}, {" 12 ", 3, 12}, {"abc", 3, 0},
        // Every point empty: entry 0, at each step.
        {"7,5,,,", 10, 7}, {"7,5,,,,,,,,,,,,,,,,,,,,,", 1, 7}, {"7,5,,,,,,,,,,,,,,,,,,,,,", 11, 7},
        {"7,5,,,,,,,,,,,,,,,,,,,,,", 20, 7},
        // No value for the step: the caller's default.
        {"7,5", 1, -99}, {"", 1, -99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " vol " + std::to_string(c.vol));
        dsp.SetString("2.gain", c.list);
        EXPECT_EQ(c.want, dsp.GetIntParam("gain", -99, 2, c.vol));
    }
    EXPECT_EQ(-99, dsp.GetIntParam("absent", -99, 2, 1));
    EXPECT_EQ(-99, dsp.GetIntParam("gain", -99, 3, 1)); // another mode

    dsp.SetString("1.level", "2.5,0.5,1.0,,2.0");
    EXPECT_DOUBLE_EQ(2.5, dsp.GetFloatParam("level", 9.0, 1, -1));
    EXPECT_DOUBLE_EQ(0.5, dsp.GetFloatParam("level", 9.0, 1, 0));
    EXPECT_DOUBLE_EQ(1.5, dsp.GetFloatParam("level", 9.0, 1, 11));
    EXPECT_DOUBLE_EQ(9.0, dsp.GetFloatParam("none", 9.0, 1, 1));
    EXPECT_STREQ("2.5,0.5,1.0,,2.0", dsp.GetKeyText("level", 1).c_str());
}

TEST_F(DspSettingsTest, VolumeAboveTwentyReadsTheTopStep) {
    dsp_cfg dsp;
    dsp.SetString("0.gain", "1,2,3,4");
    for (int vol : {21, 25, 1000})
        EXPECT_EQ(dsp.GetIntParam("gain", 0, 0, 20), dsp.GetIntParam("gain", 0, 0, vol)) << vol;
    EXPECT_EQ(4, dsp.GetIntParam("gain", 0, 0, 25));
    dsp.SetString("0.level", "1,2,3,4.5");
    EXPECT_DOUBLE_EQ(4.5, dsp.GetFloatParam("level", 0, 0, 25));
}

TEST_F(DspSettingsTest, EqualizerFillsAtMostTheCapacityGiven) {
    dsp_cfg dsp;
    std::string forty;
    for (int i = 1; i <= 40; ++i)
        forty += (i > 1 ? "," : "") + std::to_string(i);
    dsp.SetString("3.equ_fir1", forty.c_str());
    dsp.SetString("3.equ_iir1", "0x10,-1,70000");

    int16_t fir[40] = {}, iir[40] = {};
    EXPECT_EQ(3, dsp.GetEqualizer(1, 3, fir, iir));
    EXPECT_EQ(36, fir[35]);
    EXPECT_EQ(0, fir[36]); // 36 values at most
    EXPECT_EQ(16, iir[0]);
    EXPECT_EQ(-1, iir[1]);
    EXPECT_EQ(int16_t(70000 - 65536), iir[2]);

    // A smaller array is never overrun.
    int16_t small_fir[21] = {}, small_iir[21] = {};
    small_fir[20] = small_iir[20] = 77;
    EXPECT_EQ(3, dsp.GetEqualizer(1, 3, small_fir, small_iir, 20));
    EXPECT_EQ(20, small_fir[19]);
    EXPECT_EQ(77, small_fir[20]);

    // No IIR key: FIR written, answer 0, IIR untouched. No FIR key: nothing written.
    dsp.SetString("4.equ_fir2", "5,6");
    int16_t f[36] = {}, i[36] = {};
    i[0] = 42;
    EXPECT_EQ(0, dsp.GetEqualizer(2, 4, f, i));
    EXPECT_EQ(5, f[0]);
    EXPECT_EQ(42, i[0]);
    dsp.SetString("5.equ_iir2", "9");
    int16_t g[36] = {}, h[36] = {};
    EXPECT_EQ(0, dsp.GetEqualizer(2, 5, g, h));
    EXPECT_EQ(0, h[0]);
}

} // namespace
