// test-labels: netns slow
// Settings restore on a running program: qd7 in simulation in a network
// namespace of the test, its settings downloaded and restored with curl. A copy
// of the download cut at any of its line ends is refused on the restore page and
// the stored settings stay as they were; the whole file, a value changed by hand,
// is stored, and with its reboot page never loaded the phone restarts by itself
// and comes back with the restored settings and its static address.
#include "app/qd7_process_fixture.h"
#include "support/command.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using qdtest::read_text_file;

constexpr const char* kPassword = "418263";

class RestoreProcess : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        if (::access("/usr/bin/nsenter", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0)
            GTEST_SKIP() << "nsenter or curl is missing";
        seed_desk_set();
        seed_settings("TOVB1", std::string("[GENERAL_INFO]\nPASSWORD=") + kPassword +
                                   "\nSEL_LOCATION=before.restore\n\n[ADDRESS_BOOK]\nNAME01=Anna\nNUMBER01=3001\n"
                                   "NAME02=Bert\nNUMBER02=3002\n\n");
        install_site_pages();
        ASSERT_TRUE(use_shared_network());
    }
    // The body of an answer of site_curl.
    static std::string body_of(const std::string& answer) {
        const size_t at = answer.find("\r\n\r\n");
        return at == std::string::npos ? "" : answer.substr(at + 4);
    }
    // Shows the restore page (its message of the last restore in *message) and
    // posts the root's file "/restore.cfg" as its browser would: the answer.
    std::string restore_file(std::string* message) {
        const std::string page = site_curl("'http://127.0.0.1/qd7config?action=Maint_RestCfg'");
        size_t at = page.find("id=\"message\">");
        if (message && at != std::string::npos)
            *message = page.substr(at + 13, page.find("</p>", at) - at - 13);
        at = page.find("csrf=");
        if (at == std::string::npos)
            return "(no form token in the restore page)";
        return site_curl("-F 'fname=@" + path("/restore.cfg") +
                         "' 'http://127.0.0.1/qd7upload?form=Maint_RestCfg&csrf=" + page.substr(at + 5, 32) + "'");
    }
};

TEST_F(RestoreProcess, ACopyCutAtALineEndIsRefusedAndTheWholeOneRestartsThePhoneByItself) {
    start_embedded();
    ASSERT_TRUE(site_login(kPassword));
    const std::string backup = body_of(site_curl("'http://127.0.0.1/qd7_flash.cfg'"));
    ASSERT_NE(std::string::npos, backup.find("\r\nIP_ADDR=127.0.0.1\r\n")) << backup;
    ASSERT_NE(std::string::npos, backup.find("\r\nNUMBER02=3002\r\n\r\n")) << backup;
    const std::string stored = read_text_file(work("TOVB1.cfg"));
    ASSERT_NE(std::string::npos, stored.find("SEL_LOCATION=before.restore\n"));

    // Cut after each line end (the last, empty line's aside).
    std::vector<size_t> cuts;
    for (size_t at = backup.find('\n'); at + 1 < backup.size(); at = backup.find('\n', at + 1))
        cuts.push_back(at + 1);
    ASSERT_GT(cuts.size(), 20u) << backup;
    std::string message;
    for (size_t size : cuts) {
        write_file("/restore.cfg", backup.substr(0, size));
        const std::string answer = restore_file(&message);
        EXPECT_NE(std::string::npos, answer.find("window.location = 'qd7config?action=Maint_RestCfg'"))
            << size << answer;
        EXPECT_EQ(stored, read_text_file(work("TOVB1.cfg"))) << size;
    }
    write_file("/restore.cfg", "");
    restore_file(&message);
    EXPECT_EQ("Selected settings file is incomplete: a whole one ends with its address book and an empty line. "
              "Nothing was stored",
              message);

    // The whole file, a value changed by hand.
    std::string edited = backup;
    const size_t location = edited.find("SEL_LOCATION=before.restore");
    ASSERT_NE(std::string::npos, location);
    edited.replace(location, 27, "SEL_LOCATION=edited.by.hand");
    write_file("/restore.cfg", edited);
    const std::string answer = restore_file(nullptr);
    // Sent on to the reboot page, which nobody loads: the phone restarts by itself.
    ASSERT_NE(std::string::npos, answer.find("window.location = 'qd7config?action=Reboot'")) << answer;
    const int code = wait_exit();
    const std::string log = read_text_file(work("stderr"));
    EXPECT_EQ(75, code) << log;
    EXPECT_NE(std::string::npos,
              log.find("Reboot page not requested within 10000 ms of the restore: restarting phone"))
        << log;

    // Back with the restored settings, its address and its site.
    start_embedded();
    ASSERT_TRUE(site_login(kPassword));
    const std::string again = body_of(site_curl("'http://127.0.0.1/qd7_flash.cfg'"));
    // The restore stores one more empty line before the serial section.
    std::string expected = edited + "\r\n";
    EXPECT_EQ(expected, again);
}

} // namespace
