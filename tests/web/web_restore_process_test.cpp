// test-labels: netns slow
// Settings restore on a running program: qd7 in simulation in a network
// namespace of the test, its settings downloaded and restored with curl. A copy
// of the download cut at any of its line ends is refused on the restore page and
// the stored settings stay as they were; the whole file, a value changed by hand,
// is stored, and with its reboot page never loaded the phone restarts by itself
// and comes back with the restored settings and its static address. The
// download of settings that scripts/run wrote, of today or of before, with
// entries added by hand, restores as an editor leaves it (a byte-order mark,
// blanks at line ends, LF or CR LF) and the phone comes back with every setting
// as it was downloaded. Values that end in a blank (a SIP password, a display
// name, an address-book name) come back with it, byte for byte. So does the
// download taken before Factory Defaults, whose reboot page a script never
// loads, with values the pages would not take as typed.
#include "app/qd7_process_fixture.h"
#include "support/command.h"
#include "edited_text.h"

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using qdtest::read_text_file;
using webtest::with_blanks_at_line_ends;
using webtest::without_cr;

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
                                   "\n\n[ADDRESS_BOOK]\nNAME01=Anna\nNUMBER01=3001\nNAME02=Bert\nNUMBER02=3002\n\n");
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

    // The whole file, a value changed by hand, saved by an editor that puts a
    // byte-order mark first and leaves blanks at the ends of lines.
    std::string edited = backup;
    const size_t name = edited.find("\r\nNAME02=Bert\r\n");
    ASSERT_NE(std::string::npos, name);
    edited.replace(name, 15, "\r\nNAME02=Berta\r\n");
    write_file("/restore.cfg", "\xEF\xBB\xBF" + with_blanks_at_line_ends(edited));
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
    EXPECT_EQ(edited, again);
}

// A phone whose settings hold values its pages would not take as a person types
// them (as provisioning or an older settings file leaves them): its download,
// Factory Defaults posted by a script that never loads the reboot page (the
// phone restarts by itself), the start with the settings scripts/run writes
// then, the download restored, the restart: the phone's download is the same.
TEST_F(RestoreProcess, ThePhonesOwnDownloadComesBackAfterFactoryDefaults) {
    const std::string long_password = std::string(64, 'k') + std::string(66, '7');
    write_file("/work/TOVB1.cfg",
               "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\nSUBNET_MASK=255.0.0.0\nDEFAULT_GATEWAY=127.0.0.1\n"
               "TFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\nDOMAIN=lab.example,corp.example\nPRIMARY_DNS=010.0.0.1\n"
               "SNTP_SERVER_ADDR=010.0.0.1\nSTUN_SERVER_PORT=0\nSYSLOG_SRV_IP=syslog.example\n\n"
               "[SIP_CONFIG]\nREGISTER_W_PROXY=No\nPROXY_ADDR=010.0.0.1\nBACKUP_PROXY_ADDR=010.000.000.002\n"
               "SIP_INVITE_RETRANS=7\nSIP_NON_INVITE_RETRANS=11\nAUTH_PASSWORD=" +
                   long_password + "\n\n[AUDIO_INFO]\nSTARTUP_TONE=0\n\n[GENERAL_INFO]\nPASSWORD=" + kPassword +
                   "\n\n[ADDRESS_BOOK]\nNAME00=Voice mail\nNUMBER00=sip:8500@pbx.example;user=phone\n\n" +
                   board_validity_section());
    start_embedded();
    ASSERT_TRUE(site_login(kPassword));
    const std::string backup = body_of(site_curl("'http://127.0.0.1/qd7_flash.cfg'"));
    for (const std::string& line : std::vector<std::string>{
             "SYSLOG_SRV_IP=syslog.example", "PROXY_ADDR=010.0.0.1", "STUN_SERVER_PORT=0", "SIP_INVITE_RETRANS=7",
             "AUTH_PASSWORD=" + long_password, "NUMBER00=sip:8500@pbx.example;user=phone"})
        ASSERT_NE(std::string::npos, backup.find("\r\n" + line + "\r\n")) << line << backup;

    const std::string page = site_curl("'http://127.0.0.1/qd7config?action=USettings_FD'");
    const size_t at = page.find("name='csrf' value='");
    ASSERT_NE(std::string::npos, at) << page;
    const std::string answer = site_curl("--data-raw 'form=USettings_FD&nextAction=USettings_FD&reboot=Yes&csrf=" +
                                         page.substr(at + 19, 32) + "' http://127.0.0.1/qd7config");
    ASSERT_NE(std::string::npos, answer.find("window.location = 'qd7config?action=Reboot'")) << answer;
    EXPECT_EQ(75, wait_exit()) << read_text_file(work("stderr"));
    EXPECT_NE(std::string::npos,
              read_text_file(work("stderr"))
                  .find("Reboot page not requested within 10000 ms of the factory defaults: restarting phone"));
    EXPECT_NE(0, ::access(work("TOVB1.cfg").c_str(), F_OK));

    // What scripts/run writes before the next start: its settings and the log's.
    seed_desk_set();
    seed_settings("TOVB1");
    start_embedded();
    ASSERT_TRUE(site_login(kPassword));
    EXPECT_EQ(std::string::npos, body_of(site_curl("'http://127.0.0.1/qd7_flash.cfg'")).find("syslog.example"));
    write_file("/restore.cfg", backup);
    const std::string restored = restore_file(nullptr);
    ASSERT_NE(std::string::npos, restored.find("window.location = 'qd7config?action=Reboot'"))
        << restored << body_of(site_curl("'http://127.0.0.1/qd7config?action=Maint_RestCfg'"));
    site_curl("'http://127.0.0.1/qd7config?action=Reboot'");
    EXPECT_EQ(75, wait_exit()) << read_text_file(work("stderr"));
    start_embedded();
    ASSERT_TRUE(site_login(kPassword));
    EXPECT_EQ(backup, body_of(site_curl("'http://127.0.0.1/qd7_flash.cfg'")));
}

