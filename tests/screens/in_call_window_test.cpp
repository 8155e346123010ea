// test-labels: unit pty
// The in-call window on the phone's terminal with call sessions of the test:
// opened by the default handler for a connected call and joined by the next
// one, the telephony events it follows (hold changes, releases, far-end
// releases, conference calls, no free line) shown or covered, the pickup key
// and keys left to the default handling, and its activation (closed when
// empty, the summary layout kept from the line view it uncovers).
#include "core/qd_button.h"
#include "core/qd_telephony_event.h"
#include "screens/disconnect_window.h"
#include "screens/in_call_window.h"
#include "screens/msg_window.h"
#include "screens/phone_screens.h"
#include "screens/proceeding_window.h"
#include "screens/volume_window.h"
#include "screens_rig.h"

#include <map>

namespace {

using screenstest::FakeSession;
using screenstest::OnLines;
using screenstest::ScreensTest;
using screenstest::wait_until;

using TestInCallWindow = OnLines<QD::InCallWindow>;

// The phone's factory, whose in-call windows hold the test's sessions.
class TestFactory : public QD::PhoneScreenFactory {
public:
    explicit TestFactory(std::map<int, QDbaseSession*>* lines) : lines_(lines) {}
    QD::Window* CreateInCallWindow(QD::Screen* screen, QDbaseSession* session) override {
        return new TestInCallWindow(lines_, screen, session);
    }

private:
    std::map<int, QDbaseSession*>* lines_;
};

class InCallWindowTest : public ScreensTest {
protected:
    void SetUp() override {
        ScreensTest::SetUp();
        set_display_events(3000);
        s1.reset(new FakeSession(1, "5551234"));
        s2.reset(new FakeSession(2, "2002"));
        s3.reset(new FakeSession(3, "3003"));
        s1->code = s2->code = 3; // connected
        lines = {{1, s1.get()}, {2, s2.get()}};
    }
    void TearDown() override {
        stop_ui();
        QD::SetScreenFactory(previous_factory);
        s1.reset();
        s2.reset();
        s3.reset();
        ScreensTest::TearDown();
    }
    // The window of the session shown over the recorder, as the default
    // handler shows it.
    TestInCallWindow* open(QDbaseSession* session) {
        return show_alt<TestInCallWindow>(&lines, screen, session);
    }
    bool key(QD::Window* window, int function) {
        QD::KeyEvent event(0, function);
        return handle(window, &event);
    }
    template <class W>
    W* shownAs() {
        return dynamic_cast<W*>(ui->GetActiveWindow());
    }
    // Opens the volume window over the shown window.
    void cover() {
        press(BN_UP);
        ASSERT_TRUE(settle());
        ASSERT_NE(nullptr, shownAs<QD::VolumeWindow>());
    }

