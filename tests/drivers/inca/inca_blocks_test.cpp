// The DSP's signal blocks on the emulated DSP: what each conversion and operation
// leaves in the register image, the pins they have, and defined values for any
// input.
// test-labels: unit
#include "dsp_fixture.h"

#include "drivers/inca/inca_aec.h"
#include "drivers/inca/inca_blocks.h"
#include "drivers/inca/inca_equalizer.h"

#include <cmath>
#include <limits>

namespace {

using qd::dsp::DspRequest;

class IncaBlocksTest : public dsptest::DspTest {
protected:
    // 32-bit word w (1, 2, ...) of a block in the emulator.
    uint32_t word(int block, int w) const {
        return uint32_t(emu->data_word(block, 2 * (w - 1))) << 16 | emu->data_word(block, 2 * (w - 1) + 1);
    }
};

TEST(IncaConversions, FrontEndCodesAndGains) {
    struct Code {
        float db;
        uint32_t mic, ten, fourteen;
    };
    const Code codes[] = {
        {39.5f, 8, 1, 1}, {39, 7, 1, 1}, {24, 5, 1, 1}, {18, 4, 1, 1}, {11.5f, 3, 1, 1}, {2.5f, 1, 1, 4},
        {1.5f, 1, 1, 4},  {1, 1, 2, 5},  {-10, 1, 5, 8}, {-22, 1, 10, 12}, {-23, 1, 0, 13}, {-28, 1, 0, 14},
        {-29, 1, 0, 0},   {-30, 1, 0, 0},
    };
    for (const Code& c : codes) {
        EXPECT_EQ(c.mic, IncaAFE::MicGainCode(c.db)) << c.db;
        EXPECT_EQ(c.ten, IncaAFE::TenStepCode(c.db)) << c.db;
        EXPECT_EQ(c.fourteen, IncaAFE::FourteenStepCode(c.db)) << c.db;
    }
    struct Ifg {
        float db;
        uint32_t value;
    };
    for (const Ifg& g : {Ifg{20, 32766}, Ifg{12.0397f, 32766}, Ifg{8.04f, 20675}, Ifg{6, 16347}, Ifg{1, 9192},
                         Ifg{0, 8193}})
        EXPECT_EQ(g.value, IncaAFE::IfgValue(g.db)) << g.db;

    struct Level {
        double db;
        uint32_t value;
    };
    for (const Level& l : {Level{0, 32768}, Level{6, 16422}, Level{96, 0}, Level{-5, 32768}, Level{200, 0}})
        EXPECT_EQ(l.value, IncaAGC::LevelAValue(l.db)) << l.db;
    for (const Level& l : {Level{0, 127}, Level{-10, 40}, Level{-24.9, 7}, Level{-25, 243}, Level{-50, 134},
                           Level{10, 127}, Level{-80, 134}})
        EXPECT_EQ(l.value, IncaAGC::LevelBValue(l.db)) << l.db;
    for (const Level& l : {Level{0, 254}, Level{2, 202}, Level{6, 127}, Level{15, 45}, Level{20, 25}, Level{40, 2},
                           Level{-3, 254}})
        EXPECT_EQ(l.value, IncaUSummation::AttenuationValue(float(l.db))) << l.db;
}

TEST(IncaConversions, EchoCancellerWords) {
    uint16_t d0[18];
    IncaAEC::GainWords(0, 0, 0, 12, 24, d0);
    EXPECT_EQ(0x8000, d0[16]);
    IncaAEC::GainWords(2.26f, -9.79f, 12, -7.22f, 17, d0);
    EXPECT_EQ(0x030C, d0[8]);
    EXPECT_EQ(0xF332, d0[11]);
    EXPECT_EQ(0x0F15, d0[14]);
    EXPECT_EQ(0x0E72, d0[16]);
    EXPECT_EQ(0x1038, d0[0]); // the template elsewhere
    EXPECT_EQ(0x2D72 & 0, d0[17]);
    uint16_t d3[6];
    IncaAEC::AdaptationWords(9, 18, 86, -86, 32767, d3);
    EXPECT_EQ((std::vector<uint16_t>{3061, 6122, 29254, 29254, 32767, 0}), std::vector<uint16_t>(d3, d3 + 6));
}

// Huge values, infinities and NaN reach every conversion from tuning texts and the
// shell: each gives a defined register value (the sanitizers see no undefined
// conversion).
TEST(IncaConversions, OutOfRangeInputsGiveDefinedValues) {
    const double inputs[] = {1000, -1000, 1e300, -1e300, std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), std::nan("")};
    for (double v : inputs) {
        const float f = static_cast<float>(v);
        EXPECT_LE(IncaAFE::MicGainCode(f), 8u);
        EXPECT_LE(IncaAFE::TenStepCode(f), 10u);
        EXPECT_LE(IncaAFE::FourteenStepCode(f), 14u);
        EXPECT_LE(IncaAFE::IfgValue(f), 32766u);
        EXPECT_LE(IncaAGC::LevelAValue(v), 32768u);
        IncaAGC::LevelBValue(v);
        EXPECT_LE(IncaUSummation::AttenuationValue(f), 254u);
        uint16_t d0[18], d3[6];
        IncaAEC::GainWords(f, f, f, f, f, d0);
        IncaAEC::AdaptationWords(f, f, f, f, 1, d3);
    }
    EXPECT_EQ(0u, IncaAFE::IfgValue(NAN));
    EXPECT_EQ(1u, IncaAFE::MicGainCode(NAN));
    EXPECT_EQ(0u, IncaUSummation::AttenuationValue(NAN));
    uint16_t d0[18];
    IncaAEC::GainWords(0, 0, 0, 1000, 1000, d0); // 3e51: held to the largest integer, low byte kept
    EXPECT_EQ(0xFFFF, d0[16]);
}

