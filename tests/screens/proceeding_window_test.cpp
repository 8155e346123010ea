// test-labels: unit pty
// The proceeding window on the phone's terminal with call sessions of the test
// and call control recorded: the call being placed, the line activated, a call
// that cannot be placed (held for DISPLAY_EVENTS, then hung up through the
// line's call key, or held until hung up while its failure tone plays), failed hold changes (the window closes and re-posts the
// hold state the line kept), connection, release and far-end release, the
// events it takes without effect, and what reaches it while covered.
#include "config/config_guards.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_telephony_event.h"
#include "screens/proceeding_window.h"
#include "screens/volume_window.h"
#include "screens_rig.h"
#include "ui/window_events.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

using screenstest::FakeSession;
using screenstest::ScreensTest;
using screenstest::wait_until;

using screenstest::Dispatched;
using screenstest::RecordingOps;

using Texts = std::vector<std::string>;

class ProceedingWindowTest : public ScreensTest {
protected:
    void SetUp() override {
        ScreensTest::SetUp();
        set_display_events(2000);
        s1.reset(new FakeSession(1, "2001"));
        s2.reset(new FakeSession(2, "2002"));
        s1->code = 1; // calling
        s1->talk_ms = 5000;
        previous_ops = ui->SetCallOps(&ops);
        ui->AddListener(&dispatched, typeid(TelephonyEvent));
    }
    void TearDown() override {
        ui->RemoveListener(&dispatched);
        stop_ui();
        s1.reset();
        s2.reset();
        ScreensTest::TearDown();
    }
    // The window for a type-2 event, shown over the recorder.
    QD::ProceedingWindow* open(QDbaseSession* session, int code) {
        QD::ProceedingWindow* window = nullptr;
        TelephonyEvent event(QD_Tel_Proceeding_Ev_Type, session, code);
        EXPECT_TRUE(run([&] {
            window = new QD::ProceedingWindow(screen, &event);
            window->showAlt();
        }));
        return window;
    }

    RecordingOps ops;
    QD::UICallOps* previous_ops = nullptr;
    Dispatched dispatched;
    std::unique_ptr<FakeSession> s1, s2;
};

TEST_F(ProceedingWindowTest, APlacedCallIsShownAsFarEndRingingAndTheActivatedLineAsCalling) {
    s1->code = 3; // whatever the call's own state: the far-end ringing form
    QD::ProceedingWindow* window = open(s1.get(), 0);
    EXPECT_TRUE(shows(0, "1 2001        "));
    EXPECT_TRUE(shows(1, "        00:05 ")) << "[" << row(1) << "]";
    EXPECT_EQ(4, ui->GetUIState());
    EXPECT_TRUE(traced("ProceedingWindow created"));
    EXPECT_TRUE(traced("ProceedingWindow activated"));

    EXPECT_TRUE(handle(window, QD_Tel_Line_Activated_Ev_Type, s1.get()));
    // The point takes its cell, shown blank: the glass has points only in columns 3, 6 and 9.
    EXPECT_TRUE(shows(0, "1  Calling    ")) << "[" << row(0) << "]";
    // Progress updates the code and redraws.
    EXPECT_TRUE(handle(window, QD_Tel_Proceeding_Ev_Type, s1.get(), 0));
    EXPECT_TRUE(shows(0, "1 2001        "));
    // Taken without effect, or left alone.
    EXPECT_TRUE(handle(window, QD_Tel_Encrypt_Rejected_Ev_Type, s1.get()));
    QD::EncryptEvent notice("Warning");
    EXPECT_TRUE(handle(window, &notice));
    EXPECT_FALSE(handle(window, QD_Tel_Ringing_Ev_Type, s2.get()));
    EXPECT_FALSE(handle(window, QD_Tel_OnHold_Ev_Type, s1.get()));
    EXPECT_TRUE(shown(window));
    EXPECT_FALSE(window->failureShown());
    EXPECT_TRUE(ops.take().empty());

    // Connected: the close waits, the event goes on to the in-call window.
    EXPECT_FALSE(handle(window, QD_Tel_Connected_Ev_Type, s1.get()));
    EXPECT_TRUE(window->isClosePending());
    EXPECT_TRUE(shown(window));
}

