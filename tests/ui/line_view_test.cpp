// test-labels: unit pty
// The line view of the call screens on the phone's display: its layouts by line
// status, running times, the session list with its primary and current
// session, the Func key and the clock tick, and the hold reminder that the
// ticks drive.
#include "core/manual_timer_clock.h"
#include "core/qd_locale.h"
#include "core/qd_telephony_event.h"
#include "session/session.h"
#include "support/rtp_sender.h" // wait_until
#include "ui/curses_lock.h"
#include "ui/display_clock.h"
#include "ui/hold_notifier.h"
#include "ui/line_view.h"
#include "ui/screen.h"
#include "quiet_call_ops.h"
#include "ui_rig.h"

#define NCURSES_NOMACROS
#include <curses.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace {

using qdtest::wait_until;

// A call session as the line view reads it.
class FakeSession : public QDbaseSession {
public:
    explicit FakeSession(int line) : QDbaseSession(static_cast<signed char>(line), 0) {}
    int GetLineStatusCode() override { return code; }
    int GetSubState() override { return sub_state; }
    number_entry GetLocalParty() override { return party; }
    timeval GetConnectTime() override { return connect; }
    timeval GetHoldTime() override { return hold; }
    int32_t GetCallTimerMs() override { return talk_ms; }
    int32_t GetCallDurationMs() override { return duration_ms; }
    std::atomic<int> code{3};
    std::atomic<int> sub_state{0};
    number_entry party;
    timeval connect = {0, 0};
    timeval hold = {0, 0};
    int32_t talk_ms = 0;
    int32_t duration_ms = 0;
};

// A line view whose lines have the test's sessions.
class TestLineView : public QD::LineView {
public:
    explicit TestLineView(QD::Screen* screen) : QD::LineView(screen) {}
    QDbaseSession* sessionOfLine(int line) override {
        auto it = lines.find(line);
        return it == lines.end() ? nullptr : it->second;
    }
    std::map<int, QDbaseSession*> lines;
};

std::string row(QD::Display& d, int y) {
    char text[QD::Display::SCREEN_COL + 1];
    d.RowText(y, text, sizeof text);
    return text;
}

std::string padded(const std::string& text) { return text + std::string(14 - text.size(), ' '); }

class LineViewTest : public uitest::UIRigTest {
protected:
    void SetUp() override {
        UIRigTest::SetUp();
        use_manual_clock();
        // Sessions log on their group: made once the library runs.
        s1.reset(new FakeSession(1));
        s2.reset(new FakeSession(2));
        s1->party.SetNumber("5551234");
        s1->party.name = "Alice";
        s2->party.name = "Bob";
    }
    void TearDown() override {
        s1.reset();
        s2.reset();
        UIRigTest::TearDown();
    }
    // The wall clock seconds ago.
    timeval ago(long seconds) {
        timeval now;
        (*clock)->wall_time(now);
        now.tv_sec -= seconds;
        return now;
    }
    std::unique_ptr<FakeSession> s1, s2;
};

TEST_F(LineViewTest, ExpandedLayoutByLineStatusOnTheDisplay) {
    FakeSession& one = *s1;
    struct Case {
        int code;
        int sub_state;
        const char* row1;
    };
    // Connected 83 s ago, on hold for 10 s, 5 s of talk, 42 s of call.
    const Case cases[] = {
        {3, 0, "Conn    01:23 "},  {13, 0, "ConF    01:23 "}, {14, 0, "PAGE    01:23 "},
        {11, 0, "Hold    00:10 "}, {12, 0, "        01:23 "}, {4, 0, "        00:42 "},
        {9, 0, "              "},  {1, 0, "        00:05 "}, {5, 0, "        00:05 "},
        {6, 1, "8USY          "},  {7, 2, "Error         "}, {10, 0, "        00:05 "},
        {15, 1, "8USY          "}, {0, 0, "              "}, {2, 0, "              "},
        {8, 0, "              "},
    };
    one.connect = ago(83);
    one.hold = ago(10);
    one.talk_ms = 5000;
    one.duration_ms = 42000;
    QD::UIManagerImpl ui;
    ui.Initialize(term.get());
    TestLineView* view = nullptr;
    ASSERT_TRUE(on_ui(ui, [&] {
        view = new TestLineView(ui.GetScreen());
        view->lines = {{1, &one}};
        view->addSession(&one);
        view->show();
    }));
    for (const Case& c : cases) {
        one.code = c.code;
        one.sub_state = c.sub_state;
        ASSERT_TRUE(on_ui(ui, [&] { view->updateView(); }));
        EXPECT_TRUE(wait_until([&] { return row(*display, 1) == c.row1; }))
            << c.code << ": \"" << row(*display, 1) << "\"";
        EXPECT_EQ(padded("1 5551234"), row(*display, 0)) << c.code;
    }
    EXPECT_EQ(1, traced_count("LineView::printExpanded() - unexpected state: 8 line: 1"));
    EXPECT_EQ(1, traced_count("LineView::printExpanded() - unexpected state: 0 line: 1"));

    // An hour, two minutes and three seconds; a number too long for the row.
    one.code = 3;
    one.connect = ago(3723);
    one.party.SetNumber("0123456789012345");
    ASSERT_TRUE(on_ui(ui, [&] { view->updateView(); }));
    EXPECT_TRUE(wait_until([&] { return row(*display, 1) == "Conn 01:02:03 "; })) << row(*display, 1);
    EXPECT_EQ("1 012345678901", row(*display, 0));
    ui.Shutdown(); // deletes the shown view, after the events still queued
}

