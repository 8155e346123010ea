// test-labels: unit pty
// The UI's terminals: the ANSI driver on the display buffer and its keypad keys,
// the phone's terminal with real curses and the description "qd7" on a real
// pseudo-terminal, the pair and raw mode with their failures, and the standard
// terminal on a real pseudo-terminal.
#include "config/config_fixture.h"
#include "core/qd_exception.h"
#include "core/qd_key_event.h"
#include "core/ui_event_sink.h"
#include "drivers/display.h"
#include "drivers/kbd.h"
#include "esl/esl_debug_manager.h"
#include "support/descriptors.h"
#include "support/pty.h"
#include "support/rtp_sender.h" // wait_until
#include "support/terminfo.h"
#include "ui/ansi_driver.h"
#include "ui/terminal.h"
#include "ui/ui_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <curses.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::string row(QD::Display& d, int y) {
    char text[QD::Display::SCREEN_COL + 1];
    d.RowText(y, text, sizeof text);
    return text;
}

std::string padded(const std::string& text) { return text + std::string(14 - text.size(), ' '); }

void feed(QD::AnsiDriver& driver, const std::string& bytes) {
    for (unsigned char c : bytes)
        driver.put_char(c);
}

// Takes what is posted to the UI through the sink, as the UI manager would.
class KeySink : public QD::UIEventSink {
public:
    KeySink() { before_ = QD::SetUIEventSink(this); }
    ~KeySink() {
        QD::SetUIEventSink(before_);
    }
    void PostUIEvent(QDEvent* event, bool front) override {
        auto* key = dynamic_cast<QD::KeyEvent*>(event);
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (key)
                keys_.emplace_back(key->GetTKey(), key->GetFunction());
            fronts_ += front ? 1 : 0;
        }
        event->release();
    }
    std::vector<std::pair<int, int>> keys() {
        std::lock_guard<std::mutex> guard(lock_);
        return keys_;
    }
    int fronts() {
        std::lock_guard<std::mutex> guard(lock_);
        return fronts_;
    }

private:
    QD::UIEventSink* before_;
    std::mutex lock_;
    std::vector<std::pair<int, int>> keys_;
    int fronts_ = 0;
};

class TerminalsTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        qdtest::use_phone_terminfo();
    }
    static void trace_group(const char* name) { ESL_Debug_Manager::instance()->set_group_config(name, {true, 5, 35}, true); }
};

