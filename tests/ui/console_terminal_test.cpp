// test-labels: unit pty
// The console terminal on a real pseudo-terminal: curses with the description
// "xterm" turns typed sequences (xterm's, and those other terminals send for the
// same keys) into terminal keys, the key thread posts them in order with their
// pause, a window drawn meanwhile stands where curses put it (read back through a
// terminal emulator), and the shut-down stops the keys.
#include "config/config_fixture.h"
#include "core/qd_button.h"
#include "core/qd_key_event.h"
#include "core/qd_timer.h"
#include "core/ui_event_sink.h"
#include "support/pty.h"
#include "support/rtp_sender.h" // wait_until
#include "support/vterm_screen.h"
#include "ui/curses_lock.h"
#include "ui/key_translator.h"
#include "ui/screen.h"
#include "ui/terminal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <curses.h>
#include <memory>
#include <term.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Takes the keys posted to the UI, in order.
class KeySink : public QD::UIEventSink {
public:
    KeySink() { before_ = QD::SetUIEventSink(this); }
    ~KeySink() { QD::SetUIEventSink(before_); }
    void PostUIEvent(QDEvent* event, bool) override {
        if (auto* key = dynamic_cast<QD::KeyEvent*>(event)) {
            std::lock_guard<std::mutex> guard(lock_);
            keys_.emplace_back(key->GetTKey(), key->GetFunction());
        }
        event->release();
    }
    std::vector<std::pair<int, int>> keys() {
        std::lock_guard<std::mutex> guard(lock_);
        return keys_;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock_);
        return keys_.size();
    }

private:
    QD::UIEventSink* before_;
    std::mutex lock_;
    std::vector<std::pair<int, int>> keys_;
};

class ConsoleTerminalTest : public configtest::ConfigTest {
protected:
    static constexpr int kRows = 10;
    static constexpr int kCols = 40;

    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ASSERT_TRUE(user.open());
        struct winsize size = {kRows, kCols, 0, 0};
        ASSERT_EQ(0, ::ioctl(user.slave, TIOCSWINSZ, &size));
        // What the console shows goes into the emulator as it comes.
        reader = std::thread([this] {
            while (!stop_reading) {
                struct pollfd p = {user.master, POLLIN, 0};
                if (::poll(&p, 1, 50) != 1)
                    continue;
                char buffer[1024];
                ssize_t n = ::read(user.master, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                std::lock_guard<std::mutex> guard(screen_lock);
                screen.feed(std::string(buffer, size_t(n)));
            }
        });
        term.reset(new QD::StdTerminal("xterm", user.slave, user.slave));
        ASSERT_TRUE(term->IsOpen());
        curses.reset(new QD::Screen(term.get()));
    }
    void TearDown() override {
        curses.reset();
        term.reset();
        stop_reading = true;
        if (reader.joinable())
            reader.join();
        configtest::ConfigTest::TearDown();
    }

    std::string shown(int row, int col, int count) {
        std::lock_guard<std::mutex> guard(screen_lock);
        return screen.text(row, col, count);
    }
    // Types the text and waits until `keys` more keys were posted in all.
    bool type_keys(const std::string& text, size_t keys) {
        const size_t target = sink.count() + keys;
        return user.type(text) && qdtest::wait_until([&] { return sink.count() >= target; });
    }

    KeySink sink;
    qdtest::PtyPair user;
    std::thread reader;
    std::atomic<bool> stop_reading{false};
    std::mutex screen_lock;
    qdtest::VtermScreen screen{kRows, kCols};
    std::unique_ptr<QD::StdTerminal> term;
    std::unique_ptr<QD::Screen> curses;
};

