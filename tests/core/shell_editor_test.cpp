// test-labels: unit pty
// The shell's line editor as a user meets it on the terminal: keys, escape
// sequences, the echo of every change, history recall, TAB completion, full
// lines and the end of the input.
#include "shell_fixture.h"

#include <string>
#include <thread>
#include <vector>

using namespace shelltest;

namespace {

const std::string LEFT = "\x1b[D", RIGHT = "\x1b[C", UP = "\x1b[A", DOWN = "\x1b[B", DELETE = "\x1b[3~";
const std::string ESCESC = "\x1b\x1b";
const std::string sBS(1, BS), sDEL(1, DEL), sBEL(1, BEL);

std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i)
        r += s;
    return r;
}

// What the shell prints after Enter for a line no command takes.
std::string unknown(const std::string& line) {
    return line.empty() ? std::string() : "Command " + line + " can't be identified\n";
}

struct EditCase {
    const char* what;
    std::string keys;
    std::string echo; // before the Enter
    std::string line; // what the shell then runs
};

class EditorTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        open_terminal();
    }
    void check(const std::vector<EditCase>& cases) {
        for (const EditCase& c : cases)
            EXPECT_EQ(run(c.keys + "\n"), c.echo + "\r\n" + unknown(c.line) + prompt()) << c.what;
    }
    // Types text from another thread while this one reads: long input must not
    // block on a full terminal.
    std::string run_long(const std::string& text) {
        std::thread writer([&] { pty_.type(text); });
        std::string got = pty_.read_until(prompt(), 10000);
        writer.join();
        return got;
    }
};

class BackspaceEditorTest : public EditorTest {
protected:
    char erase_char() const override { return BS; }
};

TEST_F(EditorTest, KeysAndTheirEcho) {
    check({
        {"insert before b", "abc" + LEFT + LEFT + "X", "abc" + sBS + sBS + " bc" + repeat(sBS, 3) + "X", "aXbc"},
        {"left at the start", LEFT + "x", sBEL + "x", "x"},
        {"right at the end", "a" + RIGHT, "a" + sBEL, "a"},
        {"right over a character", "ab" + LEFT + LEFT + RIGHT + "X", "ab" + sBS + sBS + "a" + " b" + sBS + sBS + "X",
         "aXb"},
        {"DEL erases before the cursor", "abc" + LEFT + sDEL, "abc" + sBS + sBS + "c " + sBS + sBS, "ac"},
        {"Delete erases under the cursor", "abc" + LEFT + LEFT + DELETE,
         "abc" + sBS + sBS + "b" + sBS + "c " + sBS + sBS, "ac"},
        {"BS does nothing", "ab" + sBS, "ab", "ab"},
        {"DEL with nothing before", sDEL + "a", sBEL + "a", "a"},
        {"Delete at the end", "a" + DELETE, "a" + sBEL, "a"},
        {"ESC ESC empties the buffer, not the screen", "abc" + ESCESC + "d", "abcd", "d"},
        {"unknown sequence", "\x1bOA", "undefined input: 0x4f00\nA", "A"},
        {"unknown escape of the bracket kind", "\x1b[Zb", "undefined input: 0x5b5a\nb", "b"},
        {"control character", "\x01" "a", "undefined input: 0x1\na", "a"},
        {"percent signs", "100%s%n", "100%s%n", "100%s%n"},
    });
}

TEST_F(BackspaceEditorTest, EraseKeysFollowTheTerminalsEraseCharacter) {
    check({
        {"BS erases before the cursor", "abc" + sBS, "abc" + sBS + " " + sBS, "ab"},
        {"DEL erases under the cursor", "abc" + LEFT + LEFT + sDEL, "abc" + sBS + sBS + "b" + sBS + "c " + sBS + sBS,
         "ac"},
        {"Delete does nothing", "ab" + DELETE, "ab", "ab"},
        {"BS at the start", sBS + "a", sBEL + "a", "a"},
    });
}

TEST_F(EditorTest, CarriageReturnEndsALineThroughTheTerminalsTranslation) {
    EXPECT_EQ(run("ab\r"), "ab\r\n" + unknown("ab") + prompt());
}

TEST_F(EditorTest, FullLineRingsTheBellAndNeverOverflows) {
    std::string full(2047, 'a');
    std::string got = run_long(full + "bcd" + LEFT + "x" + "\n");
    EXPECT_EQ(got, full + repeat(sBEL, 3) + sBS + sBEL + "\r\n" + unknown(full) + prompt());
    // A full line comes back from the history whole.
    got = run_long(UP + "\n");
    EXPECT_EQ(got, full + "\r\n" + unknown(full) + prompt());
    // Much longer input: every character past the limit only rings.
    got = run_long(std::string(3000, 'z') + "\n");
    EXPECT_EQ(got, std::string(2047, 'z') + repeat(sBEL, 953) + "\r\n" + unknown(std::string(2047, 'z')) + prompt());
}