TEST_F(TerminalsTest, AnsiDriverPutsWhatCursesWritesOnTheDisplay) {
    struct Case {
        const char* name;
        std::string input;
        const char* row0;
        const char* row1;
        int x, y; // the display's cursor, from 0
    };
    const std::string full = "ABCDEFGHIJKLMN";
    const Case cases[] = {
        {"text", "Hello", "Hello", "", 5, 0},
        {"position", "\033[2;3HAB", "", "  AB", 4, 1},
        {"home and f", "xy\033[fZ", "Zy", "", 1, 0},
        {"the 15th character overwrites column 1", full + "OP", "OPCDEFGHIJKLMN", "", 2, 0},
        {"the last column brings the cursor to column 1", full, "ABCDEFGHIJKLMN", "", 0, 0},
        {"CR LF BS TAB", "ab\r\ncd\bX\tY", "ab", "cd\bX     Y", 10, 1},
        {"LF on row 2 goes to row 1", "\033[2;4H\n", "", "", 3, 0},
        {"HT at most column 14", "\033[1;12H\t", "", "", 13, 0},
        {"2J blanks all, cursor kept", full + "\n" + full + "\033[1;5H\033[2J", "", "", 4, 0},
        {"J blanks from the cursor row down", full + "\nabc\033[2;2H\033[J", "ABCDEFGHIJKLMN", "", 1, 1},
        {"FF blanks from the cursor row down", full + "\nabc\033[2;2H\f", "ABCDEFGHIJKLMN", "", 1, 1},
        {"5;20H", "\033[5;20H", "", "", 13, 1},
        {"0;0H", "\033[2;9H\033[0;0H", "", "", 0, 0},
        {"H alone", "\033[2;9H\033[H", "", "", 0, 0},
        {"erase to end of row", full + "\033[1;4H\033[K", "ABC", "", 3, 0},
        {"erase to start of row", full + "\033[1;4H\033[1K", "   DEFGHIJKLMN", "", 3, 0},
        {"erase row", full + "\033[2K", "", "", 0, 0},
        {"erase above", full + "\nabcdefg\033[2;3H\033[1J", "", "abcdefg", 2, 1},
        {"J and K code 3 change nothing", full + "\033[3J\033[3K", "ABCDEFGHIJKLMN", "", 0, 0},
        {"attributes; other sequences dropped or drawn", "\033(B\033)0\033[1;31mR\033[0m\033[1;2r\033=", "B0R", "", 3, 0},
        {"moves wrap and stop", "\033[99;99Hx\033[5A\033[40D", "", "             x", 2, 0},
        {"up and down", "\033[2;5H\033[A\033[5B", "", "", 4, 1},
        {"next and previous line", "\033[1;5H\033[E\033[1;7H\033[F", "", "", 0, 0},
        {"column and row", "\033[5GK\033[2dL\033[99d", "    K", "     L", 6, 1},
        {"C past the row end wraps in the row", "\033[1;13H\033[3C", "", "", 1, 0},
        {"D past the row start wraps in the row", "\033[2;2H\033[3D", "", "", 12, 1},
        {"save and restore", "\033[2;5H\033[s\033[HA\033[uB", "A", "    B", 5, 1},
        {"restore before any save", "\033[2;5H\033[u", "", "", 0, 0},
        {"ESC ends a sequence, '[' is then drawn", "\033[12\033[2;1Hok", "[2;1Hok", "", 7, 0},
        {"private mode: '?' ends it", "\033[?25l", "25l", "", 3, 0},
        {"a lone ESC drops the next byte", full + "\033c", "ABCDEFGHIJKLMN", "", 0, 0},
        {"NUL and BEL do nothing", std::string("a\0\007b", 4), "ab", "", 2, 0},
        {"parameters saturate", "\033[99999999999999999999;2H", "", "", 1, 1},
    };
    for (const Case& c : cases) {
        std::unique_ptr<QD::Display> display(QD::Display::Create(1));
        QD::AnsiDriver driver(nullptr, display.get());
        feed(driver, c.input);
        EXPECT_EQ(padded(c.row0), row(*display, 0)) << c.name;
        EXPECT_EQ(padded(c.row1), row(*display, 1)) << c.name;
        int x = -1, y = -1;
        display->GetCursor(&x, &y);
        EXPECT_EQ(c.x, x) << c.name;
        EXPECT_EQ(c.y, y) << c.name;
    }
    // Bytes above 127 are character codes.
    std::unique_ptr<QD::Display> display(QD::Display::Create(1));
    QD::AnsiDriver driver(nullptr, display.get());
    driver.put_char(200);
    EXPECT_EQ(200, display->CharAt(0, 0));
}

TEST_F(TerminalsTest, AnsiDriverLogsWhatItCannotDoAndWhereItSavedTheCursor) {
    trace_group("ansi_drv");
    std::unique_ptr<QD::Display> display(QD::Display::Create(1));
    QD::AnsiDriver driver(nullptr, display.get());
    feed(driver, "\033[3J\033[3K\033[2;5H\033[s\033[12;4x\033[u");
    EXPECT_TRUE(traced("unknown ansi_clear_screen code"));
    EXPECT_TRUE(traced("unknown ansi_clear_line code"));
    EXPECT_TRUE(traced("ansi_save_cur_pos x=5, y=2"));
    EXPECT_TRUE(traced("ansi_restore_cur_pos x=5, y=2"));
    EXPECT_TRUE(traced("unknown esc=x control=12;4"));
    EXPECT_TRUE(traced("ansi move cursor x=5, y=2"));
}

TEST_F(TerminalsTest, CursorReportIsHandedOverByTheNextGetKey) {
    std::unique_ptr<QD::Display> display(QD::Display::Create(1));
    QD::AnsiDriver driver(nullptr, display.get());
    feed(driver, "\033[2;3H\033[6nZ");
    EXPECT_EQ('Z', display->CharAt(2, 1)); // the byte after n is text
    QD::String reply;
    EXPECT_EQ(6, driver.get_key(reply, 0));
    EXPECT_STREQ("\033[2;3R", reply.c_str());
    QD::String again;
    EXPECT_EQ(0, driver.get_key(again, 0));
    EXPECT_EQ(0u, again.length());
}

