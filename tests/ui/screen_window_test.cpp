// test-labels: unit pty
// The curses screen and the window base on real terminals: opening on the
// phone's terminal and on an xterm pty, the activation protocol with its window
// events and the window stack, cursor states, printf as the display shows it,
// window events and their references, and the finders of waiting windows.
#include "config/config_fixture.h"
#include "core/qd_exception.h"
#include "core/ui_event_sink.h"
#include "drivers/display.h"
#include "drivers/kbd.h"
#include "support/pty.h"
#include "support/rtp_sender.h" // wait_until
#include "support/terminfo.h"
#include "ui/curses_lock.h"
#include "ui/screen.h"
#include "ui/screen_factory.h"
#include "ui/terminal.h"
#include "ui/ui_manager.h"
#include "ui/window.h"
#include "ui/window_events.h"
#include "ui/window_finders.h"

#include <gtest/gtest.h>

#define NCURSES_NOMACROS
#include <curses.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

namespace {

std::string row(QD::Display& d, int y) {
    char text[QD::Display::SCREEN_COL + 1];
    d.RowText(y, text, sizeof text);
    return text;
}

std::string padded(const std::string& text) { return text + std::string(14 - text.size(), ' '); }

std::vector<std::string>& steps() {
    static std::vector<std::string> s;
    return s;
}
std::vector<std::string> take_steps() {
    std::vector<std::string> s;
    s.swap(steps());
    return s;
}

// A window that records its hooks.
class Recording : public QD::Window {
public:
    Recording(QD::Screen* screen, const char* name) : QD::Window(screen, 0, 0, 14, 2), name(name) {}
    void deactivate() override { steps().push_back(name + ":deactivate"); }
    void activate(QD::Window* previous) override {
        auto* p = dynamic_cast<Recording*>(previous);
        steps().push_back(name + ":activate(" + (p ? p->name : std::string("null")) + ")");
    }
    void onFirstActivate() override { steps().push_back(name + ":first"); }
    void onCreate() override { steps().push_back(name + ":create"); }
    void onDestroy() override {
        steps().push_back(name + ":destroy");
        QD::Window::onDestroy();
    }
    int restoreCursor() override {
        steps().push_back(name + ":restore");
        return QD::Window::restoreCursor();
    }
    void refresh(bool all) override {
        if (all)
            steps().push_back(name + ":redraw");
        QD::Window::refresh(all);
    }
    std::string name;
};

// Keeps what windows post, in order, as their dumps.
class EventSink : public QD::UIEventSink {
public:
    EventSink() { before_ = QD::SetUIEventSink(this); }
    ~EventSink() {
        QD::SetUIEventSink(before_);
        clear();
    }
    void PostUIEvent(QDEvent* event, bool) override {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(event);
    }
    std::vector<std::string> dumps() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> d;
        for (QDEvent* e : events_)
            d.push_back(e->dump().c_str());
        return d;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        for (QDEvent* e : events_)
            e->release();
        events_.clear();
    }

private:
    QD::UIEventSink* before_;
    std::mutex lock_;
    std::vector<QDEvent*> events_;
};

class ScreenWindowTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        qdtest::use_phone_terminfo();
        steps().clear();
        display.reset(QD::Display::Create(1));
        keypad.reset(new TKBD(false));
        term.reset(new QD::QD7Terminal("qd7", display.get(), keypad.get()));
    }
    void TearDown() override {
        term->shutdown();
        term.reset();
        keypad.reset();
        configtest::ConfigTest::TearDown();
    }
    std::unique_ptr<QD::Display> display;
    std::unique_ptr<TKBD> keypad; // a library thread: made once the library runs
    std::unique_ptr<QD::QD7Terminal> term;
};

// A terminal over a test pty with any description name.
class NamedTerminal : public QD::Terminal {
public:
    NamedTerminal(FILE* stream, const char* name, bool cbreak) : stream_(stream), name_(name), cbreak_(cbreak) {}
    FILE* inputFile() override { return stream_; }
    FILE* outputFile() override { return stream_; }
    const char* termName() override { return name_; }
    void shutdown() override {}
    bool useCbreak() override { return cbreak_; }
    int setCursorVisibility(int mode) override { return ::curs_set(mode); }

private:
    FILE* stream_;
    const char* name_;
    bool cbreak_;
};