TEST_F(EditorTest, HistoryRecall) {
    // Up with nothing stored wipes what was typed.
    EXPECT_EQ(run("abc" + UP + "\n"), "abc" + repeat(sBS + " " + sBS, 3) + "\r\n" + prompt());
    run("one\n");
    run("two\n");
    std::string wipe3 = repeat(sBS + " " + sBS, 3);
    // Up, Up, Up: two, one, one again (the oldest stays).
    EXPECT_EQ(run(UP + UP + UP + "\n"), "two" + wipe3 + "one" + wipe3 + "one" + "\r\n" + unknown("one") + prompt());
    // Down past the newest gives an empty line.
    EXPECT_EQ(run(UP + DOWN + "\n"), "one" + wipe3 + "\r\n" + prompt());
    // The empty line was not stored, and the next Up starts from the newest.
    EXPECT_EQ(run(UP + "\n"), "one\r\n" + unknown("one") + prompt());
    EXPECT_EQ(command("h"), "History:\n 1. one\n 2. two\n 3. one\n 4. one\n 5. h\n");
    // The cursor in the middle of a recalled line: the rest is stepped over first.
    EXPECT_EQ(run(UP + UP + LEFT + UP + "\n"), std::string("h") + wipe3.substr(0, 3) + "one" + sBS + "e" +
                                                     wipe3 + "one\r\n" + unknown("one") + prompt());
}

TEST_F(EditorTest, HistoryKeepsTheLastTwentyLines) {
    for (int i = 1; i <= 24; ++i)
        run("line" + std::to_string(i) + "\n");
    std::string expected = "History:\n";
    for (int i = 1; i <= 19; ++i)
        expected += (i < 10 ? " " : "") + std::to_string(i) + ". line" + std::to_string(i + 5) + "\n";
    expected += "20. h\n";
    EXPECT_EQ(command("h"), expected);
    // Going back stops at the oldest kept line.
    std::string keys = repeat(UP, 25);
    std::string got = run(keys + "\n");
    EXPECT_NE(got.find("\r\n" + unknown("line6")), std::string::npos) << got;
}

TEST_F(EditorTest, TabCompletesCommandNames) {
    static const Shell_Cmnd table[] = {
        {"alpha1", nullptr, "", nullptr},
        {"alpha2", nullptr, "", nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };
    shell()->add_command_table(table);
    // One match: the name and a blank.
    EXPECT_EQ(run("he\t\n"), "he" + repeat(sBS + " " + sBS, 2) + "help " + "\r\n" +
                                 " help                Print help on command. Use: help [command-name]\n" + prompt());
    // Several: listed, and the line becomes their common beginning.
    std::string listed = "h\r\nhelp\th\t\r\n" + prompt() + "h" + "\r\n" + prompt();
    pty_.type("h\t" + ESCESC + "\n");
    EXPECT_EQ(pty_.read_until(listed), listed);
    listed = "al\r\nalpha1\talpha2\t\r\n" + prompt() + "alpha" + "\r\n" + prompt();
    pty_.type("al\t" + ESCESC + "\n");
    EXPECT_EQ(pty_.read_until(listed), listed);
    // No match: nothing at all.
    EXPECT_EQ(run("zz\t" + ESCESC + "\n"), "zz\r\n" + prompt());
    // An empty line lists every command of every table.
    listed = "\r\n?\thelp\th\tsystem\tdg\talpha1\talpha2\t\r\n" + prompt() + "\r\n" + prompt();
    pty_.type("\t" + ESCESC + "\n");
    EXPECT_EQ(pty_.read_until(listed), listed);
}

TEST_F(EditorTest, EndOfInputEndsTheShell) {
    EXPECT_EQ(run("h\n"), "h\r\nHistory:\n 1. h\n" + prompt());
    pty_.type("ab\x1b");
    pty_.read_until("ab");
    ::close(pty_.master);
    pty_.master = -1;
    EXPECT_TRUE(esltest::wait_until([&] { return shell()->is_stopped(); }));
    EXPECT_NE(traced().find("Shell ESL_Exception 'End of file'\n"), std::string::npos) << traced();
    // Output still works, and the terminal goes away cleanly.
    term_->printf("still here\n");
}

// A stop while the shell waits for the rest of an escape sequence still ends it.
TEST_F(EditorTest, StopInsideAnEscapeSequence) {
    EXPECT_EQ(run("h\n"), "h\r\nHistory:\n 1. h\n" + prompt());
    pty_.type("\x1b");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close_terminal();
    EXPECT_EQ(TTerminal::active_or_null(), nullptr);
}

} // namespace