TEST_F(TerminalsTest, KeypadKeysArePostedAsTerminalKeysAndTheHookOnlyWhenItTurns) {
    trace_group("ansi_drv");
    KeySink sink;
    TKBD keypad(false);
    QD::AnsiDriver driver(&keypad, nullptr);
    const std::pair<int, int> keys[] = {
        {22, '1'},      {18, '2'},      {13, '3'},     {21, '4'},     {17, '5'},     {12, '6'},      {20, '7'},
        {16, '8'},      {11, '9'},      {15, '0'},     {19, '*'},     {10, '#'},     {24, KEY_IC},   {23, KEY_DOWN},
        {14, KEY_UP},   {9, '='},       {8, '/'},      {7, '&'},      {6, '-'},      {5, '+'},       {3, KEY_F(15)},
        {4, KEY_F(17)}, {1, KEY_F(5)},  {2, KEY_F(6)},
    };
    std::vector<std::pair<int, int>> expected;
    QD::String reply;
    for (const auto& k : keys) {
        ASSERT_TRUE(keypad.Push(uint8_t(k.first)));
        EXPECT_EQ(0, driver.get_key(reply, 1000));
        expected.emplace_back(k.second, BN_NONE);
    }
    EXPECT_EQ(expected, sink.keys());
    EXPECT_EQ(0, sink.fronts()); // at the back of the queue

    // On hook at the start: hanging up again posts nothing; each turn posts KEY_HOME.
    const int hook[] = {TKBD::HKEY_HOOK_ON, TKBD::HKEY_HOOK_OFF, TKBD::HKEY_HOOK_OFF, TKBD::HKEY_HOOK_ON,
                        TKBD::HKEY_HOOK_ON};
    for (int code : hook) {
        ASSERT_TRUE(keypad.Push(uint8_t(code)));
        driver.get_key(reply, 1000);
    }
    expected.emplace_back(KEY_HOME, BN_NONE);
    expected.emplace_back(KEY_HOME, BN_NONE);
    EXPECT_EQ(expected, sink.keys());

    // A code without a record posts nothing.
    ASSERT_TRUE(keypad.Push(99));
    driver.get_key(reply, 1000);
    EXPECT_EQ(expected, sink.keys());
    EXPECT_TRUE(traced("Received unmapped key: 99"));
    EXPECT_TRUE(traced("got key 99"));
    // No key within the wait: nothing.
    EXPECT_EQ(0, driver.get_key(reply, 10));
    EXPECT_EQ(expected, sink.keys());
}

// The pair's system calls, each made to fail in turn.
namespace fault {
int failing_open_master() { return -1; }
int failing(int) { return -1; }
int failing_name(int, char*, size_t) { return -1; }
int failing_open_slave(const char*) { return -1; }
std::atomic<int> attr_calls{0};
int fail_at = 0;
int get_attr_failing_at(int fd, struct termios* mode) {
    if (++attr_calls == fail_at)
        return -1;
    return ::tcgetattr(fd, mode);
}
} // namespace fault

TEST_F(TerminalsTest, ThePairAndRawModeFailuresAreThrownAndLeaveNothingOpen) {
    std::unique_ptr<QD::Display> display(QD::Display::Create(1));
    TKBD keypad(false);
    struct Case {
        const char* message;
        void (*fault)(QD::PtyCalls& calls);
    };
    const Case cases[] = {
        {"Cannot open master terminal device", [](QD::PtyCalls& c) { c.open_master = fault::failing_open_master; }},
        {"Cannot unlock master terminal device", [](QD::PtyCalls& c) { c.grant = fault::failing; }},
        {"Cannot unlock master terminal device", [](QD::PtyCalls& c) { c.unlock = fault::failing; }},
        {"Cannot get master terminal device name", [](QD::PtyCalls& c) { c.slave_name = fault::failing_name; }},
        {"Cannot open slave terminal device name", [](QD::PtyCalls& c) { c.open_slave = fault::failing_open_slave; }},
        {"Cannot set slave terminal device to raw mode",
         [](QD::PtyCalls& c) {
             fault::fail_at = 1;
             c.get_attr = fault::get_attr_failing_at;
         }},
        {"Cannot set master terminal device to raw mode",
         [](QD::PtyCalls& c) {
             fault::fail_at = 2;
             c.get_attr = fault::get_attr_failing_at;
         }},
    };
    const std::set<int> before = qdtest::pty_descriptors();
    for (const Case& c : cases) {
        QD::PtyCalls calls = QD::SetPtyCalls(nullptr);
        c.fault(calls);
        fault::attr_calls = 0;
        QD::SetPtyCalls(&calls);
        std::string thrown;
        try {
            QD::QD7Terminal term("qd7", display.get(), &keypad);
        } catch (const QD::QDException& e) {
            thrown = e.message();
        }
        QD::SetPtyCalls(nullptr);
        EXPECT_EQ(c.message, thrown);
        EXPECT_EQ(before, qdtest::pty_descriptors()) << c.message;
    }
    // Restored: a terminal opens again.
    QD::QD7Terminal term("qd7", display.get(), &keypad);
    term.shutdown();
}