TEST_F(ProceedingWindowTest, ACallThatCannotBePlacedIsHungUpAfterTheFailureWasShown) {
    // Dismissed by its time-out.
    QD::ProceedingWindow* window = open(s1.get(), 5);
    EXPECT_TRUE(window->failureShown());
    (*clock)->advance_ms(1900);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(ops.take().empty());
    (*clock)->advance_ms(100);
    EXPECT_TRUE(wait_until([&] { return window->isDismissed(); }));
    EXPECT_EQ(Texts{"BN_CALL1 - -1"}, ops.take());
    EXPECT_TRUE(shown(window)); // until call control releases the call
    post(QD_Tel_Disconnected_Ev_Type, s1.get());
    EXPECT_TRUE(wait_until([&] { return shown(below); }));

    // Dismissed by a key that is no telephony key; a telephony key does not
    // dismiss, a second key after the dismissal does nothing more, and the
    // keys go on to the line view (not consumed).
    window = open(s2.get(), 0);
    post(QD_Tel_Proceeding_Ev_Type, s2.get(), 5); // the failure comes later
    ASSERT_TRUE(settle());
    EXPECT_TRUE(window->failureShown());
    for (int key : {int(BN_HOOK), int(BN_CALL2), int(BN_SPEAKER)}) {
        QD::KeyEvent event(0, key);
        EXPECT_FALSE(handle(window, &event)) << key;
    }
    EXPECT_TRUE(ops.take().empty());
    QD::KeyEvent digit(0, BN_FIVE);
    EXPECT_FALSE(handle(window, &digit));
    EXPECT_EQ(Texts{"BN_CALL2 - -1"}, ops.take());
    EXPECT_FALSE(handle(window, &digit));
    (*clock)->advance_ms(2000); // the time-out after the dismissal only marks the close
    EXPECT_TRUE(wait_until([&] { return window->isClosePending(); }));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(ops.take().empty());
}

TEST_F(ProceedingWindowTest, ACallThatCouldNotBeSentWhileTheUserWaitsStaysUntilTheLineIsHungUp) {
    // Call control ended it as a refused call: its failure tone plays.
    s1->SetState(S_State_Call_End);
    s1->sub_state = 2;
    QD::ProceedingWindow* window = open(s1.get(), 5);
    EXPECT_TRUE(shows(1, "Error         ")) << "[" << row(1) << "]";
    EXPECT_FALSE(window->failureShown());
    (*clock)->advance_ms(5000);
    ASSERT_TRUE(settle());
    QD::KeyEvent digit(0, BN_FIVE);
    EXPECT_FALSE(handle(window, &digit));
    EXPECT_TRUE(ops.take().empty()) << "nothing hangs the line up but the user";
    EXPECT_TRUE(shown(window));
    EXPECT_FALSE(window->isDismissed());
    // The user hangs up: call control releases the call.
    post(QD_Tel_Disconnected_Ev_Type, s1.get());
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
}

TEST_F(ProceedingWindowTest, AFailedHoldChangeClosesTheWindowAndRepostsTheHoldStateKept) {
    const struct {
        int code;
        const char* reposted; // "type line"
    } rows[] = {{9, "7 1"}, {10, "6 1"}};
    for (const auto& r : rows) {
        QD::ProceedingWindow* window = open(s1.get(), r.code);
        dispatched.take();
        (*clock)->advance_ms(2000);
        EXPECT_TRUE(wait_until([&] { return shown(below); })) << r.code;
        ASSERT_TRUE(settle());
        EXPECT_EQ(Texts{r.reposted}, dispatched.take()) << r.code;
        EXPECT_TRUE(ops.take().empty()); // no hang-up
        (void)window;
    }
    // Released meanwhile: nothing is re-posted.
    QD::ProceedingWindow* window = open(s1.get(), 9);
    EXPECT_TRUE(handle(window, QD_Tel_Disconnected_Ev_Type, s1.get()));
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
    ASSERT_TRUE(settle());
    dispatched.take();
    (*clock)->advance_ms(5000);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(dispatched.take().empty());
}

TEST_F(ProceedingWindowTest, AFarEndReleaseClosesItAndTheWindowBelowHandlesTheEventNext) {
    QD::ProceedingWindow* window = open(s1.get(), 0);
    // Another call's far-end release: taken, nothing changes.
    EXPECT_TRUE(handle(window, QD_Tel_FarEndDisconnect_Ev_Type, s2.get()));
    EXPECT_TRUE(shown(window));
    dispatched.take();
    post(QD_Tel_FarEndDisconnect_Ev_Type, s1.get(), 7);
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
    ASSERT_TRUE(settle());
    // The event, then its copy for the window below.
    EXPECT_EQ((Texts{"12 1", "12 1"}), dispatched.take());
    EXPECT_EQ((std::vector<int>{QD_Tel_FarEndDisconnect_Ev_Type}), below->telephony);
}

TEST_F(ProceedingWindowTest, CoveredItFollowsOnlyTheReleaseOfItsCall) {
    QD::ProceedingWindow* window = open(s1.get(), 0);
    press(BN_UP);
    ASSERT_TRUE(settle());
    auto* volume = dynamic_cast<QD::VolumeWindow*>(ui->GetActiveWindow());
    ASSERT_NE(nullptr, volume);
    post(QD_Tel_Connected_Ev_Type, s1.get());
    post(QD_Tel_Proceeding_Ev_Type, s1.get(), 5);
    ASSERT_TRUE(settle());
    EXPECT_FALSE(window->isClosePending());
    EXPECT_FALSE(window->failureShown());
    post(QD_Tel_Disconnected_Ev_Type, s1.get());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(window->isReleased());
    EXPECT_TRUE(window->isClosePending());
    (*clock)->advance_ms(2000); // the volume window goes, and the proceeding window with it
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
}

} // namespace
