// test-labels: netns
// The hardware interface in a running qd7 on a fresh simulation root: the reset
// cause across starts (the kernel's report, the program's marker, the control
// socket's "reset power") and the emulated devices served on "hwsim.ctl".
#include "app/qd7_process_fixture.h"

namespace {

using qdtest::Qd7Process;
using qdtest::read_text_file;

class HardwareProcess : public Qd7Process {
protected:
    // One start until the settings told the reset cause; the command (if any) is
    // sent to the control socket meanwhile. The log's text.
    std::string run_once(const char* command = nullptr) {
        ::unlink(work("qd7.log").c_str());
        start({});
        EXPECT_TRUE(wait_for(work("qd7.log"), " reset...")) << read_text_file(work("qd7.log"));
        if (command) {
            EXPECT_EQ("OK", ask_hwsim(command));
        }
        ::kill(pid_, SIGTERM);
        EXPECT_EQ(0, wait_exit());
        return read_text_file(work("qd7.log"));
    }
};

TEST_F(HardwareProcess, ResetCauseAcrossStarts) {
    seed_desk_set();
    seed_settings("TOVB1");
    write_file("/proc/kv", "BOARD=1\nPOWER_ON_RESET=1\n");
    EXPECT_NE(std::string::npos, run_once().find("Starting up from power reset..."));
    EXPECT_EQ("soft=yes", read_file("/tmp/reset.conf"));
    // Restarted: a soft reset; the control socket makes the next start a power reset.
    EXPECT_NE(std::string::npos, run_once("reset power").find("Starting up from soft reset..."));
    EXPECT_NE(std::string::npos, run_once().find("Starting up from power reset..."));
}

} // namespace