TEST_F(TerminalsTest, RawModeClearsExactlyWhatCursesRawModeClears) {
    int master = -1, slave = -1;
    QD::PseudoTerminalPair(&master, &slave);
    struct termios mode;
    ASSERT_EQ(0, ::tcgetattr(slave, &mode));
    mode.c_lflag |= ISIG | ICANON | IEXTEN | ECHO | ECHOE;
    mode.c_iflag |= IXON | BRKINT | PARMRK | ICRNL | IXOFF;
    mode.c_oflag |= OPOST | ONLCR;
    mode.c_cc[VMIN] = 4;
    mode.c_cc[VTIME] = 3;
    ASSERT_EQ(0, ::tcsetattr(slave, TCSANOW, &mode));
    ASSERT_EQ(0, QD::set_raw_mode(slave));
    struct termios raw;
    ASSERT_EQ(0, ::tcgetattr(slave, &raw));
    EXPECT_EQ(mode.c_lflag & ~tcflag_t(ISIG | ICANON | IEXTEN), raw.c_lflag);
    EXPECT_EQ(mode.c_iflag & ~tcflag_t(IXON | BRKINT | PARMRK), raw.c_iflag);
    EXPECT_EQ(mode.c_oflag, raw.c_oflag);
    EXPECT_EQ(mode.c_cflag, raw.c_cflag);
    EXPECT_EQ(1, raw.c_cc[VMIN]);
    EXPECT_EQ(0, raw.c_cc[VTIME]);
    ::close(master);
    ::close(slave);
    int pipe_fds[2];
    ASSERT_EQ(0, ::pipe(pipe_fds));
    EXPECT_EQ(-1, QD::set_raw_mode(pipe_fds[0])); // no terminal
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// The screens curses holds, read back with mvwinnstr.
std::string curses_row(int y) {
    char text[QD::Display::SCREEN_COL + 1] = {};
    mvwinnstr(stdscr, y, 0, text, QD::Display::SCREEN_COL);
    std::string s(text);
    return s + std::string(14 - s.size(), ' ');
}

TEST_F(TerminalsTest, CursesWithTheQd7DescriptionDrawsTheSameCellsOnTheDisplay) {
    std::unique_ptr<QD::Display> display(QD::Display::Create(1));
    TKBD keypad(false);
    QD::QD7Terminal term("qd7", display.get(), &keypad);
    EXPECT_STREQ("qd7", term.termName());
    EXPECT_FALSE(term.useCbreak());
    EXPECT_EQ(term.inputFile(), term.outputFile());

    SCREEN* screen = newterm(term.termName(), term.outputFile(), term.inputFile());
    ASSERT_NE(nullptr, screen) << "the description qd7 was not found";
    set_term(screen);
    raw();
    noecho();
    EXPECT_EQ(2, LINES);
    EXPECT_EQ(14, COLS);
    struct Step {
        const char* name;
        void (*draw)();
    };
    const Step steps[] = {
        {"two rows", [] {
             mvaddstr(0, 0, "Line 1 ready");
             mvaddstr(1, 0, "12:30 Tue 15");
         }},
        {"one cell", [] { mvaddch(1, 3, 'X'); }},
        {"all 28 cells", [] {
             mvaddstr(0, 0, "ABCDEFGHIJKLMN");
             mvaddstr(1, 0, "OPQRSTUVWXYZab");
         }},
        {"end of a row", [] {
             move(0, 5);
             clrtoeol();
         }},
        {"start of a row", [] { mvaddstr(1, 0, "         "); }},
        {"clear", [] {
             clear();
             mvaddstr(1, 5, "ring");
         }},
        {"scattered", [] {
             mvaddstr(0, 10, "2001");
             mvaddstr(1, 0, "a");
             mvaddstr(0, 0, "Call");
         }},
        {"erase below", [] {
             move(1, 0);
             clrtobot();
         }},
    };
    for (const Step& step : steps) {
        step.draw();
        refresh();
        const std::string want0 = curses_row(0);
        const std::string want1 = curses_row(1);
        EXPECT_TRUE(qdtest::wait_until([&] { return row(*display, 0) == want0 && row(*display, 1) == want1; }))
            << step.name << ": curses [" << want0 << "|" << want1 << "] display [" << row(*display, 0) << "|"
            << row(*display, 1) << "]";
    }
    // Curses hides the cursor through the terminal, which switches the display's.
    EXPECT_EQ(0, term.setCursorVisibility(1));
    EXPECT_TRUE(display->CursorOn());
    EXPECT_EQ(1, term.setCursorVisibility(0));
    EXPECT_FALSE(display->CursorOn());
    endwin();
    delscreen(screen);
    term.shutdown();
}

TEST_F(TerminalsTest, ACursorReportRequestGetsItsAnswerBackOnTheSlaveSide) {
    std::unique_ptr<QD::Display> display(QD::Display::Create(1));
    TKBD keypad(false);
    QD::QD7Terminal term("qd7", display.get(), &keypad);
    // A sequence split over two writes, then the request.
    std::fputs("\033[2", term.outputFile());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::fputs(";3H\033[6n", term.outputFile());
    std::string answer;
    const int fd = ::fileno(term.inputFile());
    EXPECT_TRUE(qdtest::wait_until([&] {
        char buffer[32];
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0)
                answer.append(buffer, size_t(n));
        }
        return answer.size() >= 6;
    }));
    EXPECT_EQ("\033[2;3R", answer);
    term.shutdown();
}

