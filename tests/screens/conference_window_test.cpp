// test-labels: unit pty
// The conference window on the phone's terminal with call sessions of the test
// and call control recorded: opened by the default handler for the first
// conference call and joined by the next, line keys of its legs handed to call
// control, releases and far-end releases of legs, the end of the conference
// handing the last call to the in-call window (shown or covered), no free line.
#include "core/qd_button.h"
#include "core/qd_telephony_event.h"
#include "screens/conference_window.h"
#include "screens/disconnect_window.h"
#include "screens/msg_window.h"
#include "screens/phone_screens.h"
#include "screens/volume_window.h"
#include "screens_rig.h"

#include <map>
#include <string>
#include <vector>

namespace {

using screenstest::Dispatched;
using screenstest::FakeSession;
using screenstest::OnLines;
using screenstest::RecordingOps;
using screenstest::ScreensTest;
using screenstest::wait_until;

using TestConferenceWindow = OnLines<QD::ConferenceWindow>;
using Texts = std::vector<std::string>;

class TestFactory : public QD::PhoneScreenFactory {
public:
    explicit TestFactory(std::map<int, QDbaseSession*>* lines) : lines_(lines) {}
    QD::Window* CreateConferenceWindow(QD::Screen* screen, QDbaseSession* session) override {
        return new TestConferenceWindow(lines_, screen, session);
    }
    // The in-call windows the default handler would open stay out of the way.
    QD::Window* CreateInCallWindow(QD::Screen*, QDbaseSession*) override { return nullptr; }

private:
    std::map<int, QDbaseSession*>* lines_;
};

class ConferenceWindowTest : public ScreensTest {
protected:
    void SetUp() override {
        ScreensTest::SetUp();
        set_display_events(3000);
        s1.reset(new FakeSession(1, "5551234"));
        s2.reset(new FakeSession(2, "2002"));
        s3.reset(new FakeSession(3, "3003"));
        s1->code = s2->code = 13; // in conference
        lines = {{1, s1.get()}, {2, s2.get()}};
        previous_ops = ui->SetCallOps(&ops);
        ui->AddListener(&dispatched, typeid(TelephonyEvent));
        previous_factory = QD::SetScreenFactory(&factory);
    }
    void TearDown() override {
        ui->RemoveListener(&dispatched);
        ui->SetCallOps(previous_ops);
        stop_ui();
        QD::SetScreenFactory(previous_factory);
        s1.reset();
        s2.reset();
        s3.reset();
        ScreensTest::TearDown();
    }
    TestConferenceWindow* open(QDbaseSession* session) {
        return show_alt<TestConferenceWindow>(&lines, screen, session);
    }

    std::unique_ptr<FakeSession> s1, s2, s3;
    std::map<int, QDbaseSession*> lines;
    TestFactory factory{&lines};
    RecordingOps ops;
    Dispatched dispatched;
    QD::UICallOps* previous_ops = nullptr;
    QD::ScreenFactory* previous_factory = nullptr;
};

TEST_F(ConferenceWindowTest, TheDefaultHandlerOpensItAndLegsJoinAsTheCallShown) {
    post(QD_Tel_Conf_Started_Ev_Type, s1.get());
    ASSERT_TRUE(settle());
    auto* window = dynamic_cast<QD::ConferenceWindow*>(ui->GetActiveWindow());
    ASSERT_NE(nullptr, window);
    EXPECT_TRUE(factory.IsConferenceWindow(window));
    EXPECT_FALSE(factory.IsInCallWindow(window));
    EXPECT_EQ(11, ui->GetUIState());
    EXPECT_TRUE(traced("ConferenceWindow created"));
    EXPECT_TRUE(traced("ConferenceWindow activated"));
    EXPECT_TRUE(shows(0, "1 5551234     "));

    post(QD_Tel_Conf_Started_Ev_Type, s2.get());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(shown(window));
    EXPECT_EQ(2u, window->sessions().size());
    EXPECT_EQ(s2.get(), window->getCurrentSession());
    EXPECT_TRUE(shows(0, "2 2002        "));

    // The line keys of its legs go to call control; others are left.
    const struct {
        int function;
        bool consumed;
    } keys[] = {{BN_CALL1, true}, {BN_CALL2, true}, {BN_CALL3, false}, {BN_HOLD, false}};
    ASSERT_TRUE(run([&] { window->removeSession(s2.get()); }));
    for (const auto& k : keys) {
        QD::KeyEvent key(0, k.function);
        EXPECT_EQ(k.consumed && k.function == BN_CALL1, handle(window, &key)) << k.function;
    }
    EXPECT_EQ(Texts({"BN_CALL1 - -1"}), ops.take());
    ASSERT_TRUE(run([&] { window->addSession(s2.get()); }));
    for (const auto& k : keys) {
        QD::KeyEvent key(0, k.function);
        EXPECT_EQ(k.consumed, handle(window, &key)) << k.function;
    }
    EXPECT_EQ(Texts({"BN_CALL1 - -1", "BN_CALL2 - -1"}), ops.take());
    press(BN_DOWN);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(traced("ConferenceWindow deactivated"));
}

TEST_F(ConferenceWindowTest, LegsLeaveTheWindow) {
    TestConferenceWindow* window = open(s1.get());
    ASSERT_TRUE(handle(window, QD_Tel_Conf_Started_Ev_Type, s2.get()));
    const struct {
        int type;
        FakeSession* session;
        bool consumed;
        size_t listed;
        const char* row0;
    } steps[] = {
        {QD_Tel_FarEndDisconnect_Ev_Type, s2.get(), false, 2, "2 2002        "}, // not the leg worked on
        {QD_Tel_FarEndDisconnect_Ev_Type, s3.get(), false, 2, nullptr},          // not a leg
        {QD_Tel_Conf_Stopped_Ev_Type, nullptr, true, 2, nullptr},                 // two legs: nothing
        {QD_Tel_OffHold_Ev_Type, s1.get(), true, 2, "1 5551234     "},           // the leg worked on
        {99, nullptr, false, 2, nullptr},                                         // redrawn over
        {QD_Tel_FarEndDisconnect_Ev_Type, s1.get(), true, 1, "2 2002        "},  // another leg is left
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.consumed, handle(window, s.type, s.session)) << s.type;
        EXPECT_EQ(s.listed, window->sessions().size()) << s.type;
        EXPECT_TRUE(shown(window)) << s.type; // no disconnect window either
        if (s.row0) {
            EXPECT_TRUE(shows(0, s.row0)) << s.type << " [" << row(0) << "]";
        }
    }
    // The far end of the only leg: the disconnect window over it.
    EXPECT_TRUE(handle(window, QD_Tel_FarEndDisconnect_Ev_Type, s2.get()));
    ASSERT_TRUE(settle());
    EXPECT_NE(nullptr, dynamic_cast<QD::DisconnectWindow*>(ui->GetActiveWindow()));
    EXPECT_TRUE(window->sessions().empty());
    post(QD_Tel_Disconnected_Ev_Type, s2.get());
    EXPECT_TRUE(wait_until([&] { return shown(below); }));