TEST_F(IncaBlocksTest, FrontEnd) {
    start();
    IncaAFE afe(cmd.get());
    ASSERT_EQ(0, afe.Init());
    EXPECT_EQ(0x03830002u, word(0x01, 1) & 0xF3BF0007u); // preset C
    EXPECT_EQ(1u, (word(0x01, 1) >> 4) & 0xF);            // microphone code
    EXPECT_EQ(0x11110000u, word(0x02, 1));                // the four output codes
    EXPECT_EQ(20675u, (word(0x00, 2) >> 16) & 0x7FFF);
    EXPECT_EQ(20675u, word(0x00, 2) & 0x7FFF);
    EXPECT_FALSE(afe.Flag());

    struct Preset {
        int32_t (IncaAFE::*select)();
        uint32_t value;
    };
    for (const Preset& p : {Preset{&IncaAFE::SelectPresetA, 0x03B00000}, Preset{&IncaAFE::SelectPresetB, 0x038C0001},
                            Preset{&IncaAFE::SelectPresetC, 0x03830002}}) {
        EXPECT_EQ(0, (afe.*p.select)());
        EXPECT_EQ(p.value, word(0x01, 1) & 0xF3BF00F7u); // the microphone code goes to 0 with it
    }
    EXPECT_EQ(0, afe.SetMicGain(24));
    EXPECT_EQ(5u, (word(0x01, 1) >> 4) & 0xF);
    EXPECT_EQ(0, afe.SetOutD(-28));
    EXPECT_EQ(14u, (word(0x02, 1) >> 24) & 0xF);

    struct Switch {
        bool flag, on;
        uint32_t value;
    };
    for (const Switch& s : {Switch{true, true, 0x38000}, Switch{false, true, 0x30000}, Switch{true, false, 0x28000},
                            Switch{false, false, 0x20000}}) {
        afe.SetFlag(s.flag);
        EXPECT_EQ(0, s.on ? afe.Activate() : afe.Deactivate());
        EXPECT_EQ(s.value, word(0x00, 1) & 0xE0078000u);
    }

    afe.SetFlag(false);
    afe.Activate();
    for (int pin = 1; pin <= 3; ++pin)
        EXPECT_EQ(0, afe.ConnectInputPin(pin, 31));
    uint32_t c[3] = {0x06000004, 0, word(0x00, 2)};
    c[1] = word(0x00, 1) | 0x8000;
    ASSERT_EQ(0, cmd->WriteRegister(c)); // bit 15 set by someone else
    EXPECT_EQ(0, afe.DisconnectInputs());
    EXPECT_EQ(0x8000u, word(0x00, 1) & 0xFFFF); // only bit 15 of data word 1 stays
    EXPECT_EQ(0x3u, word(0x00, 1) >> 16);       // data word 0 untouched

    // The same gain twice: the second sends nothing.
    size_t writes = emu->writes_of(0x01);
    EXPECT_EQ(0, afe.SetMicGain(24));
    EXPECT_EQ(writes, emu->writes_of(0x01));

    // A failed read: -1, nothing written.
    IncaRegCache::Invalidate(0x00);
    writes = emu->writes_of(0x00);
    emu->fail_next(DspRequest::Read, EIO);
    EXPECT_EQ(-1, afe.DisconnectInputs());
    EXPECT_EQ(writes, emu->writes_of(0x00));
}