TEST_F(TerminalsTest, ShutdownBlanksTheDisplayAndEndsBothThreads) {
    trace_group("term");
    std::unique_ptr<QD::Display> display(QD::Display::Create(1));
    TKBD keypad(false);
    KeySink sink;
    QD::QD7Terminal term("qd7", display.get(), &keypad);
    std::fputs("hello", term.outputFile());
    EXPECT_TRUE(qdtest::wait_until([&] { return row(*display, 0) == padded("hello"); }));
    EXPECT_TRUE(traced("'h'  104"));
    // Keypad keys go through the terminal's input thread.
    ASSERT_TRUE(keypad.Push(17));
    EXPECT_TRUE(qdtest::wait_until([&] { return sink.keys().size() == 1; }));
    term.shutdown();
    EXPECT_EQ(padded(""), row(*display, 0));
    EXPECT_TRUE(traced("shutdown begin"));
    EXPECT_TRUE(traced("shutdown end"));
    // Nothing reads the pair any more: later output and keys go nowhere.
    std::fputs("later", term.outputFile());
    ASSERT_TRUE(keypad.Push(17));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(padded(""), row(*display, 0));
    EXPECT_EQ(1u, sink.keys().size());
    term.shutdown(); // a second call does nothing
}

// Draws on the UI thread, as screens do.
class DrawEvent : public QDEvent {
public:
    DrawEvent(int y, std::string text) : QDEvent(QD_UI_Event), y(y), text(std::move(text)) {}
    int y;
    std::string text;
};

class Drawer : public QD::EventListener {
public:
    void notifyEvent(QDEvent* event) override {
        auto* draw = static_cast<DrawEvent*>(event);
        mvaddstr(draw->y, 0, draw->text.c_str());
        refresh();
    }
};

TEST_F(TerminalsTest, CursesOnThePhonesTerminalReachesTheDisplay) {
    std::unique_ptr<QD::Display> display(QD::Display::Create(1));
    TKBD keypad(false);
    std::unique_ptr<QD::QD7Terminal> term(new QD::QD7Terminal("qd7", display.get(), &keypad));

    QD::UIManagerImpl ui;
    Drawer drawer;
    ui.AddListener(&drawer, typeid(DrawEvent));
    ui.Initialize(term.get());
    ASSERT_TRUE(ui.HasScreen());
    // The screen starts cleared.
    EXPECT_TRUE(qdtest::wait_until([&] { return display->CharAt(0, 0) == ' ' && display->CharAt(13, 1) == ' '; }));
    ui.Post(new DrawEvent(1, "12:30"));
    ui.Post(new DrawEvent(0, "Line 1 ready"));
    EXPECT_TRUE(qdtest::wait_until([&] { return row(*display, 1) == "12:30         "; })) << row(*display, 1);
    EXPECT_TRUE(qdtest::wait_until([&] { return row(*display, 0) == "Line 1 ready  "; })) << row(*display, 0);
    ui.Shutdown();
    EXPECT_FALSE(ui.HasScreen());
    ui.RemoveListener(&drawer);
    term->shutdown();
}