    // Released legs; the last one closes the window.
    window = open(s1.get());
    ASSERT_TRUE(handle(window, QD_Tel_Conf_Started_Ev_Type, s2.get()));
    EXPECT_TRUE(handle(window, QD_Tel_Disconnected_Ev_Type, s1.get()));
    EXPECT_TRUE(shown(window));
    EXPECT_TRUE(handle(window, QD_Tel_Disconnected_Ev_Type, s2.get()));
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
}

TEST_F(ConferenceWindowTest, TheEndOfTheConferenceHandsTheLastCallToTheInCallWindow) {
    const struct {
        int code;     // the call's line status
        bool covered; // under a volume window
        Texts posted;
    } cases[] = {
        {3, false, {"17 -1", "4 1"}},
        {11, false, {"17 -1", "4 1", "6 1"}},
        {11, true, {"17 -1", "4 1", "6 1"}},
    };
    for (const auto& c : cases) {
        s1->code = c.code;
        TestConferenceWindow* window = open(s1.get());
        ASSERT_TRUE(run([&] { window->addRef(); })); // read after it has closed
        if (c.covered) {
            press(BN_UP);
            ASSERT_TRUE(settle());
            ASSERT_NE(nullptr, dynamic_cast<QD::VolumeWindow*>(ui->GetActiveWindow()));
        }
        dispatched.take();
        post(QD_Tel_Conf_Stopped_Ev_Type, nullptr);
        ASSERT_TRUE(settle());
        EXPECT_TRUE(window->sessions().empty());
        Texts seen;
        EXPECT_TRUE(wait_until([&] {
            Texts more = dispatched.take();
            seen.insert(seen.end(), more.begin(), more.end());
            return seen.size() >= c.posted.size();
        }));
        ASSERT_TRUE(settle());
        Texts more = dispatched.take();
        seen.insert(seen.end(), more.begin(), more.end());
        EXPECT_EQ(c.posted, seen) << c.code;
        ASSERT_TRUE(run([&] { window->releaseRef(); }));
        if (c.covered) {
            EXPECT_FALSE(shown(below));
            (*clock)->advance_ms(2000); // the volume window goes: so does the empty window
        }
        EXPECT_TRUE(wait_until([&] { return shown(below); })) << c.code;
    }
}

TEST_F(ConferenceWindowTest, NoFreeLineShowsTheMessageOnlyWhileShown) {
    TestConferenceWindow* window = open(s1.get());
    EXPECT_TRUE(handle(window, QD_Tel_Resource_Temporary_Unavailable, nullptr));
    ASSERT_TRUE(settle());
    QD::Window* message = ui->GetActiveWindow();
    EXPECT_NE(nullptr, dynamic_cast<QD::MsgWindow*>(message));
    EXPECT_TRUE(shows(0, "Error no      "));
    EXPECT_FALSE(handle(window, QD_Tel_Resource_Temporary_Unavailable, nullptr));
    (*clock)->advance_ms(3000);
    EXPECT_TRUE(wait_until([&] { return shown(window); }));
    EXPECT_EQ(1u, window->sessions().size());
}

} // namespace
