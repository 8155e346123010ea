// test-labels: unit pty
// The volume window on the phone's terminal: its label and bar for each audio
// path, the steps and their limits, where each step goes (the hook controller,
// or codec path 3 during a page), the ring played once on an idle analog port,
// the key click and the settings writer while it exists, the paging level kept
// only after a timeout, and the other keys that close it and reach the window
// below.
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "control/media_hook_controller.h"
#include "core/qd_button.h"
#include "screens/volume_window.h"
#include "screens_rig.h"
#include "session/session.h"

#include <utility>

namespace {

using screenstest::ScreensTest;
using screenstest::wait_until;
using Calls = std::vector<std::pair<int32_t, int32_t>>;

const std::string kBlank(14, ' ');

std::string bar(int marks) { return std::string(size_t(marks), char(0x8B)) + std::string(size_t(14 - marks), ' '); }

class VolumeWindowTest : public ScreensTest {
protected:
    void SetUp() override {
        ScreensTest::SetUp();
        {
            hw_config_WA hw;
            hw->handset_volume = 4;
            hw->speaker_volume = 10;
            hw->ring_volume = 7;
            hw->paging_volume = 12;
        }
        {
            audio_info_WA audio_info;
            audio_info->SetKeyClick(2);
        }
        for (const char* group : {"SIP", "am"})
            ESL_Debug_Manager::instance()->set_group_config(group, {true, 5, 35}, true);
        hook = QDMediaHookController::instance();
        audio = AudioManager::instance();
        // The built-in internal ring, so that the ring played once lasts.
        ASSERT_TRUE(audio->SetRingType(AudioManager::RING_INTERNAL, 0, nullptr, 0));
    }
    // Closes the window and lets the UI thread finish the closing.
    void close(QD::Window* window) {
        ASSERT_TRUE(run([&] { window->close(); }));
        ASSERT_TRUE(settle());
    }

    // Opens a volume window over the recorder as the call windows do.
    QD::VolumeWindow* open(bool paging = false, int timeout_ms = 2000) {
        QD::VolumeWindow* window = nullptr;
        EXPECT_TRUE(run([&] {
            window = new QD::VolumeWindow(screen, paging, timeout_ms);
            window->showAlt();
        }));
        return window;
    }
    void page(bool on) {
        if (on)
            ASSERT_TRUE(audio->Connect(RTP_PAGE, 0, ANALOG, 0));
        else
            audio->DiscSrc(RTP_PAGE, 0); // the page ends
    }
    // Presses the keys one by one and lets the UI thread handle them.
    void keys(std::initializer_list<int> functions) {
        for (int f : functions)
            press(f);
        ASSERT_TRUE(settle());
    }
    static int key_click() {
        audio_info_RA audio_info;
        return audio_info->GetKeyClick();
    }
    static int paging_volume() {
        hw_config_RA hw;
        return hw->paging_volume;
    }
    AudioSource analog() { return audio->GetSource(AudioManager::PortIndex(ANALOG, 0)); }
    bool shown(QD::Window* window) { return ui->GetActiveWindow() == window; }

