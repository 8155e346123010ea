// test-labels: netns pty
// The program qd7 as a process: its log file by instance, the size limit and mode
// of that file, the banner and stop lines, and the exit codes of the quit and
// restart requests (signals and test-terminal commands), and the system reboot
// asked from the test terminal.
#include "app/qd7_process_fixture.h"

namespace {

using qdtest::Qd7Process;
using qdtest::read_text_file;
using qdtest::write_text_file;

TEST_F(Qd7Process, InstanceNumbersNameTheLogFile) {
    struct Case {
        std::vector<const char*> args;
        const char* log;
        const char* numbers;
    };
    const Case cases[] = {
        {{"3"}, "qd7_3.log", "(instance 3(3))"},
        {{"3", "5"}, "qd7_3.log", "(instance 3(5))"},
        {{"-e", "3"}, "qd7.log", "(instance 0(0))"},
        {{"0"}, "qd7.log", "(instance 0(0))"},
        {{"-5"}, "qd7.log", "(instance 0(0))"},
        {{"x7"}, "qd7.log", "(instance 0(0))"},
        {{"70000"}, "qd7.log", "(instance 0(0))"},
    };
    for (const Case& c : cases) {
        ::unlink(work("qd7.log").c_str());
        ::unlink(work("qd7_3.log").c_str());
        const int code = run_until_term(c.args, c.log);
        std::string text = read_text_file(work(c.log));
        // -1: no exit within 20 s of SIGTERM, or an end by a signal (a crash);
        // the log says which.
        EXPECT_EQ(0, code) << c.log << "\n" << text;
        EXPECT_NE(std::string::npos, text.find(std::string("stderr redirected to file ") + c.log + "\n")) << text;
        EXPECT_NE(std::string::npos, text.find(c.numbers)) << text;
    }
}

TEST_F(Qd7Process, LogFileBeyondOneMillionBytesStartsAfresh) {
    for (size_t size : {size_t(1000000), size_t(1000001)}) {
        write_text_file(work("qd7.log"), std::string(size, 'x'));
        EXPECT_EQ(0, run_until_term({}, "qd7.log"));
        std::string text = read_text_file(work("qd7.log"));
        if (size == 1000000) {
            EXPECT_EQ(std::string(size, 'x'), text.substr(0, size));
        } else {
            EXPECT_EQ(0u, text.find("stderr redirected to file qd7.log")) << text.substr(0, 80);
        }
    }
}

TEST_F(Qd7Process, NewLogFileIsReadableByOwnerAndGroupOnly) {
    mode_t old = ::umask(0);
    EXPECT_EQ(0, run_until_term({}, "qd7.log"));
    ::umask(old);
    struct stat st;
    ASSERT_EQ(0, ::stat(work("qd7.log").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
}

TEST_F(Qd7Process, SigtermEndsWithBannerStopLineAndExitZero) {
    EXPECT_EQ(0, run_until_term({}, "qd7.log"));
    std::string text = read_text_file(work("qd7.log"));
    for (const char* line : {"[INFO] TOVD5 v", "[INFO] Build date: ", "Terminating phone...\n",
                             "[INFO] ============ Stop ================="})
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
    EXPECT_NE(std::string::npos, text.find("(build ")) << text;
}

TEST_F(Qd7Process, NoredirKeepsStandardErrorAndCreatesNoLogFile) {
    start({"-noredir"});
    EXPECT_TRUE(wait_for(work("stderr"), "Starting phone"));
    ::kill(pid_, SIGINT);
    EXPECT_EQ(0, wait_exit());
    EXPECT_NE(std::string::npos, read_text_file(work("stderr")).find("============ Stop ="));
    EXPECT_NE(0, ::access(work("qd7.log").c_str(), F_OK));
}

// A start that cannot go on (no DSP firmware) stops what it started and ends
// with its error line and exit code 1: no thread is left behind for the
// library's stop to find.
TEST_F(Qd7Process, MissingDspImageEndsWithItsErrorLineAndExitOne) {
    dsp_image_ = false;
    ::unlink(work("inca_dsp.bin").c_str());
    start({});
    EXPECT_EQ(1, wait_exit());
    const std::string text = read_text_file(work("qd7.log"));
    const std::string error = "[ERR] main, ESL_Exception 'open(inca_dsp.bin) failed:  No such file or directory'";
    const size_t at = text.find(error);
    ASSERT_NE(std::string::npos, at) << text;
    EXPECT_EQ(std::string::npos, text.find(error, at + 1)) << "once\n" << text;
    EXPECT_EQ(at, text.find("[ERR]")) << "the one error line\n" << text;
    EXPECT_EQ(std::string::npos, text.find("[ERR]", at + 1)) << "the one error line\n" << text;
    for (const char* absent : {"Assertion failed", "thread_count_", "Stack trace"})
        EXPECT_EQ(std::string::npos, text.find(absent)) << absent << "\n" << text;
    EXPECT_NE(std::string::npos, text.find("[INFO] ============ Stop =================", at)) << text;
}

TEST_F(Qd7Process, TestTerminalQuitEndsWithZeroAndRebootWith75) {
    struct Case {
        const char* command;
        int exit_code;
        const char* line;
    };
    for (const Case& c : {Case{"quit", 0, "Terminating phone...\n"}, Case{"reboot", 75, "Restarting phone...\n"}}) {
        qdtest::PtyPair pty;
        ASSERT_TRUE(pty.open());
        ::unlink(work("qd7.log").c_str());
        ASSERT_TRUE(start_at_prompt(pty));
        pty.type(std::string(c.command) + "\n");
        EXPECT_EQ(c.exit_code, wait_exit()) << c.command;
        std::string text = read_text_file(work("qd7.log"));
        EXPECT_NE(std::string::npos, text.find(c.line)) << text;
        EXPECT_EQ(c.exit_code == 75, text.find("[INFO] ***** REBOOTING *****") != std::string::npos) << text;
    }
}

TEST_F(Qd7Process, SysrebootRecordsTheSystemRebootAndEndsWith75) {
    qdtest::PtyPair pty;
    ASSERT_TRUE(pty.open());
    ASSERT_TRUE(start_at_prompt(pty));
    pty.type("sysreboot\n");
    EXPECT_EQ(75, wait_exit());
    std::string text = read_text_file(work("qd7.log"));
    size_t waiting = text.find("Waiting for config saved to flash...");
    size_t calling = text.find("Calling system reboot...");
    ASSERT_NE(std::string::npos, waiting) << text;
    ASSERT_NE(std::string::npos, calling) << text;
    EXPECT_LT(waiting, calling);
    // Ended as a reboot ends it: at once, without the ordered shut-down.
    EXPECT_EQ(std::string::npos, text.find("Restarting phone...")) << text;
    EXPECT_EQ("reboot\n", read_file("/var/run/qd7.reboot"));
}

} // namespace
