// test-labels: unit pty
// The program qd7 as a process: its log file by instance, the size limit and mode
// of that file, the banner and stop lines, and the exit codes of the quit and
// restart requests (signals and test-terminal commands), and the system reboot
// asked from the test terminal.
#include "app/qd7_exec.h"
#include "support/pty.h"
#include "support/sim_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using qdtest::read_text_file;
using qdtest::write_text_file;

class Qd7Process : public qdtest::SimRootTest {
protected:
    void SetUp() override {
        SimRootTest::SetUp();
        make_dirs("/work");
        make_dirs("/proc");
        // A phone booted with a serial console: the log device copies to stderr.
        write_file("/proc/cmdline", "console=ttyS0,115200\n");
        write_file("/proc/cpuinfo", "machine : TOVD5\n");
    }
    void TearDown() override {
        kill_left_over();
        SimRootTest::TearDown();
    }

    void kill_left_over() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    std::string work(const std::string& name) const { return path("/work/" + name); }

    // Starts qd7 in the work folder; standard input from tty_fd, else /dev/null;
    // standard error into the file "stderr" there.
    void start(const std::vector<const char*>& args, int tty_fd = -1) {
        kill_left_over();
        std::string dir = path("/work");
        std::string err = work("stderr");
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            if (::chdir(dir.c_str()) != 0)
                ::_exit(126);
            int in = tty_fd >= 0 ? tty_fd : ::open("/dev/null", O_RDONLY);
            ::dup2(in, STDIN_FILENO);
            if (tty_fd >= 0)
                ::dup2(tty_fd, STDOUT_FILENO);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
            qdtest::exec_qd7(args);
        }
    }

    // Waits (at most 20 s) until the file holds text.
    bool wait_for(const std::string& file, const std::string& text) const {
        for (int i = 0; i < 400; ++i) {
            if (read_text_file(file).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The exit code, -1 when it did not end by exit() within 20 s.
    int wait_exit() {
        for (int i = 0; i < 400; ++i) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    // Starts, waits until the phone runs, stops it with SIGTERM: the exit code.
    int run_until_term(const std::vector<const char*>& args, const std::string& log) {
        start(args);
        EXPECT_TRUE(wait_for(work(log), "Starting phone")) << log;
        ::kill(pid_, SIGTERM);
        return wait_exit();
    }

    // Starts qd7 on the terminal and waits until its test terminal prompts. The
    // terminal discards what was typed before it was set up: Enter until the
    // shell answers with its prompt.
    bool start_at_prompt(qdtest::PtyPair& pty) {
        start({}, pty.slave);
        if (!wait_for(work("qd7.log"), "Starting phone"))
            return false;
        for (int i = 0; i < 80; ++i) {
            pty.type("\n");
            if (pty.read_until("QD7 > ", 250).find("QD7 > ") != std::string::npos)
                return true;
        }
        return false;
    }

    pid_t pid_ = -1;
};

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
        EXPECT_EQ(0, run_until_term(c.args, c.log)) << c.log;
        std::string text = read_text_file(work(c.log));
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
