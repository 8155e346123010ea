// The phone's DSP manager: bringing the DSP up and down on the emulator, and the
// tuning tables (list readers, defaults, equaliser loading, shell commands).
// test-labels: unit
#include "inca/dsp_fixture.h"

#include "config/config_guards.h"
#include "drivers/tov_inca_dsp_mgr.h"
#include "support/shell_terminal.h"
#include "esl/esl_exception.h"

#include <cstdio>
#include <unistd.h>

namespace {

using qd::dsp::DspRequest;

class TovIncaDspMgrTest : public dsptest::DspTest {
protected:
    void TearDown() override {
        TovIncaDspMgr::instance()->Shutdown();
        dsptest::DspTest::TearDown();
    }
    static TovIncaDspMgr* mgr() { return TovIncaDspMgr::instance(); }
    static void set(const char* key, const char* text) {
        dsp_config_WA dsp;
        dsp->SetString(key, text);
    }
    static std::string text(const char* key) {
        dsp_config_RA dsp;
        return dsp->GetValue(key).c_str();
    }
};

// The blocks of the data writes in the order they reached the DSP, each run once.
std::vector<int> written_blocks(const qd::dsp::DspEmulator& emu) {
    std::vector<int> blocks;
    for (const auto& e : emu.log()) {
        if (e.request != DspRequest::Write || e.bytes.size() <= 4 || e.error)
            continue;
        int block = e.bytes[1];
        if (blocks.empty() || blocks.back() != block)
            blocks.push_back(block);
    }
    return blocks;
}

TEST_F(TovIncaDspMgrTest, InitializeLoadsTheFirmwareAndProgramsTheBlocksInOrder) {
    install_image();
    IncaDspMgr base;
    EXPECT_EQ(0, base.Initialize());
    std::vector<DspRequest> head;
    for (const auto& e : emu->log())
        if (e.request == DspRequest::Reset || e.request == DspRequest::Restart || e.request == DspRequest::Download)
            head.push_back(e.request);
    EXPECT_EQ((std::vector<DspRequest>{DspRequest::Reset, DspRequest::Restart, DspRequest::Download}), head);
    // Echo canceller, hybrid canceller and its parameters, front end, coder
    // channels; nothing for summation, gain control and equalisers.
    EXPECT_EQ((std::vector<int>{0x67, 0x68, 0xD8, 0x01, 0x02, 0x00, 0x40, 0x41}), written_blocks(*emu));
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(3, base.GetCoder(ch)->GetEncoderCodecType());
        EXPECT_EQ(0x00200000u, uint32_t(emu->data_word(0x40 + ch, 0)) << 16 & 0x00F00000u); // 20 ms, silence off
    }
    base.Shutdown();
}

TEST_F(TovIncaDspMgrTest, WithoutTheImageInitializeStopsBeforeTheBlocks) {
    std::string thrown;
    try {
        mgr()->Initialize();
    } catch (const ESL_Exception& e) {
        thrown = e.message();
    }
    EXPECT_EQ("open(inca_dsp.bin) failed:  No such file or directory", thrown);
    EXPECT_EQ(0, mgr()->GetCoder(0)->GetEncoderCodecType());
    EXPECT_EQ(0, mgr()->GetCoder(1)->GetDecoderCodecType());
    EXPECT_TRUE(text("2.skp_att").empty()); // no defaults either
}

TEST_F(TovIncaDspMgrTest, ShutdownClosesTheDevicesAndAFrameOpensItsOwnAgain) {
    install_image();
    ASSERT_EQ(0, mgr()->Initialize());
    IncaDspMgr& base = *mgr();
    emu->clear_log();
    EXPECT_EQ(0, base.IncaDspMgr::ActivateBlocks(true)); // the base changes nothing
    EXPECT_EQ(0u, emu->count(DspRequest::Any));
    const uint8_t frame[160] = {};
    ASSERT_EQ(160, mgr()->GetCoder(0)->WriteAudioPacket(frame, 160));
    mgr()->Shutdown();
    EXPECT_FALSE(mgr()->GetCmd()->IsOpen());
    emu->fail_next(DspRequest::VoiceOpen, ENXIO); // the next frame must open the device anew
    EXPECT_THROW(mgr()->GetCoder(0)->WriteAudioPacket(frame, 160), ESL_Exception);
}

