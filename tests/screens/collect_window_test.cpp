// test-labels: unit pty
// The collect window opened from the idle window on the phone's terminal, with
// call control recorded and the UI's timers on a manual clock: a call started
// by a call key and sent by the digit time-out or the send keys, digits typed
// before the call key, the send key's once-only rule, the volume window before
// the first digit, the field's limits, bad key codes, and the telephony events
// that close it.
#include "dialling_rig.h"

#include "screens/in_call_window.h"
#include "screens/proceeding_window.h"
#include "screens/volume_window.h"

#include <curses.h>

namespace {

using dialtest::DiallingTest;
using dialtest::FakeSession;
using dialtest::Texts;
using dialtest::wait_until;

// A session whose line is the consultation call of a transfer.
class ConsultSession : public FakeSession {
public:
    ConsultSession() : FakeSession(2, "2002") {}
    bool IsConsultLine() override { return true; }
};

class CollectWindowTest : public DiallingTest {
protected:
    void SetUp() override {
        DiallingTest::SetUp();
        if (HasFatalFailure())
            return;
        {
            general_info_WA general;
            general->digits_timeout = 3000;
        }
    }
    // The collect window opened at idle by the keypad key.
    QD::CollectWindow* open(int tkey) {
        key(tkey);
        QD::CollectWindow* window = waitShown<QD::CollectWindow>();
        EXPECT_NE(nullptr, window);
        EXPECT_TRUE(settle());
        return window;
    }
    // Hook lifted, line 1 activated by call control.
    QD::CollectWindow* started(QDbaseSession* session) {
        QD::CollectWindow* window = open(KEY_HOME);
        post(QD_Tel_Line_Activated_Ev_Type, session);
        EXPECT_TRUE(settle());
        EXPECT_EQ(Texts{"BN_HOOK - 0"}, ops.take());
        return window;
    }
    // The handset put down at idle (call control hears of it).
    void hangUp() {
        key(KEY_HOME);
        EXPECT_TRUE(settle());
        ops.take();
    }
    Texts dialling() {
        Texts out;
        for (const auto& e : events.take())
            if (e.rfind("DialingEvent", 0) == 0)
                out.push_back(e);
        return out;
    }
};

TEST_F(CollectWindowTest, APoundKeyFirstIsIgnored) {
    QD::CollectWindow* window = open('#');
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(3, ui->GetUIState());
    EXPECT_TRUE(traced("CollectWindow created"));
    EXPECT_TRUE(shows(0, "1             "));
    EXPECT_EQ("", field(window));
    EXPECT_FALSE(window->started());
    EXPECT_TRUE(ops.take().empty());
}

TEST_F(CollectWindowTest, AStartedCallIsSentWhenTheDigitsTimeOut) {
    QD::CollectWindow* window = started(s1.get());
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(s1.get(), window->session());
    keys("2001");
    ASSERT_TRUE(settle());
    EXPECT_EQ("2001", field(window));
    EXPECT_TRUE(shows(0, "1 2001        "));
    EXPECT_EQ(Texts{"DialingEvent: line=1"}, dialling()); // the first digit only
    // Each digit restarted the time-out.
    (*clock)->advance_ms(2900);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(ops.take().empty());
    (*clock)->advance_ms(100);
    ASSERT_TRUE(wait_until([&] { return ops.count() == 1; }));
    EXPECT_EQ(Texts{"BN_SEND 2001 -1"}, ops.take());
    EXPECT_TRUE(traced("CollectWindow: input timeout"));
    EXPECT_TRUE(window->numberSent());
    // A second send after the number was sent goes nowhere.
    key('#');
    ASSERT_TRUE(settle());
    EXPECT_TRUE(ops.take().empty());
    // Call control reports the call: the proceeding window replaces the window.
    post(QD_Tel_Proceeding_Ev_Type, s1.get());
    EXPECT_NE(nullptr, waitShown<QD::ProceedingWindow>());
}

TEST_F(CollectWindowTest, TheTimeOutOfATransferConsultationCallSendsNothing) {
    ConsultSession consult;
    QD::CollectWindow* window = started(&consult);
    ASSERT_NE(nullptr, window);
    keys("55");
    ASSERT_TRUE(settle());
    (*clock)->advance_ms(3000);
    ASSERT_TRUE(wait_until([&] { return traced("CollectWindow: ignore input timeout for transfer consult call"); }));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(ops.take().empty());
    EXPECT_EQ("55", field(window));
    stop_ui(); // before the session goes
}

TEST_F(CollectWindowTest, DigitsBeforeACallKeyWaitForIt) {
    const struct {
        const char* what;
        int tkey;
        int function; // BN_NONE: translated from the key
        const char* sent;
    } rows[] = {
        {"send", 0, BN_SEND, "BN_SEND 2002 -1"},
        {"pound", '#', BN_NONE, "BN_SEND 2002 -1"},
        {"enter", 13, BN_ENTER, "BN_SEND 2002 -1"},
        {"hook", KEY_HOME, BN_NONE, "BN_HOOK 2002 0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        QD::CollectWindow* window = open('2');
        ASSERT_NE(nullptr, window);
        keys("002");
        (*clock)->advance_ms(10000); // no time-out runs
        ASSERT_TRUE(settle());
        EXPECT_TRUE(ops.take().empty());
        EXPECT_EQ("2002", field(window));
        ui->Post(new QD::KeyEvent(r.tkey, r.function));
        ASSERT_TRUE(settle());
        EXPECT_EQ(Texts{r.sent}, ops.take());
        EXPECT_TRUE(dialling().empty()); // no line was reported
        ASSERT_TRUE(backToIdle());
        if (r.tkey == KEY_HOME)
            key(KEY_HOME); // the handset down again
        ASSERT_TRUE(settle());
    }
}

TEST_F(CollectWindowTest, SendOnAnEmptyStartedCallGoesOnce) {
    QD::CollectWindow* window = started(s1.get());
    ASSERT_NE(nullptr, window);
    for (int i = 0; i < 2; ++i)
        ui->Post(new QD::KeyEvent(0, BN_SEND));
    ASSERT_TRUE(settle());
    EXPECT_EQ(Texts{"BN_SEND - -1"}, ops.take());
    EXPECT_FALSE(window->numberSent());
    // Other call keys still go, with the digits.
    keys("7");
    ui->Post(new QD::KeyEvent(0, BN_SPEAKER));
    ASSERT_TRUE(settle());
    EXPECT_EQ(Texts{"BN_SPEAKER 7 -1"}, ops.take());
}

TEST_F(CollectWindowTest, UpAndDownOpenTheVolumeWindowOnlyBeforeTheFirstDigitOfAStartedCall) {
    // Not started: they edit the field (up moves right, down erases).
    QD::CollectWindow* window = open('1');
    ASSERT_NE(nullptr, window);
    keys("23");
    key(KEY_DOWN);
    ASSERT_TRUE(settle());
    EXPECT_EQ("12", field(window));
    ASSERT_TRUE(backToIdle());

    window = started(s1.get());
    ASSERT_NE(nullptr, window);
    key(KEY_UP);
    auto* volume = waitShown<QD::VolumeWindow>();
    ASSERT_NE(nullptr, volume);
    ASSERT_TRUE(run([volume] { volume->close(); }));
    ASSERT_TRUE(wait_until([&] { return shownWindow() == window; }));
    keys("45");
    key(KEY_DOWN);
    ASSERT_TRUE(settle());
    EXPECT_EQ(window, shownWindow());
    EXPECT_EQ("4", field(window));
}

TEST_F(CollectWindowTest, TheFieldTakes64CharactersAndScrollsBeyond12) {
    QD::CollectWindow* window = open('1');
    ASSERT_NE(nullptr, window);
    const std::string typed = "1234567890123456789012345678901234567890123456789012345678901234";
    keys(typed.substr(1).c_str());
    ASSERT_TRUE(settle());
    EXPECT_EQ(typed, field(window));
    EXPECT_TRUE(shows(0, "1 " + typed.substr(typed.size() - 12))) << row(0);
    // A full field takes no more.
    keys("99");
    ASSERT_TRUE(settle());
    EXPECT_EQ(64u, field(window).size());
    // Key codes the keypad never gives change nothing.
    for (int code : {-5, 0x1FF, REQ_CLR_FIELD, REQ_BEG_FIELD, 100000}) {
        ui->Post(new QD::KeyEvent(code, BN_NONE));
        ui->Post(new QD::KeyEvent(code, 77));
    }
    ASSERT_TRUE(settle());
    EXPECT_EQ(64u, field(window).size());
    EXPECT_EQ(window, shownWindow());
}

TEST_F(CollectWindowTest, TelephonyEventsAboutItsCallCloseIt) {
    FakeSession other(2, "2002");
    QD::CollectWindow* window = started(s1.get());
    ASSERT_NE(nullptr, window);
    // Another line's release: it stays.
    post(QD_Tel_Disconnected_Ev_Type, &other);
    ASSERT_TRUE(settle());
    EXPECT_EQ(window, shownWindow());
    // Connected while shown: it stays, close pending, under the in-call window.
    post(QD_Tel_Connected_Ev_Type, s1.get());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(window->isClosePending());
    EXPECT_NE(nullptr, dynamic_cast<QD::InCallWindow*>(shownWindow()));
    ASSERT_TRUE(run([this] { shownWindow()->close(); }));
    EXPECT_TRUE(wait_until([&] { return shownWindow() == idle; }));
    hangUp();

    // Idle after the start closes it; its own release too.
    const int closing[] = {QD_Tel_Idle_Ev_Type, QD_Tel_Disconnected_Ev_Type, QD_Tel_Conf_Stopped_Ev_Type};
    for (int type : closing) {
        window = started(s1.get());
        ASSERT_NE(nullptr, window);
        post(type, s1.get());
        EXPECT_TRUE(wait_until([&] { return shownWindow() == idle; })) << type;
        hangUp();
    }
    // Menu and calculator keys are not its own.
    window = open('3');
    ASSERT_NE(nullptr, window);
    EXPECT_FALSE(handle(window, 0, BN_MENU));
    EXPECT_FALSE(handle(window, 0, BN_CALC));
    EXPECT_EQ(3, ui->GetUIState());
    stop_ui(); // before the sessions go
}

} // namespace