TEST_F(ScreenWindowTest, ScreenOpensRawOnThePhonesTerminalAndCbreakOnAnXtermPty) {
    {
        QD::Screen screen(term.get());
        EXPECT_EQ(2, LINES);
        EXPECT_EQ(14, COLS);
        struct termios mode;
        ASSERT_EQ(0, ::tcgetattr(::fileno(term->inputFile()), &mode));
        EXPECT_FALSE(mode.c_lflag & ISIG); // raw
        EXPECT_FALSE(mode.c_lflag & ICANON);
        EXPECT_FALSE(mode.c_lflag & ECHO);
        display->SetCursorMode(0);
    }
    EXPECT_TRUE(display->CursorOn()); // shown again when the screen goes

    qdtest::PtyPair user;
    ASSERT_TRUE(user.open());
    FILE* stream = ::fdopen(::dup(user.slave), "r+");
    ASSERT_NE(nullptr, stream);
    ::setenv("LINES", "40", 1); // the description's size holds
    {
        NamedTerminal xterm(stream, "xterm", true);
        QD::Screen screen(&xterm);
        EXPECT_NE(40, LINES);
        struct termios mode;
        ASSERT_EQ(0, ::tcgetattr(user.slave, &mode));
        EXPECT_TRUE(mode.c_lflag & ISIG); // cbreak
        EXPECT_FALSE(mode.c_lflag & ICANON);
        user.read_until("\033[H", 500);
    }
    ::unsetenv("LINES");
    // The destructor shows the cursor, then leaves curses.
    EXPECT_NE(std::string::npos, user.read_until("\033[?25h", 1000).find("\033[?25h"));

    NamedTerminal unknown(stream, "no-such-terminal-qd", false);
    std::string thrown;
    try {
        QD::Screen screen(&unknown);
    } catch (const QD::UIException& e) {
        thrown = e.message();
    }
    EXPECT_EQ("Cannot initialize screen.", thrown);
    std::fclose(stream);
}

TEST_F(ScreenWindowTest, WindowsBeyondTheScreenAreRefusedAndChildrenGoWithTheirParent) {
    QD::Screen screen(term.get());
    auto* parent = new QD::Window(&screen, 0, 0, 14, 2);
    std::string thrown;
    try {
        QD::Window big(parent, 0, 0, 30, 5); // beyond its parent, the whole screen
    } catch (const QD::UIException& e) {
        thrown = e.message();
    }
    EXPECT_EQ(0u, thrown.find("Cannot create curses window.")) << thrown;
    EXPECT_NE(std::string::npos, thrown.find("window.cpp:")) << thrown;

    auto* child = new QD::Window(parent, 2, 0, 12, 1);
    EXPECT_EQ(parent, child->getParent());
    EXPECT_EQ(&screen, child->getScreen());
    EXPECT_NE(nullptr, child->getCursesWindow());
    delete parent; // deletes the child too (the sanitizers would see a leak)
}

