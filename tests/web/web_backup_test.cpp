// test-labels: unit
// Backup, restore and password change through the site's maintenance pages:
// the settings text downloaded by curl with the session cookie, files restored
// by "-F fname=@file" into the store (in files or in the flash emulator), what
// the store reads at its next start, and the password form's rules.
#include "config/cfg_text.h"
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "core/program_options.h"
#include "devices/flash_emulator.h"
#include "web/web_backup.h"
#include "web/web_config.h"
#include "web/web_maint.h"
#include "web_upload_fixture.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace webtest;

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// Every byte but letters and digits as "%XX".
std::string encode(const std::string& text) {
    std::string out;
    char hex[4];
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out += char(c);
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A settings file whole as a download is: the given lines in GENERAL_INFO, and
// the empty line after the address book last.
std::string whole_file(const std::string& general) {
    return "\n[HW_CONFIG]\n\n[NET_CONFIG]\n\n[SIP_CONFIG]\n\n[AUDIO_INFO]\n\n[GENERAL_INFO]\n" + general +
           "\n[ADDRESS_BOOK]\n\n";
}

const char* const kIncomplete = "Selected settings file is incomplete: a whole one ends with its address book and "
                                "an empty line. Nothing was stored";

class BackupTest : public UploadSiteTest {
protected:
    void SetUp() override {
        UploadSiteTest::SetUp();
        // The store as at a start with nothing stored: the defaults.
        manager()->ReadFactoryInfo();
        ASSERT_EQ(12u, manager()->GetSerialNo().length());
        manager()->ParseAll();
        {
            general_info_WA general;
            general->password = "418263";
        }
        {
            sip_config_WA sip;
            sip->proxy_addr = "before.backup.test";
        }
        ASSERT_TRUE(manager()->WriteAll(0));
    }
    void TearDown() override {
        UploadSiteTest::TearDown();
        qd::dev::unregister_all_emulators();
    }
    // The stored main text up to its zero byte.
    static std::string stored() { return std::string(manager()->config_cmd_cfg().c_str()); }
    static std::string serial() { return manager()->GetSerialNo().c_str(); }
    std::string flash_url() const { return "http://127.0.0.1:" + std::to_string(webServerPort()) + "/qd7_flash.cfg"; }
    // curl -i of the download; the raw answer.
    std::string download_raw(const std::string& cookie, const std::string& from = "127.0.0.1") {
        return command_output("curl -s -i --max-time 10 --interface " + from + " -H " + quote("Cookie: " + cookie) +
                              " " + quote(flash_url()) + " 2>/dev/null");
    }
    Answer restore(const std::string& name, const std::string& content) {
        std::string token = show("Maint_RestCfg");
        return post_form(upload_url("Maint_RestCfg", token), {"fname=@" + file_of(name, bytes_of(content))}, cookie_);
    }
    // A whole settings text of exactly size bytes: its sections, with sections the
    // store does not know padding the address book to the size.
    static std::string text_of_size(size_t size) {
        std::string text = whole_file("LANGUAGE=English\n");
        text.resize(text.size() - std::string("\n[ADDRESS_BOOK]\n\n").size());
        for (int n = 0; text.size() + 1100 < size; ++n)
            text += "\n[PAD" + std::to_string(n) + "]\nX=" + std::string(1000, 'v') + "\n";
        text += "\n[ADDRESS_BOOK]\nX=";
        return text + std::string(size - text.size() - 2, 'v') + "\n\n";
    }
    // One request on a connection of its own: the answer.
    Answer exchange(const std::string& request) {
        RawClient client{static_cast<uint16_t>(webServerPort())};
        if (!client.connected() || !client.send(request))
            return Answer();
        return parse_answer(client.receive());
    }
    std::string head(const std::string& line) const {
        return line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie_ + "\r\nConnection: close\r\n";
    }
    // The restore page (which arms the parser and shows the last restore's message).
    Answer restore_page() { return exchange(head("GET /qd7config?action=Maint_RestCfg") + "\r\n"); }
    // Posts the content as the restore page's file, as a browser does.
    Answer post_restore(const std::string& token, const std::string& content) {
        const std::string boundary = "----qd7RestoreBoundary";
        const std::string body = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"fname\"; filename=\"qd7_flash.cfg\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n" +
                                 content + "\r\n--" + boundary + "--\r\n";
        return exchange(head("POST /qd7upload?form=Maint_RestCfg&csrf=" + token) +
                        "Content-Type: multipart/form-data; boundary=" + boundary +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    static std::string message_in(const Answer& page) {
        size_t at = page.body.find("id=\"message\">");
        if (at == std::string::npos)
            return "(no message element)";
        at += 13;
        return page.body.substr(at, page.body.find("</p>", at) - at);
    }
    // The settings the store reads from its stored text, as it would write them.
    static std::string loaded() {
        EXPECT_TRUE(manager()->ParseAll());
        std::vector<char> buffer(QDConfigManager::kSaveBufferSize);
        CfgTextBuffer text(buffer.data(), uint32_t(buffer.size()));
        RenderSettingsText(text, 0, manager()->GetSerialNo());
        return std::string(buffer.data());
    }
};

TEST_F(BackupTest, DownloadIsTheStoredTextWithoutTheSerialSection) {
    const std::string own = stored();
    ASSERT_NE(std::string::npos, own.find("\n[QD7_CONFIG]\nSERIAL_NO="));
    const std::string raw = download_raw(cookie_);
    const size_t head_end = raw.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, head_end) << raw;
    const std::string head = raw.substr(0, head_end + 2);
    // The head's lines in their order (the server sends its own status line).
    EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
    size_t at = 0;
    for (const char* line : {"Server: QD7-Webs\r\n", "Pragma: no-cache\r\n",
                             "Cache-Control: no-cache\r\n", "Content-Type: application/config\r\n",
                             "Cache-Control: no-store\r\n"}) {
        size_t found = head.find(line, at);
        EXPECT_NE(std::string::npos, found) << line << head;
        if (found != std::string::npos)
            at = found + 1;
    }
    const std::string body = raw.substr(head_end + 4);
    EXPECT_EQ(crlf(own.substr(0, own.find("[QD7_CONFIG]"))), body);
    EXPECT_EQ(0u, body.find("\r\n[HW_CONFIG]\r\n"));
    for (const char* section : {"[VLAN_CONFIG]", "[NET_CONFIG]", "[SIP_CONFIG]", "[AUDIO_INFO]", "[GENERAL_INFO]",
                                "[ADDRESS_BOOK]"})
        EXPECT_NE(std::string::npos, body.find(std::string("\r\n") + section + "\r\n")) << section;
    EXPECT_EQ(std::string::npos, body.find("SERIAL_NO"));
    EXPECT_EQ(std::string::npos, body.find("\n\n"));

    struct Case {
        const char* name;
        std::string stored; // "" nothing stored
        std::string body;
    } cases[] = {
        {"unterminated last line", "\n[HW_CONFIG]\nA=1\nB=2", "\r\n[HW_CONFIG]\r\nA=1\r\n"},
        {"serial section first", "[QD7_CONFIG]\nSERIAL_NO=1\n[HW_CONFIG]\nA=1\n", ""},
        {"nothing stored", "", ""},
    };
    for (const Case& c : cases) {
        if (c.stored.empty())
            manager()->CleanFlashCfg();
        else
            ASSERT_EQ(int(c.stored.size()) + 1, manager()->SaveConfig(c.stored.c_str(), int(c.stored.size()) + 1, 0));
        Answer answer = parse_answer(download_raw(cookie_));
        EXPECT_EQ(200, answer.status) << c.name;
        EXPECT_EQ("application/config", answer.headers["content-type"]) << c.name;
        EXPECT_EQ(c.body, answer.body) << c.name;
    }
    // Outside the session.
    EXPECT_TRUE(is_busy_page(parse_answer(download_raw(cookie_, "127.0.0.2"))));
    get("action=Logout", cookie_);
    EXPECT_TRUE(is_login_page(parse_answer(download_raw(cookie_))));
}

TEST_F(BackupTest, ADownloadRestoredComesBackAtTheNextStart) {
    const std::string own = stored();
    const std::string backup = parse_answer(download_raw(cookie_)).body;
    ASSERT_FALSE(backup.empty());
    {
        sip_config_WA sip;
        sip->proxy_addr = "after.backup.test";
    }
    ASSERT_TRUE(manager()->WriteAll(0));
    Answer answer = restore("qd7_flash.cfg", backup);
    EXPECT_TRUE(redirects_to(answer, "Reboot")) << answer.body;
    // The text as the store writes it, with one more empty line before the serial section.
    std::string expected = own;
    expected.insert(expected.find("[QD7_CONFIG]"), "\n");
    EXPECT_EQ(expected, stored());
    // A setting changed before the restart is not saved over it.
    {
        sip_config_WA sip;
        sip->proxy_addr = "before.restart.test";
    }
    manager()->FlushSaves();
    EXPECT_TRUE(manager()->WriteAll(0));
    EXPECT_EQ(expected, stored());
    EXPECT_EQ(0, phone2_.reboots.load());
    get("action=Reboot", cookie_);
    EXPECT_TRUE(eventually([&] { return phone2_.reboots.load() == 1; }));
    EXPECT_FALSE(phone2_.system_reboot);
    // The reboot page's restart is the only one.
    clock_->advance_ms(2 * TFwUpdRestart::kDelayMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, phone2_.reboots.load());
    // The next start reads every setting back.
    ASSERT_TRUE(manager()->ParseAll());
    EXPECT_FALSE(traced("Main config corrupted"));
    std::vector<char> buffer(QDConfigManager::kSaveBufferSize);
    CfgTextBuffer text(buffer.data(), uint32_t(buffer.size()));
    RenderSettingsText(text, 0, manager()->GetSerialNo());
    EXPECT_EQ(own, std::string(buffer.data()));
    EXPECT_EQ("before.backup.test", std::string(sip_config_RA()->proxy_addr.c_str()));
}

// A copy of a download cut at any byte, at a line end too, is refused as
// incomplete and nothing is stored: the store would give every key after the cut
// its default at the next start (a static address among them).
TEST_F(BackupTest, EveryCutOfADownloadIsRefusedAsIncompleteAndNothingIsStored) {
    {
        address_book_WA book;
        book->entries[1].name = "Anna";
        book->entries[1].SetNumber("3001");
        book->entries[2].name = "Bert";
        book->entries[2].SetNumber("3002");
    }
    ASSERT_TRUE(manager()->WriteAll(0));
    const std::string own = loaded();
    const std::string before = stored();
    const std::string backup = parse_answer(download_raw(cookie_)).body;
    ASSERT_GT(backup.size(), 1500u);
    ASSERT_NE(std::string::npos, backup.find("\r\nNUMBER02=3002\r\n\r\n"));
    std::vector<size_t> taken;
    std::string message = message_in(restore_page());
    for (size_t size = 1; size <= backup.size(); ++size) {
        const std::string token = token_of(restore_page());
        ASSERT_EQ(32u, token.size()) << size;
        const Answer answer = post_restore(token, backup.substr(0, size));
        if (redirects_to(answer, "Reboot")) {
            taken.push_back(size);
            // What is taken loses nothing.
            EXPECT_EQ(own, loaded()) << size;
            ASSERT_EQ(int(before.size()) + 1, manager()->SaveConfig(before.c_str(), int(before.size()) + 1, 0));
            ASSERT_TRUE(manager()->ParseAll());
            continue;
        }
        ASSERT_TRUE(redirects_to(answer, "Maint_RestCfg")) << size << answer.body;
        ASSERT_EQ(before, stored()) << size;
        message = message_in(restore_page());
        ASSERT_EQ(kIncomplete, message) << size;
    }
    EXPECT_EQ(std::vector<size_t>{backup.size()}, taken);
    EXPECT_EQ(0, phone2_.reboots.load());
    // The next start reads the settings the phone had.
    EXPECT_EQ(own, loaded());
}

// A whole download is taken, with the line ends an editor gave it or a value
// changed by hand; one whose last, empty line was lost cannot be told from one
// cut after a line of its address book and is refused as incomplete.
TEST_F(BackupTest, AWholeDownloadRestoresAsDownloadedOrEditedByHand) {
    const std::string own = stored();
    const std::string backup = parse_answer(download_raw(cookie_)).body;
    ASSERT_EQ("\r\n\r\n", backup.substr(backup.size() - 4));
    std::string lf;
    for (char c : backup)
        if (c != '\r')
            lf += c;
    std::string edited = backup;
    const std::string proxy = "\r\nPROXY_ADDR=before.backup.test\r\n";
    ASSERT_NE(std::string::npos, edited.find(proxy));
    edited.replace(edited.find(proxy), proxy.size(), "\r\nPROXY_ADDR=edited.by.hand.test\r\n");
    // The text as the store writes it, with one more empty line before the serial section.
    std::string whole = own;
    whole.insert(whole.find("[QD7_CONFIG]"), "\n");
    std::string whole_edited = whole;
    whole_edited.replace(whole_edited.find("PROXY_ADDR=before.backup.test"), 29, "PROXY_ADDR=edited.by.hand.test");
    struct Case {
        const char* name;
        std::string content;
        std::string stored; // "" refused as incomplete
    } cases[] = {
        {"as downloaded", backup, whole},
        {"LF line ends", lf, whole},
        {"a value changed by hand", edited, whole_edited},
        {"more empty lines at its end", backup + "\r\n\r\n", std::string(whole).insert(whole.find("[QD7_CONFIG]"), "\n\n")},
        {"its last, empty line lost", backup.substr(0, backup.size() - 2), ""},
        {"its last line end lost", lf.substr(0, lf.size() - 1), ""},
    };
    for (const Case& c : cases) {
        Answer answer = restore("qd7_flash.cfg", c.content);
        if (!c.stored.empty()) {
            EXPECT_TRUE(redirects_to(answer, "Reboot")) << c.name << answer.body;
            EXPECT_EQ(c.stored, stored()) << c.name;
            EXPECT_EQ("", message_of("Maint_RestCfg")) << c.name;
            ASSERT_EQ(int(own.size()) + 1, manager()->SaveConfig(own.c_str(), int(own.size()) + 1, 0));
        } else {
            EXPECT_TRUE(redirects_to(answer, "Maint_RestCfg")) << c.name << answer.body;
            EXPECT_EQ(kIncomplete, message_of("Maint_RestCfg")) << c.name;
            EXPECT_EQ(own, stored()) << c.name;
        }
    }
    // The edited value comes back at the next start.
    restore("qd7_flash.cfg", edited);
    ASSERT_TRUE(manager()->ParseAll());
    EXPECT_EQ("edited.by.hand.test", std::string(sip_config_RA()->proxy_addr.c_str()));
    EXPECT_EQ("418263", std::string(general_info_RA()->password.c_str()));
}

// A restore whose reboot page nobody loads (a script, a closed tab) restarts the
// phone by itself: the stored text would otherwise wait, and a change made
// meanwhile be lost at the next start.
TEST_F(BackupTest, ARestoreWhoseRebootPageIsNotLoadedRestartsThePhone) {
    const std::string backup = parse_answer(download_raw(cookie_)).body;
    Answer answer = restore("qd7_flash.cfg", backup);
    ASSERT_TRUE(redirects_to(answer, "Reboot")) << answer.body;
    clock_->advance_ms(TFwUpdRestart::kDelayMs - 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, phone2_.reboots.load());
    clock_->advance_ms(1000);
    ASSERT_TRUE(eventually([&] { return phone2_.reboots.load() == 1; }));
    EXPECT_TRUE(traced("Reboot page not requested within 10000 ms of the restore: restarting phone\n"));
    EXPECT_FALSE(with_site_lock([] { return restoreRestart.armed(); }));
    // Not a restart of the whole system, and none waits for the user interface.
    EXPECT_FALSE(phone2_.system_reboot);
    EXPECT_EQ(0, phone2_.waiting_reboots.load());
}

TEST_F(BackupTest, RestoreRefusesWhatTheStoreWouldNotTake) {
    const std::string good = whole_file("SEL_LOCATION=restored\n");
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(100, '\x01');
    struct Case {
        const char* name;
        std::string content;
        std::string message; // "" taken
        std::string stored;  // what is stored when taken
    } cases[] = {
        {"65498 bytes", text_of_size(65498), "", text_of_size(65498)},
        {"65498 bytes and CRs", crlf(text_of_size(65498)) + "\r\r", "", text_of_size(65498)},
        {"65499 bytes", text_of_size(65499), "Settings file is too large", ""},
        {"empty", "", "Couldn't open file or file is empty", ""},
        {"a picture", png, "Selected file is not a settings file", ""},
        {"a zero byte", good + std::string(1, '\0') + "X=1\n", "Selected file is not a settings file", ""},
        {"no main section", "\n[MISC_CONFIG]\nA=1\n[QD7_CONFIG]\nSERIAL_NO=" + serial() + "\n",
         "Selected file is not a settings file", ""},
        {"a part of the settings", "\n[GENERAL_INFO]\nSEL_LOCATION=restored\n", kIncomplete, ""},
        {"the beginning of a download", "\r\n[HW", kIncomplete, ""},
        {"another phone's serial section", good + "\n[QD7_CONFIG]\nSERIAL_NO=0011223344FF\n[ADDRESS_BOOK]\nNAME01=x\n\n",
         "", good + "\n[ADDRESS_BOOK]\nNAME01=x\n\n"},
        {"serial sections the reader matches", "[qd7_config]\nSERIAL_NO=1\n" + good + "[QD7?CONFIG] x\nSERIAL_NO=2\n", "",
         good.substr(1)},
    };
    for (const Case& c : cases) {
        manager()->WriteAll(0);
        const std::string before = stored();
        Answer answer = restore("restore.cfg", c.content);
        if (c.message.empty()) {
            EXPECT_TRUE(redirects_to(answer, "Reboot")) << c.name;
            EXPECT_EQ(c.stored + "\n[QD7_CONFIG]\nSERIAL_NO=" + serial() + "\n", stored()) << c.name;
            // The store takes it at its next start.
            std::string text = stored();
            CfgTextReader reader(text.data(), text.size());
            QD::String value;
            EXPECT_TRUE(reader.GetSection("QD7_CONFIG") > 0 && reader.FindValue("SERIAL_NO", value) &&
                        value == manager()->GetSerialNo())
                << c.name;
            ASSERT_EQ(int(before.size()) + 1, manager()->SaveConfig(before.c_str(), int(before.size()) + 1, 0));
        } else {
            EXPECT_TRUE(redirects_to(answer, "Maint_RestCfg")) << c.name;
            EXPECT_EQ(before, stored()) << c.name;
            EXPECT_TRUE(traced(c.message + "\n")) << c.name;
            // Blocks of a further upload before the message was shown are refused.
            const std::string token = show("Maint_BackCfg");
            post_form(upload_url("Maint_RestCfg", token), {"fname=@" + file_of("good", bytes_of(good))}, cookie_);
            EXPECT_EQ(before, stored()) << c.name;
            // Shown once.
            EXPECT_EQ(c.message, message_of("Maint_RestCfg")) << c.name;
            EXPECT_EQ("", message_of("Maint_RestCfg")) << c.name;
        }
    }
    // No file field at all.
    const std::string token = show("Maint_RestCfg");
    post_form(upload_url("Maint_RestCfg", token), {"Save=Restore"}, cookie_);
    EXPECT_EQ("Couldn't open file or file is empty", message_of("Maint_RestCfg"));
    EXPECT_EQ(0, phone2_.reboots.load());
}

// Runs with the program's arguments set to `args` (the program name first).
class ScopedArguments {
public:
    explicit ScopedArguments(std::vector<const char*> args) : args_(std::move(args)) {
        count_ = g_arg_count;
        vector_ = g_arg_vector;
        for (const char* a : args_)
            pointers_.push_back(const_cast<char*>(a));
        pointers_.push_back(nullptr);
        SetProgramArguments(int(args_.size()), pointers_.data());
    }
    ~ScopedArguments() { SetProgramArguments(count_, vector_); }

private:
    std::vector<const char*> args_;
    std::vector<char*> pointers_;
    int count_;
    char** vector_;
};

// What the store reads for a GENERAL_INFO flag from a text.
bool loaded_flag(const std::string& text, const char* key) {
    CfgTextReader reader(text.data(), text.size());
    return reader.GetSection("GENERAL_INFO") > 0 && reader.GetKeyBool(key, false);
}

TEST_F(BackupTest, ARestoreSwitchesRemoteAccessOnOnlyWithTheStartOptions) {
    const struct Case {
        const char* name;
        std::string general; // the file's GENERAL_INFO lines
        std::vector<const char*> args;
        bool sockets_on_now;
        bool utm, sockets; // what the store reads from the stored text
        int refusals;
    } cases[] = {
        {"both on, no options", "UTM=Yes\nDEBUG_SOCKETS=Yes\n", {"qd7"}, false, false, false, 2},
        {"as the reader reads them", "  utm \t= yes\ndebug_sockets=YES please\n", {"qd7"}, false, false, false, 2},
        {"twice, and in a second section", "UTM=Yes\nUTM=Yes\n[GENERAL_INFO]\nUTM=Yes\n", {"qd7"}, false, false,
         false, 1},
        {"with the options", "UTM=Yes\nDEBUG_SOCKETS=Yes\n", {"qd7", "-t", "-rt"}, false, true, true, 0},
        {"only -t", "UTM=Yes\nDEBUG_SOCKETS=Yes\n", {"qd7", "-t"}, false, true, false, 1},
        {"already on", "DEBUG_SOCKETS=Yes\n", {"qd7"}, true, false, true, 0},
        {"switched off", "UTM=No\nDEBUG_SOCKETS=No\n", {"qd7"}, true, false, false, 0},
    };
    for (const Case& c : cases) {
        ScopedArguments args(c.args);
        {
            general_info_WA general;
            general->debug_sockets = c.sockets_on_now;
            general->utm = false;
        }
        const int refused_before = traced_count("of a restored settings file refused");
        const std::string file = whole_file("SEL_LOCATION=kept\n" + c.general + "[SIP_CONFIG]\nUTM=Yes\n");
        std::string text, message;
        ASSERT_TRUE(prepareRestoreText(file.data(), file.size(), false, manager()->GetSerialNo(), &text, &message))
            << c.name << ": " << message;
        EXPECT_EQ(c.utm, loaded_flag(text, "UTM")) << c.name;
        EXPECT_EQ(c.sockets, loaded_flag(text, "DEBUG_SOCKETS")) << c.name;
        EXPECT_EQ(c.refusals, traced_count("of a restored settings file refused") - refused_before) << c.name;
        // The rest of the file stays.
        CfgTextReader reader(text.data(), text.size());
        QD::String value;
        EXPECT_TRUE(reader.GetSection("GENERAL_INFO") > 0 && reader.FindValue("SEL_LOCATION", value) &&
                    value == "kept")
            << c.name;
        EXPECT_NE(std::string::npos, text.find("[SIP_CONFIG]\nUTM=Yes\n")) << c.name;
    }
    EXPECT_TRUE(traced("UTM=Yes of a restored settings file refused: the phone was not started with -t"));
    EXPECT_TRUE(traced("DEBUG_SOCKETS=Yes of a restored settings file refused: the phone was not started with -rt"));
    {
        general_info_WA general;
        general->debug_sockets = false;
    }

    // Through the page: after the restart the unit-test link stays off.
    Answer answer = restore("restore.cfg", crlf(whole_file("UTM=Yes\nDEBUG_SOCKETS=Yes\n")));
    EXPECT_TRUE(redirects_to(answer, "Reboot")) << answer.body;
    ASSERT_TRUE(manager()->ParseAll());
    EXPECT_FALSE(general_info_RA()->utm);
    EXPECT_FALSE(general_info_RA()->debug_sockets);
}

TEST_F(BackupTest, AFlashThatFailsTheWriteStoresNothing) {
    manager()->SetUseFlash(true);
    std::shared_ptr<qd::devices::FlashEmulator> cfg_1;
    for (auto& flash : qd::devices::install_flash_emulators())
        if (flash->info().name == "cfg_1")
            cfg_1 = flash;
    ASSERT_TRUE(cfg_1);
    ASSERT_TRUE(manager()->WriteAll(0));
    const std::string before = stored();
    cfg_1->inject_short_write(10);
    Answer answer = restore("settings.cfg", whole_file("SEL_LOCATION=restored\n"));
    EXPECT_TRUE(redirects_to(answer, "Maint_RestCfg")) << answer.body;
    EXPECT_EQ("Unable to store settings", message_of("Maint_RestCfg"));
    EXPECT_EQ(before, stored());
    // Saves go on as before.
    {
        general_info_WA general;
        general->sel_location = "saved";
    }
    EXPECT_TRUE(manager()->WriteAll(0));
    EXPECT_NE(std::string::npos, stored().find("saved"));
}

TEST_F(BackupTest, PasswordChangeRules) {
    struct Case {
        std::string password1, password2;
        const char* message;
        const char* stored; // afterwards
    } cases[] = {
        {"123", "123", "Password should be at least 4 digits long", "418263"},
        {"", "", "Password should be at least 4 digits long", "418263"},
        {"12", "99", "Password should be at least 4 digits long", "418263"},
        {"12a4", "12a4", "Password should consist of digits only", "418263"},
        {"12 4", "12 4", "Password should consist of digits only", "418263"},
        {"+123", "+123", "Password should consist of digits only", "418263"},
        {"12a4", "", "Password should consist of digits only", "418263"},
        {"1234", "1235", "Password mistyped", "418263"},
        {"0000", "0000", "Password changed", "0000"},
        {std::string(40, '7'), std::string(40, '7'), "Password changed", "7777777777777777777777777777777777777777"},
    };
    std::string current = "418263";
    const std::string token = show("Maint_ChangePwd");
    for (const Case& c : cases) {
        Answer answer = get("", cookie_, "127.0.0.1",
                            "form=Maint_ChangePwd&csrf=" + token + "&Save=Update&old_password=" + current +
                                "&password1=" + encode(c.password1) + "&password2=" + encode(c.password2));
        EXPECT_TRUE(redirects_to(answer, "Maint_ChangePwd")) << c.password1;
        EXPECT_EQ(c.stored, std::string(general_info_RA()->password.c_str())) << c.password1;
        EXPECT_EQ(c.message, message_of("Maint_ChangePwd")) << c.password1;
        EXPECT_EQ("", message_of("Maint_ChangePwd")) << c.password1;
        current = c.stored;
    }
    // The session stays; the next login needs the new password.
    EXPECT_TRUE(is_main_menu(get("action=main", cookie_)));
    // A wrong current password, and a post that is no update.
    Answer wrong = get("", cookie_, "127.0.0.1",
                       "form=Maint_ChangePwd&csrf=" + token + "&Save=Update&old_password=1111&password1=5678&password2=5678");
    EXPECT_EQ(401, wrong.status);
    EXPECT_EQ("Wrong password\n", wrong.body);
    get("", cookie_, "127.0.0.1",
        "form=Maint_ChangePwd&csrf=" + token + "&Save=Cancel&old_password=" + current + "&password1=5678&password2=5678");
    EXPECT_EQ(current, std::string(general_info_RA()->password.c_str()));
    EXPECT_EQ("", message_of("Maint_ChangePwd"));
    // The passwords are never traced.
    EXPECT_TRUE(traced("formMaint_Pwd: QUERY="));
    EXPECT_FALSE(traced("5678"));
    EXPECT_FALSE(traced("418263"));
    get("action=Logout", cookie_);
    EXPECT_TRUE(login("127.0.0.1", "418263").empty());
    EXPECT_FALSE(login("127.0.0.1", current).empty());
    EXPECT_TRUE(qdweb::CheckPassword(current));
}

} // namespace