TEST_F(TerminalsTest, StandardTerminalCarriesScreenAndKeysOverARealTerminal) {
    qdtest::PtyPair user;
    ASSERT_TRUE(user.open());
    struct winsize size = {30, 100, 0, 0};
    ASSERT_EQ(0, ::ioctl(user.slave, TIOCSWINSZ, &size));
    QD::StdTerminal term("xterm", user.slave, user.slave);
    ASSERT_TRUE(term.IsOpen());
    EXPECT_EQ(30, term.rows());
    EXPECT_EQ(100, term.cols());
    EXPECT_STREQ("xterm", term.termName());
    EXPECT_TRUE(term.useCbreak());

    // What the screen writes reaches the user's terminal.
    std::fputs("screen text", term.outputFile());
    std::fflush(term.outputFile());
    EXPECT_NE(std::string::npos, user.read_until("screen text").find("screen text"));
    // Keys the user types reach the screen's input.
    ASSERT_TRUE(user.type("k\033[A"));
    char got[4] = {0, 0, 0, 0};
    for (char& c : got) {
        int ch = std::fgetc(term.inputFile());
        ASSERT_NE(EOF, ch);
        c = char(ch);
    }
    EXPECT_EQ(std::string("k\033[A"), std::string(got, 4));
    term.shutdown();
    EXPECT_FALSE(term.IsOpen());
}

TEST_F(TerminalsTest, StandardTerminalWithoutATerminalTakesTheUsualSizeAndSurvivesTheEndOfItsInput) {
    int in[2], out[2];
    ASSERT_EQ(0, ::pipe(in));
    ASSERT_EQ(0, ::pipe(out));
    {
        QD::StdTerminal term("vt100", in[0], out[1]);
        EXPECT_EQ(24, term.rows());
        EXPECT_EQ(80, term.cols());
        ::close(in[1]); // input ends
        std::fputs("still here", term.outputFile());
        std::fflush(term.outputFile());
        std::string seen;
        EXPECT_TRUE(qdtest::wait_until([&] {
            char buffer[64];
            struct pollfd p = {out[0], POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) {
                ssize_t n = ::read(out[0], buffer, sizeof buffer);
                if (n > 0)
                    seen.append(buffer, size_t(n));
            }
            return seen.find("still here") != std::string::npos;
        }));
    } // the destructor shuts down
    ::close(in[0]);
    ::close(out[0]);
    ::close(out[1]);
}

TEST_F(TerminalsTest, KeysTheScreenDoesNotReadAreDroppedAndTheScreenGoesOn) {
    int in[2], out[2];
    ASSERT_EQ(0, ::pipe(in));
    ASSERT_EQ(0, ::pipe(out));
    {
        QD::StdTerminal term("vt100", in[0], out[1]);
        // Far more keys than a terminal's input holds; nobody reads them.
        std::atomic<bool> typed{false};
        std::thread typist([&] {
            std::string keys(4096, 'k');
            for (int i = 0; i < 64; ++i)
                if (::write(in[1], keys.data(), keys.size()) < 0)
                    break;
            typed = true;
        });
        EXPECT_TRUE(qdtest::wait_until([&] { return typed.load(); }));
        if (!typed) { // frees the typist if the terminal stopped reading
            ::close(in[0]);
            in[0] = -1;
        }
        typist.join();
        std::fputs("screen still drawn", term.outputFile());
        std::fflush(term.outputFile());
        std::string seen;
        EXPECT_TRUE(qdtest::wait_until([&] {
            char buffer[64];
            struct pollfd p = {out[0], POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) {
                ssize_t n = ::read(out[0], buffer, sizeof buffer);
                if (n > 0)
                    seen.append(buffer, size_t(n));
            }
            return seen.find("screen still drawn") != std::string::npos;
        }));
    }
    for (int fd : {in[0], in[1], out[0], out[1]})
        if (fd >= 0)
            ::close(fd);
}

} // namespace