TEST_F(ConsoleTerminalTest, TypedSequencesArriveAsTerminalKeysThatTranslate) {
    struct Case {
        const char* typed;
        int tkey;
        int function;
    };
    const Case cases[] = {
        {"5", '5', BN_FIVE},
        {"\033OH", KEY_HOME, BN_HOOK},
        {"\033[2~", KEY_IC, BN_FUNC},
        {"\033[15~", KEY_F(5), BN_CALL1},
        {"\033[17~", KEY_F(6), BN_CALL2},
        {"\033[1;2R", KEY_F(15), BN_MSG},
        {"\033[15;2~", KEY_F(17), BN_DND},
        {"\033OA", KEY_UP, BN_UP},
        {"\033OB", KEY_DOWN, BN_DOWN},
        {"\177", KEY_BACKSPACE, BN_DOWN},
        // The same keys as other terminals send them: tmux, screen and the Linux
        // console; xterm in normal cursor mode; rxvt.
        {"\033[1~", KEY_HOME, BN_HOOK},
        {"\033[H", KEY_HOME, BN_HOOK},
        {"\033[7~", KEY_HOME, BN_HOOK},
        {"\033[4~", KEY_END, BN_NONE},
        {"\033OF", KEY_END, BN_NONE},
        {"\033[8~", KEY_END, BN_NONE},
        {"\033[[E", KEY_F(5), BN_CALL1},
        {"\033[11~", KEY_F(1), BN_NONE},
        {"\033[[A", KEY_F(1), BN_NONE},
        {"\033[A", KEY_UP, BN_UP},
        {"\033[B", KEY_DOWN, BN_DOWN},
    };
    QD::Timer timer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed + 1);
        ASSERT_TRUE(type_keys(c.typed, 1));
        const auto got = sink.keys().back();
        EXPECT_EQ(c.tkey, got.first);
        EXPECT_EQ(BN_NONE, got.second); // translated on the UI thread, not here
        QD::DefKeyTranslator translator(&timer);
        QD::KeyEvent event(got.first, BN_NONE);
        translator.TranslateKey(event);
        EXPECT_EQ(c.function, event.GetFunction());
    }
    EXPECT_EQ(std::size(cases), sink.count());

    // A sequence curses does not know comes back character by character and
    // translates to nothing.
    ASSERT_TRUE(type_keys("\033[99z", 5));
    const auto keys = sink.keys();
    const std::vector<int> expected = {27, '[', '9', '9', 'z'};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(expected[i], keys[keys.size() - 5 + i].first) << i;
    QD::DefKeyTranslator translator(&timer);
    QD::KeyEvent escape(27, BN_NONE);
    translator.TranslateKey(escape);
    EXPECT_EQ(BN_NONE, escape.GetFunction());
}

// The Linux console and rxvt send the same strings for different shifted
// function keys: "\E[28~" is Shift+F3 (messages) on the one and Shift+F5 (do not
// disturb) on the other. The description TERM names tells them apart; a
// terminal whose description is not the Linux console's gets rxvt's meaning.
// Either way each string is one key, and the screen's own size stays.
TEST_F(ConsoleTerminalTest, ShiftedFunctionKeysReadAsTheTerminalInTermSendsThem) {
    struct Case {
        const char* typed;
        int tkey;
        int function;
    };
    const std::vector<Case> rxvt = {
        {"\033[25~", KEY_F(15), BN_MSG},  // Shift+F3
        {"\033[28~", KEY_F(17), BN_DND},  // Shift+F5
        {"\033[31~", KEY_F(19), BN_NONE}, // Shift+F7
        {"\033[1;2R", KEY_F(15), BN_MSG}, // xterm's Shift+F3 as ever
    };
    const std::vector<Case> linux_console = {
        {"\033[25~", KEY_F(13), BN_NONE}, // Shift+F1
        {"\033[28~", KEY_F(15), BN_MSG},  // Shift+F3
        {"\033[31~", KEY_F(17), BN_DND},  // Shift+F5
        {"\033[1;2R", KEY_F(15), BN_MSG},
    };
    const struct {
        const char* term; // nullptr: none set
        const std::vector<Case>& cases;
    } terminals[] = {
        {"rxvt", rxvt}, {"rxvt-unicode", rxvt}, {"linux", linux_console},
        {"no-such-terminal", rxvt}, {nullptr, rxvt}, {"xterm", rxvt},
    };
    // TERM as it was, whatever the end of the case.
    struct TermBack {
        const bool was_set = std::getenv("TERM") != nullptr;
        const std::string saved = was_set ? std::getenv("TERM") : "";
        ~TermBack() {
            if (was_set)
                ::setenv("TERM", saved.c_str(), 1);
            else
                ::unsetenv("TERM");
        }
    } term_back;
    // A description read with the screen current leaves the screen's own (and
    // its size) in place.
    int screen_rows, screen_cols;
    TERMINAL* description;
    {
        QD::CursesGuard guard;
        screen_rows = LINES;
        screen_cols = COLS;
        description = cur_term;
    }
    EXPECT_EQ("\033[[A", QD::DescriptionString("linux", "kf1"));
    EXPECT_EQ("\033[28~", QD::DescriptionString("rxvt", "kf15"));
    EXPECT_EQ("", QD::DescriptionString("rxvt", "no-such-capability"));
    EXPECT_EQ("", QD::DescriptionString("no-such-terminal", "kf1"));
    EXPECT_EQ("", QD::DescriptionString(nullptr, "kf1"));
    {
        QD::CursesGuard guard;
        EXPECT_EQ(screen_rows, LINES);
        EXPECT_EQ(screen_cols, COLS);
        EXPECT_EQ(description, cur_term);
    }
    QD::Timer timer;
    for (const auto& t : terminals) {
        SCOPED_TRACE(t.term ? t.term : "(no TERM)");
        curses.reset();
        term.reset();
        if (t.term)
            ::setenv("TERM", t.term, 1);
        else
            ::unsetenv("TERM");
        term.reset(new QD::StdTerminal("xterm", user.slave, user.slave));
        curses.reset(new QD::Screen(term.get()));
        {
            QD::CursesGuard guard;
            EXPECT_EQ(screen_rows, LINES);
            EXPECT_EQ(screen_cols, COLS);
        }
        for (const Case& c : t.cases) {
            SCOPED_TRACE(c.typed + 1);
            const size_t count = sink.count();
            ASSERT_TRUE(type_keys(c.typed, 1));
            ASSERT_EQ(count + 1, sink.count());
            const int got = sink.keys().back().first;
            EXPECT_EQ(c.tkey, got);
            QD::DefKeyTranslator translator(&timer);
            QD::KeyEvent event(got, BN_NONE);
            translator.TranslateKey(event);
            EXPECT_EQ(c.function, event.GetFunction());
        }
        // Nothing of a string came after it on its own.
        ASSERT_TRUE(type_keys("5", 1));
        EXPECT_EQ('5', sink.keys().back().first);
    }
}

