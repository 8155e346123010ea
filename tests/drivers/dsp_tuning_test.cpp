// The DSP driver's tuning reads: mode and volume substitution, defaults stored for
// absent keys without marking the settings, and the log of each answer.
// test-labels: unit
#include "drivers/dsp_tuning.h"

#include "config/config_guards.h"
#include "esl/esl_debug_manager.h"

#include "../config/config_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using DspTuningTest = configtest::ConfigTest;

TEST_F(DspTuningTest, ReadsSubstituteModeAndVolumeAndStoreDefaults) {
    ESL_Debug_Manager::instance()->set_group_config("hwd", {true, 5, 35}, true);
    {
        dsp_config_WA dsp;
        dsp->SetString("MODE", "2");
        dsp->SetString("21.gain", "1,2,3,4");
        dsp->SetString("5.gain", "8");
        dsp->SetString("21.equ_fir0", "1,2");
        dsp->SetString("21.equ_iir0", "3,4,5");
    }
    clear_flags();
    DspTuning tuning(1);
    tuning.SetVolumeStep(20);
    EXPECT_EQ(21, tuning.EffectiveMode(-1));
    EXPECT_EQ(4, tuning.GetIntParam("gain", 0));          // mode 1 + 10*2, volume 20
    EXPECT_EQ(2, tuning.GetIntParam("gain", 0, -1, 0));
    EXPECT_EQ(8, tuning.GetIntParam("gain", 0, 5, 3));
    EXPECT_EQ(-6, tuning.GetIntParam("limit", -6, 5, 3)); // absent: default, stored
    EXPECT_DOUBLE_EQ(0.25, tuning.GetFloatParam("ratio", 0.25, 5, 3));
    int16_t fir[DspTuning::EQUALIZER_VALUES] = {}, iir[DspTuning::EQUALIZER_VALUES] = {};
    EXPECT_EQ(3, tuning.GetEqualizer(0, -1, fir, iir));
    EXPECT_EQ(2, fir[1]);
    EXPECT_EQ(5, iir[2]);
    {
        dsp_config_RA dsp;
        EXPECT_STREQ("-6", dsp->GetKeyText("limit", 5).c_str());
        EXPECT_STREQ("0.25", dsp->GetKeyText("ratio", 5).c_str());
    }
    EXPECT_FALSE(manager()->IsModified(0));
    const std::string trace = trace_text();
    EXPECT_NE(std::string::npos, trace.find("param: val=4 name=gain def=0 mode=21 vol=20\n")) << trace;
    EXPECT_NE(std::string::npos, trace.find("param: val=-6 name=limit def=-6 mode=5 vol=3\n")) << trace;
    EXPECT_NE(std::string::npos, trace.find("param: val=0.250000 name=ratio def=0.250000 mode=5 vol=3\n"));
}

} // namespace