TEST_F(ScreenWindowTest, ActivationProtocol) {
    QD::UIManagerImpl ui;
    EventSink sink;
    QD::Screen screen(term.get(), &ui);
    auto* a = new Recording(&screen, "A");
    auto* b = new Recording(&screen, "B");
    auto* c = new Recording(&screen, "C");

    // First window: nothing to deactivate.
    a->show();
    ASSERT_EQ(1u, sink.dumps().size());
    EXPECT_EQ(0u, sink.dumps()[0].find("WindowChangedEvent (from null to "));
    EXPECT_EQ((std::vector<std::string>{"A:first", "A:activate(null)", "A:create", "A:redraw"}), take_steps());
    EXPECT_EQ(a, ui.GetActiveWindow());
    sink.clear();

    // show: A goes for good.
    b->show();
    std::vector<std::string> dumps = sink.dumps();
    ASSERT_EQ(2u, dumps.size());
    EXPECT_EQ(0u, dumps[0].find("WindowChangedEvent (from "));
    EXPECT_EQ(0u, dumps[1].find("DestroyWindowEvent: dest_win= "));
    EXPECT_EQ((std::vector<std::string>{"A:deactivate", "A:restore", "A:destroy", "B:first", "B:activate(A)",
                                        "B:create", "B:redraw"}),
              take_steps());
    EXPECT_EQ(2, a->refCount()); // held by both queued events
    sink.clear();
    EXPECT_EQ(0, a->refCount());
    delete a; // what the destroy event would have done

    // Showing the shown window does nothing.
    b->show();
    EXPECT_TRUE(sink.dumps().empty());
    EXPECT_TRUE(take_steps().empty());

    // showAlt: B waits on the stack, not destroyed.
    c->showAlt();
    EXPECT_EQ(1u, sink.dumps().size());
    EXPECT_EQ((std::vector<std::string>{"B:deactivate", "B:restore", "C:first", "C:activate(B)", "C:create",
                                        "C:redraw"}),
              take_steps());
    EXPECT_EQ(2, b->refCount()); // the stack's and the change event's
    sink.clear();

    // close returns to B: a second activation, no first or create, a full redraw.
    c->close();
    EXPECT_EQ(b, screen.GetActiveWindow());
    EXPECT_EQ((std::vector<std::string>{"C:deactivate", "C:restore", "C:destroy", "B:activate(C)", "B:redraw"}),
              take_steps());
    EXPECT_EQ(1, b->refCount()); // off the stack; the new change event holds one
    sink.clear();
    delete c;

    // close of a window that is not shown still pops the stack and shows that.
    auto* d = new Recording(&screen, "D");
    auto* e = new Recording(&screen, "E");
    ui.PushWindow(d, nullptr);
    e->close();
    EXPECT_EQ(d, screen.GetActiveWindow());
    sink.clear();
    take_steps();
    delete b;
    delete e;
    // The screen's last window goes with the test.
    delete d;
}

TEST_F(ScreenWindowTest, CursorStatesAreSavedAndRestoredInPairs) {
    QD::Screen screen(term.get());
    QD::Window w(&screen, 0, 0, 14, 2);
    EXPECT_EQ(0, w.restoreCursor()); // empty
    w.showCursor();
    {
        std::lock_guard<std::recursive_mutex> g(QD::CursesLock());
        ::wmove(static_cast<WINDOW*>(w.getCursesWindow()), 1, 5);
    }
    w.saveCursor();
    w.hideCursor();
    {
        std::lock_guard<std::recursive_mutex> g(QD::CursesLock());
        ::wmove(static_cast<WINDOW*>(w.getCursesWindow()), 0, 2);
    }
    w.saveCursor();
    w.showCursor();
    EXPECT_EQ(1, w.restoreCursor()); // back to hidden, (2,0); the mode in force was shown
    int column = -1, row = -1;
    w.getCursor(&column, &row);
    EXPECT_EQ(2, column);
    EXPECT_EQ(0, row);
    EXPECT_FALSE(display->CursorOn());
    EXPECT_EQ(0, w.restoreCursor()); // back to shown, (5,1)
    w.getCursor(&column, &row);
    EXPECT_EQ(5, column);
    EXPECT_EQ(1, row);
    EXPECT_TRUE(display->CursorOn());
    EXPECT_EQ(0, w.restoreCursor());
}

TEST_F(ScreenWindowTest, PrintfAsTheDisplayShowsIt) {
    QD::UIManagerImpl ui;
    EventSink sink;
    QD::Screen screen(term.get(), &ui);
    auto* w = new QD::Window(&screen, 0, 0, 14, 2);
    w->show();
    w->printf(0, 0, "%s\n%s", "ABCDEFGHIJKLMN", "O");
    w->refresh(false);
    EXPECT_TRUE(qdtest::wait_until([&] { return row(*display, 0) == "ABCDEFGHIJKLMN" && row(*display, 1) == padded("O"); }))
        << row(*display, 0) << "|" << row(*display, 1);
    int column = -1, line = -1;
    w->getCursor(&column, &line);
    EXPECT_EQ(0, column); // back where it was
    EXPECT_EQ(0, line);

    // 16 from the special glyphs arrives as 16; 32 as it is.
    w->erase();
    w->printf(3, 1, "%c%c%c", 16, 32, 'z');
    w->refresh(false);
    EXPECT_TRUE(qdtest::wait_until([&] { return display->CharAt(3, 1) == 16 && display->CharAt(5, 1) == 'z'; }));
    EXPECT_EQ(' ', display->CharAt(4, 1));

    // Outside the window: written at the cursor.
    w->printf(20, 5, "Q");
    w->refresh(false);
    EXPECT_TRUE(qdtest::wait_until([&] { return display->CharAt(0, 0) == 'Q'; }));

    // No byte of a text reaches the display's driver as an escape.
    for (int first = 1; first < 256; first += 20) {
        std::string text;
        for (int c = first; c < first + 20 && c < 256; ++c)
            text += char(c);
        w->erase();
        w->print(0, 0, text.c_str());
        w->refresh(false);
    }
    w->erase();
    w->print(0, 0, "done");
    w->refresh(false);
    EXPECT_TRUE(qdtest::wait_until([&] { return row(*display, 0) == padded("done"); })) << row(*display, 0);
    EXPECT_FALSE(traced("unknown esc="));
    sink.clear();
    delete w;
}

