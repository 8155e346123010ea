// test-labels: unit pty
// The debug shell: splitting and running command lines, command tables and their
// lookup, the built-in commands, exceptions from handlers, the keyboard log and
// the "system" command.
#include "shell_fixture.h"

#include "core/crash_report_info.h"
#include "core/shell_exec.h"
#include "esl/esl_exception.h"
#include "support/child.h"
#include "support/processes.h"
#include "support/pty.h"
#include "system/sys_utils.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <regex>
#include <stdexcept>
#include <sys/ioctl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace shelltest;

namespace {

// What the recording command saw last: its words and the entry after them.
struct Call {
    int argc = -1;
    std::vector<std::string> words;
    std::string rest;
};
Call last_call;
int calls = 0;

void record_call(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    ++calls;
    last_call = Call();
    last_call.argc = argc;
    for (int i = 0; i < argc; ++i)
        last_call.words.push_back(argv[i]);
    last_call.rest = argv[argc];
    EXPECT_NE(cmd->shell, nullptr);
}

void throw_esl(int, char**, const Shell_Cmnd_Context*) { throw ESL_Exception("boom"); }
void throw_other(int, char**, const Shell_Cmnd_Context*) { throw std::runtime_error("other"); }
void first_dup(int, char**, const Shell_Cmnd_Context*) { TTerminal::active()->printf("first\n"); }
void second_dup(int, char**, const Shell_Cmnd_Context*) { TTerminal::active()->printf("second\n"); }

const Shell_Cmnd test_table[] = {
    {"rec", record_call, "Record the call", nullptr},
    {"boom", throw_esl, "Throw a library exception", nullptr},
    {"other", throw_other, "Throw something else", nullptr},
    {"dup", first_dup, "First of two", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
const Shell_Cmnd second_table[] = {
    {"dup", second_dup, "Second of two", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// Registered during static initialisation, so every shell has it from the start.
void static_command(int, char**, const Shell_Cmnd_Context*) { TTerminal::active()->printf("static ran\n"); }
const Shell_Cmnd static_table[] = {
    {"static_cmd", static_command, "Registered at start", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
Shell_Cmnd_Registrar static_registrar(static_table);

class ShellCommandTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        last_call = Call();
        calls = 0;
        open_terminal();
        shell()->add_command_table(test_table);
    }
};

TEST_F(ShellCommandTest, LinesAreSplitIntoWords) {
    struct Case {
        const char* line;
        int argc; // -1: nothing runs
        std::vector<std::string> words;
    } cases[] = {
        {"rec level 2,sock", 4, {"rec", "level", "2", "sock"}},
        {"  rec\ta,,b  \t c\n", 4, {"rec", "a", "b", "c"}},
        {"rec #a b#", 3, {"rec", "#a", "b#"}},
        {"#rec a", -1, {}},
        {"  # rec", -1, {}},
        {",rec", 1, {"rec"}},
    };
    for (const Case& c : cases) {
        last_call = Call();
        calls = 0;
        shell()->execute(c.line);
        if (c.argc < 0) {
            EXPECT_EQ(calls, 0) << c.line;
            continue;
        }
        EXPECT_EQ(calls, 1) << c.line;
        EXPECT_EQ(last_call.argc, c.argc) << c.line;
        EXPECT_EQ(last_call.words, c.words) << c.line;
        EXPECT_EQ(last_call.rest, c.line) << "the entry after the words is the whole line";
    }
    EXPECT_EQ(drain(), "") << "comments print nothing";
}

TEST_F(ShellCommandTest, TypedLineReachesTheHandler) {
    EXPECT_EQ(command("rec level 2,sock"), "");
    EXPECT_EQ(last_call.argc, 4);
    EXPECT_EQ(last_call.words, (std::vector<std::string>{"rec", "level", "2", "sock"}));
}

TEST_F(ShellCommandTest, AtMostOneHundredWords) {
    std::string line = "rec";
    for (int i = 1; i < 150; ++i)
        line += " w" + std::to_string(i);
    shell()->execute(line.c_str());
    EXPECT_EQ(last_call.argc, 100);
    EXPECT_EQ(last_call.words.back(), "w99");
    EXPECT_EQ(last_call.rest, line);
}

TEST_F(ShellCommandTest, UnknownCommandsAreNamedWithTheWholeLine) {
    EXPECT_EQ(command("HELP"), "Command HELP can't be identified\n");
    EXPECT_EQ(command("hel p"), "Command hel p can't be identified\n");
    EXPECT_EQ(command("100% sure"), "Command 100% sure can't be identified\n");
}

TEST_F(ShellCommandTest, FirstRegisteredTableWinsAndHelpListsBoth) {
    shell()->add_command_table(second_table);
    EXPECT_EQ(command("dup"), "first\n");
    std::string all = command("?");
    EXPECT_NE(all.find(" dup                 First of two\n"), std::string::npos) << all;
    EXPECT_NE(all.find(" dup                 Second of two\n"), std::string::npos) << all;
    EXPECT_EQ(shell()->find_command("dup"), &test_table[3]);
    EXPECT_EQ(shell()->find_command("nothing"), nullptr);
}

TEST_F(ShellCommandTest, ListShowsTablesInRegistrationOrder) {
    std::string all = command("?");
    std::string builtins = " ?                   Print info on all commands. Use: ?\n"
                           " help                Print help on command. Use: help [command-name]\n"
                           " h                   History list\n"
                           " system              Run shell command. Example: system uptime\n";
    EXPECT_EQ(all.find(builtins), 0u) << all;
    size_t stat = all.find(" static_cmd          Registered at start\n");
    size_t dg = all.find(" dg                  Debug group manipulations. 'help dg' - for options\n");
    size_t rec = all.find(" rec                 Record the call\n");
    ASSERT_NE(stat, std::string::npos);
    ASSERT_NE(dg, std::string::npos);
    ASSERT_NE(rec, std::string::npos);
    EXPECT_LT(stat, dg);
    EXPECT_LT(dg, rec);
    EXPECT_EQ(command("static_cmd"), "static ran\n");
}

TEST_F(ShellCommandTest, Help) {
    struct Case {
        const char* line;
        std::string printed;
    } cases[] = {
        {"help", " help                Print help on command. Use: help [command-name]\n"},
        {"help h", " h                   History list\n"},
        {"help nosuch", "No help for command: <nosuch>\n"},
        {"help rec more", " rec                 Record the call\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(command(c.line), c.printed) << c.line;
    std::string dg = command("help dg");
    EXPECT_EQ(dg.find("dg [enable|disable|level|format|save] [level_idx] [[group_name][group_name]...]\n"), 0u)
        << dg;
}

TEST_F(ShellCommandTest, ExceptionsFromHandlersAreReportedAndTheShellGoesOn) {
    EXPECT_EQ(command("boom"), "");
    EXPECT_NE(traced().find("Exception <boom> in command [boom]\n"), std::string::npos) << traced();
    EXPECT_NE(traced().find("[shell] "), std::string::npos) << "through the shell's group";
    EXPECT_EQ(command("other"), "");
    EXPECT_NE(traced().find("Non-Esl Exception raised in command [other]\n"), std::string::npos) << traced();
    EXPECT_EQ(command("rec"), "");
    EXPECT_EQ(calls, 1);
}

TEST_F(ShellCommandTest, RunsFromOtherThreadsNeverOverlap) {
    static std::atomic<int> inside{0};
    static std::atomic<bool> overlapped{false};
    static std::atomic<int> runs{0};
    static const Shell_Cmnd table[] = {
        {"count", [](int, char**, const Shell_Cmnd_Context*) {
             if (inside.fetch_add(1) != 0)
                 overlapped = true;
             std::this_thread::yield();
             ++runs;
             inside.fetch_sub(1);
         },
         "", nullptr},
        {nullptr, nullptr, nullptr, nullptr}};
    shell()->add_command_table(table);
    auto body = [&] {
        for (int i = 0; i < 200; ++i)
            shell()->execute("count");
    };
    std::thread t1(body), t2(body);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(command("count"), "");
    t1.join();
    t2.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(runs, 420);
}

void test_banner() { std::printf("THE BANNER\n"); }

// The terminal runs in a child whose standard output the test reads.
class ShellChildTest : public ShellTest {};

TEST_F(ShellChildTest, EmptyLinePrintsTheStartBannerThenThePrompt) {
    auto r = qdtest::run_in_child([&] {
        open_terminal();
        Shell::set_banner_function(print_start_banner);
        EXPECT_EQ(run("\n"), "\r\n" + prompt());
        EXPECT_EQ(run(" , \n"), " , \r\n" + prompt());
        Shell::set_banner_function(test_banner);
        EXPECT_EQ(run("\n"), "\r\n" + prompt());
        Shell::set_banner_function(nullptr);
        close_terminal();
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    size_t first = r.out.find("SIP desk telephone software\n");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SIP desk telephone software\n", first + 1), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("THE BANNER\n"), std::string::npos) << r.out;
}

TEST_F(ShellCommandTest, PromptCarriesTheDeviceName) {
    EXPECT_EQ(run("rec\n"), "rec\r\nQD7 > ");
    QD::CrashReportInfo::setDeviceName("XY9");
    pty_.type("rec\n");
    EXPECT_EQ(pty_.read_until("XY9 > "), "rec\r\nXY9 > ");
    QD::CrashReportInfo::setDeviceName("QD7");
}

TEST_F(ShellCommandTest, KeyboardLogRecordsEveryKeyAndTheLine) {
    run("rec\n");
    run("\x1b[A\n");
    close_terminal(); // flushes and closes the log
    std::string log = qdtest::read_text_file(root() + "/log//QD7_kbd.log");
    std::string stamp = "\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d";
    std::regex expected("\n------------ created " + stamp + " ------------\n\n" +
                        "\\[" + stamp + " k:\\d+\\] 0x72\n" + "\\[" + stamp + " k:\\d+\\] 0x65\n" +
                        "\\[" + stamp + " k:\\d+\\] 0x63\n" + "\\[" + stamp + " k:\\d+\\] 0xa\n" +
                        "\nrec\n\n" + "\\[" + stamp + " k:\\d+\\] 0x5b41\n" + "\\[" + stamp +
                        " k:\\d+\\] 0xa\n" + "\nrec\n\n");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
    struct stat st;
    ASSERT_EQ(::stat((root() + "/log/QD7_kbd.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ShellCommandTest, KeyboardLogIsAppendedAndNeverFollowsALink) {
    close_terminal();
    std::string target = root() + "/elsewhere";
    qdtest::write_text_file(target, "kept\n");
    ASSERT_EQ(::symlink(target.c_str(), (root() + "/log/QD7_kbd.log").c_str()), 0);
    open_terminal();
    EXPECT_EQ(run("h\n"), "h\r\nHistory:\n 1. h\n" + prompt());
    close_terminal();
    EXPECT_EQ(qdtest::read_text_file(target), "kept\n");

    ::unlink((root() + "/log/QD7_kbd.log").c_str());
    qdtest::write_text_file(root() + "/log/QD7_kbd.log", "earlier\n");
    open_terminal();
    run("h\n");
    close_terminal();
    std::string log = qdtest::read_text_file(root() + "/log/QD7_kbd.log");
    EXPECT_EQ(log.find("earlier\n\n------------ created "), 0u) << log;
}

TEST_F(ShellCommandTest, SystemRunsTheTextAfterTheCommandWord) {
    std::string out1 = root() + "/one", out2 = root() + "/two";
    EXPECT_EQ(command("system echo one > " + out1), "");
    EXPECT_EQ(qdtest::read_text_file(out1), "one\n");
    // Blanks before the word do not move the cut into the command.
    EXPECT_EQ(command("   system   echo two,three > " + out2), "");
    EXPECT_EQ(qdtest::read_text_file(out2), "two,three\n");
}

// While "system" runs a command the shell's tables stay usable, and stopping the
// shell ends the command (its whole process group) instead of waiting for it.
TEST_F(ShellCommandTest, StoppingTheShellEndsARunningSystemCommand) {
    const std::string pid_file = root() + "/pid";
    pty_.type("system echo $$ > " + pid_file + "; sleep 1000\n");
    pid_t sh = 0;
    for (int i = 0; i < 1000 && sh == 0; ++i) {
        std::string text = qdtest::read_text_file(pid_file);
        if (!text.empty() && text.back() == '\n')
            sh = static_cast<pid_t>(std::stol(text));
        else
            ::usleep(10 * 1000);
    }
    ASSERT_GT(sh, 0) << "the command did not start";

    std::atomic<bool> looked_up{false}, closed{false};
    Shell* running = shell();
    std::thread lookup([&] {
        EXPECT_NE(running->find_command("help"), nullptr);
        looked_up = true;
    });
    for (int i = 0; i < 500 && !looked_up; ++i)
        ::usleep(10 * 1000);
    EXPECT_TRUE(looked_up.load()) << "the lookup waited for the command";
    std::thread closer([&] {
        lookup.join();
        close_terminal();
        closed = true;
    });
    for (int i = 0; i < 1000 && !closed; ++i)
        ::usleep(10 * 1000);
    EXPECT_TRUE(closed.load()) << "the stop waited for the command";
    if (!closed) { // let the old behaviour finish
        ::kill(-sh, SIGKILL);
        ::kill(sh, SIGKILL);
    }
    closer.join();
    EXPECT_NE(0, ::kill(sh, 0)) << "the command's shell is gone";
    // The rest of the group (the sleep) ends too; its new parent reaps it.
    bool group_gone = false;
    for (int i = 0; i < 1000 && !(group_gone = ::kill(-sh, 0) != 0); ++i)
        ::usleep(10 * 1000);
    EXPECT_TRUE(group_gone) << "its process group is gone";
}

// A command starts with descriptors 0-2 alone, no signal blocked and none
// ignored, whatever the program holds (its sockets, SIGPIPE ignored) and the
// shell's thread blocks; what it leaves running in the background, after the
// command has returned, ends with the program (its shut-down, a restart, a
// reboot), as the "sh" command's does.
TEST_F(ShellCommandTest, SystemCommandsStartCleanAndWhatTheyLeaveInTheBackgroundEndsWithTheProgram) {
    // In a process of its own, started afresh: the end is for the rest of the
    // process, and a child forked from this one, which has the shell's thread,
    // may not allocate.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [this] {
        const std::vector<std::string> sleep = {"sleep", "30." + std::to_string(::getpid())};
        const int socket = ::socket(AF_INET, SOCK_DGRAM, 0); // open across an exec
        EXPECT_GE(socket, 0);
        std::signal(SIGPIPE, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal : {SIGINT, SIGTERM, SIGCONT, SIGWINCH})
            sigaddset(&blocked, signal);
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        // Its output nowhere: one left running holds none of the test's pipes.
        shell()->execute(("system sleep " + sleep[1] + " > /dev/null 2>&1 &").c_str());
        std::vector<pid_t> found;
        for (int i = 0; i < 500 && (found = qdtest::processes_with_command(sleep)).empty(); ++i)
            ::usleep(10 * 1000);
        EXPECT_EQ(1u, found.size()) << "the command's program never ran";
        const std::string unclean = found.empty() ? "" : qdtest::unclean_start(found[0]);
        EXPECT_EQ("", unclean);
        QD::ShellChildGuard::instance()->EndCommands();
        bool gone = false;
        for (int i = 0; i < 500 && !(gone = qdtest::processes_with_command(sleep).empty()); ++i)
            ::usleep(10 * 1000);
        EXPECT_TRUE(gone) << "the command's program outlived the end";
        qdtest::kill_processes_with_command(sleep); // what a fault left
        if (::testing::Test::HasFailure()) // the output a death test shows
            std::fprintf(stderr, "found %zu, started with \"%s\", %s\n", found.size(), unclean.c_str(),
                         gone ? "ended with the program" : "outlived the program");
        qdtest::exit_with_test_status();
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

// The program's end gives a running "system" command SIGTERM and 2 s to end by
// itself; what is left then, what it put in the background included, is killed.
TEST_F(ShellCommandTest, TheProgramsEndGivesARunningSystemCommandSigtermAndItsTimeThenKillsWhatIsLeft) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::string> sleep = {"sleep", "30." + std::to_string(::getpid())};
    const std::string outlives = "trap 'echo term >> $M' TERM; (trap '' TERM; exec " + sleep[0] + " " + sleep[1] +
                                 ") > /dev/null 2>&1 & echo $$ > $P; while :; do sleep 0.05; done";
    const struct Case {
        const char* what;
        std::string command;  // writes its number to $P as it starts, "term" to $M at SIGTERM
        bool signalled_first; // the program got SIGTERM before its end: the shell sends its own
    } cases[] = {
        {"a command that ends at SIGTERM",
         "trap 'echo term >> $M; exit 0' TERM; echo $$ > $P; " + sleep[0] + " " + sleep[1] + " & wait", false},
        {"a command that outlives SIGTERM, and a background of it that ignores SIGTERM", outlives, false},
        {"the same, the program signalled first", outlives, true},
    };
    for (const Case& c : cases) {
        const std::string mark = root() + "/mark", pid_file = root() + "/pid";
        auto body = [&] {
            std::thread running([&] {
                shell()->execute(("system M=" + mark + "; P=" + pid_file + "; " + c.command).c_str());
            });
            pid_t sh = 0;
            for (int i = 0; i < 1000 && sh <= 0; ++i) {
                const std::string text = qdtest::read_text_file(pid_file);
                if (!text.empty() && text.back() == '\n')
                    sh = static_cast<pid_t>(std::stol(text));
                else
                    ::usleep(10 * 1000);
            }
            EXPECT_GT(sh, 0) << "the command did not start";
            if (c.signalled_first) {
                termination_handler(SIGTERM);
                for (int i = 0; i < 500 && qdtest::read_text_file(mark).empty(); ++i)
                    ::usleep(10 * 1000);
            }
            QD::ShellChildGuard::instance()->EndCommands();
            running.join();
            const std::string marked = qdtest::read_text_file(mark);
            EXPECT_EQ("term\n", marked) << "the command got no SIGTERM, or more than one";
            bool gone = false;
            for (int i = 0; i < 500 && !(gone = qdtest::processes_with_command(sleep).empty()); ++i)
                ::usleep(10 * 1000);
            EXPECT_TRUE(gone) << "the command's background outlived the end";
            EXPECT_NE(0, ::kill(sh, 0)) << "the command outlived the end";
            qdtest::kill_processes_with_command(sleep); // what a fault left
            if (::testing::Test::HasFailure()) // the output a death test shows
                std::fprintf(stderr, "%s: it wrote \"%s\", and %s\n", c.what, marked.c_str(),
                             gone ? "its background ended" : "its background outlived the end");
            qdtest::exit_with_test_status();
        };
        EXPECT_EXIT(body(), testing::ExitedWithCode(0), "") << c.what;
    }
}

// A command that reads or sets the terminal that controls the program (the
// console under scripts/run --console) ends as it would in a shell of its own:
// it is not a background job of that terminal, which the terminal would stop.
TEST_F(ShellCommandTest, SystemCommandsReadAndSetTheConsoleThatControlsTheProgram) {
    const std::string out = root() + "/console";
    qdtest::ChildOptions options;
    options.timeout_ms = 15000; // a stopped command keeps the shell waiting
    auto r = qdtest::run_in_child([&] {
        qdtest::PtyPair console;
        ASSERT_TRUE(console.open());
        ASSERT_TRUE(console.type("typed\n"));
        // The console becomes this process's controlling terminal and its input.
        ASSERT_GE(::setsid(), 0);
        ASSERT_EQ(::ioctl(console.slave, TIOCSCTTY, 0), 0);
        ASSERT_EQ(::dup2(console.slave, STDIN_FILENO), STDIN_FILENO);
        shell()->execute(("system read x; echo \"read $? $x\" > " + out).c_str());
        shell()->execute(("system stty sane; echo \"stty $?\" >> " + out).c_str());
        qdtest::exit_with_test_status();
    }, options);
    EXPECT_TRUE(r.ok()) << (r.timed_out ? "the shell waited for a stopped command" : r.err);
    EXPECT_EQ(qdtest::read_text_file(out), "read 0 typed\nstty 0\n");
}

TEST_F(ShellCommandTest, SystemRunsAsTheRealUserNotARaisedOne) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hold a raised effective identity";
    // The command, as user 65534, writes into a folder of the test's own that
    // everyone may write to; it names its file from there, so the folders above
    // (TMPDIR may be the owner's only) need not let it through.
    std::string dir = qdtest::make_temp_dir("qdsys");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    std::string out = dir + "/ids";
    auto r = qdtest::run_in_child([&] {
        ASSERT_EQ(::chdir(dir.c_str()), 0);
        // Real ids 65534, effective ids root: as inside a temporary switch to root.
        ASSERT_EQ(::setresgid(65534, 0, 0), 0);
        ASSERT_EQ(::setresuid(65534, 0, 0), 0);
        shell()->execute("system id -u > ids; id -g >> ids");
        EXPECT_EQ(::geteuid(), 0u) << "the caller keeps its identity";
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(qdtest::read_text_file(out), "65534\n65534\n");
    qdtest::remove_tree(dir);
}

} // namespace
