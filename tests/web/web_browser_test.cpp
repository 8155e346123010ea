// test-labels: browser
// A real browser through the site: headless Chromium (Selenium, through
// tests/support/browser.py) opens "/", lands on the login page, logs in, sees the
// main menu and its side menu, follows "Information", logs out.
#include "web_site_fixture.h"

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

using namespace webtest;

class BrowserTest : public SiteTest {};

TEST_F(BrowserTest, LoginMainMenuInformationLogout) {
    std::string site = "http://127.0.0.1:" + std::to_string(webServerPort());
    // Debian's own interpreter, which has python3-selenium.
    std::string command = "/usr/bin/python3 " QD_SOURCE_DIR "/tests/support/browser.py " + site + " 418263 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string output;
    char buffer[1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int status = ::pclose(pipe);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 77)
        GTEST_SKIP() << output;
    EXPECT_EQ(0, code) << output;
    for (const char* step : {"login page: ", "main menu: ", "side menu: Information, User Settings, Protected Settings, Log out",
                             "information: ", "logged out: ", "login page again"})
        EXPECT_NE(std::string::npos, output.find(step)) << step << "\n" << output;
    EXPECT_TRUE(traced("Logged in: 127.0.0.1"));
    EXPECT_TRUE(traced("Logged out: 127.0.0.1"));
}

} // namespace
