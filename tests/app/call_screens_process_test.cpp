// test-labels: netns peer pty slow
// The call screens of a running program: qd7 in simulation in a network
// namespace of its own, called by SIPp's built-in caller. With the console
// terminal in a tmux pane (the display's 14 x 2 window at its top left), the
// ringing call of line 1 is shown, the up key opens the volume window of the
// ringer and steps its level, and the ringing view is back 2 s later. On the
// embedded display, the volume window's bar reaches the glass as progress marks.
#include "app/qd7_process_fixture.h"
#include "support/tmux_server.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using qdtest::read_text_file;

class CallScreensProcess : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        seed_desk_set("01446");
        seed_settings("TOVB2", "[HW_CONFIG]\nRING_VOLUME=7\n\n");
        ASSERT_TRUE(use_shared_network());
        server_.reset(new qdtest::TmuxServer(path("/tmux.sock")));
    }
    void TearDown() override {
        stop_sipp();
        kill_left_over();
        server_.reset();
        if (tty_ >= 0)
            ::close(tty_);
        Qd7Process::TearDown();
    }

    int tmux(const std::vector<std::string>& args, std::string* out = nullptr) { return server_->run(args, out); }
    // The pane's first two rows, cut to the display's 14 columns.
    std::vector<std::string> pane() { return server_->rows("phone", 2, 14); }
    // Waits (at most 15 s) until the pane's first row starts with the text.
    bool pane_shows(const std::string& text, std::vector<std::string>* rows) {
        for (int i = 0; i < 300; ++i) {
            *rows = pane();
            if ((*rows)[0].compare(0, text.size(), text) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Waits (at most 15 s) until the glass's answer holds the text.
    bool glass_shows(const std::string& text, std::string* answer) {
        for (int i = 0; i < 300; ++i) {
            *answer = ask_hwsim("lcd");
            if (answer->find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::unique_ptr<qdtest::TmuxServer> server_;
    int tty_ = -1;
};

TEST_F(CallScreensProcess, TheConsoleShowsTheRingingCallAndTheRingerVolume) {
    // The pane's terminal is the program's console; its own shell only sleeps.
    ASSERT_EQ(0, tmux({"new-session", "-d", "-s", "phone", "-x", "40", "-y", "4", "sleep 600"}));
    std::string tty;
    ASSERT_EQ(0, tmux({"display-message", "-p", "-t", "phone", "#{pane_tty}"}, &tty));
    tty = tty.substr(0, tty.find('\n'));
    tty_ = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tty_, 0) << tty;
    start({"-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"}, tty_);
    ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));

    call_phone_with_sipp();
    std::vector<std::string> rows;
    ASSERT_TRUE(pane_shows("1 ", &rows)) << rows[0] << "|" << rows[1] << "\n"
                                         << read_text_file(work("sipp.out"));
    // Up opens the ringer's volume window; the next Up steps it.
    ASSERT_EQ(0, tmux({"send-keys", "-t", "phone", "Up"}));
    ASSERT_TRUE(pane_shows("rn        : 7", &rows)) << rows[0] << "|" << rows[1];
    ASSERT_EQ(0, tmux({"send-keys", "-t", "phone", "Up"}));
    ASSERT_TRUE(pane_shows("rn        : 8", &rows)) << rows[0] << "|" << rows[1];
    // Two seconds without a volume key: the ringing view is back, and the
    // level is saved once the window has closed.
    EXPECT_TRUE(pane_shows("1 ", &rows)) << rows[0] << "|" << rows[1];
    EXPECT_TRUE(wait_for(work("TOVB2.cfg"), "RING_VOLUME=8")) << read_text_file(work("TOVB2.cfg"));
}

TEST_F(CallScreensProcess, TheVolumeBarReachesTheGlassAsProgressMarks) {
    // Embedded, on the segment display's driver (no "-eb").
    start({"-e", "-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"});
    ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
    call_phone_with_sipp();
    std::string answer;
    ASSERT_TRUE(glass_shows("OK [1 ", &answer)) << answer << "\n" << read_text_file(work("sipp.out"));
    ASSERT_EQ("OK", ask_hwsim("key press 13")); // the up key (the keypad's key 14)
    // Level 7: 5 marks, each drawn on the glass as the mark's glyph.
    EXPECT_TRUE(glass_shows("] [ooooo         ]", &answer)) << answer;
    EXPECT_EQ(0u, answer.find("OK [rn")) << answer;
}

} // namespace
