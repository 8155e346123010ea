// test-labels: unit pty
// The ringing window on the phone's terminal with call sessions of the test:
// the incoming calls it lists as call control raises them (joined, answered,
// released, joined to a conference), the close it carries out at once or at its
// next activation, the function key between two ringing calls, the volume
// window over it while it keeps following the calls, and events it ignores.
#include "core/qd_button.h"
#include "core/qd_telephony_event.h"
#include "screens/phone_screens.h"
#include "screens/ringing_window.h"
#include "screens/volume_window.h"
#include "ui/ui_manager.h"
#include "screens_rig.h"

#include <map>

namespace {

using screenstest::FakeSession;
using screenstest::ScreensTest;
using screenstest::wait_until;

// The ringing window whose lines hold the test's sessions.
class TestRingingWindow : public QD::RingingWindow {
public:
    TestRingingWindow(QD::Screen* screen, QDbaseSession* session, std::map<int, QDbaseSession*>* lines)
        : QD::RingingWindow(screen, session), lines_(lines) {}
    QDbaseSession* sessionOfLine(int line) override {
        auto it = lines_->find(line);
        return it == lines_->end() ? nullptr : it->second;
    }

private:
    std::map<int, QDbaseSession*>* lines_;
};

class RingingWindowTest : public ScreensTest {
protected:
    void SetUp() override {
        ScreensTest::SetUp();
        s1.reset(new FakeSession(1, "5551234"));
        s2.reset(new FakeSession(2, "2002"));
        lines = {{1, s1.get()}, {2, s2.get()}};
    }
    void TearDown() override {
        stop_ui(); // the windows go before the sessions they show
        s1.reset();
        s2.reset();
        ScreensTest::TearDown();
    }

    // Builds the window for the session and shows it over the recorder, as
    // the default handler does for the first incoming call.
    TestRingingWindow* ring(QDbaseSession* session) {
        TestRingingWindow* window = nullptr;
        EXPECT_TRUE(run([&] {
            window = new TestRingingWindow(screen, session, &lines);
            window->showAlt();
        }));
        return window;
    }

    std::unique_ptr<FakeSession> s1, s2;
    std::map<int, QDbaseSession*> lines;
};

TEST_F(RingingWindowTest, CallsJoinLeaveAndTheLastOneClosesTheWindow) {
    TestRingingWindow* window = ring(s1.get());
    EXPECT_TRUE(traced("RingingWindow c-tor. Current line: 1, active line: 1, sessions: 1"));
    EXPECT_TRUE(traced("RingingWindow created"));
    EXPECT_TRUE(traced("RingingWindow activated. Current line: 1, active line: 1, sessions: 1"));
    EXPECT_TRUE(shows(0, "1 5551234     "));

    const struct {
        int type;
        FakeSession* session;
        bool consumed;
        size_t listed;
        bool pending;
        const char* row0; // what the display shows after it (null: not looked at)
    } steps[] = {
        {3, s2.get(), true, 2, false, "1 5551234     "},  // joins; the call shown stays
        {4, s1.get(), false, 1, false, "2 2002        "}, // answered: the other call is left
        {4, s2.get(), false, 0, true, nullptr},         // the last: waits for the in-call window
        {3, s1.get(), true, 1, false, "1 5551234     "},  // a new call withdraws the close
        {7, s1.get(), false, 1, false, nullptr},        // not a ringing matter
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.consumed, handle(window, s.type, s.session)) << s.type;
        EXPECT_EQ(s.listed, window->sessions().size()) << s.type;
        EXPECT_EQ(s.pending, window->isClosePending()) << s.type;
        EXPECT_TRUE(shown(window)) << s.type;
        if (s.row0) {
            ASSERT_TRUE(run([&] { window->updateView(); }));
            EXPECT_TRUE(shows(0, s.row0)) << s.type << " [" << row(0) << "]";
        }
    }
    EXPECT_TRUE(traced("RingingWindow::handleEvent(): current line: 1, active line: 1, sessions: 2"));

    // Released: the last call closes the shown window.
    EXPECT_TRUE(handle(window, 5, s1.get()));
    EXPECT_TRUE(wait_until([&] { return shown(below); }));

    // Joined to a conference: as released, but the event goes on.
    window = ring(s2.get());
    EXPECT_FALSE(handle(window, 16, s2.get()));
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
}

TEST_F(RingingWindowTest, TheFunctionKeyStepsToTheOtherRingingCall) {
    TestRingingWindow* window = ring(s1.get());
    post(3, s2.get());
    ASSERT_TRUE(settle());
    EXPECT_EQ(2u, window->sessions().size());
    EXPECT_TRUE(shows(0, "1 5551234     "));
    press(BN_FUNC);
    EXPECT_TRUE(shows(0, "2 2002        "));
    EXPECT_TRUE(below->keys.empty()); // taken by the line view
    press(BN_FUNC);
    EXPECT_TRUE(shows(0, "1 5551234     "));
}