// The download of the settings of scripts/run's root, of today, of before it
// wrote an address book, and with entries added by hand after the address
// book's empty line, restored as editors leave it: the phone restarts and comes
// back at its address with its site and every setting as downloaded.
TEST_F(RestoreProcess, TheDownloadOfSettingsTheStoreDidNotWriteRestoresAsEditorsLeaveIt) {
    const std::string seed_before = std::string("[GENERAL_INFO]\nPASSWORD=") + kPassword + "\n\n";
    const std::string seed_today = seed_before + "[ADDRESS_BOOK]\n\n";
    const struct Row {
        const char* name;
        std::string settings; // before the serial section
        std::string (*edit)(const std::string& download);
    } rows[] = {
        {"scripts/run's first settings of before, a byte-order mark and blanks at line ends", seed_before,
         [](const std::string& d) { return "\xEF\xBB\xBF" + with_blanks_at_line_ends(d); }},
        {"entries added by hand, LF line ends and blanks at line ends",
         seed_today + "NAME01=Anna\nNUMBER01=3001\nNAME02=Bert\nNUMBER02=3002\n",
         [](const std::string& d) { return with_blanks_at_line_ends(without_cr(d)); }},
        {"scripts/run's first settings, a byte-order mark and one more empty line", seed_today,
         [](const std::string& d) { return "\xEF\xBB\xBF" + d + "\r\n"; }},
    };
    for (const Row& row : rows) {
        kill_left_over();
        seed_settings("TOVB1", row.settings);
        start_embedded();
        ASSERT_TRUE(site_login(kPassword)) << row.name;
        const std::string backup = body_of(site_curl("'http://127.0.0.1/qd7_flash.cfg'"));
        ASSERT_NE(std::string::npos, backup.find("\r\nIP_ADDR=127.0.0.1\r\n")) << row.name << backup;
        write_file("/restore.cfg", row.edit(backup));
        const std::string answer = restore_file(nullptr);
        ASSERT_NE(std::string::npos, answer.find("window.location = 'qd7config?action=Reboot'"))
            << row.name << answer << body_of(site_curl("'http://127.0.0.1/qd7config?action=Maint_RestCfg'"));
        // The reboot page restarts the phone.
        site_curl("'http://127.0.0.1/qd7config?action=Reboot'");
        EXPECT_EQ(75, wait_exit()) << row.name << read_text_file(work("stderr"));
        start_embedded();
        ASSERT_TRUE(site_login(kPassword)) << row.name;
        EXPECT_EQ(backup, body_of(site_curl("'http://127.0.0.1/qd7_flash.cfg'"))) << row.name;
    }
}

// The download of a phone whose SIP password, display name and an address-book
// name end in a blank, restored as it is: after the restart the phone's download
// is the same, byte for byte, and the stored settings keep the blanks.
TEST_F(RestoreProcess, ValuesThatEndInABlankComeBackByteForByte) {
    write_file("/work/TOVB1.cfg",
               std::string("[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\nSUBNET_MASK=255.0.0.0\n"
                           "DEFAULT_GATEWAY=127.0.0.1\nTFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\n\n"
                           "[SIP_CONFIG]\nPROXY_ADDR=\nBACKUP_PROXY_ADDR=\nAUTH_PASSWORD=pw end \nDISPLAY_NAME=Bob \n\n"
                           "[AUDIO_INFO]\nSTARTUP_TONE=0\n\n[GENERAL_INFO]\nPASSWORD=") +
                   kPassword + "\n\n[ADDRESS_BOOK]\nNAME01=Anna \nNUMBER01=3001\n\n" + board_validity_section());
    start_embedded();
    ASSERT_TRUE(site_login(kPassword));
    const std::string backup = body_of(site_curl("'http://127.0.0.1/qd7_flash.cfg'"));
    for (const char* line : {"\r\nAUTH_PASSWORD=pw end \r\n", "\r\nDISPLAY_NAME=Bob \r\n", "\r\nNAME01=Anna \r\n"})
        ASSERT_NE(std::string::npos, backup.find(line)) << line << backup;
    write_file("/restore.cfg", backup);
    const std::string answer = restore_file(nullptr);
    ASSERT_NE(std::string::npos, answer.find("window.location = 'qd7config?action=Reboot'"))
        << answer << body_of(site_curl("'http://127.0.0.1/qd7config?action=Maint_RestCfg'"));
    site_curl("'http://127.0.0.1/qd7config?action=Reboot'");
    EXPECT_EQ(75, wait_exit()) << read_text_file(work("stderr"));
    const std::string stored = read_text_file(work("TOVB1.cfg"));
    EXPECT_NE(std::string::npos, stored.find("\nAUTH_PASSWORD=pw end \n")) << stored;
    EXPECT_NE(std::string::npos, stored.find("\nDISPLAY_NAME=Bob \n")) << stored;
    start_embedded();
    ASSERT_TRUE(site_login(kPassword));
    EXPECT_EQ(backup, body_of(site_curl("'http://127.0.0.1/qd7_flash.cfg'")));
}

} // namespace