TEST_F(TovIncaDspMgrTest, CoderOutsideTheTwoChannelsIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(mgr()->GetCoder(2), "0 <= ch && ch < \\(int\\)ARRAY_SIZE\\(m_coder\\)");
}

TEST_F(TovIncaDspMgrTest, ListReadersGiveTheValueOfAVolumeStep) {
    mgr()->InstallDefaultParams();
    set("2.int_hex", "0x10");
    set("2.int_oct", "010");
    set("2.one", "17");
    set("2.three", "1, 2, 3");
    set("2.only5", "9,8,,,,,44,,,,,,,,,,,,,,,");
    set("2.blank", "5,   ,7");
    set("2.texty", "12abc, x, 5q");
    struct Row {
        const char* name;
        int32_t profile, volume;
        double value;
    };
    const Row rows[] = {
        {"usum_att1", 0, 0, 60}, {"usum_att1", 0, 1, 26}, {"usum_att1", 0, 3, 23.5}, {"usum_att1", 0, 5, 21},
        {"usum_att1", 0, 8, 18}, {"usum_att1", 0, 10, 16}, {"usum_att1", 0, 15, 8.5}, {"usum_att1", 0, 20, 1},
        {"skp_att", 2, 0, 34},   {"skp_att", 2, 1, 0},     {"skp_att", 2, 3, 3},     {"skp_att", 2, 8, 9.6},
        {"skp_att", 2, 15, 23},  {"skp_att", 2, 20, 34},   {"skp_lgar", 2, 3, -16.62}, {"skp_lgar", 2, 8, -9.628},
        {"skp_lgar", 2, 15, -2.11}, {"skp_maxerle", 2, 3, 55}, {"skp_maxerle", 2, 8, 16.4},
        {"skp_maxerle", 2, 15, 21.5}, {"one", 2, 0, 17},   {"one", 2, 13, 17},       {"three", 2, 0, 2},
        {"three", 2, 1, 3},      {"three", 2, 20, 3},      {"only5", 2, 1, 44},      {"only5", 2, 20, 44},
        {"blank", 2, 0, 0},      {"skp_att", 2, 21, 34},   {"skp_att", 2, 1000, 34},      {"texty", 2, 0, 0},       {"texty", 2, -1, 12},     {"missing", 2, 4, -7},
    };
    for (const Row& r : rows) {
        EXPECT_NEAR(r.value, mgr()->GetFloatParam(r.name, -7, r.profile, r.volume == -1 ? -2 : r.volume), 1e-4)
            << r.name << " " << r.volume;
    }
    // The integer reader: automatic base, the same lists.
    EXPECT_EQ(16, mgr()->GetIntParam("int_hex", -1, 2, 4));
    EXPECT_EQ(8, mgr()->GetIntParam("int_oct", -1, 2, 4));
    EXPECT_EQ(12, mgr()->GetIntParam("skp_att", -1, 2, 10));
    EXPECT_EQ(24, mgr()->GetIntParam("usum_att1", -1, 0, 3)); // the quotient cut toward zero
    EXPECT_EQ(-3, mgr()->GetIntParam("missing", -3, 2, 4));
}

TEST_F(TovIncaDspMgrTest, CurrentProfileAndVolumeAndTheTraceOfEachRead) {
    ESL_Debug_Manager::instance()->set_group_config("inca_mgr", {true, 3, 35}, true);
    mgr()->InstallDefaultParams();
    mgr()->SetStateForTest(TovIncaDspMgr::SPEAKER, 10);
    EXPECT_FLOAT_EQ(12.0f, mgr()->GetFloatParam("skp_att", 0));
    EXPECT_TRUE(traced("param: val=12.000000 name=skp_att def=0.000000 mode=2 vol=10"));
    EXPECT_EQ(0, mgr()->GetIntParam("skp_att", 5, -1, 1));
    EXPECT_TRUE(traced("param: val=0 name=skp_att def=5 mode=2 vol=1"));
    set("MODE", "1"); // the speaker now reads profile 12, which has no keys
    EXPECT_FLOAT_EQ(2.5f, mgr()->GetFloatParam("skp_att", 2.5f));
    EXPECT_TRUE(traced("mode=12 vol=10"));
}