TEST_F(ScreenWindowTest, WindowEventsDumpAndHoldTheirWindows) {
    QD::Window a, b;
    {
        auto* changed = new QD::WindowChangedEvent(nullptr, &a);
        EXPECT_EQ("WindowChangedEvent (from null to WindowE)", std::string(changed->dump().c_str()));
        EXPECT_EQ(1, a.refCount());
        changed->hold(); // somebody keeps it: the release does not drop it
        changed->release();
        EXPECT_EQ(1, a.refCount());
        changed->unhold();
        changed->release(); // deleted: the reference goes, once
        EXPECT_EQ(0, a.refCount());
    }
    {
        auto* changed = new QD::WindowChangedEvent(&a, &b);
        EXPECT_EQ(1, a.refCount());
        EXPECT_EQ(1, b.refCount());
        changed->release();
        EXPECT_EQ(0, a.refCount() + b.refCount());
    }
    auto* destroy = new QD::DestroyWindowEvent(&a);
    EXPECT_EQ(0u, std::string(destroy->dump().c_str()).find("DestroyWindowEvent: dest_win= "));
    EXPECT_EQ(1, a.refCount());
    destroy->release();
    EXPECT_EQ(0, a.refCount());

    number_entry entry;
    entry.SetNumber("5551234");
    entry.name = "Alice";
    QD::DialLocationEvent dial(entry, BN_SEND);
    EXPECT_STREQ("DialLocationEvent: name=Alice number=5551234", dial.dump().c_str());
    EXPECT_EQ(BN_SEND, dial.GetKeyFunction());
    EXPECT_STREQ("MemButtonEvent: active=N", QD::MemButtonEvent(false).dump().c_str());
    EXPECT_STREQ("MemButtonEvent: active=Y", QD::MemButtonEvent(true).dump().c_str());
}

class KindFactory : public QD::ScreenFactory {
public:
    QD::Window* CreateIdleWindow(QD::Screen*) override { return nullptr; }
    QD::Window* CreateParkWindow(QD::Screen*, ParkEvent*) override { return nullptr; }
    QD::Window* CreateRingingWindow(QD::Screen*, QDbaseSession*) override { return nullptr; }
    QD::Window* CreateInCallWindow(QD::Screen*, QDbaseSession*) override { return nullptr; }
    QD::Window* CreateConferenceWindow(QD::Screen*, QDbaseSession*) override { return nullptr; }
    QD::Window* CreateCollectWindow(QD::Screen*, QD::KeyEvent*) override { return nullptr; }
    QD::Window* CreateSystemWindow(QD::Screen*, int) override { return nullptr; }
    void ShowMainMenu(QD::Screen*) override {}
    bool IsIdleWindow(QD::Window* w) override { return w && w == idle; }
    bool IsRingingWindow(QD::Window* w) override { return is(w, ringing); }
    bool IsInCallWindow(QD::Window* w) override { return is(w, in_call); }
    bool IsConferenceWindow(QD::Window* w) override { return is(w, conference); }
    bool IsSystemWindow(QD::Window* w) override { return is(w, system); }
    bool IsProceedingWindow(QD::Window*) override { return false; }
    bool LineViewHoldsSession(QD::Window* w, QDbaseSession* s) override {
        for (auto& held : holds)
            if (held.first == w && held.second == s)
                return true;
        return false;
    }
    static bool is(QD::Window* w, const std::vector<QD::Window*>& kind) {
        for (QD::Window* k : kind)
            if (k == w)
                return true;
        return false;
    }
    QD::Window* idle = nullptr;
    std::vector<QD::Window*> ringing, in_call, conference, system;
    std::vector<std::pair<QD::Window*, QDbaseSession*>> holds;
};

