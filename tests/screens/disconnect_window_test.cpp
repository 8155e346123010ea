// test-labels: unit pty
// The disconnect window on the phone's terminal with call sessions of the test:
// the ended call with the line view's words for its status, closed by call
// control's release of that call only (at once, or when a volume window over
// it goes), the function key between the lines, other keys left to the default
// handling.
#include "core/qd_button.h"
#include "core/qd_telephony_event.h"
#include "screens/disconnect_window.h"
#include "screens/volume_window.h"
#include "screens_rig.h"

#include <map>

namespace {

using screenstest::FakeSession;
using screenstest::ScreensTest;
using screenstest::wait_until;

class TestDisconnectWindow : public QD::DisconnectWindow {
public:
    TestDisconnectWindow(QD::Screen* screen, QDbaseSession* session, std::map<int, QDbaseSession*>* lines)
        : QD::DisconnectWindow(screen, session), lines_(lines) {}
    QDbaseSession* sessionOfLine(int line) override {
        auto it = lines_->find(line);
        return it == lines_->end() ? nullptr : it->second;
    }

private:
    std::map<int, QDbaseSession*>* lines_;
};

class DisconnectWindowTest : public ScreensTest {
protected:
    void SetUp() override {
        ScreensTest::SetUp();
        s1.reset(new FakeSession(1, "5551234"));
        s2.reset(new FakeSession(2, "2002"));
        s1->code = 4;
        s2->code = 3; // line 2 stays connected
        lines = {{1, s1.get()}, {2, s2.get()}};
    }
    void TearDown() override {
        stop_ui();
        s1.reset();
        s2.reset();
        ScreensTest::TearDown();
    }
    // Opens the window over the recorder, as the in-call window does.
    TestDisconnectWindow* open(QDbaseSession* session) {
        TestDisconnectWindow* window = nullptr;
        EXPECT_TRUE(run([&] {
            window = new TestDisconnectWindow(screen, session, &lines);
            window->showAlt();
        }));
        return window;
    }

    std::unique_ptr<FakeSession> s1, s2;
    std::map<int, QDbaseSession*> lines;
};

TEST_F(DisconnectWindowTest, TheEndedCallIsShownWithItsStatusUntilItIsReleased) {
    const struct {
        int code, sub_state;
        const char* row1;
    } rows[] = {
        {4, 0, "        00:42 "}, // disconnected: the call's duration
        {5, 1, "8USY          "}, // far end busy
        {6, 1, "8USY          "}, // network busy
        {7, 2, "Error         "}, // rejected
        {15, 0, "        00:05 "}, // error, with the talk time
    };
    s1->duration_ms = 42000;
    s1->talk_ms = 5000;
    for (const auto& r : rows) {
        s1->code = r.code;
        s1->sub_state = r.sub_state;
        TestDisconnectWindow* window = open(s1.get());
        EXPECT_TRUE(window->sessions().empty()); // shown, not listed
        EXPECT_TRUE(shows(0, "1 5551234     ")) << r.code;
        EXPECT_TRUE(shows(1, r.row1)) << r.code << " [" << row(1) << "]";

        // Another call's release leaves it; its own closes it.
        TelephonyEvent other(QD_Tel_Disconnected_Ev_Type, s2.get(), 0);
        EXPECT_FALSE(handle(window, &other));
        EXPECT_TRUE(shown(window));
        TelephonyEvent own(QD_Tel_Disconnected_Ev_Type, s1.get(), 0);
        EXPECT_TRUE(handle(window, &own));
        EXPECT_TRUE(wait_until([&] { return shown(below); })) << r.code;
    }
    EXPECT_TRUE(traced("DisconnectWindow created"));
    EXPECT_TRUE(traced("DisconnectWindow activated"));
}

TEST_F(DisconnectWindowTest, ReleasedUnderAVolumeWindowItClosesWhenTheVolumeWindowGoes) {
    TestDisconnectWindow* window = open(s1.get());
    press(BN_DOWN);
    ASSERT_TRUE(settle());
    ASSERT_NE(nullptr, dynamic_cast<QD::VolumeWindow*>(ui->GetActiveWindow()));
    ui->Post(new TelephonyEvent(QD_Tel_Disconnected_Ev_Type, s1.get(), 0));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(window->isClosePending());
    (*clock)->advance_ms(2000); // the volume window's time-out
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
}

TEST_F(DisconnectWindowTest, TheFunctionKeyShowsTheOtherLineAndOtherKeysGoOn) {
    TestDisconnectWindow* window = open(s1.get());
    EXPECT_TRUE(shows(0, "1 5551234     "));
    press(BN_FUNC);
    EXPECT_TRUE(shows(0, "2 2002        "));
    EXPECT_TRUE(wait_until([&] { return row(1).compare(0, 4, "Conn") == 0; })) << "[" << row(1) << "]";
    for (int key : {int(BN_HOLD), int(BN_ONE), int(BN_HOOK)}) {
        QD::KeyEvent event(0, key);
        EXPECT_FALSE(handle(window, &event)) << key;
    }
    EXPECT_TRUE(shown(window));
}

} // namespace