TEST_F(LineViewTest, TextsOfNumbersTimesAndSessions) {
    FakeSession& one = *s1;
    FakeSession& two = *s2;
    struct Number {
        const char* number;
        const char* name;
        const char* shown;
    };
    const Number numbers[] = {
        {"5551234", "Alice", "5551234"},
        {"", "0 800 123", "0 800 123"},
        {"", "", ""},
        {"", "Alice", "-----"},
        {"sip:bob@example.com", "Bob", "-----"},
    };
    for (const Number& n : numbers) {
        number_entry party;
        party.SetNumber(n.number);
        party.name = n.name;
        EXPECT_STREQ(n.shown, QD::LineView::NumberText(party).c_str()) << n.number << "/" << n.name;
    }
    for (const char* yes : {"", " ", "#*-0123456789"})
        EXPECT_TRUE(QD::LineView::isDialString(yes)) << yes;
    EXPECT_FALSE(QD::LineView::isDialString("12a"));
    const std::pair<uint32_t, const char*> durations[] = {
        {0, "00:00"}, {59999, "00:59"}, {3600000, "01:00:00"}, {3723000, "01:02:03"}, {83000, "01:23"}};
    for (const auto& d : durations)
        EXPECT_STREQ(d.second, QD::LineView::formatDuration(d.first).c_str()) << d.first;

    QD::Screen screen(term.get());
    TestLineView view(&screen);
    one.connect = ago(3723);
    two.hold = ago(61);
    struct Described {
        FakeSession* session;
        int code;
        const char* text;
    };
    const Described described[] = {
        {&one, 3, "1. Alice   01:02"}, {&one, 13, "1. Alice   01:02"}, {&two, 11, "2. Bob     01:01"},
        {&two, 12, "2. Bob     01:01"}, {&one, 9, "1. Alice        "},
    };
    for (const Described& d : described) {
        d.session->code = d.code;
        EXPECT_STREQ(d.text, view.describeSession(d.session).c_str()) << d.code;
    }
    // Words of a line by its status, through the catalogue; no session: unknown.
    view.lines = {{1, &one}};
    one.code = 3;
    EXPECT_STREQ("Cnct", view.lineWord(1, true).c_str());
    EXPECT_STREQ("Connected", view.lineWord(1, false).c_str());
    EXPECT_STREQ("Unkn", view.lineWord(2, true).c_str());
    EXPECT_STREQ("Unknown", view.lineWord(2, false).c_str());
    struct Catalogue : QD::Locale {
        const char* lookup(const char* id) override { return std::string(id) == "Cnct" ? "Verb" : nullptr; }
    } catalogue;
    EXPECT_STREQ("Verb", view.lineWord(1, true).c_str());
    EXPECT_STREQ("Connected", view.lineWord(1, false).c_str());
    one.code = 11;
    EXPECT_STREQ("Hold ", view.lineWord(1, false).c_str());
}