    QDMediaHookController* hook = nullptr;
    AudioManager* audio = nullptr;
};

TEST_F(VolumeWindowTest, TheLabelOfEachPathAndTheBarOfTheLevel) {
    const struct {
        int mode;
        const char* label; // null: none
        int level;
        int marks;
    } rows[] = {
        {AM_HANDSET, "HS        : 4 ", 4, 3},
        {AM_SPEAKER, "SP        :10 ", 10, 7},
        {AM_RINGER, "rn        : 7 ", 7, 5},
        {AM_HEADSET, nullptr, 0, 0}, // no level of its own
    };
    for (const auto& r : rows) {
        hook->SetAudioMode(r.mode);
        QD::VolumeWindow* window = open();
        ASSERT_TRUE(window);
        EXPECT_EQ(r.level, window->getLevel());
        EXPECT_TRUE(shows(0, r.label ? r.label : kBlank)) << r.mode << " [" << row(0) << "]";
        EXPECT_TRUE(shows(1, bar(r.marks))) << r.mode;
        EXPECT_EQ(7, ui->GetUIState());
        close(window);
    }
    EXPECT_TRUE(traced("VolumeWindow created"));
    EXPECT_TRUE(traced("VolumeWindow activated"));
    EXPECT_TRUE(traced("VolumeWindow deactivated"));

    // The bar: the whole part of 14 x level / 20 + 0.5.
    const int marks[][2] = {{0, 0}, {1, 1}, {5, 4}, {10, 7}, {19, 13}, {20, 14}, {-3, 0}, {25, 14}};
    for (const auto& m : marks)
        EXPECT_EQ(m[1], QD::VolumeWindow::BarLength(m[0])) << m[0];
}

TEST_F(VolumeWindowTest, EveryStepAppliesAtOnceWithinTheRangeAndRestartsTheTimeout) {
    hook->SetAudioMode(AM_HANDSET);
    QD::VolumeWindow* window = open();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(hardware.calls().empty()); // the opening key is not applied
    EXPECT_EQ(IDLE, analog().port);

    // The first step on an idle analog port plays the internal ring once.
    keys({BN_UP});
    EXPECT_EQ(5, window->getLevel());
    EXPECT_EQ(TONE, analog().port);
    EXPECT_EQ(RingInt, analog().line);
    EXPECT_TRUE(shows(0, "HS        : 5 "));
    EXPECT_TRUE(shows(1, bar(4)));
    keys({BN_UP2, BN_DOWN, BN_DOWN2});
    EXPECT_EQ(4, window->getLevel());
    EXPECT_EQ((Calls{{0, 5}, {0, 6}, {0, 5}, {0, 4}}), hardware.calls());
    EXPECT_TRUE(traced("Set Handset volume to 6"));
    EXPECT_EQ(1, traced_count("AudioManager::PlayOnce:<ANALOG")); // not again while it plays

    // At the bottom the level stays, yet every key redraws and applies.
    hardware.clear();
    keys({BN_DOWN, BN_DOWN, BN_DOWN, BN_DOWN, BN_DOWN, BN_DOWN});
    EXPECT_EQ(0, window->getLevel());
    EXPECT_EQ((Calls{{0, 3}, {0, 2}, {0, 1}, {0, 0}, {0, 0}, {0, 0}}), hardware.calls());
    EXPECT_TRUE(shows(0, "HS        : 0 "));
    EXPECT_TRUE(shows(1, bar(0)));
    {
        hw_config_RA hw;
        EXPECT_EQ(0, hw->handset_volume); // the controller stores every step
    }
    close(window);

    // At the top, on the speaker: the key at the limit restarts the timeout too.
    hook->SetAudioMode(AM_SPEAKER);
    {
        hw_config_WA hw;
        hw->speaker_volume = 19;
    }
    window = open();
    hardware.clear();
    keys({BN_UP});
    (*clock)->advance_ms(1500);
    keys({BN_UP});
    EXPECT_TRUE(shows(1, bar(14)));
    EXPECT_EQ((Calls{{2, 20}, {2, 20}}), hardware.calls());
    (*clock)->advance_ms(1500); // 3 s after the first key, 1.5 s after the last
    ASSERT_TRUE(settle());
    EXPECT_TRUE(shown(window));
    (*clock)->advance_ms(500);
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
    EXPECT_TRUE(traced("VolumeWindow: input timeout"));
}

TEST_F(VolumeWindowTest, AnotherKeyClosesItAndReachesTheWindowBelow) {
    hook->SetAudioMode(AM_RINGER);
    // A digit, a key function outside the key table, and the function key: none
    // is a step, each closes the window and is handled by the one below.
    for (int key : {int(BN_ONE), 99, int(BN_FUNC)}) {
        open();
        below->keys.clear();
        hardware.clear();
        keys({key});
        EXPECT_TRUE(shown(below)) << key;
        EXPECT_EQ(std::vector<int>{key}, below->keys);
        EXPECT_TRUE(hardware.calls().empty()) << key;
    }
    // Without a timeout it stays.
    QD::VolumeWindow* window = open(false, 0);
    (*clock)->advance_ms(60000);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(shown(window));
}

TEST_F(VolumeWindowTest, NoKeyClickAndOneSaveOfTheSettingsWhileItIsOpen) {
    hook->SetAudioMode(AM_SPEAKER);
    // While a writer is announced no save of the main settings starts.
    SaveCfgThread* saver = ESL_Singleton<QDConfigManager>::instance()->GetSaveThread(0);
    const int pending = saver ? saver->pending() : 0;
    QD::VolumeWindow* window = open();
    EXPECT_EQ(0, key_click());
    if (saver) {
        EXPECT_EQ(pending + 1, saver->pending()); // the window is a writer
    }
    keys({BN_UP, BN_UP, BN_DOWN});
    {
        hw_config_RA hw;
        EXPECT_EQ(11, hw->speaker_volume);
    }
    close(window);
    EXPECT_EQ(2, key_click());
    if (saver) {
        EXPECT_EQ(pending, saver->pending()); // the save may run now
    }
}

TEST_F(VolumeWindowTest, APagingLevelGoesToPathThreeAndIsKeptOnlyAfterATimeout) {
    // Closed by a key: the level was applied, not stored; the page goes on, so
    // the ringer's level stays off path 3.
    page(true);
    QD::VolumeWindow* window = open();
    EXPECT_TRUE(shows(0, "Pg        :12 "));
    keys({BN_UP});
    EXPECT_EQ((Calls{{3, 13}}), hardware.calls());
    keys({BN_ONE});
    EXPECT_EQ(12, paging_volume());
    EXPECT_EQ((Calls{{3, 13}}), hardware.calls());

    // Closed by the timeout after the page ended: stored, and the ringer's
    // level is back on path 3. The window stays a paging window after the page.
    window = open();
    page(false);
    hardware.clear();
    keys({BN_DOWN});
    EXPECT_EQ((Calls{{3, 11}}), hardware.calls());
    EXPECT_TRUE(shows(0, "Pg        :11 "));
    (*clock)->advance_ms(2000);
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(11, paging_volume());
    EXPECT_EQ((Calls{{3, 11}, {3, 7}}), hardware.calls());
    (void)window;
}

TEST_F(VolumeWindowTest, APageStartingUnderAHandsetWindowTurnsItsStepsIntoPagingSteps) {
    hook->SetAudioMode(AM_HANDSET);
    QD::VolumeWindow* window = open();
    page(true);
    keys({BN_UP});
    EXPECT_TRUE(shows(0, "Pg        : 5 "));
    EXPECT_EQ((Calls{{3, 5}}), hardware.calls());
    {
        hw_config_RA hw;
        EXPECT_EQ(4, hw->handset_volume);
    }
    (*clock)->advance_ms(2000);
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(12, paging_volume()); // not a paging window: nothing stored
    EXPECT_EQ((Calls{{3, 5}}), hardware.calls());
    (void)window;
}

} // namespace