TEST_F(IncaBlocksTest, GainControlHybridCancellerAndSummation) {
    start();
    IncaAGC agc(cmd.get());
    IncaHEC hec(cmd.get());
    IncaUSummation sum(cmd.get());
    emu->clear_log();
    EXPECT_EQ(0, agc.Init());
    EXPECT_EQ(0, sum.Init());
    EXPECT_EQ(0u, emu->count(DspRequest::Any)); // these two send nothing at start

    const uint16_t p[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 1};
    EXPECT_EQ(0, agc.SetParameters(p));
    std::vector<uint16_t> cb;
    for (int i = 0; i < 6; ++i)
        cb.push_back(emu->data_word(0xCB, i));
    EXPECT_EQ((std::vector<uint16_t>{1, 0x0203, 0x0405, 0x0607, 0x0809, 0x81}), cb);
    EXPECT_EQ(0, agc.SetLevelA(6));
    EXPECT_EQ(16422, emu->data_word(0xCB, 0));
    EXPECT_EQ(0, agc.SetLevelB(-10));
    EXPECT_EQ(0x2803, emu->data_word(0xCB, 1)); // the lower byte kept
    EXPECT_EQ(0x0405, emu->data_word(0xCB, 2));
    agc.ConnectInputPin(1, 31);
    agc.ConnectInputPin(2, 31);
    EXPECT_EQ(0x3FF0000u, word(0x66, 1) & 0x3FF0000u);
    EXPECT_EQ(0, agc.DisconnectInputs());
    EXPECT_EQ(0u, word(0x66, 1) & 0x3FF0000u);
    EXPECT_EQ(0, agc.Activate());
    EXPECT_EQ(0x80000000u, word(0x66, 1) & 0xC0000000u);

    EXPECT_EQ(0, hec.Init());
    EXPECT_EQ(0x80000000u, word(0x68, 1) & 0xE0000000u);
    std::vector<uint16_t> d8;
    for (int i = 0; i < 8; ++i)
        d8.push_back(emu->data_word(0xD8, i));
    EXPECT_EQ((std::vector<uint16_t>{0x6A2A, 0x4444, 0x1040, 0x4000, 0x0030, 0x4444, 0x0C10, 0x700C}), d8);
    EXPECT_EQ(0, hec.SetActiveOption(true));
    EXPECT_EQ(0xA0000000u, word(0x68, 1) & 0xE0000000u);
    for (int pin = 1; pin <= 4; ++pin)
        EXPECT_EQ(0, hec.ConnectInputPin(pin, 31));
    EXPECT_EQ(0x3FF03FFu, word(0x68, 1) & 0x3FF03FFu);
    EXPECT_EQ(0, hec.DisconnectInputs());
    EXPECT_EQ(0u, word(0x68, 1) & 0x3FF03FFu);

    struct Att {
        int32_t input;
        float db;
        uint32_t word2;
    };
    for (const Att& a : {Att{1, 0, 0xFE000000}, Att{2, 6, 0xFE7F0000}, Att{3, 40, 0xFE7F0200}}) {
        EXPECT_EQ(0, sum.SetAttenuation(a.input, a.db));
        EXPECT_EQ(a.word2, word(0x6A, 2));
    }
    sum.ConnectInputPin(1, 13);
    sum.ConnectInputPin(3, 12);
    sum.Activate();
    EXPECT_EQ(0, sum.DisconnectInputs());
    EXPECT_EQ(0x80000000u, word(0x6A, 1)); // on, no pins
}

