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
    // The pane, once it starts with the text (rows joined by line feeds).
    bool shows(const std::string& text, std::string* pane) {
        for (int i = 0; i < 200; ++i) {
            tmux({"capture-pane", "-p", "-t", "keys"}, pane);
            if (pane->find(text) == 0)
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
    // tmux's own keys (Home is "\e[1~" and End "\e[4~" whatever the pane's TERM,
    // neither a key of "xterm"), then xterm's sequences typed as they are. Each
    // shows its function and terminal key, and no digit of a sequence arrives
    // on its own.
    struct Case {
        bool literal;
        const char* keys;
        const char* shown;
    };
    const Case cases[] = {
        {false, "Home", "BN_HOOK\nkey 262"},
        {false, "5", "BN_FIVE\nkey 53"},
        {false, "End", "BN_NONE\nkey 360"},
        {false, "F5", "BN_CALL1\nkey 269"},
        {false, "F6", "BN_CALL2\nkey 270"},
        {false, "S-F3", "BN_MSG\nkey 279"},
        {false, "S-F5", "BN_DND\nkey 281"},
        {false, "Up", "BN_UP\nkey 259"},
        {false, "Down", "BN_DOWN\nkey 258"},
        {true, "\033OH", "BN_HOOK\nkey 262"},
        {true, "\033OF", "BN_NONE\nkey 360"},
        {true, "\033[15~", "BN_CALL1\nkey 269"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        if (c.literal)
            ASSERT_EQ(0, tmux({"send-keys", "-t", "keys", "-l", c.keys}));
        else
            ASSERT_EQ(0, tmux({"send-keys", "-t", "keys", c.keys}));
        EXPECT_TRUE(shows(c.shown, &pane)) << pane;
    }
}

} // namespace