TEST_F(ConsoleTerminalTest, TheModesAreTheConsolesAndTheCursorVisibilityIsCursesOwn) {
    EXPECT_STREQ("xterm", term->termName());
    EXPECT_TRUE(term->useCbreak());
    const int before = term->setCursorVisibility(0);
    EXPECT_NE(ERR, before);
    EXPECT_EQ(0, term->setCursorVisibility(before));
}

// 50 keys in one burst while the UI draws a window every 10 ms: every key comes,
// once, in order, and the window stands at the top left.
TEST_F(ConsoleTerminalTest, ABurstOfKeysWhileTheScreenIsRedrawnLosesNothing) {
    WINDOW* window;
    {
        QD::CursesGuard guard;
        window = ::newwin(2, 14, 0, 0);
    }
    ASSERT_NE(nullptr, window);
    std::atomic<bool> drawing{true};
    std::atomic<int> draws{0};
    std::thread ui([&] {
        while (drawing) {
            {
                QD::CursesGuard guard;
                mvwaddstr(window, 0, 0, "1 5551234     ");
                ::mvwprintw(window, 1, 0, "draw %-9d", draws.load());
                ::wrefresh(window);
            }
            ++draws;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::string burst;
    std::vector<int> expected;
    for (int i = 0; i < 50; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        burst += c;
        expected.push_back(c);
    }
    const bool all = type_keys(burst, expected.size());
    drawing = false;
    ui.join();
    ASSERT_TRUE(all) << sink.count();
    std::vector<int> got;
    for (const auto& key : sink.keys())
        got.push_back(key.first);
    EXPECT_EQ(expected, got);

    // The last draw reaches the emulator: the window's text at the top left, and
    // nothing of the key reads painted over it.
    const std::string last = "draw " + std::to_string(draws.load() - 1);
    EXPECT_TRUE(qdtest::wait_until([&] { return shown(1, 0, 14).find(last) == 0; })) << shown(1, 0, 14);
    EXPECT_EQ("1 5551234     ", shown(0, 0, 14));
    {
        QD::CursesGuard guard;
        ::delwin(window);
    }
}

TEST_F(ConsoleTerminalTest, NoKeyIsPostedAfterTheShutdown) {
    ASSERT_TRUE(type_keys("1", 1));
    curses.reset(); // the UI ends first, as at the phone's shut-down
    term->shutdown();
    user.type("2");
    // The relay is gone too: nothing can reach the screen's input any more.
    EXPECT_FALSE(term->IsOpen());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1u, sink.count());
    term->shutdown(); // a second call does nothing
}

} // namespace