TEST_F(IncaBlocksTest, PinsOutsideABlockAreRefusedWithoutRegisterAccess) {
    start();
    IncaAFE afe(cmd.get());
    IncaAGC agc(cmd.get());
    IncaHEC hec(cmd.get());
    IncaUSummation sum(cmd.get());
    IncaAEC aec(cmd.get());
    IncaMux* blocks[] = {&afe, &agc, &hec, &sum, &aec};
    emu->clear_log();
    for (IncaMux* b : blocks)
        for (int32_t pin : {0, -1, b->Pins() + 1, 1000})
            EXPECT_EQ(-1, b->ConnectInputPin(pin, 1)) << pin;
    EXPECT_EQ(0u, emu->count(DspRequest::Any));
    EXPECT_EQ(3, afe.Pins());
    EXPECT_EQ(2, agc.Pins());
    EXPECT_EQ(4, hec.Pins());
    EXPECT_EQ(3, sum.Pins());
    EXPECT_EQ(4, aec.Pins());
}

TEST_F(IncaBlocksTest, SummationInputOutsideItsThreeIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    start();
    IncaUSummation sum(cmd.get());
    EXPECT_DEATH(sum.SetAttenuation(4, 0), "false");
}

TEST_F(IncaBlocksTest, AcousticEchoCanceller) {
    start();
    IncaAEC aec(cmd.get());
    ASSERT_EQ(0, aec.Init());
    uint32_t w1 = word(0x67, 1);
    EXPECT_EQ(0u, w1 & 0x00180000u);         // field 19
    EXPECT_EQ(0x00600000u, w1 & 0x00660000u); // selections false: bits 22 and 21
    EXPECT_EQ(0x04000000u, w1 & 0x04000000u); // flag 26

    EXPECT_EQ(0, aec.SelectFlag18(true));
    EXPECT_EQ(0, aec.SetFlag22(true));
    EXPECT_EQ(0x00440000u, word(0x67, 1) & 0x00440000u);
    EXPECT_EQ(0, aec.SelectFlag18(true)); // the selection wins again
    EXPECT_EQ(0x00040000u, word(0x67, 1) & 0x00440000u);
    EXPECT_EQ(0, aec.SetField19(3));
    EXPECT_EQ(0x00180000u, word(0x67, 1) & 0x00180000u);
    EXPECT_EQ(0, aec.Activate());
    EXPECT_EQ(0x90000000u, word(0x67, 1) & 0xD0000000u);
    EXPECT_EQ(0, aec.Deactivate());
    EXPECT_EQ(0x10000000u, word(0x67, 1) & 0xD0000000u);

    for (int pin = 1; pin <= 4; ++pin)
        EXPECT_EQ(0, aec.ConnectInputPin(pin, 31));
    EXPECT_EQ(0x3FFu, word(0x67, 1) & 0xFFF);
    EXPECT_EQ(0x03FF0000u, word(0x67, 2) & 0x0FFF0000u);
    EXPECT_EQ(0, aec.ClearInputs());
    EXPECT_EQ(0u, word(0x67, 1) & 0xFFF);
    EXPECT_EQ(0u, word(0x67, 2) & 0x0FFF0000u);
    EXPECT_EQ(0x04000000u, word(0x67, 1) & 0x04000000u); // the rest kept

    EXPECT_EQ(0, aec.SetGains(2.26f, -9.79f, 12, -7.22f, 17));
    EXPECT_EQ(0x0E72, emu->data_word(0xD0, 16));
    EXPECT_EQ(0, aec.SetAdaptation(9, 18, 86, -86, 32767));
    EXPECT_EQ(29254, emu->data_word(0xD3, 3));
    EXPECT_EQ(0, aec.WriteRecordD6(0x10, 0xE56, 7));
    EXPECT_EQ(0x1010, emu->data_word(0xD6, 8));
    EXPECT_EQ(0x72B7, emu->data_word(0xD6, 9));
    EXPECT_EQ(0x1002, emu->data_word(0xD6, 0));
    EXPECT_EQ(0, aec.WriteRecordD5(16384));
    EXPECT_EQ(16384, emu->data_word(0xD5, 0));
    EXPECT_EQ(0, aec.WriteRecordD4(24577, 10362));
    EXPECT_EQ(24577, emu->data_word(0xD4, 0));
    EXPECT_EQ(10362, emu->data_word(0xD4, 1));
    EXPECT_EQ(0, aec.SetGains(2.26f, -9.79f, 12, -7.22f, 17));
    EXPECT_EQ(1u, emu->writes_of(0xD0)); // unchanged: nothing sent
}

