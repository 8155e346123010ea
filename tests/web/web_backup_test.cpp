// test-labels: unit
// Backup, restore and password change through the site's maintenance pages:
// the settings text downloaded by curl with the session cookie, files restored
// by "-F fname=@file" into the store (in files or in the flash emulator), what
// the store reads at its next start, and the password form's rules.
#include "app/qd7phone.h"
#include "config/cfg_download.h"
#include "config/cfg_text.h"
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "core/program_options.h"
#include "devices/flash_emulator.h"
#include "diag/config_commands.h"
#include "edited_text.h"
#include "net/dhcp_client.h"
#include "sim/sim_path.h"
#include "support/form_encode.h"
#include "web/web_backup.h"
#include "web/web_config.h"
#include "web/web_maint.h"
#include "web_upload_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A settings file whole as a download is: the given lines in GENERAL_INFO, and
// the empty line after the address book last.
std::string whole_file(const std::string& general) {
    return "\n[HW_CONFIG]\n\n[VLAN_CONFIG]\n\n[NET_CONFIG]\n\n[SIP_CONFIG]\n\n[AUDIO_INFO]\n\n[GENERAL_INFO]\n" + general +
           "\n[ADDRESS_BOOK]\n\n";
}

const char* const kIncomplete = "Selected settings file is incomplete: a whole one ends with its address book and "
                                "an empty line. Nothing was stored";

// "" when the texts are the same, else their first line that differs.
std::string first_difference(const std::string& expected, const std::string& actual) {
    if (expected == actual)
        return "";
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at])
        ++at;
    const size_t line = expected.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t begin = line == std::string::npos ? 0 : line + 1;
    const auto rest = [begin](const std::string& text) { return text.substr(begin, text.find('\r', begin) - begin); };
    return "'" + rest(expected) + "' came back as '" + rest(actual) + "'";
}

// A provisioning server's file, as the client reads it.
class ServedFile : public QD::CfgDownloadClient {
public:
    explicit ServedFile(std::string text) : text_(std::move(text)) {}
    int get(const char*, char** buffer, int, size_t) override {
        *buffer = static_cast<char*>(std::malloc(text_.size() + 1));
        std::memcpy(*buffer, text_.c_str(), text_.size() + 1);
        return int(text_.size());
    }
    int last_error() const override { return 0; }
    const char* error_string() const override { return ""; }

private:
    std::string text_;
};

