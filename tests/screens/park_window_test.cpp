// test-labels: unit pty
// The park window on the phone's terminal: the park result the default handler
// shows (the identifier trimmed, cut to the row and never a format, or the
// failure), closed by a key that still reaches the default handling; calls
// that arrive while its display time runs (a ringing window on the stack once,
// the in-call window moved or built on top) and after it (the close pending,
// the events left to the default handler); the time running on while covered.
#include "core/qd_button.h"
#include "core/qd_telephony_event.h"
#include "screens/in_call_window.h"
#include "screens/msg_window.h"
#include "screens/park_window.h"
#include "screens/phone_screens.h"
#include "screens/ringing_window.h"
#include "screens_rig.h"

#include <string>
#include <vector>

namespace {

using screenstest::FakeSession;
using screenstest::RecordingOps;
using screenstest::ScreensTest;
using screenstest::wait_until;

using Texts = std::vector<std::string>;

class ParkWindowTest : public ScreensTest {
protected:
    void SetUp() override {
        ScreensTest::SetUp();
        set_display_events(3000);
        s1.reset(new FakeSession(1, "5551234"));
        s2.reset(new FakeSession(2, "2002"));
        s1->code = 3;
        previous_ops = ui->SetCallOps(&ops);
        previous_factory = QD::SetScreenFactory(&factory);
    }
    void TearDown() override {
        ui->SetCallOps(previous_ops);
        stop_ui();
        QD::SetScreenFactory(previous_factory);
        s1.reset();
        s2.reset();
        ScreensTest::TearDown();
    }
    // The result as call control reports it; the default handler opens the
    // window.
    QD::ParkWindow* park(const char* id, int code) {
        ui->Post(new ParkEvent(s1.get(), id, false, code));
        EXPECT_TRUE(settle());
        return dynamic_cast<QD::ParkWindow*>(ui->GetActiveWindow());
    }
    // The stacked windows, top first.
    std::vector<QD::Window*> stack() {
        std::vector<QD::Window*> windows;
        EXPECT_TRUE(run([&] {
            for (int i = 0; i < 20; ++i) {
                QD::Window* top = ui->PopWindow(nullptr);
                if (!top || top == ui->GetActiveWindow())
                    break;
                windows.push_back(top);
            }
            for (auto it = windows.rbegin(); it != windows.rend(); ++it)
                ui->PushWindow(*it, nullptr);
        }));
        return windows;
    }

