// test-labels: browser
// A real browser through the site: headless Chromium (Selenium, through
// tests/support/browser.py) opens "/", lands on the login page, logs in, sees the
// main menu and its side menu, follows "Information", logs out; and goes through
// the user settings pages, submits the General and regional forms and confirms a
// restart; changes the proxy address and the VLAN table on the protected pages
// and finds "Restart phone" offered; picks a ring file of a real sound server for
// the internal ring, which the phone downloads and installs in the audio manager.
#include "web_site_fixture.h"

#include "app/qd7phone.h"
#include "audio/audio_manager.h"
#include "config/config_providers.h"
#include "support/http_server.h"
#include "support/wav_image.h"
#include "web/web_audio_settings.h"
#include "platform/devices/switch_emulator.h"

#include <cstdio>
#include <string>
#include <sys/wait.h>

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

} // namespace