TEST_F(ScreenWindowTest, FindersTakeOnlyWaitingWindowsOfTheirKind) {
    QD::UIManagerImpl ui;
    EventSink sink;
    QD::Screen screen(term.get(), &ui);
    KindFactory factory;
    QD::ScreenFactory* before = QD::SetScreenFactory(&factory);
    auto* call1 = new QD::Window(&screen, 0, 0, 14, 2);
    auto* call2 = new QD::Window(&screen, 0, 0, 14, 2);
    auto* conf = new QD::Window(&screen, 0, 0, 14, 2);
    auto* ring = new QD::Window(&screen, 0, 0, 14, 2);
    auto* sys = new QD::Window(&screen, 0, 0, 14, 2);
    auto* idle = new QD::Window(&screen, 0, 0, 14, 2);
    factory.in_call = {call1, call2};
    factory.conference = {conf};
    factory.ringing = {ring};
    factory.system = {sys};
    factory.idle = idle;
    auto* s1 = reinterpret_cast<QDbaseSession*>(0x1000);
    auto* s2 = reinterpret_cast<QDbaseSession*>(0x2000);
    factory.holds = {{call1, s1}, {call2, s2}, {conf, s2}};

    EXPECT_FALSE(ui.IsActive()); // nothing shown
    call1->show();
    EXPECT_TRUE(ui.IsActive());
    ui.PushWindow(conf, nullptr);
    ui.PushWindow(call2, nullptr);
    ui.PushWindow(ring, nullptr);
    ui.PushWindow(sys, nullptr);
    QD::in_call_comp any_call, call_of_s1(s1), call_of_s2(s2);
    EXPECT_EQ(call2, ui.FindWindow(any_call)); // the shown call1 is not waiting
    EXPECT_EQ(nullptr, ui.FindWindow(call_of_s1));
    EXPECT_EQ(call2, ui.FindWindow(call_of_s2));
    QD::conf_comp any_conf, conf_of_s1(s1), conf_of_s2(s2);
    EXPECT_EQ(conf, ui.FindWindow(any_conf));
    EXPECT_EQ(nullptr, ui.FindWindow(conf_of_s1));
    EXPECT_EQ(conf, ui.FindWindow(conf_of_s2));
    QD::ringing_comp ringing;
    QD::system_comp system;
    EXPECT_EQ(ring, ui.FindWindow(ringing));
    EXPECT_EQ(sys, ui.FindWindow(system));
    EXPECT_FALSE(any_call(nullptr));

    // IsActive: false for the idle and system windows.
    EXPECT_EQ(sys, ui.PopWindow(sys));
    sys->show();
    EXPECT_FALSE(ui.IsActive());
    EXPECT_EQ(nullptr, ui.FindWindow(system)); // shown, not waiting
    idle->show();
    EXPECT_FALSE(ui.IsActive());

    while (QD::Window* w = ui.PopWindow(nullptr)) {
        if (w == idle)
            break;
    }
    sink.clear();
    for (QD::Window* w : {call1, call2, conf, ring, sys, idle})
        delete w;
    QD::SetScreenFactory(before);
}

using ScreenWindowDeathTest = ScreenWindowTest;

TEST_F(ScreenWindowDeathTest, NullWindowAndAFailingDelwinAreAssertions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QD::Screen screen(term.get());
    EXPECT_DEATH(screen.setActiveWindow(nullptr, false), "new_win != NULL");
    EXPECT_DEATH(
        {
            auto* w = new QD::Window(&screen, 0, 0, 14, 2);
            // A sub-window curses knows of and the window does not: delwin refuses.
            ::derwin(static_cast<WINDOW*>(w->getCursesWindow()), 1, 1, 0, 0);
            delete w;
        },
        "!delwin\\(win_\\)");
}

} // namespace
