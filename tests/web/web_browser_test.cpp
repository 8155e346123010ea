// test-labels: browser
// A real browser through the site: headless Chromium (Selenium, through
// tests/support/browser.py) opens "/", lands on the login page, logs in, sees the
// main menu and its side menu, follows "Information", logs out; and goes through
// the user settings pages, submits the General and regional forms and confirms a
// restart; changes the proxy address and the VLAN table on the protected pages
// and finds "Restart phone" offered; picks a ring file of a real sound server for
// the internal ring, which the phone downloads and installs in the audio manager;
// saves the Date and Time page unchanged after the clock ran meanwhile (the clock
// runs on), then types a time that does not read (refused with a message) and
// one that does; types a time after the clock passed midnight while the page
// was open (the date the page showed stays) and 12/18/26 in each date format
// (18 December 2026); types a long SIP password, a STUN server name and a redial
// extension (stored whole) and a VLAN ID out of range (refused with a message);
// reaches the firmware page, lands on it at the next login and follows each of
// its links.
#include "web_site_fixture.h"

#include "app/qd7phone.h"
#include "audio/audio_manager.h"
#include "config/config_providers.h"
#include "net/time_service.h"
#include "system/system_clock.h"
#include "held_time.h"
#include "support/http_server.h"
#include "support/wav_image.h"
#include "web/web_audio_settings.h"
#include "platform/devices/switch_emulator.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace webtest;

class BrowserTest : public SiteTest {
protected:
};

TEST_F(BrowserTest, LoginMainMenuInformationLogout) {
    std::string output;
    int code = run_browser("login", output);
    if (code == 77)
        GTEST_SKIP() << output;
    EXPECT_EQ(0, code) << output;
    for (const char* step : {"login page: ", "main menu: ", "side menu: Information, User Settings, Protected Settings, Log out",
                             "information: ", "logged out: ", "login page again"})
        EXPECT_NE(std::string::npos, output.find(step)) << step << "\n" << output;
    EXPECT_TRUE(traced("Logged in: 127.0.0.1"));
    EXPECT_TRUE(traced("Logged out: 127.0.0.1"));
}

class AnyTones : public QD::ConfigToneProvider {
public:
    bool SetRingType(int32_t, int32_t, const void*, uint32_t) override { return true; }
    bool SetSecondCallTone(int32_t, const void*, uint32_t) override { return true; }
    bool SetClick(int32_t) override { return true; }
    bool SetHoldTone(int32_t) override { return true; }
};

TEST_F(BrowserTest, UserSettingsFormsAndTheRestart) {
    AnyTones tones;
    QD::SetConfigToneProvider(&tones);
    std::string output;
    int code = run_browser("user-settings", output);
    QD::SetConfigToneProvider(nullptr);
    if (code == 77)
        GTEST_SKIP() << output;
    EXPECT_EQ(0, code) << output;
    for (const char* step : {"page: UserSettings", "page: USettings_DateTime", "page: USettings_Regional",
                             "page: USettings_Restart", "page: USettings_FD", "page: USettings_General",
                             "general saved: contrast 4 events 7", "regional saved: Spain %l:%M%f",
                             "reboot page: Restarting"})
        EXPECT_NE(std::string::npos, output.find(step)) << step << "\n" << output;
    EXPECT_EQ(5, hw_config_RA()->lcd_contrast);
    general_info_RA general;
    EXPECT_EQ(7000, general->display_events);
    EXPECT_EQ("Spain", std::string(general->get_country().c_str()));
    EXPECT_EQ("%l:%M%f", std::string(general->GetTimeFormat().c_str()));
    EXPECT_TRUE(eventually([&] { return phone_.reboots.load() == 1; }));
}

class ProtectedBrowserTest : public BrowserTest {
protected:
    void SetUp() override {
        qd::devices::SwitchEmulator::instance().reset();
        qd::devices::SwitchEmulator::instance().install_controls();
        write_file("/proc/sys/dev/kv/lan_link", "1\n");
        BrowserTest::SetUp();
    }
    void TearDown() override {
        BrowserTest::TearDown();
        qd::devices::SwitchEmulator::instance().remove_controls();
    }
};

TEST_F(ProtectedBrowserTest, ProxyAndVlanFormsLeadToTheRestartOffer) {
    std::string output;
    int code = run_browser("protected-settings", output);
    if (code == 77)
        GTEST_SKIP() << output;
    EXPECT_EQ(0, code) << output;
    for (const char* step : {"page: PSettings_Net", "page: PSettings_VLAN", "page: PSettings_SIP",
                             "page: PSettings_Names", "sip saved: pbx.browser.test", "vlan saved: id1 300 p11 T",
                             "Restart phone"})
        EXPECT_NE(std::string::npos, output.find(step)) << step << "\n" << output;
    EXPECT_EQ("pbx.browser.test", std::string(sip_config_RA()->proxy_addr.c_str()));
    vlan_config_RA vlan;
    EXPECT_EQ(1, vlan->mode);
    EXPECT_EQ(300, vlan->vlan_id[1]);
    EXPECT_EQ('T', vlan->circuits[1].c_str()[1]);
}

