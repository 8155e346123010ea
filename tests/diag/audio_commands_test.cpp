// The test terminal's audio commands on the phone's audio manager (no DSP) and a
// recording hardware interface: the analog path and its volume, echo cancelling,
// hand-made connections and their listing, the capture log, the codec thresholds
// and the calibration, with the unit-test link's answers on channel 44.
// test-labels: unit
#include "diag/audio_test_commands.h"

#include "audio/audio_manager.h"
#include "audio/codec_params.h"
#include "audio/recording_audio_manager.h"
#include "config/config_fixture.h"
#include "diag/test_commands.h"
#include "rtp/alog.h"
#include "support/fake_hardware.h"
#include "support/shell_terminal.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using audiotest::UtLines;

class AudioCommandsTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("am", {true, 5, 35}, true);
        audio = AudioManager::instance();
        audio->Initialize();
        terminal.reset(new qdtest::TerminalOutput);
    }
    void TearDown() override {
        audio->DiscDst(ANALOG, 0);
        audio->Shutdown();
        terminal.reset();
        configtest::ConfigTest::TearDown();
    }
    static void run(const std::vector<std::string>& words) { qdtest::run_shell_command(words, tterm_cmd_table); }

    qdtest::FakeHardware hardware;
    AudioManager* audio = nullptr;
    UtLines ut;
    std::unique_ptr<qdtest::TerminalOutput> terminal; // after the library's start
};

TEST_F(AudioCommandsTest, AnalogPathAndVolume) {
    hardware.CodecSelect(0);
    run({"codec", "?"});
    EXPECT_EQ((std::vector<std::string>{"HEADSET:off", "CODEC:HANDSET"}), ut.take(44));
    ut.connected = false;
    run({"codec", "?"});
    ut.connected = true;
    EXPECT_TRUE(ut.take(44).empty()) << "nothing while the link is down";
    run({"codec", "2"});
    EXPECT_EQ(2, hardware.selections().back());
    run({"codvol", "2", "5"});
    EXPECT_EQ(std::make_pair(2, 5), hardware.calls().back());
    EXPECT_EQ("", terminal->take()) << "nothing on the terminal";
    // Too few words: the help line, nothing done.
    const size_t volumes = hardware.calls().size();
    run({"codec"});
    run({"codvol", "2"});
    const std::string help = terminal->take();
    EXPECT_NE(std::string::npos, help.find("Select Codec [0: Handset  1: Headset, 2 -Speaker]")) << help;
    EXPECT_NE(std::string::npos, help.find("Set Codec Volume Codec:")) << help;
    EXPECT_EQ(volumes, hardware.calls().size());
}

TEST_F(AudioCommandsTest, EchoCancelling) {
    const struct {
        std::vector<std::string> words;
        const char* traced;
    } cases[] = {
        {{"aec", "speaker", "on"}, "AEC for Speaker is On"},
        {{"aec", "HEADSET", "off"}, "AEC for Headset is Off"},
        {{"aec", "Handset", "ON"}, "AEC for Handset is On"},
    };
    for (const auto& c : cases) {
        run(c.words);
        EXPECT_TRUE(traced(c.traced)) << c.traced;
    }
    run({"aec", "speaker", "maybe"});
    EXPECT_NE(std::string::npos, terminal->take().find("Switch AEC on/off. Syntax:"));
    run({"aec", "earphone", "on"});
    EXPECT_EQ("Unknown device earphone\n", terminal->take());
}

TEST_F(AudioCommandsTest, ConnectionsByHandAndTheirListing) {
    run({"adcon"});
    EXPECT_EQ(" adcon               Connect audiostreams Src[codec,mixer,rtp,tone],Id,Dst[codec,mixer,rtp,tone],Id\n",
              terminal->take());
    const struct {
        std::vector<std::string> words;
        const char* printed;
    } refused[] = {
        {{"adcon", "tone", "0", "tone", "0"}, "Unknown dst tone\n"},
        {{"adcon", "Codec", "0", "rtp", "0"}, "Unknown source Codec\n"},
    };
    for (const auto& r : refused) {
        run(r.words);
        EXPECT_EQ(r.printed, terminal->take());
    }
    EXPECT_EQ(IDLE, audio->GetSource(ANALOG).port);

    run({"adprint"});
    EXPECT_EQ(0u, terminal->take().rfind("No connections", 0));
    run({"adprint", "checkidle"});
    EXPECT_EQ((std::vector<std::string>{"AUDIO:Idle"}), ut.take(44));
    EXPECT_EQ("", terminal->take());

    run({"adcon", "tone", "0", "codec", "0"});
    EXPECT_EQ(TONE, audio->GetSource(ANALOG).port);
    run({"adprint", "CheckIdle"});
    const std::vector<std::string> answers = ut.take(44);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ("AUDIO:Active", answers.back());
    run({"adprint"});
    EXPECT_NE(std::string::npos, terminal->take().find("<ANALOG> <- <TONE"));
    ut.take(44);
    run({"adprint", "other"}); // the listing's own connection lines only
    for (const std::string& line : ut.take(44))
        EXPECT_EQ(0u, line.rfind("AUDIO:<", 0)) << line;
    EXPECT_EQ("", terminal->take());
}

TEST_F(AudioCommandsTest, CaptureLogThresholdsAndCalibration) {
    ALog* log = ALog::instance();
    const bool was = log->IsEnabled();
    run({"alog", "off"});
    EXPECT_FALSE(log->IsEnabled());
    run({"alog", "clear"});
    EXPECT_EQ("", terminal->take());
    run({"alog", "x"});
    run({"alog"});
    const std::string help = terminal->take();
    const size_t first = help.find("Audio log control.");
    ASSERT_NE(std::string::npos, first) << help;
    EXPECT_NE(std::string::npos, help.find("Audio log control.", first + 1)) << help;
    log->SetEnabled(was);

    run({"cm_trs", "4"});
    EXPECT_EQ("Invalid codec\n", terminal->take());
    run({"cm_trs", "1", "1000"});
    const int stored = CodecM::GetThreshold(1);
    EXPECT_NE(0, stored);
    EXPECT_EQ("Threshold value: " + std::to_string(stored) + "\n", terminal->take());
    run({"cm_trs", "1"});
    EXPECT_EQ("Threshold value: " + std::to_string(stored) + "\n", terminal->take());
    run({"cm_trs", "1", "0"});
    EXPECT_EQ("Threshold value: 0\n", terminal->take());

    run({"acal"});
    EXPECT_TRUE(audio->IsCalibrated());
    EXPECT_EQ(IDLE, audio->GetSource(ANALOG).port);
    run({"acal"});
    EXPECT_TRUE(traced("AudioManager: Already calibrated!"));
}

} // namespace
