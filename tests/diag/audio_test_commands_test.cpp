// The test terminal's audio test commands: "stone" and "msend" put test blocks in
// place of the microphone's frames, "ut_tone" sets the received-test-tone check.
// test-labels: unit
#include "diag/audio_test_commands.h"

#include "audio/recording_audio_manager.h"
#include "diag/test_commands.h"
#include "drivers/audio_device.h"
#include "drivers/tov_inca_dsp_mgr.h"
#include "drivers/inca/dsp_fixture.h"
#include "support/shell_terminal.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

class AudioTestCommandsTest : public dsptest::DspTest {
protected:
    void SetUp() override {
        dsptest::DspTest::SetUp();
        install_image();
        ASSERT_EQ(0, mgr()->Initialize());
        mgr()->Connect(TovIncaDspMgr::HANDSET);
        mgr()->set_mic_on(true, TovIncaDspMgr::NONE);
    }
    void TearDown() override {
        mgr()->Shutdown();
        dsptest::DspTest::TearDown();
    }
    static TovIncaDspMgr* mgr() { return TovIncaDspMgr::instance(); }
    static void run(const std::vector<std::string>& words) { qdtest::run_shell_command(words, tterm_cmd_table); }
    // Test blocks the next reads of channel 0 return (at most `limit`).
    static int blocks(int limit = 20) {
        uint8_t frame[160];
        int n = 0;
        while (n < limit && TAudio::instance()->Read(frame, nullptr, 0) == 160)
            ++n;
        return n;
    }
};

TEST_F(AudioTestCommandsTest, ToneAndMarkerBlocks) {
    audiotest::UtLines ut;
    const struct {
        std::vector<std::string> words;
        const char* reported; // on channel 76
        int blocks;
    } cases[] = {
        {{"stone", "3", "100"}, "3(5)", 5}, {{"stone", "3", "50"}, "3(3)", 3}, {{"stone", "3"}, "3(10)", 10},
        {{"stone", "3", "0"}, "3(0)", 0},   {{"stone", "4", "ms"}, "4(0)", 0}, {{"stone", "2", "-100"}, "2(0)", 0},
        {{"msend", "7", "3"}, nullptr, 3},  {{"msend", "7"}, nullptr, 0},     {{"msend", "x", "x"}, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        run(c.words);
        EXPECT_EQ(c.blocks, blocks());
        const std::vector<std::string> sent = ut.take(76);
        if (c.reported) {
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(c.reported, sent[0]);
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
    // A huge count is counted down one block per read.
    run({"msend", "1", "2147483647"});
    EXPECT_EQ(20, blocks());
    run({"msend", "1", "1"});
    EXPECT_EQ(1, blocks());
    // Wrong word counts print the help line and send nothing.
    qdtest::TerminalOutput terminal;
    run({"stone"});
    run({"msend", "1", "2", "3"});
    const std::string help = terminal.take();
    EXPECT_NE(std::string::npos, help.find("Send tone [stone id [n]]")) << help;
    EXPECT_NE(std::string::npos, help.find("Send marker block [msend id [n]]")) << help;
    EXPECT_EQ(0, blocks());
}

TEST_F(AudioTestCommandsTest, TheReceivedToneCheck) {
    AudioToneCheck& check = audio_tone_check();
    qdtest::TerminalOutput terminal;
    const struct {
        std::vector<std::string> words;
        int mode, threshold, channel;
    } cases[] = {
        {{"ut_tone", "on", "-20"}, 1, 1040, 0},  {{"ut_tone", "debug", "500", "1"}, 2, 500, 1},
        {{"ut_tone", "off", "900"}, 0, 500, 1},   {{"ut_tone", "on"}, 1, 13000, 0},
        {{"ut_tone", "on", "0"}, 1, 104000, 0},    {{"ut_tone", "on", "-30", "1"}, 1, 104, 1},
        {{"ut_tone", "loud", "7", "1"}, 1, 7, 1}, // stored, mode unchanged, help printed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[1]);
        run(c.words);
        EXPECT_EQ(c.mode, check.mode.load());
        EXPECT_EQ(c.threshold, check.threshold.load());
        EXPECT_EQ(c.channel, check.channel.load());
    }
    const char* const help = "ut_tone {on | off | debug} [threshold] [chan]";
    EXPECT_NE(std::string::npos, terminal.take().find(help));
    // Wrong word counts: the help line, nothing changed.
    run({"ut_tone"});
    run({"ut_tone", "on", "1", "2", "3"});
    const std::string printed = terminal.take();
    const size_t first = printed.find(help);
    ASSERT_NE(std::string::npos, first);
    EXPECT_NE(std::string::npos, printed.find(help, first + 1));
    EXPECT_EQ(7, check.threshold.load());
    check.mode = 0;
}

} // namespace