TEST_F(LineViewTest, SessionListFuncKeyAndTheIdleFallBack) {
    FakeSession& one = *s1;
    FakeSession& two = *s2;
    QD::UIManagerImpl ui;
    ui.Initialize(term.get());
    TestLineView* view = nullptr;
    QD::Window* under = nullptr;
    ASSERT_TRUE(on_ui(ui, [&] {
        under = new QD::Window(ui.GetScreen(), 0, 0, 14, 2);
        under->show();
        view = new TestLineView(ui.GetScreen());
        view->lines = {{1, &one}, {2, &two}};
    }));
    ASSERT_TRUE(on_ui(ui, [&] {
        // In line order, once each; the first is primary and current.
        view->addSession(&two);
        view->addSession(&one);
        view->addSession(&two);
        EXPECT_EQ((std::list<QDbaseSession*>{&one, &two}), view->sessions());
        // Added again, the primary is taken out first: the first listed is primary.
        EXPECT_EQ(&one, view->getPrimarySession());
        EXPECT_EQ(&one, view->getCurrentSession());
        EXPECT_TRUE(view->hasLine(1));
        EXPECT_FALSE(view->hasLine(3));
        view->setCurrentSession(&two);
        view->removeSession(&one); // the primary: the first left; the current stays
        EXPECT_EQ(&two, view->getPrimarySession());
        EXPECT_EQ(&two, view->getCurrentSession());
        view->addSession(&one);
        view->removeSession(&two); // primary and current: both the first left
        EXPECT_EQ(&one, view->getPrimarySession());
        EXPECT_EQ(&one, view->getCurrentSession());
        view->removeSession(&two); // not listed: nothing
        view->addSession(&two);
        EXPECT_TRUE(view->hasSession(&two));

        // Func: two active lines alternate; keys other than Func are left.
        view->showAlt();
        QD::KeyEvent func(0, BN_FUNC), hold(0, BN_HOLD);
        EXPECT_TRUE(view->handleEvent(&func));
        EXPECT_EQ(&two, view->getCurrentSession());
        EXPECT_TRUE(view->handleEvent(&func));
        EXPECT_EQ(&one, view->getCurrentSession());
        EXPECT_FALSE(view->handleEvent(&hold));
        two.code = 0; // one line active: Func stays on it
        EXPECT_TRUE(view->handleEvent(&func));
        EXPECT_EQ(&one, view->getCurrentSession());
        EXPECT_EQ(nullptr, view->nextSession(&one));
        EXPECT_EQ(&one, view->prevSession(nullptr));

        // The tick redraws and is left to others; an idle current line gives way
        // to the active one.
        two.code = 3;
        view->setCurrentSession(&two);
        view->setPrimarySession(&two);
        two.code = 0;
        QD::TimeEvent tick;
        EXPECT_FALSE(view->handleEvent(&tick));
        EXPECT_EQ(&one, view->getCurrentSession());
    }));
    EXPECT_TRUE(traced("LineView::updateView() - current session idle!"));
    EXPECT_TRUE(wait_until([&] { return row(*display, 0) == padded("1 5551234"); })) << row(*display, 0);

    // Summary and list layouts fit two rows of 14 columns (read from the
    // window: the display puts a point into the cell before it).
    std::string rows[2];
    auto window_rows = [&] {
        for (int r = 0; r < 2; ++r) {
            char text[QD::Window::SCREEN_COLS + 1] = {};
            QD::CursesGuard curses;
            ::mvwinnstr(static_cast<WINDOW*>(view->getCursesWindow()), r, 0, text, QD::Window::SCREEN_COLS);
            rows[r] = text;
        }
    };
    ASSERT_TRUE(on_ui(ui, [&] {
        view->setViewMode(QD::LineView::VIEW_SUMMARY);
        view->updateView();
        window_rows();
    }));
    EXPECT_EQ("1.Cnct   2.Idl", rows[0]);
    EXPECT_EQ("3.Unkn   4.Unk", rows[1]);
    two.code = 3;
    two.connect = ago(5);
    one.connect = ago(83);
    ASSERT_TRUE(on_ui(ui, [&] {
        view->setViewMode(QD::LineView::VIEW_LIST);
        view->updateView();
        window_rows();
    }));
    EXPECT_EQ("1. Alice   01:", rows[0]);
    EXPECT_EQ("2. Bob     00:", rows[1]);
    EXPECT_EQ(&one, view->getCurrentSession());

    // Every line idle: the shown view closes itself, back to the window under it.
    one.code = 0;
    two.code = 0;
    ASSERT_TRUE(on_ui(ui, [&] {
        view->setViewMode(QD::LineView::VIEW_EXPANDED);
        view->updateView();
    }));
    EXPECT_EQ(under, ui.GetActiveWindow());
    EXPECT_TRUE(wait_until([&] { return traced("after destroy: TestLineViewE"); }));
    ui.Shutdown(); // deletes the shown window, after the events still queued
}

// Counts the hold tones.
class HoldOps : public uitest::QuietCallOps {
public:
    void PlayHoldTone() override { ++tones; }
    std::atomic<int> tones{0};
};

TEST_F(LineViewTest, HoldReminderEveryThirtyTicksWhileALineIsHeld) {
    FakeSession& one = *s1;
    FakeSession& two = *s2;
    QD::UIManagerImpl ui;
    HoldOps ops;
    ui.SetCallOps(&ops);
    QD::HoldNotifier reminder(&ui);
    auto ticks = [&](int n) {
        for (int i = 0; i < n; ++i) {
            QD::TimeEvent tick;
            ui.NotifyListeners(&tick);
        }
    };
    auto tel = [&](int type, QDbaseSession* session) {
        TelephonyEvent event(type, session, 0);
        ui.NotifyListeners(&event);
    };
    ticks(7);
    tel(QD_Tel_OnHold_Ev_Type, &one); // tick n
    ticks(29);
    EXPECT_EQ(0, ops.tones.load());
    ticks(1); // n + 30
    EXPECT_EQ(1, ops.tones.load());
    ticks(10);
    tel(QD_Tel_OnHold_Ev_Type, &two); // does not start the count again
    ParkEvent park(&one, "77", false, 0);
    ui.NotifyListeners(&park); // not a plain telephony event
    ticks(20);
    EXPECT_EQ(2, ops.tones.load());
    tel(QD_Tel_OffHold_Ev_Type, &one);
    ticks(30);
    EXPECT_EQ(3, ops.tones.load()); // line 2 still held
    tel(QD_Tel_OffHold_Ev_Type, &two);
    ticks(12);
    EXPECT_EQ(12, reminder.ticks()); // the count goes on
    ticks(60);
    EXPECT_EQ(3, ops.tones.load());
    EXPECT_FALSE(reminder.onHold(1) || reminder.onHold(2));
    ui.SetCallOps(nullptr);
}

} // namespace
