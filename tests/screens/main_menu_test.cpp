// test-labels: unit pty
// The function menu on the phone's terminal, opened by the Func key at the idle
// window, with the UI's timers on a manual clock: the walk through F01 to F13
// with F03 and F05 shown only when they apply, Pound from every function, the
// ten-second inactivity time-out that every key restarts, a time-out while a
// window covers the menu, timer expiries that come too late, and F01's contrast.
#include "menu_rig.h"

#include "screens/contrast_forward.h"
#include "screens/network_info.h"

#include <chrono>
#include <thread>

namespace {

using menutest::ContrastRecorder;
using menutest::MenuTest;
using menutest::Texts;
using menutest::wait_until;

// The first row's title of each function.
const char* const kTitles[] = {"",         "F01 Lcd", "F02 CALL F-d", "F03 F-d to", "F04 t OFFSEt", "F05",
                               "F06 H Addr", "F07 dHCP", "F08 IP",     "F09 Sub",    "F10 GAtE",     "F11 ntP",
                               "F12 tFtP", "F13 SIP"};

class MainMenuTest : public MenuTest {
protected:
    void setForwarding(int condition, const char* address) {
        sip_config_WA sip;
        sip->fwd_condition = condition;
        sip->fwd_address = address;
    }
    // The menu's number and the display's title agree.
    ::testing::AssertionResult showsFunction(int n) {
        if (selNum() != n)
            return ::testing::AssertionFailure() << "menu at " << selNum() << ", expected " << n;
        const std::string title = kTitles[n];
        if (!wait_until([&] { return row(0).compare(0, title.size(), title) == 0; }))
            return ::testing::AssertionFailure() << "row 0 \"" << row(0) << "\", expected " << title;
        return ::testing::AssertionSuccess();
    }
    // Waits a little real time, for what the timer's workers would post.
    bool quiet() {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return settle();
    }
};

TEST_F(MainMenuTest, FuncAtIdleOpensF01OverTheIdleWindow) {
    {
        hw_config_WA hw;
        hw->lcd_contrast = 10;
    }
    ASSERT_TRUE(openMenu());
    EXPECT_NE(nullptr, currentAs<QD::LCDContrast>());
    EXPECT_EQ(6, ui->GetUIState());
    EXPECT_TRUE(traced("*** Menu: Show()"));
    EXPECT_TRUE(traced("*** Menu: ShowWindow(1)"));
    EXPECT_TRUE(shows(0, "F01 Lcd   :10 "));
    // Shown with showAlt: the idle window waits under it.
    key('#');
    ASSERT_TRUE(closed());
    EXPECT_EQ(2, ui->GetUIState());
}

TEST_F(MainMenuTest, FuncStepsThroughTheFunctionsThatApply) {
    const struct {
        const char* what;
        int forwarding;
        int ntp;
        std::vector<int> walk; // from F01 on, Func after each
    } rows[] = {
        {"forwarding off, time server up", 0, QD::NTP_OK, {1, 2, 4, 6, 7, 8, 9, 10, 11, 12, 13, 1}},
        {"forwarding on", 1, QD::NTP_OK, {1, 2, 3, 4, 6}},
        {"no time server given", 0, QD::NTP_NOT_SPECIFIED, {1, 2, 4, 5, 6}},
        {"a bad server address", 0, QD::NTP_BAD_ADDRESS, {1, 2, 4, 5, 6}},
        {"no synchronisation", 0, QD::NTP_ERRNOSYNC, {1, 2, 4, 5, 6}},
        {"status undefined", 0, QD::NTP_UNDEFINED, {1, 2, 4, 6}},
        {"status error", 0, QD::NTP_ERROR, {1, 2, 4, 6}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        setForwarding(r.forwarding, "2001");
        time.status = r.ntp;
        ASSERT_TRUE(openMenu());
        for (size_t i = 0; i < r.walk.size(); ++i) {
            if (i > 0)
                func();
            ASSERT_TRUE(settle());
            EXPECT_TRUE(showsFunction(r.walk[i]));
            EXPECT_EQ(shownWindow(), current());
            EXPECT_EQ(6, ui->GetUIState());
        }
        key('#');
        ASSERT_TRUE(closed());
    }
    // With forwarding off, F03 was asked for and skipped.
    EXPECT_TRUE(traced("*** Menu: ShowWindow(3)"));
}

TEST_F(MainMenuTest, PoundOnAnyFunctionGivesTheIdleWindowBack) {
    setForwarding(1, "2001");
    time.status = QD::NTP_NOT_SPECIFIED;
    for (int n = 1; n <= 13; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(openMenu());
        ASSERT_TRUE(stepTo(n));
        key('#');
        ASSERT_TRUE(closed());
        EXPECT_EQ(nullptr, current());
        EXPECT_TRUE(traced("*** Menu: on Pound key"));
    }
}

// The timer service runs an event once it is due within 10 ms: the steps below
// stay 100 ms short of the ten seconds.
TEST_F(MainMenuTest, TenSecondsWithoutAKeyCloseTheMenuAndEveryKeyRestartsThem) {
    ASSERT_TRUE(openMenu());
    (*clock)->advance_ms(9900);
    ASSERT_TRUE(quiet());
    EXPECT_EQ(1, selNum());
    // A key of the window's own (the contrast) restarts the time.
    key(KEY_UP);
    ASSERT_TRUE(settle());
    (*clock)->advance_ms(9900);
    ASSERT_TRUE(quiet());
    EXPECT_EQ(1, selNum());
    // So does a key nobody uses, and Func.
    key('5');
    ASSERT_TRUE(settle());
    (*clock)->advance_ms(9900);
    ASSERT_TRUE(quiet());
    func();
    ASSERT_TRUE(settle());
    (*clock)->advance_ms(9900);
    ASSERT_TRUE(quiet());
    EXPECT_EQ(2, selNum());
    EXPECT_FALSE(traced("*** Menu: input timeout"));
    (*clock)->advance_ms(100);
    ASSERT_TRUE(closed());
    EXPECT_TRUE(traced("*** Menu: input timeout"));
}

TEST_F(MainMenuTest, ACoveringWindowAtTheTimeOutLeavesTheMenuClosingWhenItGoes) {
    ASSERT_TRUE(openMenu());
    QD::Window* setting = current();
    auto* cover = show_alt<screenstest::KeyRecorder>(screen);
    ASSERT_TRUE(settle());
    (*clock)->advance_ms(10000);
    ASSERT_TRUE(wait_until([&] { return traced("*** Menu: input timeout"); }));
    ASSERT_TRUE(settle());
    // Still covered: the setting window waits, marked to close.
    EXPECT_EQ(cover, shownWindow());
    EXPECT_EQ(setting, current());
    run([&] { cover->close(); });
    ASSERT_TRUE(closed());
    EXPECT_EQ(nullptr, current());
}

TEST_F(MainMenuTest, LateTimerExpiriesOnlyLog) {
    ASSERT_TRUE(openMenu());
    // Pound leaves the timer its key restarted; its expiry finds no window.
    key('#');
    ASSERT_TRUE(closed());
    EXPECT_TRUE(menu()->timerRunning());
    (*clock)->advance_ms(10000);
    ASSERT_TRUE(wait_until([&] { return traced("*** Menu: input timeout"); }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(idle, shownWindow());
    // The menu opens again as before.
    ASSERT_TRUE(openMenu());
    // An expiry of an earlier timer is ignored.
    ASSERT_TRUE(run([&] { menu()->onTimeout(0); }));
    EXPECT_TRUE(traced("*** Menu: ignoring event from stopped timer"));
    EXPECT_EQ(1, selNum());
    EXPECT_EQ(shownWindow(), current());
}

TEST_F(MainMenuTest, ShowWhileOpenChangesNothing) {
    ASSERT_TRUE(openMenu());
    func();
    ASSERT_TRUE(settle());
    QD::Window* setting = current();
    ASSERT_TRUE(run([&] { menu_screens.ShowMainMenu(screen); }));
    EXPECT_TRUE(traced("*** Menu: Show() while open"));
    EXPECT_EQ(2, selNum());
    EXPECT_EQ(setting, shownWindow());
}

TEST_F(MainMenuTest, ASettingWindowReplacedByAnotherLeavesTheMenuClosed) {
    ASSERT_TRUE(openMenu());
    // A window shown in its place (not over it) destroys the setting window.
    auto* other = new screenstest::KeyRecorder(screen);
    ASSERT_TRUE(run([&] { other->show(); }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(nullptr, current());
    EXPECT_EQ(QD::MainMenu::ST_NONE, selNum());
    EXPECT_FALSE(menu()->timerRunning());
    ASSERT_TRUE(run([&] { other->close(); }));
    ASSERT_TRUE(settle());
    ASSERT_EQ(idle, shownWindow());
    ASSERT_TRUE(openMenu());
}

TEST_F(MainMenuTest, ContrastStepsReachTheDisplayAndAreStoredOnLeaving) {
    ContrastRecorder recorder;
    lcd_driver = &recorder;
    const struct {
        int stored;
        std::vector<int> keys; // KEY_UP or KEY_DOWN
        std::vector<int> applied;
        const char* title;
        int marks;
    } rows[] = {
        {10, {}, {}, "F01 Lcd   :10 ", 7},
        {20, {KEY_UP}, {20}, "F01 Lcd   :20 ", 14},
        {1, {KEY_DOWN}, {1}, "F01 Lcd   : 1 ", 1},
        {25, {KEY_UP}, {20}, "F01 Lcd   :20 ", 14},
        {25, {KEY_DOWN}, {24}, "F01 Lcd   :24 ", 14},
        {0, {KEY_DOWN}, {1}, "F01 Lcd   : 1 ", 1},
        {0, {KEY_UP}, {1}, "F01 Lcd   : 1 ", 1},
        {10, {KEY_UP, KEY_UP, KEY_DOWN}, {11, 12, 11}, "F01 Lcd   :11 ", 8},
        {30, {}, {}, "F01 Lcd   :30 ", 14},
        {-5, {}, {}, "F01 Lcd   :-5 ", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.stored);
        {
            hw_config_WA hw;
            hw->lcd_contrast = r.stored;
        }
        ASSERT_TRUE(openMenu());
        for (int k : r.keys)
            key(k);
        ASSERT_TRUE(settle());
        EXPECT_EQ(r.applied, recorder.take());
        EXPECT_TRUE(shows(0, r.title));
        EXPECT_TRUE(shows(1, std::string(size_t(r.marks), char(0x8B)) + std::string(size_t(14 - r.marks), ' ')));
        // Stored however the window is left: here by Func.
        func();
        ASSERT_TRUE(settle());
        {
            hw_config_RA hw;
            EXPECT_EQ(r.applied.empty() ? r.stored : r.applied.back(), hw->lcd_contrast);
        }
        key('#');
        ASSERT_TRUE(closed());
    }
    lcd_driver = display.get();
}

} // namespace