    std::unique_ptr<FakeSession> s1, s2;
    QD::PhoneScreenFactory factory;
    RecordingOps ops;
    QD::UICallOps* previous_ops = nullptr;
    QD::ScreenFactory* previous_factory = nullptr;
};

TEST_F(ParkWindowTest, TheResultIsShownUntilAKeyThatGoesOn) {
    const struct {
        const char* id;
        int code;
        const char* row0;
    } results[] = {
        {" 701 ", 0, "Pr Id: 701    "},
        {"\t 12345678901234567\r\n", 0, "Pr Id: 1234567"}, // cut to the row
        {"%s%n%x", 0, "Pr Id: %s%n%x "},                    // never a format
        {"7\n0\x01", 0, "Pr Id: 7 0    "},                  // control bytes blank
        {"", 0, "Pr Id:        "},
        {" 701 ", 3, "Pr FAIL       "},
        {"", 1, "Pr FAIL       "},
    };
    for (const auto& r : results) {
        QD::ParkWindow* window = park(r.id, r.code);
        ASSERT_NE(nullptr, window) << r.id;
        EXPECT_TRUE(shows(0, r.row0)) << "[" << row(0) << "]";
        EXPECT_TRUE(shows(1, "              ")) << "[" << row(1) << "]";
        // Any key closes it, and the default handling still gets it.
        press(BN_TRANS);
        EXPECT_TRUE(wait_until([&] { return shown(below); })) << r.id;
        ASSERT_TRUE(settle()); // the key's dispatch has ended
        EXPECT_EQ(Texts({"BN_TRANS - -1"}), ops.take());
    }
    EXPECT_TRUE(traced("ParkWindow created"));
    EXPECT_TRUE(traced("ParkWindow activated"));
    EXPECT_TRUE(traced("ParkWindow deactivated"));
}

TEST_F(ParkWindowTest, CallsWhileTheResultIsShown) {
    QD::ParkWindow* window = park("701", 0);
    ASSERT_NE(nullptr, window);
    // Ringing: one ringing window on the stack, however many calls ring.
    EXPECT_TRUE(handle(window, QD_Tel_Ringing_Ev_Type, s2.get()));
    EXPECT_TRUE(handle(window, QD_Tel_Ringing_Ev_Type, s2.get()));
    std::vector<QD::Window*> stacked = stack();
    ASSERT_EQ(2u, stacked.size());
    EXPECT_NE(nullptr, dynamic_cast<QD::RingingWindow*>(stacked[0]));
    EXPECT_EQ(below, stacked[1]);
    EXPECT_TRUE(shown(window));

    // Connected: an in-call window on top, then the same one moved there.
    EXPECT_TRUE(handle(window, QD_Tel_Connected_Ev_Type, s1.get()));
    stacked = stack();
    ASSERT_EQ(3u, stacked.size());
    QD::Window* in_call = stacked[0];
    EXPECT_NE(nullptr, dynamic_cast<QD::InCallWindow*>(in_call));
    ASSERT_TRUE(run([&] {
        ui->PopWindow(stacked[1]); // the ringing window on top of it
        ui->PushWindow(stacked[1], nullptr);
    }));
    EXPECT_TRUE(handle(window, QD_Tel_Connected_Ev_Type, s1.get()));
    stacked = stack();
    ASSERT_EQ(3u, stacked.size());
    EXPECT_EQ(in_call, stacked[0]);
    EXPECT_EQ(1, traced_count("InCallWindow created"));

    // Other types are not its matter.
    EXPECT_FALSE(handle(window, QD_Tel_Disconnected_Ev_Type, s1.get()));
    EXPECT_TRUE(shown(window));

    // A call arrived: the end of the display time closes it at once.
    (*clock)->advance_ms(3000);
    EXPECT_TRUE(wait_until([&] { return shown(in_call); }));
}

TEST_F(ParkWindowTest, AfterItsTimeItStaysUntilAKeyOrItIsUncovered) {
    QD::ParkWindow* window = park("701", 0);
    ASSERT_NE(nullptr, window);
    (*clock)->advance_ms(3000);
    EXPECT_TRUE(wait_until([&] { return window->isTimedOut(); }));
    EXPECT_TRUE(window->isClosePending());
    EXPECT_TRUE(shown(window));
    EXPECT_TRUE(shows(0, "Pr Id: 701    "));

    // Calls only find the close pending, and go on.
    EXPECT_FALSE(handle(window, QD_Tel_Ringing_Ev_Type, s2.get()));
    EXPECT_FALSE(handle(window, QD_Tel_Connected_Ev_Type, s1.get()));
    EXPECT_TRUE(stack() == std::vector<QD::Window*>({below}));
    EXPECT_TRUE(shown(window));

    // Covered and uncovered: it closes instead of being drawn.
    ASSERT_TRUE(run([&] { (new QD::MsgWindow(screen, "x", 0))->showAlt(); }));
    ASSERT_TRUE(run([&] { ui->GetActiveWindow()->close(); }));
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
}

TEST_F(ParkWindowTest, ItsTimeRunsOnWhileCovered) {
    QD::ParkWindow* window = park("701", 0);
    ASSERT_NE(nullptr, window);
    QD::Window* message = nullptr;
    ASSERT_TRUE(run([&] {
        message = new QD::MsgWindow(screen, "x", 0);
        message->showAlt();
    }));
    (*clock)->advance_ms(3000);
    EXPECT_TRUE(wait_until([&] { return window->isTimedOut(); }));
    EXPECT_TRUE(shown(message));
    ASSERT_TRUE(run([&] { message->close(); }));
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
}

} // namespace
