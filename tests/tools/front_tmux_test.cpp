// test-labels: netns peer pty slow
// scripts/run on a real terminal (a tmux pane) in a network namespace of the
// test: the front-end draws the phone idling with the glass's texts, a call from
// baresip rings with the caller shown and line 1's LED blinking, space lifts the
// handset and answers, the in-call screen's time runs, space hangs up and
// baresip ends the call; typed digits reach the dial screen while keys the phone
// does not have are ignored; any key closes the key map and does nothing else; a
// terminal too small says so; the strings of shifted function keys and keys with
// Alt do nothing, and digits typed a while after Alt+[ are dialled;
// Ctrl-C stops the phone.
#include "app/qd7_process_fixture.h"
#include "support/baresip_process.h"
#include "support/sound_recording.h"
#include "support/tmux_server.h"

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qdtest::read_text_file;

const char kPane[] = "front";

class FrontTmux : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        for (const char* program : {"/usr/bin/tmux", "/usr/bin/nsenter", qdtest::kBaresipPath})
            if (::access(program, X_OK) != 0)
                GTEST_SKIP() << program << " is missing";
        // scripts/run seeds the root as on a first start.
        ::unlink(path("/proc/cpuinfo").c_str());
        ::unlink(path("/proc/cmdline").c_str());
        ASSERT_TRUE(use_shared_network());
        tmux_.reset(new qdtest::TmuxServer(path("/tmux.sock")));
    }
    // scripts/run with the arguments (e.g. "--console") in the pane. With
    // report_status, the pane's shell runs it and then prints "run ended with status N":
    // tmux can miss the exit of the pane's own process on a loaded machine (its
    // pane stays up with the process a zombie until another SIGCHLD comes), while
    // the shell's own wait for its child cannot.
    void launch(const std::string& arguments = "", bool report_status = false) {
        std::string build = QD7_BINARY;
        build = build.substr(0, build.rfind('/'));
        std::string command = "nsenter --net=" + netns_path() + " env QD_RUN_ROOT=" + root() +
                              " QD_RUN_BUILD=" + build + " " + QD_SOURCE_DIR + "/scripts/run" +
                              (arguments.empty() ? "" : " " + arguments);
        if (report_status)
            command += "; echo \"run ended with status $?\"";
        ASSERT_EQ(0, tmux_->run({"new-session", "-d", "-x", "80", "-y", "24", "-s", kPane, command, ";", "set-option",
                                 "-t", kPane, "remain-on-exit", "on"}));
    }
    // The pane with all of its history.
    std::string history() const {
        std::string text;
        tmux_->run({"capture-pane", "-p", "-J", "-S", "-", "-t", kPane}, &text);
        return text;
    }
    // Waits until the pane's history holds the text.
    bool history_shows(const std::string& text, std::string* screen, int timeout_ms = 20000) const {
        for (int waited = 0; waited <= timeout_ms; waited += 100) {
            *screen = history();
            if (screen->find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Ctrl-C, and the run script's line that the phone ended cleanly.
    void stop_with_ctrl_c() {
        keys({"C-c"});
        std::string screen;
        EXPECT_TRUE(history_shows("qd7 ended with exit code 0", &screen, 30000)) << screen << log();
    }
    void TearDown() override {
        if (tmux_)
            tmux_->run({"send-keys", "-t", kPane, "C-c"});
        tmux_.reset();
        Qd7Process::TearDown();
    }

    std::string pane() const {
        std::string text;
        tmux_->run({"capture-pane", "-p", "-t", kPane}, &text);
        return text;
    }
    // The glass's text rows as the pane shows them ("" when not shown).
    std::string text_row(const std::string& screen, int row) const {
        const std::string mark = row == 0 ? " Text:  [" : "        [";
        size_t at = screen.find(mark);
        if (row == 1 && at != std::string::npos)
            at = screen.find(mark, screen.find(" Text:  ["));
        if (at == std::string::npos || screen.size() < at + mark.size() + 14)
            return "";
        return screen.substr(at + mark.size(), 14);
    }
    // Waits (at most timeout_ms) until the pane shows something that pred accepts.
    template <class Pred>
    bool pane_until(Pred pred, std::string* screen, int timeout_ms = 20000) const {
        for (int waited = 0; waited <= timeout_ms; waited += 100) {
            *screen = pane();
            if (pred(*screen))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    bool pane_shows(const std::string& text, std::string* screen, int timeout_ms = 20000) const {
        return pane_until([&](const std::string& s) { return s.find(text) != std::string::npos; }, screen,
                          timeout_ms);
    }
    void keys(const std::vector<std::string>& names) {
        std::vector<std::string> args = {"send-keys", "-t", kPane};
        args.insert(args.end(), names.begin(), names.end());
        ASSERT_EQ(0, tmux_->run(args));
    }
    std::string log() const { return read_text_file(path("/log/qd7.log")); }
    // Waits (at most timeout_ms) until pred holds.
    template <class Pred>
    static bool until(Pred pred, int timeout_ms = 15000) {
        for (int waited = 0; waited <= timeout_ms; waited += 100) {
            if (pred())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // The last half second of the earpiece's sound file holds more than silence.
    bool earpiece_sounds() const {
        qdtest::SoundRecording sound;
        std::string why;
        if (!qdtest::read_sound_recording(path("/sound/earpiece.wav"), &sound, &why))
            return false;
        for (int16_t sample : sound.last(0.5))
            if (sample > 1000 || sample < -1000)
                return true;
        return false;
    }

    std::unique_ptr<qdtest::TmuxServer> tmux_;
};

TEST_F(FrontTmux, ThePhoneIdlesRingsAnswersHangsUpAndDialsFromTheTerminal) {
    launch();
    std::string screen;
    // Idle: the pane's text rows are the glass's, with the clock on them.
    ASSERT_TRUE(wait_for(path("/log/qd7.log"), "Startup complete.")) << log() << pane();
    ASSERT_TRUE(pane_until(
        [&](const std::string& s) {
            const std::string glass = ask_hwsim("lcd");
            return glass.rfind("OK [", 0) == 0 && !text_row(s, 1).empty() &&
                   glass.substr(4, 14) == text_row(s, 0) && glass.substr(21, 14) == text_row(s, 1) &&
                   text_row(s, 1).find_first_not_of(' ') != std::string::npos;
        },
        &screen))
        << screen << ask_hwsim("lcd");
    EXPECT_NE(std::string::npos, screen.find("Hook: on its hook")) << screen;
    // The start-up's running light ends; line 1 stays dark.
    EXPECT_TRUE(pane_shows("Line 1: idle", &screen)) << screen;
    // Phone log lines stay off the terminal.
    EXPECT_EQ(std::string::npos, screen.find("Startup complete")) << screen;

    // baresip calls the phone: line 1's ringing view, line 1 blinking red. (The
    // call screens name the party of the To's display name, which baresip's
    // call does not carry, so the view holds the line number alone.)
    qdtest::BaresipOptions options;
    options.user = "2002";
    options.netns = netns_path();
    options.net_interface = "127.0.0.1"; // the namespace has only its loopback
    qdtest::BaresipProcess far(options);
    ASSERT_TRUE(far.start()) << far.log();
    bool ok = false;
    far.command("dial", "sip:100@127.0.0.1:5060", &ok);
    ASSERT_TRUE(ok) << far.log();
    ASSERT_TRUE(pane_until(
        [&](const std::string& s) {
            return text_row(s, 0).rfind("1 ", 0) == 0 && s.find("Line 1: ringing") != std::string::npos;
        },
        &screen))
        << screen << far.log();

    // Space lifts the handset: the call is answered and its time runs.
    keys({"Space"});
    ASSERT_TRUE(far.wait_log("Call established", 10000)) << far.log() << pane();
    ASSERT_TRUE(pane_shows("Hook: lifted", &screen)) << screen;
    const std::regex running(".*[0-9][0-9] [0-9][0-9].*");
    ASSERT_TRUE(pane_until([&](const std::string& s) { return std::regex_match(text_row(s, 1), running); }, &screen))
        << screen;
    const std::string first = text_row(screen, 1);
    EXPECT_TRUE(pane_until(
        [&](const std::string& s) {
            const std::string now = text_row(s, 1);
            return std::regex_match(now, running) && now != first;
        },
        &screen))
        << first << "\n" << screen;
    EXPECT_TRUE(pane_shows("Line 1: in use", &screen)) << screen;

    // Space puts it back: the call ends at baresip.
    keys({"Space"});
    EXPECT_TRUE(far.wait_log("terminated", 10000) || far.wait_log("session closed", 1000)) << far.log();
    ASSERT_TRUE(pane_shows("Line 1: idle", &screen)) << screen;
    far.stop();

    // "?" shows the key map; any key closes it and does nothing else: one the
    // phone has no use for, a digit (it never reaches the dial screen below),
    // space (the handset stays on its hook), Escape, "?" itself, F10 (the phone
    // runs on: Ctrl-C alone stops it).
    const std::string hook_file = path("/proc/sys/dev/kv/hook");
    for (const char* key : {"q", "x", "5", "Space", "Escape", "?", "F7", "F10"}) {
        SCOPED_TRACE(key);
        keys({"?"});
        ASSERT_TRUE(pane_shows("this map (any key closes it)", &screen)) << screen;
        keys({key});
        ASSERT_TRUE(pane_until(
            [](const std::string& s) {
                return s.find(" Text:  [") != std::string::npos && s.find("this map") == std::string::npos;
            },
            &screen))
            << screen;
        // The hook's file is written before the screen is drawn again.
        EXPECT_EQ("1\n", read_text_file(hook_file));
        EXPECT_NE(std::string::npos, screen.find("Hook: on its hook")) << screen;
    }

    // Keys the phone does not have change nothing; the digits show on the dial screen.
    // Typed in one burst: the front-end hands them to the keypad one by one.
    keys({"x", "Right", "Enter", "F7", "1", "2", "3"});
    ASSERT_TRUE(pane_until([&](const std::string& s) { return text_row(s, 0).find("123") != std::string::npos; },
                           &screen))
        << screen;
    EXPECT_EQ(std::string::npos, text_row(screen, 0).find_first_not_of("123 _")) << screen;

    // A terminal too small says so whole, over two lines at 30 columns, and the
    // phone is back when it grows.
    ASSERT_EQ(0, tmux_->run({"resize-window", "-t", kPane, "-x", "30", "-y", "10"}));
    EXPECT_TRUE(pane_shows("Terminal too small: needs\n60x18, has 30x10.\n", &screen)) << screen;
    ASSERT_EQ(0, tmux_->run({"resize-window", "-t", kPane, "-x", "80", "-y", "24"}));
    EXPECT_TRUE(pane_shows(" Text:  [", &screen)) << screen;

    // Ctrl-C stops the phone by its ordered shut-down.
    keys({"C-c"});
    bool ended = false;
    for (int waited = 0; !ended && waited <= 30000; waited += 100) {
        tmux_->run({"capture-pane", "-p", "-S", "-", "-t", kPane}, &screen);
        ended = screen.find("qd7 ended with exit code 0") != std::string::npos;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ended) << screen << log();
    EXPECT_NE(std::string::npos, log().find("Shutdown ConfigManager")) << log();
}

// With no proxy (the settings scripts/run writes) a dialled number names no host
// and the call cannot be sent:
// the lifted handset gets the failure on the glass and the tone of a refused
// call until it goes back; the strings of shifted function keys after it neither
// redial nor take the speaker, nor do keys with Alt, the key list open or not;
// digits typed after Alt+[ are dialled. The run keeps the log of the run before as
// qd7.log.1, and the stack walk's address file is in place.
TEST_F(FrontTmux, ACallDialledWithNoProxyFailsOnTheGlassUntilTheHandsetGoesBack) {
    write_file("/log/qd7.log", "the run before\n");
    launch();
    std::string screen;
    ASSERT_TRUE(wait_for(path("/log/qd7.log"), "Startup complete.")) << log() << pane();
    EXPECT_EQ("the run before\n", read_text_file(path("/log/qd7.log.1")));
    EXPECT_EQ(std::string::npos, log().find("the run before")) << log();
    EXPECT_EQ(std::string::npos, log().find("Cannot load addr file")) << log();
    EXPECT_NE(std::string::npos, log().find("Address file loaded")) << log();
    ASSERT_TRUE(pane_shows("Line 1: idle", &screen)) << screen;

    keys({"Space"});
    ASSERT_TRUE(pane_shows("Hook: lifted", &screen)) << screen;
    keys({"2", "0", "0", "1", "#"});
    ASSERT_TRUE(pane_until([&](const std::string& s) { return text_row(s, 1).rfind("Error", 0) == 0; }, &screen))
        << screen << log();
    EXPECT_EQ(0u, text_row(screen, 0).rfind("1 ", 0)) << screen; // line 1
    EXPECT_TRUE(wait_for(path("/log/qd7.log"), "names no host to send it to")) << log();
    // The earpiece plays the failure tone.
    EXPECT_TRUE(until([&] { return earpiece_sounds(); })) << log();

    keys({"Space"});
    ASSERT_TRUE(pane_shows("Hook: on its hook", &screen)) << screen;
    EXPECT_TRUE(pane_until([&](const std::string& s) { return text_row(s, 1).find("Error") == std::string::npos; },
                           &screen))
        << screen;

    // Shifted and modified function keys as terminals send them, SS3 with a
    // modifier and CSI with parameters, do nothing: no redial of 2001, no
    // speaker. Then "s" takes the speaker (the keys before it went first) and
    // gives it back.
    const auto unsent = [&] {
        size_t count = 0;
        const std::string text = log();
        for (size_t at = text.find("names no host to send it to"); at != std::string::npos;
             at = text.find("names no host to send it to", at + 1))
            ++count;
        return count;
    };
    ASSERT_EQ(1u, unsent()) << log();
    for (const char* string : {"\x1bO2R", "\x1bO2S", "\x1b[1;2R", "\x1b[15;5~", "\x1b[1;2S", "\x1bO5R"})
        ASSERT_EQ(0, tmux_->run({"send-keys", "-t", kPane, "-l", string}));
    keys({"s"});
    ASSERT_TRUE(pane_until(
        [&](const std::string& s) {
            return text_row(s, 0).rfind("1 ", 0) == 0 && s.find("Line 1: idle") == std::string::npos;
        },
        &screen))
        << screen;
    EXPECT_EQ(std::string::npos, text_row(screen, 1).find("Error")) << screen;
    keys({"s"});
    ASSERT_TRUE(pane_shows("Line 1: idle", &screen)) << screen;
    EXPECT_EQ(1u, unsent()) << log();

    // A printable key with Alt (an escape before it) does nothing, with the key
    // list open (which it only closes) or not: Alt+r redials no 2001, Alt+s
    // takes no speaker, Alt+d turns no do-not-disturb on, Alt+space lifts no
    // handset. "s" after them takes the speaker once they are done.
    keys({"?"});
    ASSERT_TRUE(pane_shows("this map (any key closes it)", &screen)) << screen;
    keys({"M-r"});
    ASSERT_TRUE(pane_until(
        [](const std::string& s) {
            return s.find(" Text:  [") != std::string::npos && s.find("this map") == std::string::npos;
        },
        &screen))
        << screen;
    keys({"M-r", "M-s", "M-d", "M-Space", "M-5", "s"});
    ASSERT_TRUE(pane_until(
        [&](const std::string& s) {
            return text_row(s, 0).rfind("1 ", 0) == 0 && s.find("Line 1: idle") == std::string::npos;
        },
        &screen))
        << screen;
    EXPECT_EQ("1\n", read_text_file(path("/proc/sys/dev/kv/hook")));
    EXPECT_NE(std::string::npos, screen.find("DND/Fwd [  ]")) << screen;
    EXPECT_EQ(std::string::npos, text_row(screen, 1).find("Error")) << screen;
    keys({"s"});
    ASSERT_TRUE(pane_shows("Line 1: idle", &screen)) << screen;
    EXPECT_EQ(1u, unsent()) << log();

    // Alt+[ and Alt+Shift+O, strings that a terminal never finishes, end a
    // while after they came: the digits typed a second later are dialled.
    keys({"Space"});
    ASSERT_TRUE(pane_shows("Hook: lifted", &screen)) << screen;
    keys({"M-["});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    keys({"2", "0", "M-O"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    keys({"0", "1"});
    EXPECT_TRUE(pane_until([&](const std::string& s) { return text_row(s, 0).find("2001") != std::string::npos; },
                           &screen))
        << screen;
    keys({"Space"});
    ASSERT_TRUE(pane_shows("Hook: on its hook", &screen)) << screen;
    stop_with_ctrl_c();
}

// The console of "scripts/run --console": its prompt once the phone has started,
// without a key; a typed command shown once (the shell echoes it, the terminal
// does not); "?" lists every command once; "help" as before; "quit" ends it.
TEST_F(FrontTmux, TheConsolePromptsAtOnceAndShowsWhatIsTypedOnce) {
    launch("--console", true);
    std::string screen;
    ASSERT_TRUE(history_shows("Startup complete.", &screen)) << screen;
    EXPECT_TRUE(until([&] {
        screen = history();
        const size_t started = screen.find("Startup complete.");
        return started != std::string::npos && screen.find("QD7 > ", started) != std::string::npos;
    })) << screen;

    ASSERT_EQ(0, tmux_->run({"send-keys", "-t", kPane, "-l", "ut_print zq1 zq2"}));
    keys({"Enter"});
    ASSERT_TRUE(history_shows("zq1 zq2 \n", &screen)) << screen;
    size_t typed = 0;
    for (size_t at = screen.find("ut_print zq1 zq2"); at != std::string::npos;
         at = screen.find("ut_print zq1 zq2", at + 1))
        ++typed;
    EXPECT_EQ(1u, typed) << screen;

    keys({"?", "Enter"});
    ASSERT_TRUE(history_shows("\n ut_print", &screen)) << screen;
    ASSERT_TRUE(history_shows("\n version", &screen)) << screen;
    size_t alog = 0;
    for (size_t at = screen.find("\n alog "); at != std::string::npos; at = screen.find("\n alog ", at + 1))
        ++alog;
    EXPECT_EQ(1u, alog) << screen;

    ASSERT_EQ(0, tmux_->run({"send-keys", "-t", kPane, "-l", "help help"}));
    keys({"Enter"});
    EXPECT_TRUE(history_shows(" help                Print help on command. Use: help [command-name]", &screen))
        << screen;

    ASSERT_EQ(0, tmux_->run({"send-keys", "-t", kPane, "-l", "quit"}));
    keys({"Enter"});
    EXPECT_TRUE(history_shows("run ended with status 0", &screen, 30000)) << screen;
}

// The idle phone (handset down, nothing played) writes no sound: once the
// start-up's own sounds are done, the sound folder stays as it is for 30 s.
TEST_F(FrontTmux, TheIdlePhoneWritesNoSound) {
    launch();
    std::string screen;
    ASSERT_TRUE(wait_for(path("/log/qd7.log"), "Startup complete.")) << log() << pane();
    ASSERT_TRUE(pane_shows("Line 1: idle", &screen)) << screen;
    auto folder_bytes = [&] {
        off_t total = 0;
        for (const char* device : {"earpiece", "speaker", "microphone"}) {
            struct stat st;
            if (::stat(path(std::string("/sound/") + device + ".wav").c_str(), &st) == 0)
                total += st.st_size;
        }
        return total;
    };
    // Quiet: the folder unchanged for 6 s (within 30 s).
    off_t last = folder_bytes();
    int quiet_ms = 0;
    for (int waited = 0; waited <= 30000 && quiet_ms < 6000; waited += 500) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const off_t now = folder_bytes();
        quiet_ms = now == last ? quiet_ms + 500 : 0;
        last = now;
    }
    ASSERT_GE(quiet_ms, 6000) << "the sound folder kept growing: " << last << " bytes";
    for (int waited = 0; waited < 30000; waited += 500) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(last, folder_bytes()) << "after " << waited << " ms of idling";
    }
    stop_with_ctrl_c();
}

} // namespace
