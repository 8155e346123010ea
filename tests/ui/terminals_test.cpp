// test-labels: unit
// The UI's terminals: the ANSI driver on the display buffer, the phone's
// terminal drawn by curses through the UI manager, the standard terminal on a
// real pseudo-terminal.
#include "config/config_fixture.h"
#include "drivers/display.h"
#include "support/pty.h"
#include "ui/ansi_driver.h"
#include "ui/terminal.h"
#include "ui/ui_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <curses.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

std::string row(QD::Display& d, int y) {
    char text[QD::Display::SCREEN_COL + 1];
    d.RowText(y, text, sizeof text);
    return text;
}

template <class P> bool eventually(P predicate) {
    for (int i = 0; i < 300; ++i) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

class TerminalsTest : public configtest::ConfigTest {};

TEST_F(TerminalsTest, AnsiDriverPutsWhatATerminalProgramWritesOnTheDisplay) {
    struct Case {
        const char* name;
        std::string input;
        const char* row0;
        const char* row1;
        int x, y;
    };
    const std::string full = "ABCDEFGHIJKLMN";
    const Case cases[] = {
        {"text", "Hello", "Hello", "", 5, 0},
        {"position", "\033[2;3HAB", "", "  AB", 4, 1},
        {"home and f", "xy\033[fZ", "Zy", "", 1, 0},
        {"wrap at the last column", full + "OP", "ABCDEFGHIJKLMN", "OP", 2, 1},
        {"last cell keeps the cursor", full, "ABCDEFGHIJKLMN", "", 13, 0},
        {"CR LF BS TAB", "ab\r\ncd\bX\tY", "ab", "cX      Y", 9, 1},
        {"erase to end of row", full + "\033[1;4H\033[K", "ABC", "", 3, 0},
        {"erase to start of row", full + "\033[1;4H\033[1K", "    EFGHIJKLMN", "", 3, 0},
        {"erase row", full + "\033[2K", "", "", 13, 0},
        {"erase below", full + "\r\nabcdefg\033[1;6H\033[J", "ABCDE", "", 5, 0},
        {"erase above", full + "\r\nabcdefg\033[2;3H\033[1J", "", "   defg", 2, 1},
        {"erase all", full + "\033[2J", "", "", 13, 0},
        {"attributes and charsets ignored", "\033(B\033)0\033[1;31mR\033[0m\033[1;2r\033=", "R", "", 1, 0},
        {"moves are clamped", "\033[99;99Hx\033[5A\033[40D", "", "             x", 0, 0},
        {"relative moves", "\033[2B\033[3CQ\033[A\033[2DW", "  W", "   Q", 3, 0},
        {"column and row", "\033[5GK\033[2dL", "    K", "     L", 6, 1},
        {"save and restore", "\033[2;5H\0337\033[HA\0338B", "A", "    B", 5, 1},
        {"cut sequence then text", "\033[12\033[2;1Hok", "", "ok", 2, 1},
        {"reset", full + "\033c", "", "", 0, 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<QD::Display> display(QD::Display::Create(true));
        QD::AnsiDriver driver(display.get(), nullptr);
        driver.Write(c.input.data(), c.input.size());
        std::string expect0 = std::string(c.row0) + std::string(14 - std::string(c.row0).size(), ' ');
        std::string expect1 = std::string(c.row1) + std::string(14 - std::string(c.row1).size(), ' ');
        EXPECT_EQ(expect0, row(*display, 0)) << c.name;
        EXPECT_EQ(expect1, row(*display, 1)) << c.name;
        EXPECT_EQ(c.x, driver.CursorX()) << c.name;
        EXPECT_EQ(c.y, driver.CursorY()) << c.name;
    }
}

TEST_F(TerminalsTest, AnsiDriverAnswersCursorReportsAndSwitchesTheCursor) {
    std::unique_ptr<QD::Display> display(QD::Display::Create(true));
    std::string answers;
    QD::AnsiDriver driver(display.get(), [&](const std::string& a) { answers += a; });
    const std::string input = "\033[2;7H\033[6n\033[?25h";
    driver.Write(input.data(), input.size());
    EXPECT_EQ("\033[2;7R", answers);
    EXPECT_TRUE(display->CursorOn());
    driver.Write("\033[?25l", 6);
    EXPECT_FALSE(display->CursorOn());
    // Any byte sequence is read without harm, also without a display.
    QD::AnsiDriver blind(nullptr, nullptr);
    std::string noise;
    for (int i = 0; i < 4096; ++i)
        noise += char((i * 37 + i / 7) & 0xFF);
    blind.Write(noise.data(), noise.size());
    driver.Write(noise.data(), noise.size());
    EXPECT_GE(driver.CursorX(), 0);
    EXPECT_LT(driver.CursorX(), 14);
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
    std::unique_ptr<QD::Display> display(QD::Display::Create(true));
    std::unique_ptr<QD::QD7Terminal> term(new QD::QD7Terminal("qd7", display.get()));
    ASSERT_TRUE(term->IsOpen());
    EXPECT_STREQ("vt100", term->type());
    EXPECT_EQ(2, term->rows());
    EXPECT_EQ(14, term->cols());

    QD::UIManagerImpl ui;
    Drawer drawer;
    ui.AddListener(&drawer, typeid(DrawEvent));
    ui.Initialize(term.get());
    ASSERT_TRUE(ui.HasScreen());
    // The screen starts cleared.
    EXPECT_TRUE(eventually([&] { return display->CharAt(0, 0) == ' ' && display->CharAt(13, 1) == ' '; }));
    ui.Post(new DrawEvent(1, "12:30"));
    ui.Post(new DrawEvent(0, "Line 1 ready"));
    EXPECT_TRUE(eventually([&] { return row(*display, 1) == "12:30         "; })) << row(*display, 1);
    EXPECT_TRUE(eventually([&] { return row(*display, 0) == "Line 1 ready  "; })) << row(*display, 0);
    ui.Shutdown();
    EXPECT_FALSE(ui.HasScreen());
    ui.RemoveListener(&drawer);
    term->shutdown();
    term->shutdown(); // a second call does nothing
    EXPECT_FALSE(term->IsOpen());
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
    EXPECT_STREQ("xterm", term.type());

    // What the screen writes reaches the user's terminal.
    std::fputs("screen text", term.output());
    std::fflush(term.output());
    EXPECT_NE(std::string::npos, user.read_until("screen text").find("screen text"));
    // Keys the user types reach the screen's input.
    ASSERT_TRUE(user.type("k\033[A"));
    char got[4] = {0, 0, 0, 0};
    for (char& c : got) {
        int ch = std::fgetc(term.input());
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
        std::fputs("still here", term.output());
        std::fflush(term.output());
        std::string seen;
        EXPECT_TRUE(eventually([&] {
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
        EXPECT_TRUE(eventually([&] { return typed.load(); }));
        if (!typed) { // frees the typist if the terminal stopped reading
            ::close(in[0]);
            in[0] = -1;
        }
        typist.join();
        std::fputs("screen still drawn", term.output());
        std::fflush(term.output());
        std::string seen;
        EXPECT_TRUE(eventually([&] {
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
