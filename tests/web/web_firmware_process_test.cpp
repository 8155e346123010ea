// test-labels: netns peer slow browser
// Firmware updates on a running program: qd7 in simulation in a network
// namespace of the test. The package is written and committed and the answer
// sends the browser to the reboot page. A client that loads it (curl, headless
// Chromium through tests/support/browser_maint.py) gets the "Restarting" page,
// and then the phone restarts (a simulated system reboot ends it with the
// restart code 75). When nobody loads it (a scripted upload with curl, in a call
// with a SIPp caller) the phone restarts by itself, and the call ends with a BYE
// to the caller first.
#include "app/qd7_process_fixture.h"
#include "support/sipp_caller.h"
#include "devices/firmware_device_emulator.h"
#include "support/command.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using qdtest::read_text_file;

constexpr const char* kPassword = "418263";

// Calls the phone, is answered, then waits for the phone's BYE and answers it.
const std::string kCallerScenario = qdtest::answered_caller_scenario("caller hung up by the phone", R"(
  <recv request="BYE" />
)" + qdtest::ok_to_last_request());

class FirmwareProcess : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        if (::access("/usr/bin/nsenter", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0)
            GTEST_SKIP() << "nsenter or curl is missing";
        seed_desk_set();
        seed_settings("TOVB1", std::string("[GENERAL_INFO]\nPASSWORD=") + kPassword + "\n\n");
        install_site_pages();
        write_file("/work/caller.xml", kCallerScenario);
        ASSERT_TRUE(use_shared_network());
    }

    // A package of the image in the root's file "/fw.pkg".
    static std::vector<uint8_t> image_of(size_t size) {
        std::vector<uint8_t> image(size);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = uint8_t(i * 7 + 3);
        return image;
    }
    void write_package(const std::vector<uint8_t>& image) const {
        const std::vector<uint8_t> package = qd::devices::make_firmware_package(image);
        write_file("/fw.pkg", std::string(package.begin(), package.end()));
    }
    // Logs in, shows the firmware page and posts "/fw.pkg" as a browser would:
    // the upload's answer.
    std::string upload_package() {
        if (!site_login(kPassword))
            return "(login refused)";
        const std::string page = site_curl("'http://127.0.0.1/qd7config?action=Maint_FWupd'");
        const size_t at = page.find("csrf=");
        if (at == std::string::npos)
            return "(no form token in the firmware page)";
        const std::string token = page.substr(at + 5, 32);
        return site_curl("-F 'fname=@" + path("/fw.pkg") +
                         "' -F Save=Update 'http://127.0.0.1/qd7upload?form=Maint_FWupd&csrf=" + token + "'");
    }
    // Lifts the handset or puts it back, as the front-end does: the hook's file
    // replaced at once.
    void set_hook(bool on_hook) const {
        write_file("/proc/sys/dev/kv/hook.new", on_hook ? "1\n" : "0\n");
        ASSERT_EQ(
            0, std::rename(path("/proc/sys/dev/kv/hook.new").c_str(), path("/proc/sys/dev/kv/hook").c_str()));
    }
};

// The client that follows the upload's answer gets the reboot page whole, and
// the phone restarts after it.
TEST_F(FirmwareProcess, TheRebootPageIsAnsweredBeforeThePhoneRestarts) {
    start_embedded();
    const std::vector<uint8_t> image = image_of(20000);
    write_package(image);
    const std::string answer = upload_package();
    ASSERT_NE(std::string::npos, answer.find("window.location = 'qd7config?action=Reboot'")) << answer;
    const std::string reboot = site_curl("'http://127.0.0.1/qd7config?action=Reboot'");
    EXPECT_EQ(0u, reboot.find("HTTP/1.1 200")) << reboot;
    EXPECT_NE(std::string::npos, reboot.find("The phone restarts now. Log in again when it is back.")) << reboot;
    const int code = wait_exit();
    const std::string log = read_text_file(work("stderr"));
    EXPECT_EQ(75, code) << log;
    EXPECT_NE(std::string::npos, log.find("Calling system reboot...")) << log;
    EXPECT_EQ(std::string::npos, log.find("Reboot page not requested")) << log;
    EXPECT_TRUE(std::string(image.begin(), image.end()) == read_text_file(path("/var/lib/qd7/firmware.img")));
}

// The package chosen in Chromium's file input: the browser ends on the
// "Restarting" page, not on an error page, and the phone restarts.
TEST_F(FirmwareProcess, ABrowsersUpdateEndsOnTheRestartingPage) {
    start_embedded();
    const std::vector<uint8_t> image = image_of(100000);
    write_package(image);
    std::string output;
    const int code = qdtest::run_command("nsenter --net=" + netns_path() + " /usr/bin/python3 " QD_SOURCE_DIR
                                         "/tests/support/browser_maint.py http://127.0.0.1 " +
                                             kPassword + " firmware " + path("/fw.pkg") + " 2>&1",
                                         &output);
    if (code == 77)
        GTEST_SKIP() << output;
    EXPECT_EQ(0, code) << output << read_text_file(work("stderr"));
    EXPECT_NE(std::string::npos, output.find("reboot page: ")) << output;
    EXPECT_EQ(75, wait_exit()) << read_text_file(work("stderr"));
    EXPECT_TRUE(std::string(image.begin(), image.end()) == read_text_file(path("/var/lib/qd7/firmware.img")));
}

TEST_F(FirmwareProcess, AnUpdateWhoseRebootPageNobodyLoadsEndsTheCallAndRestartsThePhone) {
    start_embedded();
    start_sipp({"-sf", work("caller.xml"), "127.0.0.1:5060", "-i", "127.0.0.1", "-p", "5070", "-m", "1",
                "-nostdin", "-timeout", "60s", "-trace_msg", "-message_file", work("sipp.msg")});
    ASSERT_TRUE(wait_for(work("sipp.msg"), "SIP/2.0 180")) << read_text_file(work("sipp.out"));
    set_hook(false); // answered
    ASSERT_TRUE(wait_for(work("sipp.msg"), "ACK sip:")) << read_text_file(work("sipp.out"));

    const std::vector<uint8_t> image = image_of(20000);
    write_package(image);
    const std::string answer = upload_package();
    // Sent on to the reboot page, which is never loaded.
    ASSERT_NE(std::string::npos, answer.find("Reboot")) << answer;
    EXPECT_EQ(std::string(image.begin(), image.end()), read_text_file(path("/var/lib/qd7/firmware.img")));

    // The phone restarts by itself: the call ends with a BYE first.
    EXPECT_EQ(0, wait_sipp(30000)) << read_text_file(work("sipp.out")) << read_text_file(work("sipp.msg"));
    const int code = wait_exit();
    const std::string log = read_text_file(work("stderr"));
    EXPECT_EQ(75, code) << log;
    EXPECT_NE(std::string::npos,
              log.find("Reboot page not requested within 10000 ms of the update: restarting phone"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Calling system reboot...")) << log;
    EXPECT_LT(read_text_file(work("sipp.msg")).find("BYE sip:"), std::string::npos);
}

} // namespace
