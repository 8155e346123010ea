// test-labels: browser
// The maintenance pages in a real browser (headless Chromium through
// tests/support/browser_maint.py): a firmware package chosen in the file input
// and submitted lands on the reboot page, the device having taken it.
#include "web_upload_fixture.h"

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

using namespace webtest;

class MaintBrowserTest : public UploadSiteTest {
protected:
    // Runs the script in a mode; its output, or skips the test without a browser.
    std::string run(const std::string& arguments, int* code) {
        std::string site = "http://127.0.0.1:" + std::to_string(webServerPort());
        std::string command =
            "/usr/bin/python3 " QD_SOURCE_DIR "/tests/support/browser_maint.py " + site + " 418263 " + arguments + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string output;
        char buffer[1024];
        size_t n;
        while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        int status = pipe ? ::pclose(pipe) : -1;
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