TEST_F(RingingWindowTest, UnderTheVolumeWindowItStillFollowsTheCallsAndClosesWhenUncovered) {
    TestRingingWindow* window = ring(s1.get());
    press(BN_UP);
    ASSERT_TRUE(settle());
    auto* volume = dynamic_cast<QD::VolumeWindow*>(ui->GetActiveWindow());
    ASSERT_NE(nullptr, volume);
    EXPECT_TRUE(hardware.calls().empty()); // the opening key changes no level

    // Answered while covered: the covered window drops the call as a listener.
    post(4, s1.get());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(window->sessions().empty());
    EXPECT_TRUE(window->isClosePending());
    EXPECT_TRUE(shown(volume));

    // Another call rings meanwhile: the close is withdrawn, the call listed.
    post(3, s2.get());
    ASSERT_TRUE(settle());
    EXPECT_FALSE(window->isClosePending());
    EXPECT_EQ(1u, window->sessions().size());

    // The volume window times out: the ringing window shows the new call.
    (*clock)->advance_ms(2000);
    EXPECT_TRUE(wait_until([&] { return shown(window); }));
    EXPECT_TRUE(shows(0, "2 2002        "));

    // Covered again, it loses its last call and closes when uncovered, without
    // being drawn.
    press(BN_DOWN);
    ASSERT_TRUE(settle());
    ASSERT_FALSE(shown(window));
    post(4, s2.get());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(window->isClosePending());
    (*clock)->advance_ms(2000);
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
}

TEST_F(RingingWindowTest, EventsWithoutACallOnLineOneOrTwoAreIgnored) {
    TestRingingWindow* window = ring(s1.get());
    FakeSession third(3, "3003");
    for (QDbaseSession* bad : {static_cast<QDbaseSession*>(nullptr), static_cast<QDbaseSession*>(&third)}) {
        for (int type : {3, 4, 5, 16})
            EXPECT_FALSE(handle(window, type, bad)) << type;
    }
    EXPECT_EQ(1u, window->sessions().size());
    EXPECT_FALSE(window->isClosePending());
    EXPECT_TRUE(shown(window));
    // Logged with the window's class name.
    EXPECT_TRUE(traced("RingingWindow: QD_Tel_Ringing_Ev_Type without a session ignored"));
    EXPECT_TRUE(traced("RingingWindow: QD_Tel_Disconnected_Ev_Type for line 3 ignored"));
    EXPECT_EQ(8, traced_count("[WARN] "));
}

// The phone's factory, whose ringing windows hold the test's sessions.
class TestFactory : public QD::PhoneScreenFactory {
public:
    explicit TestFactory(std::map<int, QDbaseSession*>* lines) : lines_(lines) {}
    QD::Window* CreateRingingWindow(QD::Screen* screen, QDbaseSession* session) override {
        return new TestRingingWindow(screen, session, lines_);
    }

private:
    std::map<int, QDbaseSession*>* lines_;
};

// No line is active: the ringing window goes over the key-translator window.
class IdleLines : public QD::UICallOps {
public:
    int AudioMode() override { return 3; }
    void StopLineTone(int) override {}
    void PlayLocalDtmf(char) override {}
    void PostButton(int) override {}
    void PlayClick() override {}
    void PostToCallControl(QDEvent* event) override { event->release(); }
    int ActiveLine() override { return 0; }
};

TEST_F(RingingWindowTest, TheDefaultHandlerOpensItForTheFirstCallAndLaterCallsJoinIt) {
    TestFactory factory(&lines);
    QD::ScreenFactory* previous = QD::SetScreenFactory(&factory);
    IdleLines ops;
    QD::UICallOps* previous_ops = ui->SetCallOps(&ops);
    post(3, s1.get());
    ASSERT_TRUE(settle());
    auto* window = dynamic_cast<QD::RingingWindow*>(ui->GetActiveWindow());
    ASSERT_NE(nullptr, window);
    EXPECT_TRUE(factory.IsRingingWindow(window));
    EXPECT_TRUE(shows(0, "1 5551234     "));
    EXPECT_TRUE(traced("RingingWindow c-tor. Current line: 1, active line: 1, sessions: 1"));

    // The second call joins the same window; Func shows it.
    post(3, s2.get());
    ASSERT_TRUE(settle());
    EXPECT_EQ(window, ui->GetActiveWindow());
    EXPECT_EQ(2u, window->sessions().size());
    EXPECT_TRUE(shows(0, "1 5551234     "));
    press(BN_FUNC);
    EXPECT_TRUE(shows(0, "2 2002        "));

    // Both released: the window closes, the key-translator window under it
    // goes too, and the recorder is back.
    post(5, s1.get());
    post(5, s2.get());
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
    ui->SetCallOps(previous_ops);
    QD::SetScreenFactory(previous);
}

TEST_F(RingingWindowTest, ThePhoneFactoryBuildsAndKnowsTheRingingWindow) {
    QD::PhoneScreenFactory factory;
    QD::Window* window = nullptr;
    ASSERT_TRUE(run([&] {
        window = factory.CreateRingingWindow(screen, s1.get());
        window->showAlt();
    }));
    EXPECT_TRUE(factory.IsRingingWindow(window));
    EXPECT_FALSE(factory.IsRingingWindow(below));
    EXPECT_FALSE(factory.IsRingingWindow(nullptr));
    EXPECT_TRUE(factory.LineViewHoldsSession(window, s1.get()));
    EXPECT_FALSE(factory.LineViewHoldsSession(window, s2.get()));
    EXPECT_TRUE(shows(0, "1 5551234     "));
}

} // namespace