// The site's phone: its restarts recorded, its reset to factory defaults the
// phone object's own (the stored settings erased, no save until the restart).
class ResettingPhone : public UploadPhone {
public:
    void RestoreFactoryDefaults() override { phone->RestoreFactoryDefaults(); }
    QD7phone* phone = nullptr;
};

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
    // A whole settings text of exactly size bytes: its sections, with keys the
    // store does not know padding the address book to the size.
    static std::string text_of_size(size_t size) {
        std::string text = whole_file("LANGUAGE=en_US.iso88591\n");
        text.resize(text.size() - 1);
        for (int n = 0; text.size() + 1100 < size; ++n)
            text += "PAD" + std::to_string(n) + "=" + std::string(1000, 'v') + "\n";
        text += "X=";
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
    // The settings in use as the store writes them.
    static std::string rendered() {
        std::vector<char> buffer(QDConfigManager::kSaveBufferSize);
        CfgTextBuffer text(buffer.data(), uint32_t(buffer.size()));
        RenderSettingsText(text, 0, manager()->GetSerialNo());
        return std::string(buffer.data());
    }
    // A start of the phone with the text stored: the records as at a start (an
    // address book entry that the text lacks is not left from before), then the
    // text loaded.
    static void start_with(const std::string& text) {
        ASSERT_EQ(int(text.size()) + 1, manager()->SaveConfig(text.c_str(), int(text.size()) + 1, 0));
        {
            address_book_WA book;
            for (number_entry& entry : book->entries) {
                entry.name.reset();
                entry.SetNumber("");
            }
        }
        ASSERT_TRUE(manager()->ParseAll());
    }
    // A start of the program: every main settings section as constructed (a
    // value the stored text lacks is not left from before), then the stored text
    // loaded; after Factory Defaults, with nothing stored, the defaults.
    static void restart() {
        manager()->SetFactoryReset(false);
        { hw_config_WA hw; *hw = hw_cfg(); }
        { vlan_config_WA vlan; *vlan = vlan_cfg(); }
        { net_config_WA net; *net = net_cfg(); }
        { sip_config_WA sip; *sip = sip_cfg(); }
        { audio_info_WA audio; *audio = audio_cfg(); }
        { general_info_WA general; *general = general_cfg(); }
        { address_book_WA book; *book = address_book_cfg(); }
        ASSERT_TRUE(manager()->ParseAll());
    }
    // Posts Factory Defaults as its page does, "Yes" pressed: the answer.
    Answer factory_defaults() {
        const std::string token = getUserMode()->formToken().c_str();
        return get("", cookie_, "127.0.0.1",
                   "form=USettings_FD&nextAction=USettings_FD&csrf=" + token + "&reboot=Yes");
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

TEST_F(BackupTest, TheDownloadIsTheSettingsInUseAsTheStoreWritesThemWithoutTheSerialSection) {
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

    // A stored text that the store did not write is sent as the store writes the
    // settings it gave: every section, and the address book and an empty line last.
    struct Case {
        const char* name;
        std::string stored; // "" nothing stored
    } cases[] = {
        {"unterminated last line", "\n[HW_CONFIG]\nA=1\nB=2"},
        {"serial section first", "[QD7_CONFIG]\nSERIAL_NO=1\n[HW_CONFIG]\nA=1\n"},
        {"scripts/run's first settings of before, no address book",
         "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\n\n[GENERAL_INFO]\nPASSWORD=418263\n\n[QD7_CONFIG]\nSERIAL_NO=" +
             serial() + "\n"},
        {"an entry after the address book's empty line",
         "[NET_CONFIG]\nUSE_DHCP=No\n\n[ADDRESS_BOOK]\n\nNAME01=Anna\nNUMBER01=3001\n[QD7_CONFIG]\nSERIAL_NO=" +
             serial() + "\n"},
        {"nothing stored", ""},
    };
    for (const Case& c : cases) {
        if (c.stored.empty())
            manager()->CleanFlashCfg();
        else
            ASSERT_EQ(int(c.stored.size()) + 1, manager()->SaveConfig(c.stored.c_str(), int(c.stored.size()) + 1, 0));
        // The phone's start.
        manager()->ParseAll();
        const std::string settings = rendered();
        Answer answer = parse_answer(download_raw(cookie_));
        EXPECT_EQ(200, answer.status) << c.name;
        EXPECT_EQ("application/config", answer.headers["content-type"]) << c.name;
        EXPECT_EQ(crlf(settings.substr(0, settings.find("[QD7_CONFIG]"))), answer.body) << c.name;
        ASSERT_GT(answer.body.size(), 4u) << c.name;
        EXPECT_EQ("\r\n\r\n", answer.body.substr(answer.body.size() - 4)) << c.name;
        EXPECT_NE(std::string::npos, answer.body.find("\r\n[ADDRESS_BOOK]\r\n")) << c.name;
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

    // So are the cuts of the download as editors leave it, with a byte-order mark
    // and blanks at line ends (what the restore reads: without its CR bytes).
    for (const std::string& edited : {"\xEF\xBB\xBF" + with_blanks_at_line_ends(backup),
                                      with_blanks_at_line_ends(without_cr(backup))}) {
        const std::string collected = without_cr(edited);
        std::vector<size_t> whole;
        for (size_t size = 1; size <= collected.size(); ++size) {
            std::string text, refusal;
            if (prepareRestoreText(collected.data(), size, false, manager()->GetSerialNo(), &text, &refusal)) {
                whole.push_back(size);
                continue;
            }
            // A part of the byte-order mark is not yet the beginning of a settings file.
            if (size > 3) {
                ASSERT_EQ(kIncomplete, refusal) << size;
            }
        }
        EXPECT_EQ(std::vector<size_t>{collected.size()}, whole);
    }
}

// The download of a phone restores as the tools people use leave it, whoever
// wrote the settings the phone has (scripts/run's first settings of today and of
// before it wrote an address book, the store after a change through the site,
// entries added by hand after the address book's empty line): a byte-order mark,
// LF or CR LF line ends, blanks at line ends and more empty lines at the end
// change nothing, and every setting, the static address and the site's password
// among them, comes back as it was downloaded. A copy whose last, empty line was
// lost, or with an entry after it, cannot be told from one cut after a line of
// its address book and is refused as incomplete, nothing stored.
TEST_F(BackupTest, ADownloadRestoresAsToolsLeaveItWhoeverWroteTheSettings) {
    const std::string serial_section = "[QD7_CONFIG]\nSERIAL_NO=" + serial() + "\n";
    // scripts/run's first settings, before they ended with an address book.
    const std::string seed_before =
        "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\nSUBNET_MASK=255.0.0.0\nDEFAULT_GATEWAY=127.0.0.1\n"
        "TFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\n\n[SIP_CONFIG]\nPROXY_ADDR=\nBACKUP_PROXY_ADDR=\n\n[AUDIO_INFO]\n"
        "STARTUP_TONE=0\n\n[GENERAL_INFO]\nPASSWORD=418263\n\n";
    const std::string seed_today = seed_before + "[ADDRESS_BOOK]\n\n";
    // Saved by the store after the site changed the password.
    {
        net_config_WA net;
        net->SetUseDhcp(false);
        net->ip_addr = "127.0.0.1";
        net->subnet_mask = "255.0.0.0";
    }
    {
        general_info_WA general;
        ASSERT_TRUE(general->set_country("Germany"));
    }
    const std::string token = show("Maint_ChangePwd");
    get("", cookie_, "127.0.0.1",
        "form=Maint_ChangePwd&csrf=" + token + "&Save=Update&old_password=418263&password1=246810&password2=246810");
    ASSERT_EQ("Password changed", message_of("Maint_ChangePwd"));
    manager()->FlushSaves();
    ASSERT_TRUE(manager()->WriteAll(0));
    const std::string saved = stored();
    ASSERT_NE(std::string::npos, saved.find("\nPASSWORD=246810\n"));

    const struct Root {
        const char* name;
        std::string stored;
        const char* password;
    } roots[] = {
        {"scripts/run's first settings", seed_today + serial_section, "418263"},
        {"scripts/run's first settings of before", seed_before + serial_section, "418263"},
        {"saved after a change through the site", saved, "246810"},
        {"entries added by hand", seed_today + "NAME01=Anna\nNUMBER01=3001\nNAME02=Bert\nNUMBER02=3002\n" + serial_section,
         "418263"},
    };
    const std::string bom = "\xEF\xBB\xBF";
    const std::string entry = "NAME09=Zoe\r\nNUMBER09=3009\r\n";
    using Change = std::function<std::string(const std::string&)>;
    const Change same = [](const std::string& d) { return d; };
    const struct Edit {
        const char* name;
        Change edit;
        Change settings; // the download after the restart; null: refused as incomplete
        bool same_text;  // stored as the download is, with LF line ends
    } edits[] = {
        {"as downloaded", same, same, true},
        {"LF line ends", [](const std::string& d) { return without_cr(d); }, same, true},
        {"a byte-order mark", [&](const std::string& d) { return bom + d; }, same, true},
        {"a byte-order mark and LF line ends", [&](const std::string& d) { return bom + without_cr(d); }, same, true},
        {"blanks at line ends", [](const std::string& d) { return with_blanks_at_line_ends(d); }, same, true},
        {"blanks at line ends, LF line ends and a byte-order mark",
         [&](const std::string& d) { return bom + with_blanks_at_line_ends(without_cr(d)); }, same, true},
        {"one more empty line at its end", [](const std::string& d) { return d + "\r\n"; }, same, false},
        {"more empty lines at its end, with blanks", [](const std::string& d) { return d + " \r\n\t\r\n\r\n"; }, same,
         false},
        {"a value changed by hand",
         [](const std::string& d) {
             std::string e = d;
             const size_t at = e.find("\r\nDISPLAY_NAME=");
             return at == std::string::npos ? std::string() : e.insert(at + 15, "Edited by hand");
         },
         [](const std::string& d) {
             std::string e = d;
             return e.insert(e.find("\r\nDISPLAY_NAME=") + 15, "Edited by hand");
         },
         false},
        {"an entry appended with an empty line after it", [&](const std::string& d) { return d + entry + "\r\n"; },
         [&](const std::string& d) { return d.substr(0, d.size() - 2) + entry + "\r\n"; }, false},
        {"an entry appended", [&](const std::string& d) { return d + entry; }, nullptr, false},
        {"its last, empty line lost", [](const std::string& d) { return d.substr(0, d.size() - 2); }, nullptr, false},
        {"its last line end lost, LF line ends",
         [](const std::string& d) {
             const std::string lf = without_cr(d);
             return lf.substr(0, lf.size() - 1);
         },
         nullptr, false},
        {"its last, empty line lost, with blanks at line ends",
         [](const std::string& d) { return with_blanks_at_line_ends(d.substr(0, d.size() - 2)); }, nullptr, false},
    };
    for (const Root& root : roots) {
        start_with(root.stored);
        const std::string download = parse_answer(download_raw(cookie_)).body;
        ASSERT_EQ("\r\n\r\n", download.substr(download.size() - 4)) << root.name;
        ASSERT_EQ(std::string::npos, download.find("DISPLAY_NAME=Edited")) << root.name;
        for (const Edit& e : edits) {
            const std::string name = std::string(root.name) + ", " + e.name;
            const std::string content = e.edit(download);
            ASSERT_FALSE(content.empty()) << name;
            const Answer answer = restore("qd7_flash.cfg", content);
            if (!e.settings) {
                EXPECT_TRUE(redirects_to(answer, "Maint_RestCfg")) << name << answer.body;
                EXPECT_EQ(kIncomplete, message_of("Maint_RestCfg")) << name;
                EXPECT_EQ(root.stored, stored()) << name;
                continue;
            }
            EXPECT_TRUE(redirects_to(answer, "Reboot")) << name << answer.body;
            EXPECT_EQ("", message_of("Maint_RestCfg")) << name;
            const std::string text = stored();
            if (e.same_text) {
                EXPECT_EQ(without_cr(download) + "\n" + serial_section, text) << name;
            }
            EXPECT_EQ(std::string::npos, text.find(bom)) << name;
            EXPECT_EQ(std::string::npos, text.find(" \n")) << name;
            EXPECT_EQ(std::string::npos, text.find("\t\n")) << name;
            // The next start: every setting as downloaded, the address and the site's password.
            start_with(text);
            EXPECT_FALSE(traced("Main config corrupted")) << name;
            EXPECT_EQ(e.settings(download), parse_answer(download_raw(cookie_)).body) << name;
            {
                net_config_RA net;
                EXPECT_FALSE(net->GetUseDhcp()) << name;
                EXPECT_EQ("127.0.0.1", std::string(net->ip_addr.c_str())) << name;
            }
            EXPECT_TRUE(qdweb::CheckPassword(root.password)) << name;
            start_with(root.stored);
        }
    }
    EXPECT_EQ(0, phone2_.reboots.load());
}

// A file with a line that the store would not read as it shows is refused with
// nothing stored, and the message names the line and what to change: a header
// with something before its "[" (a blank, a byte-order mark where files were
// joined) or of no section the store reads (its keys would go to the section
// before, the static address among them), a line that is no "KEY=value", a line
// before the first section, and a value that the store would store otherwise.
TEST_F(BackupTest, ALineThatWouldNotBeReadAsItShowsIsRefusedWithWhatToChange) {
    const std::string before = stored();
    const std::string download = parse_answer(download_raw(cookie_)).body;
    const std::string nothing = ". Nothing was stored";
    const std::string number = ": write the number as the phone writes it: digits, a minus sign first at most, no "
                               "leading zero, within the setting's range" + nothing;
    const struct Case {
        const char* name;
        std::string line;        // the line that begins so
        std::string replacement; // "" the line stays and the replacement line goes before it
        std::string message;     // after "Line N of the file"
    } cases[] = {
        {"a blank before a header", "[NET_CONFIG]", " [NET_CONFIG]",
         " is not read as a section header: the line must begin with its [" + nothing},
        {"a byte-order mark before a header", "[SIP_CONFIG]", "\xEF\xBB\xBF[SIP_CONFIG]",
         " holds a byte-order mark, an invisible character that the phone would read as part of the line: remove it" +
             nothing},
        {"a header misspelt", "[NET_CONFIG]", "[NET_CONFG]",
         ", [NET_CONFG], names no section of the settings: correct the name or remove the section" + nothing},
        {"a header without its bracket", "[GENERAL_INFO]", "[GENERAL_INFO",
         ", [GENERAL_INFO, names no section of the settings: correct the name or remove the section" + nothing},
        {"a line with no \"=\"", "NAME00=", "NAME00 Voice mail",
         " is not read: a line holds a [SECTION] header or KEY=value" + nothing},
        {"a line before the first section", "[HW_CONFIG]", "",
         ", IP_ADDR=..., stands before the first section and is not read: move it into its section" + nothing},
        {"a flag other than Yes or No", "USE_DHCP=", "USE_DHCP=true",
         ", USE_DHCP=true, would be stored as USE_DHCP=No: write Yes or No" + nothing},
        {"a number with a letter", "LCD_CONTRAST=", "LCD_CONTRAST=1O", ", LCD_CONTRAST=1O, would be stored as LCD_CONTRAST=1" + number},
        {"a number out of its range", "PROXY_PORT=", "PROXY_PORT=70000",
         ", PROXY_PORT=70000, would be stored as PROXY_PORT=4464" + number},
        {"a number with blanks after the \"=\" and a leading zero", "RING_VOLUME=", "RING_VOLUME=  07",
         ", RING_VOLUME=07, would be stored as RING_VOLUME=7" + number},
        {"a country in other letter case", "COUNTRY=", "COUNTRY=germany",
         ", COUNTRY=germany, is not a country the phone knows: write a name from the country list of the Regional "
         "settings page (letter case as there)" + nothing},
        {"a clock format not in the list", "TIME_FMT=", "TIME_FMT=%H.%M",
         ", TIME_FMT=%H.%M, is not a format the phone takes: write %H:%M or %l:%M%f" + nothing},
    };
    for (const Case& c : cases) {
        std::string content = download;
        const size_t at = content.find("\r\n" + c.line);
        ASSERT_NE(std::string::npos, at) << c.name;
        const size_t begin = at + 2;
        if (c.replacement.empty())
            content.insert(begin, "IP_ADDR=10.0.0.9\r\n");
        else
            content.replace(begin, content.find("\r\n", begin) - begin, c.replacement);
        const int line = 1 + int(std::count(content.begin(), content.begin() + long(begin), '\n'));
        const Answer answer = restore("qd7_flash.cfg", content);
        EXPECT_TRUE(redirects_to(answer, "Maint_RestCfg")) << c.name << answer.body;
        EXPECT_EQ("Line " + std::to_string(line) + " of the file" + c.message, message_of("Maint_RestCfg")) << c.name;
        EXPECT_EQ(before, stored()) << c.name;
    }
    // Where the store reads the value as the file shows it, the file is taken.
    for (const auto& edit : {std::make_pair("USE_DHCP=", "  use_dhcp =  YES"), std::make_pair("COUNTRY=", "COUNTRY=Germany"),
                             std::make_pair("RING_VOLUME=", "RING_VOLUME=-3")}) {
        std::string content = download;
        const size_t begin = content.find(std::string("\r\n") + edit.first) + 2;
        content.replace(begin, content.find("\r\n", begin) - begin, edit.second);
        const Answer answer = restore("qd7_flash.cfg", content);
        EXPECT_TRUE(redirects_to(answer, "Reboot")) << edit.second << answer.body;
        EXPECT_EQ("", message_of("Maint_RestCfg")) << edit.second;
        ASSERT_EQ(int(before.size()) + 1, manager()->SaveConfig(before.c_str(), int(before.size()) + 1, 0));
    }
}

// A part of the settings (an address book kept by itself, a copy that lost its
// beginning) is refused as not a whole backup, and a value that a start would
// keep other than the file shows it as refused with its line and what to write:
// out of range, not in its list, rewritten by the rule of another key, no room in
// its section (the reader drops such a line and the value comes back empty), a
// key given twice with two values. Nothing is stored.
TEST_F(BackupTest, APartOfTheSettingsOrAValueAStartWouldKeepOtherwiseIsRefused) {
    const std::string before = stored();
    const std::string download = parse_answer(download_raw(cookie_)).body;
    ASSERT_NE(std::string::npos, download.find("\r\nTFTP_ADDR_FIXED=No\r\n"));
    const std::string nothing = ". Nothing was stored";
    const std::string range = ": write a number ";
    const std::string pages = ": write a value as the phone's settings pages give it" + nothing;
    const std::string room = "=..., does not fit into the phone's settings: the lines of the [";
    const std::string shorten = "] section may hold 16383 characters together, one more for each line: shorten the "
                                "value" + nothing;
    const struct Case {
        const char* name;
        std::string line;        // the line that begins so
        std::string replacement;
        int refused;             // the line refused, counted from the replaced one
        std::string message;     // after "Line N of the file"
    } cases[] = {
        {"a jitter buffer below its least", "MAX_JITTER=", "MAX_JITTER=3", 0,
         ", MAX_JITTER=3, would be stored as MAX_JITTER=4" + range + "of 4 or more" + nothing},
        {"a DTMF payload type that is not dynamic", "DTMF_PAYLOAD=", "DTMF_PAYLOAD=50", 0,
         ", DTMF_PAYLOAD=50, would be stored as DTMF_PAYLOAD=101" + range + "from 96 to 127" + nothing},
        {"a ring tone not in its list", "EXT_RING_TONE=", "EXT_RING_TONE=7", 0,
         ", EXT_RING_TONE=7, would be stored as EXT_RING_TONE=0" + range + "from 0 to 4" + nothing},
        {"a codec not in its list", "CODEC=", "CODEC=9", 0, ", CODEC=9, would be stored as CODEC=0" + range + "from 0 to 3" + nothing},
        {"a display time below its least", "DISPLAY_EVENTS=", "DISPLAY_EVENTS=1", 0,
         ", DISPLAY_EVENTS=1, would be stored as DISPLAY_EVENTS=2" + range + "from 2 to 10" + nothing},
        {"VLAN mode neither on nor off", "MODE=", "MODE=yes", 0, ", MODE=yes, would be stored as MODE=off" + pages},
        {"VLAN membership for too few ports", "CIRCUITS_A=", "CIRCUITS_A=UT", 0,
         ", CIRCUITS_A=UT, would be stored as CIRCUITS_A=UUUUU" + pages},
        {"a language by its old name", "LANGUAGE=", "LANGUAGE=English", 0,
         ", LANGUAGE=English, would be stored as LANGUAGE=en_US.iso88591" + pages},
        {"a provisioning server that DHCP names", "TFTP_SERVER_ADDR=", "TFTP_SERVER_ADDR=10.0.0.5", 0,
         ", TFTP_SERVER_ADDR=10.0.0.5, would be stored as TFTP_SERVER_ADDR=" + pages},
        {"a display name of 20,000 characters", "DISPLAY_NAME=", "DISPLAY_NAME=" + std::string(20000, 'd'), 0,
         ", DISPLAY_NAME" + room + "SIP_CONFIG" + shorten},
        {"an address-book name of 17,000 characters", "NAME00=", "NAME00=" + std::string(17000, 'n'), 0,
         ", NAME00" + room + "ADDRESS_BOOK" + shorten},
        {"a password given twice", "AUTH_PASSWORD=", "AUTH_PASSWORD=\r\nAUTH_PASSWORD=second", 1,
         ", AUTH_PASSWORD=..., repeats a key of the [SIP_CONFIG] section with another value, and the phone reads only "
         "the first: remove the line or give it the value of the first" + nothing},
    };
    for (const Case& c : cases) {
        std::string content = download;
        const size_t begin = content.find("\r\n" + c.line) + 2;
        ASSERT_LT(1u, begin) << c.name;
        content.replace(begin, content.find("\r\n", begin) - begin, c.replacement);
        const int line = 1 + c.refused + int(std::count(content.begin(), content.begin() + long(begin), '\n'));
        const Answer answer = restore("qd7_flash.cfg", content);
        EXPECT_TRUE(redirects_to(answer, "Maint_RestCfg")) << c.name;
        EXPECT_EQ("Line " + std::to_string(line) + " of the file" + c.message, message_of("Maint_RestCfg")) << c.name;
        EXPECT_EQ(before, stored()) << c.name;
    }
    const std::string whole = " which every download holds. Nothing was stored";
    const struct Part {
        const char* name;
        std::string content;
        std::string lacks;
    } parts[] = {
        {"an address book by itself", "\r\n[ADDRESS_BOOK]\r\nNAME01=Anna\r\nNUMBER01=3001\r\n\r\n",
         "[HW_CONFIG], [VLAN_CONFIG], [NET_CONFIG], [SIP_CONFIG], [AUDIO_INFO] and [GENERAL_INFO],"},
        {"a copy that lost its beginning up to [NET_CONFIG]", download.substr(download.find("[NET_CONFIG]")),
         "[HW_CONFIG] and [VLAN_CONFIG],"},
    };
    for (const Part& p : parts) {
        const Answer answer = restore("qd7_flash.cfg", p.content);
        EXPECT_TRUE(redirects_to(answer, "Maint_RestCfg")) << p.name;
        EXPECT_EQ("Selected settings file is not a whole backup: it lacks " + p.lacks + whole,
                  message_of("Maint_RestCfg"))
            << p.name;
        EXPECT_EQ(before, stored()) << p.name;
    }
    EXPECT_EQ(0, phone2_.reboots.load());
}

// A value a start keeps as the file shows it but the phone cannot run with (it
// would start with a default in its place) is refused, naming its line and what
// to write: a port layout that collides with itself or passes 65535, a SIP port
// of 0, a lifetime of 0, a STUN port of 0 beside a STUN server, a zone or a
// language that does not read. The values around them are taken. Nothing
// refused is stored.
TEST_F(BackupTest, AValueThePhoneCannotRunWithIsRefusedNamingItsLine) {
    const std::string before = stored();
    const std::string download = parse_answer(download_raw(cookie_)).body;
    const std::string sip_among_rtp =
        "write a SIP port other than the phone's RTP ports (33000 to 33007 and 34000 to 34007) and its paging port 3771";
    const std::string lifetime = "write a time from 1 to 65535 seconds";
    const struct Case {
        const char* name;
        std::vector<std::string> lines; // each replaces the line of its key
        std::string refused;            // the key of the line named; "" taken
        std::string problem;
    } cases[] = {
        {"RTP ports past 65535", {"RTP_START_PORT=65535"}, "RTP_START_PORT",
         "write a port from 1 to 64528: the phone's RTP ports (8 from it and 8 from 1000 above it) must end below "
         "65536"},
        {"encrypted RTP ports past 65535", {"RTP_START_PORT=64529"}, "RTP_START_PORT",
         "write a port from 1 to 64528: the phone's RTP ports (8 from it and 8 from 1000 above it) must end below "
         "65536"},
        {"the last RTP start port", {"RTP_START_PORT=64528"}, "", ""},
        {"RTP ports that hold the SIP port", {"RTP_START_PORT=5056"}, "RTP_START_PORT",
         "write an RTP start port whose ports (5056 to 5063 and 6056 to 6063 now) leave out the phone's SIP port "
         "5060 and its paging port 3771"},
        {"the SIP port and the RTP start port alike", {"PHONE_SIP_PORT=33000", "RTP_START_PORT=33000"},
         "PHONE_SIP_PORT", sip_among_rtp},
        {"a SIP port among the encrypted RTP ports", {"PHONE_SIP_PORT=34003"}, "PHONE_SIP_PORT", sip_among_rtp},
        {"a SIP port next to the RTP ports", {"PHONE_SIP_PORT=33008"}, "", ""},
        {"the paging port as SIP port", {"PHONE_SIP_PORT=3771"}, "PHONE_SIP_PORT", sip_among_rtp},
        {"SIP port 0", {"PHONE_SIP_PORT=0"}, "PHONE_SIP_PORT", "write a port from 1 to 65535"},
        {"registration lifetime 0", {"REGISTRATION_EXPIRES=0"}, "REGISTRATION_EXPIRES", lifetime},
        {"backup registration lifetime 0", {"BACKUP_REG_EXPIRES=0"}, "BACKUP_REG_EXPIRES", lifetime},
        {"subscription lifetime 0", {"SUBSCRIPTION_EXPIRES=0"}, "SUBSCRIPTION_EXPIRES", lifetime},
        {"a lifetime of a second", {"REGISTRATION_EXPIRES=1"}, "", ""},
        {"STUN port 0 beside a STUN server", {"STUN_SERVER=10.0.0.3", "STUN_SERVER_PORT=0"}, "STUN_SERVER_PORT",
         "write a port from 1 to 65535 for the STUN server (3478 is the standard one)"},
        {"STUN port 0 without a STUN server", {"STUN_SERVER_PORT=0"}, "", ""},
        {"a zone of letters", {"TIMEZONE=abc"}, "TIMEZONE",
         "write the zone as minutes east of UTC, from -1440 to 1440 (such as -480 for GMT-08:00), or nothing for "
         "the zone DHCP gives"},
        {"a zone more than a day away", {"TIMEZONE=-1441"}, "TIMEZONE",
         "write the zone as minutes east of UTC, from -1440 to 1440 (such as -480 for GMT-08:00), or nothing for "
         "the zone DHCP gives"},
        {"a zone of a location", {"TIMEZONE=345"}, "", ""},
        {"no zone (DHCP's)", {"TIMEZONE="}, "", ""},
        {"a language the phone does not have", {"LANGUAGE=xx_XX"}, "LANGUAGE",
         "write a language the phone has, such as en_US.iso88591"},
    };
    for (const Case& c : cases) {
        std::string content = download;
        size_t refused_at = 0;
        for (const std::string& line : c.lines) {
            const std::string key = line.substr(0, line.find('=') + 1);
            const size_t begin = content.find("\r\n" + key) + 2;
            ASSERT_LT(1u, begin) << c.name << key;
            content.replace(begin, content.find("\r\n", begin) - begin, line);
            if (key == c.refused + "=")
                refused_at = begin;
        }
        const Answer answer = restore("qd7_flash.cfg", content);
        if (c.refused.empty()) {
            EXPECT_TRUE(redirects_to(answer, "Reboot")) << c.name << " " << message_of("Maint_RestCfg");
            with_site_lock([] { restoreRestart.Stop(); });
            ASSERT_EQ(int(before.size()) + 1, manager()->SaveConfig(before.c_str(), int(before.size()) + 1, 0));
            continue;
        }
        const size_t end = content.find("\r\n", refused_at);
        const int line = 1 + int(std::count(content.begin(), content.begin() + long(refused_at), '\n'));
        EXPECT_TRUE(redirects_to(answer, "Maint_RestCfg")) << c.name;
        EXPECT_EQ("Line " + std::to_string(line) + " of the file, " + content.substr(refused_at, end - refused_at) +
                      ", cannot be used by the phone: " + c.problem + ". Nothing was stored",
                  message_of("Maint_RestCfg"))
            << c.name;
        EXPECT_EQ(before, stored()) << c.name;
    }
    EXPECT_EQ(0, phone2_.reboots.load());
}

// The phone's own download comes back byte for byte, blanks at the ends of its
// values and a byte-order mark inside one included; where an editor padded the
// lines (a header, an empty line, a value-less key with blanks after it), the
// blanks at line ends are the editor's and no value keeps them.
TEST_F(BackupTest, ThePhonesOwnDownloadComesBackByteForByte) {
    const std::string bom = "\xEF\xBB\xBF";
    {
        sip_config_WA sip;
        sip->auth_password = "pw end ";
        sip->display_name = "Bob ";
    }
    {
        address_book_WA book;
        book->entries[1].name = "Anna ";
        book->entries[1].SetNumber("3001");
        book->entries[2].name = (bom + "Zoe").c_str();
        book->entries[2].SetNumber("3002");
    }
    ASSERT_TRUE(manager()->WriteAll(0));
    const std::string own = stored();
    const std::string download = parse_answer(download_raw(cookie_)).body;
    for (const char* line : {"\r\nAUTH_PASSWORD=pw end \r\n", "\r\nDISPLAY_NAME=Bob \r\n", "\r\nNAME01=Anna \r\n"})
        ASSERT_NE(std::string::npos, download.find(line)) << line;
    ASSERT_NE(std::string::npos, download.find("\r\nNAME02=" + bom + "Zoe\r\n"));
    const std::string serial_section = "[QD7_CONFIG]\nSERIAL_NO=" + serial() + "\n";
    for (const std::string& file : {download, without_cr(download), bom + download}) {
        const Answer answer = restore("qd7_flash.cfg", file);
        EXPECT_TRUE(redirects_to(answer, "Reboot")) << message_of("Maint_RestCfg");
        const std::string text = stored();
        EXPECT_EQ(without_cr(download) + "\n" + serial_section, text);
        start_with(text);
        EXPECT_EQ(download, parse_answer(download_raw(cookie_)).body);
        start_with(own);
    }
    // Padded by an editor: the blanks at line ends go, the values' own with them.
    const Answer answer = restore("qd7_flash.cfg", with_blanks_at_line_ends(download));
    EXPECT_TRUE(redirects_to(answer, "Reboot")) << message_of("Maint_RestCfg");
    start_with(stored());
    EXPECT_EQ("pw end", std::string(sip_config_RA()->auth_password.c_str()));
    EXPECT_EQ("Bob", std::string(sip_config_RA()->display_name.c_str()));
    EXPECT_EQ("Anna", std::string(address_book_RA()->entries[1].name.c_str()));
}

// Values the phone holds, though its settings pages would not take them as a
// person types them, because provisioning, a DHCP lease, the test terminal or an
// older settings file put them there: download, Factory Defaults, restart,
// restore, restart, download gives the same file. The restore refuses only what
// a start would not keep as the file shows it, or could not run with (a port
// layout that collides with itself, a lifetime of 0 and the like, refused by
// AValueThePhoneCannotRunWithIsRefusedNamingItsLine).
TEST_F(BackupTest, EveryValueThePhoneHoldsComesBackThroughFactoryDefaultsAndTheRestore) {
    qd::sim::set_exe_path(path("/bin/qd7").c_str());
    QD7phone phone; // the real reset and the DHCP record; the site keeps its own phone
    ResettingPhone site_phone;
    site_phone.phone = &phone;
    QD::SetWebPhoneProvider(&site_phone);
    QD::SetConfigPhoneProvider(&site_phone);
    const std::string long_password = std::string(64, 'k') + std::string(66, '7');
    // How the value comes: a provisioning file ("[SECTION]\nKEY=value" lines), a
    // DHCP lease, the test terminal's set_cfg ("section key value"), or a
    // settings text stored by an older program (its lines in the section).
    enum Path { Provisioning, Dhcp, SetCfg, OlderFile };
    const struct Row {
        const char* name;
        Path path;
        std::string given;
        std::string line; // what the download holds
    } rows[] = {
        {"a login password of letters", Provisioning, "[GENERAL_INFO]\nPASSWORD=admin\n", "PASSWORD=admin"},
        {"a Device ID with a blank", Provisioning, "[SIP_CONFIG]\nDEVICE_ID=Front Desk\n", "DEVICE_ID=Front Desk"},
        {"a proxy with leading zeros", Provisioning, "[SIP_CONFIG]\nPROXY_ADDR=010.0.0.1\n", "PROXY_ADDR=010.0.0.1"},
        {"a backup proxy with leading zeros", Provisioning, "[SIP_CONFIG]\nBACKUP_PROXY_ADDR=010.000.000.002\n",
         "BACKUP_PROXY_ADDR=010.000.000.002"},
        {"a registrar with a leading zero", Provisioning, "[SIP_CONFIG]\nREGISTRAR_ADDR=10.0.0.010\n",
         "REGISTRAR_ADDR=10.0.0.010"},
        {"a SIP password of 130 characters", Provisioning, "[SIP_CONFIG]\nAUTH_PASSWORD=" + long_password + "\n",
         "AUTH_PASSWORD=" + long_password},
        {"proxy port 0", Provisioning, "[SIP_CONFIG]\nPROXY_PORT=0\n", "PROXY_PORT=0"},
        {"backup proxy port 0", Provisioning, "[SIP_CONFIG]\nBACKUP_PROXY_PORT=0\n", "BACKUP_PROXY_PORT=0"},
        {"registrar port 0", Provisioning, "[SIP_CONFIG]\nREGISTRAR_PORT=0\n", "REGISTRAR_PORT=0"},
        {"a SIP port next to the RTP ports", Provisioning, "[SIP_CONFIG]\nPHONE_SIP_PORT=33008\n",
         "PHONE_SIP_PORT=33008"},
        {"the last RTP start port", Provisioning, "[SIP_CONFIG]\nRTP_START_PORT=64528\n", "RTP_START_PORT=64528"},
        {"a registration time of a second", Provisioning, "[SIP_CONFIG]\nREGISTRATION_EXPIRES=1\n",
         "REGISTRATION_EXPIRES=1"},
        {"7 INVITE transmissions", Provisioning, "[SIP_CONFIG]\nSIP_INVITE_RETRANS=7\n", "SIP_INVITE_RETRANS=7"},
        {"11 transmissions of other requests", Provisioning, "[SIP_CONFIG]\nSIP_NON_INVITE_RETRANS=11\n",
         "SIP_NON_INVITE_RETRANS=11"},
        {"voice mail as a tel URI", Provisioning, "[SIP_CONFIG]\nVOICE_MAIL_URI=tel:8500\n", "NUMBER00=tel:8500"},
        {"voice mail with URI parameters", Provisioning,
         "[SIP_CONFIG]\nVOICE_MAIL_URI=sip:8500@pbx.example;user=phone\n", "NUMBER00=sip:8500@pbx.example;user=phone"},
        {"a fixed address with leading zeros", Provisioning, "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=010.0.0.1\n",
         "IP_ADDR=010.0.0.1"},
        {"a gateway with leading zeros", Provisioning, "[NET_CONFIG]\nDEFAULT_GATEWAY=010.000.000.001\n",
         "DEFAULT_GATEWAY=010.000.000.001"},
        {"a DNS server with a leading zero", Provisioning, "[NET_CONFIG]\nPRIMARY_DNS=010.0.0.1\n",
         "PRIMARY_DNS=010.0.0.1"},
        {"a second DNS server by name", Provisioning, "[NET_CONFIG]\nSECONDARY_DNS=dns.example\n",
         "SECONDARY_DNS=dns.example"},
        {"a time server with a leading zero", Provisioning, "[NET_CONFIG]\nSNTP_SERVER_ADDR=010.0.0.1\n",
         "SNTP_SERVER_ADDR=010.0.0.1"},
        {"a provisioning server with a leading zero", Provisioning,
         "[NET_CONFIG]\nTFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=010.0.0.1\n", "TFTP_SERVER_ADDR=010.0.0.1"},
        {"a STUN server with a leading zero", Provisioning, "[NET_CONFIG]\nSTUN_SERVER=010.0.0.3\n",
         "STUN_SERVER=010.0.0.3"},
        {"STUN port 0", Provisioning, "[NET_CONFIG]\nSTUN_SERVER_PORT=0\n", "STUN_SERVER_PORT=0"},
        {"a syslog server by name", Provisioning, "[NET_CONFIG]\nSYSLOG_SRV_IP=syslog.example\n",
         "SYSLOG_SRV_IP=syslog.example"},
        {"a syslog server with a leading zero", Provisioning, "[NET_CONFIG]\nSYSLOG_SRV_IP=010.0.0.1\n",
         "SYSLOG_SRV_IP=010.0.0.1"},
        {"syslog port 70000", Provisioning, "[NET_CONFIG]\nSYSLOG_SRV_PORT=70000\n", "SYSLOG_SRV_PORT=70000"},
        {"DSCP 64", Provisioning, "[NET_CONFIG]\nDSCP_SETTING=64\n", "DSCP_SETTING=64"},
        {"a lease's mask 255.255.255.255", Dhcp, "255.255.255.255", "SUBNET_MASK=255.255.255.255"},
        {"a lease's search list as its domain", Dhcp, "lab.example,corp.example", "DOMAIN=lab.example,corp.example"},
        {"a redial extension with a pause", SetCfg, "sip_config redial_special_ext 9,5551234",
         "REDIAL_SPECIAL_EXT=9,5551234"},
        {"a domain with a blank", OlderFile, "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\nDOMAIN=my domain\n",
         "DOMAIN=my domain"},
        {"voice mail with a blank", OlderFile, "[ADDRESS_BOOK]\nNAME00=Voice mail\nNUMBER00=*86 1\n",
         "NUMBER00=*86 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A phone at its defaults that is given the value.
        manager()->CleanFlashCfg();
        restart();
        switch (row.path) {
        case Provisioning: {
            ServedFile file(row.given);
            ASSERT_EQ(0, manager()->ParseDownloaded(&file, "TOVB1/own.cfg", 2));
            break;
        }
        case Dhcp: {
            DHCP_Config& lease = phone.DhcpRecord();
            lease = DHCP_Config();
            lease.valid = DHCP_Config::VALID_IP | DHCP_Config::VALID_MASK | DHCP_Config::VALID_DOMAIN;
            lease.ip = 0x0A4D0032;
            lease.mask = 0xFFFFFF00;
            lease.domain = "lab.example";
            if (row.line.compare(0, 12, "SUBNET_MASK=") == 0)
                lease.mask = 0xFFFFFFFF;
            else
                lease.domain = row.given.c_str();
            phone.ApplyDhcpConfig();
            break;
        }
        case SetCfg: {
            const std::string command = row.given;
            const size_t key = command.find(' ') + 1, value = command.find(' ', key) + 1;
            ASSERT_EQ(1, config_set_cfg(command.substr(0, key - 1).c_str(), command.substr(key, value - key - 1).c_str(),
                                        command.substr(value).c_str()));
            break;
        }
        case OlderFile: {
            const std::string text = row.given + "\n[QD7_CONFIG]\nSERIAL_NO=" + serial() + "\n";
            ASSERT_EQ(int(text.size()) + 1, manager()->SaveConfig(text.c_str(), int(text.size()) + 1, 0));
            restart();
            break;
        }
        }
        const std::string before = parse_answer(download_raw(cookie_)).body;
        ASSERT_NE(std::string::npos, before.find("\r\n" + row.line + "\r\n"));

        Answer answer = factory_defaults();
        EXPECT_TRUE(redirects_to(answer, "Reboot")) << answer.body;
        EXPECT_TRUE(manager()->IsFactoryReset());
        with_site_lock([] { factoryRestart.Stop(); });
        restart();
        EXPECT_EQ(std::string::npos, parse_answer(download_raw(cookie_)).body.find("\r\n" + row.line + "\r\n"));

        answer = restore("qd7_flash.cfg", before);
        EXPECT_TRUE(redirects_to(answer, "Reboot")) << message_of("Maint_RestCfg");
        with_site_lock([] { restoreRestart.Stop(); });
        restart();
        EXPECT_FALSE(traced("Main config corrupted"));
        EXPECT_EQ("", first_difference(before, parse_answer(download_raw(cookie_)).body));
    }
    EXPECT_EQ(0, site_phone.reboots.load());
    QD::SetWebPhoneProvider(&phone2_);
    QD::SetConfigPhoneProvider(&phone2_);
    qd::sim::set_exe_path(nullptr);
}

// Factory Defaults whose reboot page nobody loads restart the phone by itself
// 10 s later, as a restore does. Until that restart the phone saves nothing (a
// change would be dropped and the phone come back without it), so a settings
// form posted meanwhile, after Factory Defaults or a restore, is refused with a
// page that says so, and nothing changes; a form that saves nothing goes on.
TEST_F(BackupTest, FactoryDefaultsRestartThePhoneByItselfAndAChangeMeanwhileIsRefusedWithAWord) {
    qd::sim::set_exe_path(path("/bin/qd7").c_str());
    QD7phone phone;
    ResettingPhone site_phone;
    site_phone.phone = &phone;
    QD::SetWebPhoneProvider(&site_phone);
    QD::SetConfigPhoneProvider(&site_phone);
    const std::string backup = parse_answer(download_raw(cookie_)).body;
    // The reboot page, loaded, is the one restart.
    Answer answer = factory_defaults();
    ASSERT_TRUE(redirects_to(answer, "Reboot")) << answer.body;
    get("action=Reboot", cookie_);
    ASSERT_TRUE(eventually([&] { return site_phone.reboots.load() == 1; }));
    clock_->advance_ms(2 * TFwUpdRestart::kDelayMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, site_phone.reboots.load());
    restart();

    const struct Step {
        const char* name;
        std::function<Answer()> take; // the step that waits for its restart
        const char* trace;
    } steps[] = {
        // First: after it the restart clears the store's reset.
        {"factory defaults", [&] { return factory_defaults(); },
         "Reboot page not requested within 10000 ms of the factory defaults: restarting phone\n"},
        {"a restore", [&] { return restore("qd7_flash.cfg", backup); },
         "Reboot page not requested within 10000 ms of the restore: restarting phone\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const int reboots = site_phone.reboots.load();
        answer = step.take();
        ASSERT_TRUE(redirects_to(answer, "Reboot")) << answer.body;
        // Meanwhile: a settings page's Update and the password's change are
        // refused and change nothing; the log says why.
        const std::string token = getUserMode()->formToken().c_str();
        const std::string device_id = sip_config_RA()->device_id.c_str();
        const struct Post {
            const char* form;
            std::string fields;
        } posts[] = {
            {"PSettings_Names", "nextAction=PSettings_Names&Save=Update&device_id=changed&normal_mode=1&redial_ext="
                                "555&domain=&voice_mail=*86"},
            {"Maint_ChangePwd", "Save=Update&old_password=418263&password1=2468&password2=2468"},
        };
        for (const Post& post : posts) {
            const Answer refused =
                get("", cookie_, "127.0.0.1", std::string("form=") + post.form + "&csrf=" + token + "&" + post.fields);
            EXPECT_EQ(503, refused.status) << post.form;
            EXPECT_NE(std::string::npos, refused.body.find("Nothing was changed: the phone is about to restart"))
                << post.form << refused.body;
            EXPECT_TRUE(traced(std::string("Form ") + post.form +
                               " refused: the phone waits for its restart after factory defaults or a restore"))
                << post.form;
        }
        EXPECT_EQ(device_id, std::string(sip_config_RA()->device_id.c_str()));
        EXPECT_TRUE(qdweb::CheckPassword("418263"));
        // Factory Defaults' own "No" saves nothing and goes back to its page.
        EXPECT_TRUE(redirects_to(get("", cookie_, "127.0.0.1",
                                     "form=USettings_FD&nextAction=USettings_FD&csrf=" + token + "&reboot=No"),
                                 "USettings_FD"));
        // Nobody loads the reboot page: the phone restarts by itself, once.
        clock_->advance_ms(TFwUpdRestart::kDelayMs - 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(reboots, site_phone.reboots.load());
        clock_->advance_ms(1000);
        ASSERT_TRUE(eventually([&] { return site_phone.reboots.load() == reboots + 1; }));
        EXPECT_TRUE(traced(step.trace));
        clock_->advance_ms(2 * TFwUpdRestart::kDelayMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(reboots + 1, site_phone.reboots.load());
        // Not a restart of the whole system, and none waits for the user interface.
        EXPECT_FALSE(site_phone.system_reboot);
        EXPECT_EQ(0, site_phone.waiting_reboots.load());
        restart();
    }
    QD::SetWebPhoneProvider(&phone2_);
    QD::SetConfigPhoneProvider(&phone2_);
    qd::sim::set_exe_path(nullptr);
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
        {"as the reader reads them", "  utm \t= yes\ndebug_sockets =  YES\n", {"qd7"}, false, false, false, 2},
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
        // The login form takes 16 characters.
        {std::string(40, '7'), std::string(40, '7'), "Password should be at most 16 digits long: the login takes no more",
         "0000"},
        {std::string(16, '7'), std::string(16, '7'), "Password changed", "7777777777777777"},
    };
    std::string current = "418263";
    const std::string token = show("Maint_ChangePwd");
    for (const Case& c : cases) {
        Answer answer = get("", cookie_, "127.0.0.1",
                            "form=Maint_ChangePwd&csrf=" + token + "&Save=Update&old_password=" + current +
                                "&password1=" + qdtest::form_encode(c.password1) + "&password2=" + qdtest::form_encode(c.password2));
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