TEST_F(TovIncaDspMgrTest, DefaultTextsFillOnlyEmptyKeysAndAreNeverSaved) {
    set("2.skp_att", "1,2,3");
    clear_flags();
    mgr()->InstallDefaultParams();
    EXPECT_EQ("1,2,3", text("2.skp_att")); // kept
    EXPECT_EQ("17", text("2.skp_lgax"));
    EXPECT_EQ("-86", text("2.skp_adaptlevel"));
    EXPECT_EQ("13, 60, 26,,,,21,,,,,16,,,,,,,,,,1", text("0.usum_att2"));
    EXPECT_EQ(text("2.equ_fir0"), text("0.equ_fir0"));
    EXPECT_TRUE(text("3.skp_att").empty()); // the ringer has none
    set("2.skp_lgax", "18");
    mgr()->InstallDefaultParams(); // a second run changes nothing set
    EXPECT_EQ("18", text("2.skp_lgax"));
    EXPECT_FALSE(manager()->IsModified(0));
    EXPECT_FALSE(manager()->IsModified(1));
}

TEST_F(TovIncaDspMgrTest, EqualiserLoadsItsProfilesCoefficients) {
    install_image();
    ASSERT_EQ(0, mgr()->Initialize()); // with the default texts
    ASSERT_EQ(0, mgr()->LoadEqualizer(0, 2));
    EXPECT_EQ(0x7F5F, emu->data_word(0xC1, 0));
    EXPECT_EQ(0x012A, emu->data_word(0xC1, 17));
    EXPECT_EQ(0x3F94, emu->data_word(0xC0, 0));
    EXPECT_EQ(0x0098, emu->data_word(0xC0, 17));

    // No FIR list: both sets neutral, whatever the IIR list holds.
    set("5.equ_iir0", "1, 2, 3");
    ASSERT_EQ(0, mgr()->LoadEqualizer(0, 5));
    for (int block : {0xC1, 0xC0}) {
        EXPECT_EQ(0x4000, emu->data_word(block, 0));
        EXPECT_EQ(0, emu->data_word(block, 1));
        EXPECT_EQ(0x0100, emu->data_word(block, 17));
    }
    // Long lists give their first 18 entries.
    std::string many;
    for (int i = 1; i <= 300; ++i)
        many += std::to_string(i) + ",";
    set("6.equ_fir0", many.c_str());
    set("6.equ_iir0", many.c_str());
    ASSERT_EQ(0, mgr()->LoadEqualizer(0, 6));
    EXPECT_EQ(18, emu->data_word(0xC1, 17));
    EXPECT_EQ(18, emu->data_word(0xC0, 17));

    emu->fail_next(DspRequest::Write, EIO);
    EXPECT_EQ(-1, mgr()->LoadEqualizer(0, 2));
}

// ------------------------------------------------------------ shell commands

using qdtest::TerminalOutput;

void run(std::vector<std::string> words) { qdtest::run_shell_command(std::move(words)); }

TEST_F(TovIncaDspMgrTest, ShellCommandsSetAndGetParameters) {
    TerminalOutput terminal;
    mgr()->InstallDefaultParams();
    run({"dsp_set_param", "skp_att", "2", "34", "34", "0"});
    EXPECT_EQ("done\n", terminal.take());
    EXPECT_EQ("34,34,0", text("2.skp_att"));
    run({"dsp_set_param", "skp_att", "2"});
    EXPECT_NE(std::string::npos, terminal.take().find("Set dsp parameter. dsp_set_param <name> <mode> <values>"));

    mgr()->InstallDefaultParams();
    set("2.skp_att", "34, 34, 0,,,,6,,,,,12,,,,,,,,,,34");
    run({"dsp_get_param", "skp_att", "10", "2"});
    EXPECT_EQ("done: 12  12.000000\n", terminal.take());
    run({"dsp_get_param", "skp_att"});
    EXPECT_NE(std::string::npos, terminal.take().find("Get dsp parameter. dsp_get_param <name> <mode> [<volume>]"));
    // Words that are not numbers read as 0; negative steps give entry 0.
    run({"dsp_get_param", "skp_att", "loud", "two"});
    EXPECT_EQ("done: -1  -1.000000\n", terminal.take()); // profile 0 has no skp_att
    run({"dsp_get_param", "skp_att", "-5", "2"});
    EXPECT_EQ("done: 34  34.000000\n", terminal.take());
}

} // namespace