    std::unique_ptr<FakeSession> s1, s2, s3;
    std::map<int, QDbaseSession*> lines;
    QD::ScreenFactory* previous_factory = nullptr;
};

TEST_F(InCallWindowTest, TheDefaultHandlerOpensItAndTheNextConnectedCallJoins) {
    TestFactory factory(&lines);
    previous_factory = QD::SetScreenFactory(&factory);
    post(QD_Tel_Connected_Ev_Type, s1.get());
    ASSERT_TRUE(settle());
    auto* window = shownAs<QD::InCallWindow>();
    ASSERT_NE(nullptr, window);
    EXPECT_TRUE(factory.IsInCallWindow(window));
    EXPECT_FALSE(factory.IsInCallWindow(below));
    EXPECT_TRUE(factory.LineViewHoldsSession(window, s1.get()));
    EXPECT_EQ(10, ui->GetUIState());
    EXPECT_TRUE(traced("InCallWindow created"));
    EXPECT_TRUE(traced("InCallWindow activated"));
    EXPECT_TRUE(shows(0, "1 5551234     "));

    // Line 2 connected: the same window, which now works on line 2.
    post(QD_Tel_Connected_Ev_Type, s2.get());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(shown(window));
    EXPECT_EQ(2u, window->sessions().size());
    EXPECT_EQ(s2.get(), window->getPrimarySession());
    EXPECT_EQ(s2.get(), window->getCurrentSession());
    EXPECT_TRUE(shows(0, "2 2002        "));

    // Covered and connected again: the stacked window comes back to the top.
    cover();
    EXPECT_TRUE(traced("InCallWindow deactivated"));
    post(QD_Tel_OffHold_Ev_Type, s1.get());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(shown(window));
    EXPECT_EQ(s1.get(), window->getPrimarySession());
    EXPECT_TRUE(shows(0, "1 5551234     "));
}

TEST_F(InCallWindowTest, TelephonyEventsWhileShown) {
    TestInCallWindow* window = open(s1.get());
    ASSERT_TRUE(run([&] { window->addRef(); })); // read after it has closed
    ASSERT_TRUE(handle(window, QD_Tel_Connected_Ev_Type, s2.get()));
    const struct {
        int type;
        FakeSession* session;
        bool consumed;
        size_t listed;
        FakeSession* primary;
        const char* row0;
    } steps[] = {
        {QD_Tel_Disconnected_Ev_Type, s3.get(), false, 2, s2.get(), "2 2002        "},     // not listed
        {QD_Tel_FarEndDisconnect_Ev_Type, s1.get(), false, 2, s2.get(), "2 2002        "}, // listed, not worked on
        {QD_Tel_FarEndDisconnect_Ev_Type, s3.get(), false, 2, s2.get(), nullptr},
        {QD_Tel_OffHold_Ev_Type, s1.get(), true, 2, s1.get(), "1 5551234     "},
        {QD_Tel_OffHold_Ev_Type, s3.get(), false, 2, s1.get(), "1 5551234     "},
        {QD_Tel_OnHold_Ev_Type, s1.get(), false, 2, s1.get(), nullptr},   // only redrawn
        {QD_Tel_Ringing_Ev_Type, s3.get(), false, 2, s1.get(), nullptr},  // for the default handler
        {99, nullptr, false, 2, s1.get(), nullptr},                       // unknown: redrawn over
        {QD_Tel_Conf_Started_Ev_Type, s1.get(), false, 1, s2.get(), "2 2002        "}, // to the conference
        {QD_Tel_Connected_Ev_Type, nullptr, false, 1, s2.get(), nullptr},
        {QD_Tel_Disconnected_Ev_Type, s2.get(), true, 0, nullptr, nullptr}, // the last: closes
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.consumed, handle(window, s.type, s.session)) << s.type;
        EXPECT_EQ(s.listed, window->sessions().size()) << s.type;
        if (s.primary) {
            EXPECT_EQ(s.primary, window->getPrimarySession()) << s.type;
        }
        if (s.row0) {
            EXPECT_TRUE(shows(0, s.row0)) << s.type << " [" << row(0) << "]";
        }
    }
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
    ASSERT_TRUE(run([&] { window->releaseRef(); }));

    // Joined to a conference as the only call: the window goes too.
    window = open(s1.get());
    EXPECT_FALSE(handle(window, QD_Tel_Conf_Started_Ev_Type, s1.get()));
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
}

