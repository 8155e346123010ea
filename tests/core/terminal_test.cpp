// test-labels: unit pty
// The debug terminal: raw mode and its restoration, the erase character, whole
// output per call from several threads, interrupted waits and input that is not a
// terminal.
#include "shell_fixture.h"

#include "support/child.h"

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

using namespace shelltest;

namespace {

class TerminalTest : public ShellTest {};

class BackspaceTerminalTest : public ShellTest {
protected:
    char erase_char() const override { return BS; }
};

TEST_F(TerminalTest, DelAsEraseCharacterAndRawModeUntilDestroyed) {
    open_terminal();
    EXPECT_FALSE(term_->erase_is_backspace());
    EXPECT_EQ(TTerminal::active(), term_);

    struct termios now;
    ASSERT_EQ(::tcgetattr(pty_.slave, &now), 0);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(now.c_cc[VMIN], 1);
    EXPECT_EQ(now.c_cc[VTIME], 0);
    EXPECT_NE(now.c_iflag & ICRNL, 0u) << "input translation stays";

    close_terminal();
    EXPECT_EQ(TTerminal::active_or_null(), nullptr);
    ASSERT_EQ(::tcgetattr(pty_.slave, &now), 0);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    EXPECT_EQ(now.c_cc[VERASE], DEL);
}

// A stop that comes right after the shell thread started, or while it is between
// two keys, is never lost.
TEST_F(TerminalTest, RepeatedStartAndStop) {
    for (int i = 0; i < 100; ++i) {
        open_terminal();
        if (i % 2)
            pty_.type("h\n");
        close_terminal();
    }
    EXPECT_EQ(TTerminal::active_or_null(), nullptr);
}

TEST_F(BackspaceTerminalTest, BsAsEraseCharacter) {
    open_terminal();
    EXPECT_TRUE(term_->erase_is_backspace());
}

TEST_F(TerminalTest, PrintsFromTwoThreadsNeverMixWithinACall) {
    open_terminal();
    const int kLines = 200;
    const std::string a(300, 'a'), b(300, 'b');
    std::atomic<bool> go{false};
    auto writer = [&](const std::string& text) {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < kLines; ++i)
            term_->printf("%s\n", text.c_str());
    };
    std::thread t1(writer, a), t2(writer, b);
    go = true;
    std::string got;
    size_t want = 2u * kLines * (a.size() + 1);
    for (int round = 0; round < 100 && got.size() < want; ++round)
        got += pty_.read_until("\x01never", 50);
    t1.join();
    t2.join();
    ASSERT_EQ(got.size(), want);
    int lines_a = 0, lines_b = 0;
    for (size_t pos = 0; pos < got.size();) {
        size_t end = got.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = got.substr(pos, end - pos);
        if (line == a)
            ++lines_a;
        else if (line == b)
            ++lines_b;
        else
            FAIL() << "mixed line: " << line;
        pos = end + 1;
    }
    EXPECT_EQ(lines_a, kLines);
    EXPECT_EQ(lines_b, kLines);
}

TEST_F(TerminalTest, PutcAndPutsWriteAsGiven) {
    open_terminal();
    EXPECT_EQ(term_->putc('x'), 'x');
    EXPECT_GE(term_->puts("100% done\n"), 0);
    term_->printf("%d%%\n", 5);
    EXPECT_EQ(pty_.read_until("5%\n"), "x100% done\n5%\n");
}

TEST_F(TerminalTest, InputReadyOnlyWhenAByteWaits) {
    // A terminal whose shell is busy is needed so that the shell does not take the
    // byte first: a command that blocks until the test lets it go.
    static std::atomic<int> phase{0};
    static const Shell_Cmnd table[] = {
        {"wait", [](int, char**, const Shell_Cmnd_Context*) {
             phase = 1;
             while (phase == 1)
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
         },
         "", nullptr},
        {nullptr, nullptr, nullptr, nullptr}};
    open_terminal();
    shell()->add_command_table(table);
    pty_.type("wait\n");
    ASSERT_TRUE(esltest::wait_until([] { return phase == 1; }));
    EXPECT_FALSE(term_->input_ready());
    pty_.type("x");
    EXPECT_TRUE(esltest::wait_until([&] { return term_->input_ready(); }));
    phase = 2;
    EXPECT_EQ(pty_.read_until(prompt() + "x"), "wait\r\n" + prompt() + "x");
}

// A wake-up of the shell thread interrupts its wait for a key: tgetc reports it on
// standard output and gives no key, and the shell goes on reading.
TEST_F(TerminalTest, InterruptedWaitGivesNoKeyAndTheShellGoesOn) {
    auto r = qdtest::run_in_child([&] {
        open_terminal();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        shell()->wakeup();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(command("h"), "History:\n 1. h\n");
        close_terminal();
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(r.out.find("TTerminal::tgetc interrupted\n"), std::string::npos) << r.out;
}

// Input that is not a terminal: nothing to set or restore, DEL erases, and the
// end of that input ends the shell thread.
TEST_F(TerminalTest, InputThatIsNoTerminal) {
    auto r = qdtest::run_in_child([&] {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        FILE* in = ::fdopen(fds[0], "r");
        {
            TTerminal term(in, out_);
            EXPECT_FALSE(term.erase_is_backspace());
            const char text[] = "ab\x7f" "c\n";
            ASSERT_EQ(::write(fds[1], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
            ::close(fds[1]);
            EXPECT_EQ(pty_.read_until("Command ac can't be identified\n" + prompt()),
                      std::string("ab\b \b") + "c\r\nCommand ac can't be identified\n" + prompt());
            EXPECT_TRUE(esltest::wait_until([&] { return term.shell()->is_stopped(); }));
        }
        EXPECT_NE(traced().find("Shell ESL_Exception 'End of file'\n"), std::string::npos) << traced();
        std::fclose(in);
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out, "Could not set attributes for terminal\n");
}

} // namespace