TEST_F(ProtectedBrowserTest, CustomRingFromTheSoundServer) {
    make_dirs("/srv/tones");
    std::vector<uint8_t> good = qdtest::wav(7, 1, 8000, 8, 2000);
    write_file("/srv/tones/good.wav", std::string(good.begin(), good.end()));
    write_file("/srv/tones/other.wav", std::string(good.begin(), good.end()));
    qdtest::HttpFolderServer server(path("/srv"), path("/http.log"));
    ASSERT_TRUE(server.running());
    ASSERT_EQ(0, std::system("cp -r '" QD_SOURCE_DIR "/data/WAV' ."));
    QD7phoneDebugGroup::instance();
    ESL_Debug_Manager::instance()->set_group_config("QD7phone", {true, 5, 35}, true);
    AudioManager::instance();
    {
        audio_info_WA audio;
        audio->sound_url = (server.url() + "/tones/").c_str();
        audio->distinctive_ring = false;
    }
    QD7phone phone; // installs the ring
    std::string output;
    int code = run_browser("custom-ring", output);
    QD::SetWebPhoneProvider(&phone_);
    with_site_lock(clearRingFileList);
    if (code == 77)
        GTEST_SKIP() << output;
    EXPECT_EQ(0, code) << output;
    for (const char* step : {"custom box enabled before: False", "custom box enabled after: True",
                             "files: good.wav, other.wav", "saved: custom good.wav"})
        EXPECT_NE(std::string::npos, output.find(step)) << step << "\n" << output;
    audio_info_RA audio;
    EXPECT_EQ(4, audio->GetIntRingTone());
    EXPECT_EQ("good.wav", std::string(audio->int_cust_ring.c_str()));
    EXPECT_TRUE(traced("Download complete(success)"));
}

// What a person types is stored whole where the phone keeps it whole (the
// browser cuts at a field's length), and a VLAN ID out of range stays as typed
// on the way to the phone, which refuses it with a message.
TEST_F(ProtectedBrowserTest, TypedFieldsAreStoredWholeOrRefusedWithAMessage) {
    vlan_config_WA()->SetDefaults(); // VLAN off, entry 2 free
    std::string output;
    int code = run_browser("typed-fields", output);
    if (code == 77)
        GTEST_SKIP() << output;
    EXPECT_EQ(0, code) << output;
    for (const char* step : {"sip saved: message ''", "stun server: stun.home-isp.example message ''",
                             "redial extension: +49-30-1234-5678-90 message ''",
                             "vlan id1: * message 'VLAN ID in row 2: write a VLAN ID from 0 to 4095, or * for an "
                             "entry not used.'"})
        EXPECT_NE(std::string::npos, output.find(step)) << step << "\n" << output;
    EXPECT_EQ("Tr0ub4dor&3-correct-horse", std::string(sip_config_RA()->auth_password.c_str()));
    EXPECT_EQ("stun.home-isp.example", std::string(net_config_RA()->stun_server.c_str()));
    EXPECT_EQ("+49-30-1234-5678-90", std::string(sip_config_RA()->redial_special_ext.c_str()));
    vlan_config_RA vlan;
    EXPECT_EQ(1, vlan->mode);
    EXPECT_EQ(-1, vlan->vlan_id[1]);
}

// The firmware page, which has no side menu of the site's own, reached as a
// person reaches it, and the page a new login lands on then: its own links lead
// to every other page.
TEST_F(ProtectedBrowserTest, FromTheFirmwarePageEveryPageIsALinkAway) {
    std::string output;
    int code = run_browser("firmware-links", output);
    if (code == 77)
        GTEST_SKIP() << output;
    EXPECT_EQ(0, code) << output;
    for (const char* step :
         {"firmware page: Firmware Update", "login lands on: Firmware Update",
          "side menu: Information, User Settings, Protected Settings, Network Setup, SIP Communications, Names and "
          "Numbers, Audio, Maintenance, Change Password, Backup Configuration, Restore Configuration, Log out",
          "link Information: Info", "link User Settings: UserSettings", "link Network Setup: PSettings_Net",
          "link VLAN: PSettings_VLAN", "link SIP Communications: PSettings_SIP",
          "link Names and Numbers: PSettings_Names", "link Audio: PSettings_Audio",
          "link Change Password: Maint_ChangePwd", "link Backup Configuration: Maint_BackCfg",
          "link Restore Configuration: Maint_RestCfg"})
        EXPECT_NE(std::string::npos, output.find(step)) << step << "\n" << output;
}