TEST_F(InCallWindowTest, ProgressAndNoFreeLineOpenTheirWindowsOnlyWhileShown) {
    TestInCallWindow* window = open(s1.get());
    // Hold failed: the proceeding window over it, the in-call window below.
    TelephonyEvent progress(QD_Tel_Proceeding_Ev_Type, s1.get(), 9);
    EXPECT_TRUE(handle(window, &progress));
    ASSERT_TRUE(settle());
    auto* proceeding = shownAs<QD::ProceedingWindow>();
    ASSERT_NE(nullptr, proceeding);
    EXPECT_EQ(9, proceeding->statusCode());
    (*clock)->advance_ms(3000); // the failure's time: back to the call
    EXPECT_TRUE(wait_until([&] { return shown(window); }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(10, ui->GetUIState());

    // No free line: the message for DISPLAY_EVENTS, the calls as they were.
    EXPECT_TRUE(handle(window, QD_Tel_Resource_Temporary_Unavailable, nullptr));
    ASSERT_TRUE(settle());
    EXPECT_NE(nullptr, shownAs<QD::MsgWindow>());
    EXPECT_TRUE(shows(0, "Error no      "));
    EXPECT_TRUE(shows(1, "rESOUrSE      "));
    (*clock)->advance_ms(3000);
    EXPECT_TRUE(wait_until([&] { return shown(window); }));
    EXPECT_TRUE(shows(0, "1 5551234     "));
    EXPECT_EQ(1u, window->sessions().size());

    // Covered: neither opens anything, and neither is taken.
    cover();
    QD::Window* volume = ui->GetActiveWindow();
    EXPECT_FALSE(handle(window, &progress));
    EXPECT_FALSE(handle(window, QD_Tel_Resource_Temporary_Unavailable, nullptr));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(shown(volume));
}

TEST_F(InCallWindowTest, FarEndReleaseOfTheCallWorkedOn) {
    // Shown: the disconnect window over it, the call leaves the list; its
    // release closes both.
    TestInCallWindow* window = open(s1.get());
    EXPECT_TRUE(handle(window, QD_Tel_FarEndDisconnect_Ev_Type, s1.get()));
    ASSERT_TRUE(settle());
    EXPECT_NE(nullptr, shownAs<QD::DisconnectWindow>());
    EXPECT_TRUE(window->sessions().empty());
    post(QD_Tel_Disconnected_Ev_Type, s1.get());
    EXPECT_TRUE(wait_until([&] { return shown(below); }));

    // Under a volume window: no disconnect window, the call kept until its
    // release; uncovered empty, the window closes at once.
    window = open(s1.get());
    cover();
    post(QD_Tel_FarEndDisconnect_Ev_Type, s1.get());
    ASSERT_TRUE(settle());
    EXPECT_NE(nullptr, shownAs<QD::VolumeWindow>());
    EXPECT_EQ(1u, window->sessions().size());
    post(QD_Tel_Disconnected_Ev_Type, s1.get());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(window->sessions().empty());
    (*clock)->advance_ms(2000);
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
}

TEST_F(InCallWindowTest, KeysTheWindowTakesAndLeaves) {
    TestInCallWindow* window = open(s1.get());
    const struct {
        int code; // the line status of the call worked on
        int function;
        bool consumed;
    } keys[] = {
        {3, BN_PICKUP, true},  // connected: swallowed
        {11, BN_PICKUP, false}, // held: the default handling's
        {3, BN_HOLD, false},
        {3, BN_TRANS, false},
        {3, BN_CALL1, false},
        {3, BN_FUNC, true}, // the line view's
    };
    for (const auto& k : keys) {
        s1->code = k.code;
        EXPECT_EQ(k.consumed, key(window, k.function)) << k.function << " " << k.code;
    }
    // Without a call a key changes nothing and is left.
    ASSERT_TRUE(run([&] { window->removeSession(s1.get()); }));
    s1->code = 3;
    EXPECT_FALSE(key(window, BN_PICKUP));
    EXPECT_FALSE(key(window, BN_FUNC));
}

TEST_F(InCallWindowTest, UncoveredItKeepsTheSummaryLayoutOfALineView) {
    TestInCallWindow* window = open(s1.get());
    EXPECT_EQ(QD::LineView::VIEW_EXPANDED, window->getViewMode());
    QD::DisconnectWindow* over = nullptr;
    ASSERT_TRUE(run([&] {
        over = new OnLines<QD::DisconnectWindow>(&lines, screen, s2.get());
        over->setViewMode(QD::LineView::VIEW_SUMMARY);
        over->showAlt();
    }));
    post(QD_Tel_Disconnected_Ev_Type, s2.get());
    EXPECT_TRUE(wait_until([&] { return shown(window); }));
    ASSERT_TRUE(settle()); // its activation has ended
    EXPECT_EQ(QD::LineView::VIEW_SUMMARY, window->getViewMode());
}

TEST_F(InCallWindowTest, ThePhoneFactoryBuildsIt) {
    QD::PhoneScreenFactory factory;
    QD::Window* window = nullptr;
    ASSERT_TRUE(run([&] {
        window = factory.CreateInCallWindow(screen, s1.get());
        window->showAlt();
    }));
    EXPECT_TRUE(factory.IsInCallWindow(window));
    EXPECT_FALSE(factory.IsRingingWindow(window));
    EXPECT_TRUE(shows(0, "1 5551234     "));
}

} // namespace
