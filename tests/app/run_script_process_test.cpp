// test-labels: netns slow
// scripts/run over a pipe (its console carries the log and the test terminal),
// in a network namespace of the test on a fresh root: the test terminal's
// "reboot" ends qd7 with its restart code 75, and scripts/run says so in one line
// and starts it again; "quit" then ends both, with exit code 0.
#include "app/qd7_process_fixture.h"

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using qdtest::read_text_file;

// How often the text occurs in the file.
size_t count_in(const std::string& file, const std::string& text) {
    const std::string content = read_text_file(file);
    size_t count = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1))
        ++count;
    return count;
}

class RunScriptProcess : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        // scripts/run seeds the root as on a first start.
        ::unlink(path("/proc/cpuinfo").c_str());
        ::unlink(path("/proc/cmdline").c_str());
        ASSERT_TRUE(use_shared_network());
    }
    // Waits (at most 40 s) until the output of scripts/run holds the text n times.
    bool output_holds(const std::string& text, size_t n) const {
        for (int i = 0; i < 800; ++i) {
            if (count_in(path("/run.out"), text) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool type(const std::string& line) const {
        return ::write(run_input_, line.data(), line.size()) == ssize_t(line.size());
    }
};

TEST_F(RunScriptProcess, RebootAtTheTestTerminalStartsThePhoneAgainAndQuitEndsIt) {
    start_run_script({"--console"});
    ASSERT_TRUE(output_holds("Startup complete.", 1)) << read_text_file(path("/run.out"));
    ASSERT_TRUE(type("reboot\n"));
    ASSERT_TRUE(output_holds("scripts/run: qd7 ended with its restart code 75: starting it again\n", 1))
        << read_text_file(path("/run.out"));
    ASSERT_TRUE(output_holds("Startup complete.", 2)) << read_text_file(path("/run.out"));
    EXPECT_EQ(2u, count_in(path("/run.out"), "Starting phone"));
    ASSERT_TRUE(type("quit\n"));
    EXPECT_EQ(0, wait_exit()) << read_text_file(path("/run.out"));
    // Started twice, and not a third time.
    EXPECT_EQ(2u, count_in(path("/run.out"), "Starting phone"));
    EXPECT_EQ(1u, count_in(path("/run.out"), "starting it again"));
}

} // namespace
