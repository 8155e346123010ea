// test-labels: browser netns slow
// The web site of the phone that scripts/run starts on a fresh root, in a network
// namespace of the test (the site binds port 80): the settings text that
// scripts/run writes holds the web password the README names, and headless
// Chromium (tests/support/browser.py) logs in with it, finds every "Log out"
// link of every page of the site leading to the log-out action, and follows the
// links of the home and information pages, the firmware page and the side menu
// to the log-out page and on to the login page.
#include "app/qd7_process_fixture.h"
#include "support/command.h"

#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qdtest::read_text_file;

// The web password the README tells a new user to log in with ("" when it names none).
std::string readme_password() {
    std::ifstream file(QD_SOURCE_DIR "/README.md");
    std::stringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();
    std::smatch found;
    static const std::regex named("log\\s+in\\s+with\\s+the\\s+phone's\\s+password[^`]*`([0-9]+)`");
    return std::regex_search(readme, found, named) ? found[1].str() : "";
}

class RunScriptSite : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        if (::access("/usr/bin/nsenter", X_OK) != 0)
            GTEST_SKIP() << "/usr/bin/nsenter is missing";
        // scripts/run seeds the root as on a first start.
        ::unlink(path("/proc/cpuinfo").c_str());
        ::unlink(path("/proc/cmdline").c_str());
        ASSERT_TRUE(use_shared_network());
    }
    // Runs the browser script's scenario inside the namespace; its exit code (77:
    // no browser here).
    int run_browser(const std::string& password, const std::string& scenario, std::string* output) {
        const std::string command = "nsenter --net=" + netns_path() + " /usr/bin/python3 " QD_SOURCE_DIR
                                    "/tests/support/browser.py http://127.0.0.1 " +
                                    password + " " + scenario + " 2>&1";
        return qdtest::run_command(command, output);
    }
};

TEST_F(RunScriptSite, TheReadmesPasswordLogsInAndEveryLogOutLinkLogsOut) {
    const std::string password = readme_password();
    ASSERT_FALSE(password.empty()) << "the README names no web password";
    start_run_script();
    ASSERT_TRUE(wait_for(path("/run.out"), "Startup complete.")) << read_text_file(path("/run.out"));
    // The settings that scripts/run wrote hold it before the phone ever saved them,
    // readable by their owner only.
    const std::string settings = read_text_file(path("/TOVB1.cfg"));
    EXPECT_NE(std::string::npos, settings.find("[GENERAL_INFO]\nPASSWORD=" + password + "\n")) << settings;
    struct stat st;
    ASSERT_EQ(0, ::stat(path("/TOVB1.cfg").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    std::string output;
    const int code = run_browser(password, "logouts", &output);
    if (code == 77)
        GTEST_SKIP() << output;
    EXPECT_EQ(0, code) << output;
    // The home and information pages have a link of their own beside the side menu's.
    for (const char* page : {"main", "Info_Times", "Info_Comm", "Info_Manuf", "Info_Logs_RTPcurr", "Info_Logs_RTPhist"})
        EXPECT_NE(std::string::npos, output.find(std::string("logged out by ") + page + " link 2: login page"))
            << page;
    for (const char* page : {"UserSettings", "PSettings", "PSettings_Maint", "Maint_FWupd"})
        EXPECT_NE(std::string::npos, output.find(std::string("logged out by ") + page + " link 1: login page"))
            << page;
    EXPECT_NE(std::string::npos, output.find("log-out links followed: "));

    // The phone stops as on Ctrl-C, by its ordered shut-down.
    ASSERT_EQ(0, ::kill(pid_, SIGTERM));
    EXPECT_EQ(0, wait_exit()) << read_text_file(path("/run.out"));
}

} // namespace