TEST_F(IncaBlocksTest, Equalisers) {
    start();
    IncaEqualizer eq(cmd.get(), 0);
    EXPECT_EQ(0, eq.Init());
    EXPECT_EQ(0, eq.Activate());
    EXPECT_EQ(0, eq.Activate());
    EXPECT_EQ(1u, emu->writes_of(0x60));
    EXPECT_EQ(0, eq.ConnectInputPin(16));
    EXPECT_EQ(0x8010, emu->data_word(0x60, 0)); // bit 15 kept
    EXPECT_EQ(0, eq.Deactivate());
    EXPECT_EQ(0x0010, emu->data_word(0x60, 0));
    EXPECT_EQ(3u, emu->writes_of(0x60));

    int16_t fir[18], iir[18];
    for (int i = 0; i < 18; ++i) {
        fir[i] = static_cast<int16_t>(0x100 + i);
        iir[i] = static_cast<int16_t>(-1 - i);
    }
    EXPECT_EQ(0, eq.SetCoefficients(fir, iir));
    EXPECT_EQ(18, traced_count("fir 0x"));
    EXPECT_EQ(18, traced_count("iir 0x"));
    EXPECT_LT(trace_text().rfind("fir 0x111"), trace_text().find("iir 0xffff"));
    EXPECT_EQ(0x0111, emu->data_word(0xC1, 17));
    EXPECT_EQ(0xFFEE, emu->data_word(0xC0, 17));
    size_t writes = emu->count(DspRequest::Write);
    EXPECT_EQ(0, eq.SetCoefficients(fir, iir));
    EXPECT_EQ(writes, emu->count(DspRequest::Write)); // both registers cached whole

    int16_t f2[18] = {}, i2[18] = {};
    EXPECT_EQ(0, eq.GetCoefficients(f2, i2));
    EXPECT_EQ(0, std::memcmp(fir, f2, sizeof fir));
    EXPECT_EQ(0, std::memcmp(iir, i2, sizeof iir));

    // A refused FIR write leaves the IIR register alone.
    fir[0] = 7;
    iir[0] = 7;
    emu->fail_next(DspRequest::Write, EIO);
    EXPECT_EQ(-1, eq.SetCoefficients(fir, iir));
    EXPECT_EQ(0xFFFF, emu->data_word(0xC0, 0));

    IncaEqualizer second(cmd.get(), 1);
    IncaRegCache::Clear();
    emu->fail_next(DspRequest::Read, EIO);
    EXPECT_EQ(-1, second.GetCoefficients(f2, i2));
    EXPECT_EQ(0, second.SetCoefficients(fir, iir));
    EXPECT_EQ(7, emu->data_word(0xC3, 0));
    EXPECT_EQ(7, emu->data_word(0xC2, 0));
}

} // namespace
