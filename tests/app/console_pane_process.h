// A running program whose console is the terminal of a tmux pane ("phone", on
// a tmux server of the test's own), the display's 14 x 2 window at the pane's
// top left: keys are typed into the pane, the display is read from it.
#pragma once

#include "app/qd7_process_fixture.h"
#include "support/tmux_server.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qdtest {

class ConsolePaneProcess : public Qd7Process {
protected:
    void TearDown() override {
        stop_sipp();
        kill_left_over();
        server_.reset();
        if (tty_ >= 0)
            ::close(tty_);
        tty_ = -1;
        Qd7Process::TearDown();
    }

    // Starts the program with the arguments on the pane's terminal (the pane's
    // own shell only sleeps) and waits until its start is complete.
    void start_on_pane(const std::vector<const char*>& args) {
        open_pane();
        if (HasFatalFailure())
            return;
        start(args, tty_);
        ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
    }
    // The pane of 40 x 4 on the test's own tmux server, its terminal open in tty_.
    void open_pane() {
        server_.reset(new TmuxServer(path("/tmux.sock")));
        ASSERT_EQ(0, tmux({"new-session", "-d", "-s", "phone", "-x", "40", "-y", "4", "sleep 600"}));
        std::string tty;
        ASSERT_EQ(0, tmux({"display-message", "-p", "-t", "phone", "#{pane_tty}"}, &tty));
        tty = tty.substr(0, tty.find('\n'));
        tty_ = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(tty_, 0) << tty;
    }

    int tmux(const std::vector<std::string>& args, std::string* out = nullptr) { return server_->run(args, out); }
    // Keys as tmux names them ("Up") or as text.
    bool keys(const std::string& text) { return tmux({"send-keys", "-t", "phone", text}) == 0; }
    // The hook key: Home as the console's description spells it.
    bool hook() { return tmux({"send-keys", "-t", "phone", "-l", "\x1bOH"}) == 0; }
    // Waits (at most 15 s) until the pane's two display rows start with the
    // texts (trailing blanks are not part of a row).
    bool pane_shows(const std::string& row0, const std::string& row1 = "") {
        for (int i = 0; i < 300; ++i) {
            rows_ = server_->rows("phone", 2, 14);
            if (rows_[0].compare(0, row0.size(), row0) == 0 && rows_[1].compare(0, row1.size(), row1) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The rows pane_shows read last, for failure messages.
    std::string shown() const { return rows_.empty() ? "[]" : "[" + rows_[0] + "|" + rows_[1] + "]"; }

    std::unique_ptr<TmuxServer> server_;
    int tty_ = -1;
    std::vector<std::string> rows_;
};

} // namespace qdtest
