// test-labels: pty slow
// The console terminal in a real terminal: a small program runs the UI manager on
// it inside tmux (its own server socket in the test's folder) and shows the name
// of the last key function; keys sent through tmux come back translated.
#include "support/sim_root.h"
#include "support/tmux_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class ConsoleTmuxTest : public qdtest::SimRootTest {
protected:
    void SetUp() override {
        SimRootTest::SetUp();
        write_file("/proc/cpuinfo", "system type\t\t: INCA-IP\nassembly\t\t: 01446\n");
        server_.reset(new qdtest::TmuxServer(path("/tmux.sock")));
    }
    void TearDown() override {
        server_.reset();
        SimRootTest::TearDown();
    }
    int tmux(const std::vector<std::string>& args, std::string* out = nullptr) { return server_->run(args, out); }
    // The pane's first two rows, 14 columns each, once they hold the text.
    bool shows(const std::string& text, std::string* pane) {
        for (int i = 0; i < 200; ++i) {
            tmux({"capture-pane", "-p", "-t", "keys"}, pane);
            if (pane->substr(0, pane->find('\n')).find(text) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::unique_ptr<qdtest::TmuxServer> server_;
};

TEST_F(ConsoleTmuxTest, KeysTypedInATerminalReachTheWindowTranslated) {
    const std::string program = QD_CONSOLE_KEYS_PROGRAM;
    const std::string env = "QD_SIM_ROOT=" + path("") + " KV_LOG_PATH=" + path("/log/") +
                            " QD_EXE_PATH=" + path("/qd7") + " TERMINFO_DIRS=";
    ASSERT_EQ(0, tmux({"new-session", "-d", "-s", "keys", "-x", "40", "-y", "10",
                       "env " + env + " " + program + " 2>" + path("/program.log")}));
    std::string pane;
    ASSERT_TRUE(shows("ready", &pane)) << pane;
    // tmux's own Home key sends "\e[1~", no key of "xterm": the xterm sequence itself.
    ASSERT_EQ(0, tmux({"send-keys", "-t", "keys", "-l", "\033OH"}));
    EXPECT_TRUE(shows("BN_HOOK", &pane)) << pane;
    ASSERT_EQ(0, tmux({"send-keys", "-t", "keys", "5"}));
    EXPECT_TRUE(shows("BN_FIVE", &pane)) << pane;
    EXPECT_EQ(0u, pane.find("BN_FIVE\nkey 53")) << pane;
}

} // namespace