// 5 March 2008, 11:00:00 UTC: 16:30:00 at +05:30.
constexpr time_t kShown = 1204714800;

// A phone without network time (no time server), its clock set by the user.
class DateTimeBrowserTest : public BrowserTest {
protected:
    void SetUp() override {
        BrowserTest::SetUp();
        previous_clock_ = QD::SystemClock::install(&clock_);
        process_service_ = g_time_service;
        service_.reset(new QD::TimeServiceImpl);
        g_time_service = service_.get();
        time_service_set_utc_offset(330, QD::TZ_SOURCE_USER_INPUT);
        g_time_service->init("");
        struct timeval tv = {kShown, 0};
        g_time_service->set_time(&tv, QD::TIME_SOURCE_USER);
    }
    void TearDown() override {
        g_time_service->shutdown();
        g_time_service = process_service_;
        service_.reset();
        QD::SystemClock::install(previous_clock_);
        BrowserTest::TearDown();
    }

    // Runs the scenario with the handshake path; when the browser says it has the
    // page (".got"), the clock runs `seconds` and the browser goes on (".go").
    // The exit code; `got` whether the browser said so.
    int run_with_wait(const std::string& scenario, time_t seconds, std::string& output, bool& got) {
        const std::string handshake = path("/handshake");
        int code = 0;
        std::atomic<bool> ended{false};
        std::thread browser([&] {
            code = run_browser(scenario + " " + handshake, output);
            ended = true;
        });
        got = false;
        for (int i = 0; i < 600 && !got && !ended; ++i) {
            got = ::access((handshake + ".got").c_str(), F_OK) == 0;
            if (!got)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        clock_.advance(seconds);
        write_file("/handshake.go", "");
        browser.join();
        return code;
    }

    StillClock clock_{kShown};
    QD::SystemClock* previous_clock_ = nullptr;
    QD::TimeService* process_service_ = nullptr;
    std::unique_ptr<QD::TimeServiceImpl> service_;
};

// The page stays open while the clock runs 75 s; saved unchanged, it sets the
// clock back by nothing.
TEST_F(DateTimeBrowserTest, APageSavedUnchangedAfterAWaitLeavesTheClockRunning) {
    std::string output;
    bool got = false;
    const int code = run_with_wait("date-time", 75, output, got);
    if (code == 77)
        GTEST_SKIP() << output;
    ASSERT_TRUE(got) << output;
    EXPECT_EQ(0, code) << output;
    for (const char* step : {"shown: 16:30:00 03/05/2008", "saved unchanged: 16:31:15 03/05/2008 message ''",
                             "typed 25:00:00: 16:31:15 message 'Time: write the time of day as hh:mm:ss or hh:mm, "
                             "from 00:00:00 to 23:59:59, such as 14:05:30.'",
                             "typed 08:15:00: 08:15:00 03/05/2008 message ''"})
        EXPECT_NE(std::string::npos, output.find(step)) << step << "\n" << output;
    EXPECT_EQ(1204685100, g_time_service->time(nullptr)); // 08:15:00 at +05:30 that day: 02:45 UTC
}

// The page loaded at 23:59:30 and a time typed after midnight: the date stays
// the one the page showed. Then 12/18/26 typed in each date format of the
// regional page: 18 December 2026, which the display's format shows.
TEST_F(DateTimeBrowserTest, ATimeTypedPastMidnightAndATwoDigitYearInEachDateFormat) {
    AnyTones tones;
    QD::SetConfigToneProvider(&tones);
    struct timeval tv = {kShown + 26970, 0}; // 23:59:30 at +05:30
    g_time_service->set_time(&tv, QD::TIME_SOURCE_USER);
    std::string output;
    bool got = false;
    const int code = run_with_wait("typed-dates", 75, output, got);
    QD::SetConfigToneProvider(nullptr);
    if (code == 77)
        GTEST_SKIP() << output;
    ASSERT_TRUE(got) << output;
    EXPECT_EQ(0, code) << output;
    for (const char* step : {"shown: 23:59:30 03/05/2008",
                             "typed 08:15:00 after midnight: 08:15:00 03/05/2008 message ''",
                             "MDY: typed 12/18/26: page 12/18/2026, display 12-18-26",
                             "DMY: typed 12/18/26: page 12/18/2026, display 18-12-26",
                             "YMD: typed 12/18/26: page 12/18/2026, display 2026-12-18"})
        EXPECT_NE(std::string::npos, output.find(step)) << step << "\n" << output;
    EXPECT_EQ(1797561900, g_time_service->time(nullptr)); // 18 December 2026, 08:15:00 at +05:30
}

} // namespace
