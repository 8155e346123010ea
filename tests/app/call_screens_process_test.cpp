// test-labels: netns peer pty slow
// The call screens of a running program: qd7 in simulation in a network
// namespace of its own, called by SIPp's built-in caller. With the console
// terminal in a tmux pane (the display's 14 x 2 window at its top left), the
// ringing call of line 1 is shown, the up key opens the volume window of the
// ringer and steps its level, and the ringing view is back 2 s later. On the
// embedded display, the volume window's bar reaches the glass as progress marks.
#include "app/console_pane_process.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using qdtest::read_text_file;

class CallScreensProcess : public qdtest::ConsolePaneProcess {
protected:
    void SetUp() override {
        ConsolePaneProcess::SetUp();
        if (IsSkipped())
            return;
        seed_desk_set("01446");
        seed_settings("TOVB2", "[HW_CONFIG]\nRING_VOLUME=7\n\n");
        ASSERT_TRUE(use_shared_network());
    }
};

TEST_F(CallScreensProcess, TheConsoleShowsTheRingingCallAndTheRingerVolume) {
    start_on_pane({"-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"});
    call_phone_with_sipp();
    ASSERT_TRUE(pane_shows("1 ")) << shown() << "\n" << read_text_file(work("sipp.out"));
    // Up opens the ringer's volume window; the next Up steps it.
    ASSERT_TRUE(keys("Up"));
    ASSERT_TRUE(pane_shows("rn        : 7")) << shown();
    ASSERT_TRUE(keys("Up"));
    ASSERT_TRUE(pane_shows("rn        : 8")) << shown();
    // Two seconds without a volume key: the ringing view is back, and the
    // level is saved once the window has closed.
    EXPECT_TRUE(pane_shows("1 ")) << shown();
    EXPECT_TRUE(wait_for(work("TOVB2.cfg"), "RING_VOLUME=8")) << read_text_file(work("TOVB2.cfg"));
}

TEST_F(CallScreensProcess, TheVolumeBarReachesTheGlassAsProgressMarks) {
    // Embedded, on the segment display's driver (no "-eb").
    start_embedded();
    call_phone_with_sipp();
    std::string answer;
    ASSERT_TRUE(glass_shows("OK [1 ", &answer)) << answer << "\n" << read_text_file(work("sipp.out"));
    ASSERT_EQ("OK", ask_hwsim("key press 13")); // the up key (the keypad's key 14)
    // Level 7: 5 marks, each drawn on the glass as the mark's glyph.
    EXPECT_TRUE(glass_shows("] [ooooo         ]", &answer)) << answer;
    EXPECT_EQ(0u, answer.find("OK [rn")) << answer;
}

} // namespace
