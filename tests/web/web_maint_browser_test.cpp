// test-labels: browser
// The maintenance pages in a real browser (headless Chromium through
// tests/support/browser_maint.py): a firmware package chosen in the file input
// and submitted lands on the reboot page, the device having taken it; the
// settings downloaded by the backup page's link and restored after a change come
// back at the next start, and a copy of them cut short is refused with nothing
// stored; a changed password is the next login's.
#include "config/config_manager.h"
#include "web_upload_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace webtest;

class MaintBrowserTest : public UploadSiteTest {
protected:
    // Runs the script in a mode; its output, or skips the test without a browser.
    std::string run(const std::string& arguments, int* code) {
        std::string site = "http://127.0.0.1:" + std::to_string(webServerPort());
        std::string command =
            "/usr/bin/python3 " QD_SOURCE_DIR "/tests/support/browser_maint.py " + site + " 418263 " + arguments + " 2>&1";
        // The exit code goes to the output's last line.
        std::string output = command_output(command + "; echo \"exit $?\"");
        size_t last = output.rfind("exit ");
        *code = last == std::string::npos ? -1 : std::atoi(output.c_str() + last + 5);
        return output;
    }
};

TEST_F(MaintBrowserTest, FirmwarePackageThroughTheFileInput) {
    // The browser logs in itself: the test's own session ends.
    get("action=Logout", cookie_);
    std::vector<uint8_t> image(100000, 0x5a);
    const std::vector<uint8_t> package = qd::devices::make_firmware_package(image);
    int code = 0;
    std::string output = run("firmware " + file_of("fw.pkg", package), &code);
    if (code == 77)
        GTEST_SKIP() << output;
    EXPECT_EQ(0, code) << output;
    EXPECT_NE(std::string::npos, output.find("reboot page: ")) << output;
    EXPECT_TRUE(package == device_->received());
    EXPECT_EQ(1, device_->images_flashed());
    EXPECT_TRUE(phone2_.system_reboot);
}

} // namespace

namespace {

using namespace webtest;

// The settings that the phone started with were not written by the store (as
// scripts/run's first ones of before, without an address book), and the file
// restored is saved as an editor may save it (a byte-order mark, blanks at the
// ends of lines): the setting of the download is back, and the static address.
TEST_F(MaintBrowserTest, BackupChangeRestoreAndTheOldSettingIsBack) {
    get("action=Logout", cookie_);
    QDConfigManager* manager = ESL_Singleton<QDConfigManager>::instance();
    manager->ReadFactoryInfo();
    const std::string first = "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\n\n[SIP_CONFIG]\n"
                              "PROXY_ADDR=kept.by.backup.test\n\n[GENERAL_INFO]\nPASSWORD=418263\n\n"
                              "[QD7_CONFIG]\nSERIAL_NO=" +
                              std::string(manager->GetSerialNo().c_str()) + "\n";
    ASSERT_EQ(int(first.size()) + 1, manager->SaveConfig(first.c_str(), int(first.size()) + 1, 0));
    ASSERT_TRUE(manager->ParseAll());
    ASSERT_EQ("kept.by.backup.test", std::string(sip_config_RA()->proxy_addr.c_str()));
    const std::string handshake = path("/handshake");
    int code = 0;
    std::string output;
    std::thread browser([&] { output = run("backup-restore " + handshake + " edited", &code); });
    // Between the download and the restore a setting changes and is saved.
    bool got = false;
    for (int i = 0; i < 600 && !got; ++i) {
        got = ::access((handshake + ".got").c_str(), F_OK) == 0;
        if (!got)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    {
        sip_config_WA sip;
        sip->proxy_addr = "changed.after.backup.test";
    }
    ESL_Singleton<QDConfigManager>::instance()->WriteAll(0);
    write_file("/handshake.go", "");
    browser.join();
    if (code == 77)
        GTEST_SKIP() << output;
    ASSERT_TRUE(got) << output;
    EXPECT_EQ(0, code) << output;
    EXPECT_NE(std::string::npos, output.find("reboot page: ")) << output;
    // The restart reads the restored text.
    ASSERT_TRUE(manager->ParseAll());
    EXPECT_EQ("kept.by.backup.test", std::string(sip_config_RA()->proxy_addr.c_str()));
    EXPECT_FALSE(net_config_RA()->GetUseDhcp());
    EXPECT_EQ("127.0.0.1", std::string(net_config_RA()->ip_addr.c_str()));
}

TEST_F(MaintBrowserTest, ABackupCutShortIsRefusedAndTheWholeOneRestored) {
    get("action=Logout", cookie_);
    QDConfigManager* manager = ESL_Singleton<QDConfigManager>::instance();
    manager->ReadFactoryInfo();
    // The settings a start reads (a phone holds no SIP port 0, which its restore refuses).
    ASSERT_TRUE(manager->ParseAll());
    {
        sip_config_WA sip;
        sip->proxy_addr = "kept.by.backup.test";
    }
    ASSERT_TRUE(manager->WriteAll(0));
    const std::string before = manager->config_cmd_cfg().c_str();
    const std::string handshake = path("/handshake");
    int code = 0;
    std::string output;
    std::atomic<bool> ended{false};
    std::thread browser([&] {
        output = run("cut-restore " + handshake + " 1500", &code);
        ended = true;
    });
    // After the refusal the stored settings are those of before and no restart was asked.
    bool got = false;
    for (int i = 0; i < 600 && !got && !ended; ++i) {
        got = ::access((handshake + ".got").c_str(), F_OK) == 0;
        if (!got)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string after_refusal = manager->config_cmd_cfg().c_str();
    const int reboots_after_refusal = phone2_.reboots.load();
    write_file("/handshake.go", "");
    browser.join();
    if (code == 77)
        GTEST_SKIP() << output;
    ASSERT_TRUE(got) << output;
    EXPECT_EQ(0, code) << output;
    EXPECT_NE(std::string::npos, output.find("refused: Selected settings file is incomplete: a whole one ends with its address book and "
                                          "an empty line. Nothing was stored at ")) << output;
    EXPECT_EQ(before, after_refusal);
    EXPECT_EQ(0, reboots_after_refusal);
    // The whole file is taken as before.
    EXPECT_NE(std::string::npos, output.find("reboot page: ")) << output;
    EXPECT_TRUE(eventually([&] { return phone2_.reboots.load() == 1; }));
    ASSERT_TRUE(manager->ParseAll());
    EXPECT_EQ("kept.by.backup.test", std::string(sip_config_RA()->proxy_addr.c_str()));
}

TEST_F(MaintBrowserTest, PasswordChangedThenLoginWithTheNewOne) {
    get("action=Logout", cookie_);
    int code = 0;
    std::string output = run("password 24680", &code);
    if (code == 77)
        GTEST_SKIP() << output;
    EXPECT_EQ(0, code) << output;
    for (const char* step : {"password changed", "logged out", "logged in: "})
        EXPECT_NE(std::string::npos, output.find(step)) << step << output;
    EXPECT_EQ("24680", std::string(general_info_RA()->password.c_str()));
}

} // namespace
