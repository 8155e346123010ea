// test-labels: unit
// Firmware update through the site: packages posted by curl ("-F fname=@file")
// with the session's cookie and form token reach the firmware device emulator
// piece by piece; the device's commit, the display events, the full-reboot flag
// and the redirect to "Reboot"; every refusal and its one-shot message; the
// upload watchdog on the test's clock; uploads from outside the session.
#include "web/web_maint.h"
#include "web/web_upload.h"
#include "web_upload_fixture.h"

#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace webtest;

std::vector<uint8_t> payload(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t((i * 131 + 7) ^ (i >> 8));
    return bytes;
}

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class FirmwareTest : public UploadSiteTest {
protected:
    Answer upload(const std::string& file) {
        std::string token = show("Maint_FWupd");
        return post_form(upload_url("Maint_FWupd", token), {"fname=@" + file, "Save=Update"}, cookie_);
    }
    bool fired() const { return traced("FwUpd timer fired\n"); }
};

TEST_F(FirmwareTest, AValidPackageIsWrittenCommittedAndEndsInTheReboot) {
    // "Maintenance" shows the password page first, then the maintenance page shown last.
    EXPECT_NE(std::string::npos, get("action=PSettings_Maint", cookie_).body.find("id='password1'"));
    show("Maint_FWupd");
    EXPECT_NE(std::string::npos, get("action=PSettings_Maint", cookie_).body.find("id=\"fname\""));
    EXPECT_EQ(6, with_site_lock([] { return lastPSettingsPage; }));
    const std::vector<uint8_t> image = payload(300000);
    const std::vector<uint8_t> package = qd::devices::make_firmware_package(image);
    Answer answer = upload(file_of("fw.pkg", package));
    EXPECT_TRUE(redirects_to(answer, "Reboot")) << answer.body;
    // Every byte, magic included, in order; committed and closed.
    EXPECT_TRUE(package == device_->received());
    EXPECT_EQ(1, device_->opens());
    EXPECT_EQ(1, device_->images_flashed());
    EXPECT_FALSE(device_->is_open());
    EXPECT_EQ(text_of(image), qdtest::read_text_file(path("/var/lib/qd7/firmware.img")));
    EXPECT_EQ((std::vector<int>{29, 30}), phone2_.recorded());
    EXPECT_TRUE(phone2_.system_reboot);
    EXPECT_TRUE(traced("Restarting phone...\n"));
    EXPECT_TRUE(traced("Upload total size: " + std::to_string(package.size()) + " bytes\n"));
    EXPECT_TRUE(traced("FwUpd timer started\n"));
    EXPECT_TRUE(traced("FwUpd timer stopped\n"));
    EXPECT_FALSE(fwUpdWatchdog.armed());
    // The restart happens when the browser follows the redirect, and only then:
    // the restart the update left pending is not asked for a second time.
    EXPECT_EQ(0, phone2_.reboots.load());
    EXPECT_TRUE(fwUpdRestart.armed());
    // The reboot page reaches the browser first, the restart comes after its
    // answer: a restart of the whole system ends the program (held here), and
    // the page would never arrive.
    phone2_.hold_restarts();
    Answer reboot = get("action=Reboot", cookie_);
    EXPECT_EQ(200, reboot.status);
    EXPECT_NE(std::string::npos, reboot.body.find("The phone restarts now. Log in again when it is back."))
        << reboot.body;
    ASSERT_TRUE(eventually([&] { return phone2_.reboots.load() == 1; }));
    EXPECT_TRUE(traced("Reboot page request ended: restarting phone\n"));
    phone2_.let_restarts_go();
    EXPECT_FALSE(with_site_lock([] { return fwUpdRestart.armed(); }));
    clock_->advance_ms(2 * TFwUpdRestart::kDelayMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, phone2_.reboots.load());
    EXPECT_EQ(0, phone2_.waiting_reboots.load());
}

// A closed tab, a dropped connection or a scripted upload never loads the reboot
// page: the phone restarts by itself a bounded time after the commit.
TEST_F(FirmwareTest, AWrittenPackageRestartsThePhoneWhenNoBrowserLoadsTheRebootPage) {
    const std::vector<uint8_t> package = qd::devices::make_firmware_package(payload(5000));
    Answer answer = upload(file_of("fw.pkg", package));
    ASSERT_TRUE(redirects_to(answer, "Reboot")) << answer.body;
    EXPECT_EQ(1, device_->images_flashed());
    EXPECT_TRUE(phone2_.system_reboot);
    clock_->advance_ms(TFwUpdRestart::kDelayMs - 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, phone2_.reboots.load());
    clock_->advance_ms(1000);
    ASSERT_TRUE(eventually([&] { return phone2_.reboots.load() == 1; }));
    EXPECT_TRUE(traced("Reboot page not requested within 10000 ms of the update: restarting phone\n"));
    EXPECT_FALSE(fwUpdRestart.armed());
    // The restart asked for is the reboot page's: it does not wait for the user interface.
    EXPECT_EQ(0, phone2_.waiting_reboots.load());
}

// A second upload while the restart of a written package is pending is refused
// with a message and never reaches the device, so the package written before is
// the one the restart installs; the restart waits for the refused upload's
// answer and comes kDelayMs after its last piece.
TEST_F(FirmwareTest, AnUploadWhileTheRestartIsPendingIsRefusedBeforeThePhoneGoes) {
    const std::vector<uint8_t> first = payload(5000);
    const std::vector<uint8_t> first_package = qd::devices::make_firmware_package(first);
    ASSERT_TRUE(redirects_to(upload(file_of("first.pkg", first_package)), "Reboot"));
    ASSERT_EQ(1, device_->images_flashed());
    // The second upload begins a second before the restart is due and goes on past it.
    clock_->advance_ms(TFwUpdRestart::kDelayMs - 1000);
    const std::string token = show("Maint_FWupd");
    const std::string boundary = "----qd7boundary";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"fname\"; filename=\"fw.pkg\"\r\n\r\n" +
                             text_of(qd::devices::make_firmware_package(payload(20000))) + "\r\n--" + boundary +
                             "--\r\n";
    RawClient client(webServerPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("POST /qd7upload?form=Maint_FWupd&csrf=" + token +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " + cookie_ +
                            "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 3000)));
    const std::string refusal =
        "A firmware package is already written; the phone restarts with it shortly. Upload again once it is back";
    EXPECT_TRUE(eventually([&] { return traced(refusal + "\n"); }));
    clock_->advance_ms(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, phone2_.reboots.load());
    ASSERT_TRUE(client.send(body.substr(3000)));
    Answer answer = parse_answer(client.receive());
    EXPECT_TRUE(redirects_to(answer, "Maint_FWupd")) << answer.body;
    EXPECT_EQ(refusal, message_of("Maint_FWupd"));
    EXPECT_EQ(1, device_->opens());
    EXPECT_TRUE(first_package == device_->received());
    EXPECT_EQ(1, device_->images_flashed());
    EXPECT_TRUE(text_of(first) == qdtest::read_text_file(path("/var/lib/qd7/firmware.img")));
    EXPECT_EQ(0, phone2_.reboots.load());
    clock_->advance_ms(TFwUpdRestart::kDelayMs);
    ASSERT_TRUE(eventually([&] { return phone2_.reboots.load() == 1; }));
    EXPECT_TRUE(phone2_.system_reboot);
}

TEST_F(FirmwareTest, RefusedPackagesKeepTheirMessageForOneShowing) {
    std::vector<uint8_t> bad_digest = qd::devices::make_firmware_package(payload(5000));
    bad_digest[100] ^= 1;
    std::vector<uint8_t> not_firmware = qd::devices::make_firmware_package(payload(5000));
    not_firmware[3] = '3';
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        std::string message;
        int opens;
        std::vector<int> events;
    } cases[] = {
        {"not a package", {"fname=@" + file_of("a.cfg", not_firmware)}, "Selected file is not a firmware package", 0, {}},
        {"short file", {"fname=@" + file_of("b.bin", {'T', 'V', 'B'})}, "Selected file is not a firmware package", 0, {}},
        {"no file", {"Save=Update"}, "Couldn't open file or file is not a valid firmware package", 0, {}},
        {"empty file", {"fname=@" + file_of("empty", {})}, "Couldn't open file or file is not a valid firmware package", 0, {}},
        {"wrong digest", {"fname=@" + file_of("c.pkg", bad_digest)},
         "Unable to fsync firmware file descriptor " + std::to_string(EBADMSG) + " - " + std::strerror(EBADMSG), 1,
         {29, 30, 31, 32}},
    };
    int opens = 0;
    for (const Case& c : cases) {
        phone2_.clear();
        std::string token = show("Maint_FWupd");
        Answer answer = post_form(upload_url("Maint_FWupd", token), c.fields, cookie_);
        EXPECT_TRUE(redirects_to(answer, "Maint_FWupd")) << c.name << answer.body;
        opens += c.opens;
        EXPECT_EQ(opens, device_->opens()) << c.name;
        EXPECT_FALSE(device_->is_open()) << c.name;
        EXPECT_EQ(c.events, phone2_.recorded()) << c.name;
        EXPECT_FALSE(phone2_.system_reboot) << c.name;
        EXPECT_TRUE(traced(c.message + "\n")) << c.name;
        // A second upload before the page showed the message reaches nothing.
        post_form(upload_url("Maint_FWupd", token),
                  {"fname=@" + file_of("good", qd::devices::make_firmware_package(payload(10)))}, cookie_);
        EXPECT_EQ(opens, device_->opens()) << c.name;
        // Shown once.
        EXPECT_EQ(c.message, message_of("Maint_FWupd")) << c.name;
        EXPECT_EQ("", message_of("Maint_FWupd")) << c.name;
    }
    EXPECT_EQ(0, device_->images_flashed());
    EXPECT_EQ(0, phone2_.reboots.load());
}

TEST_F(FirmwareTest, DeviceFaultsOnOpenAndWrite) {
    // A device smaller than the package: the write that does not fit fails.
    auto small = std::make_shared<qd::devices::FirmwareDeviceEmulator>(path("/small.img"), 4096);
    qd::dev::register_emulator("/dev/fwu", small);
    upload(file_of("big.pkg", qd::devices::make_firmware_package(payload(20000))));
    const std::string write_failed = "Write to ";
    EXPECT_TRUE(traced(write_failed)) << trace_text();
    EXPECT_TRUE(traced(" failed: " + std::to_string(ENOSPC) + " - " + std::strerror(ENOSPC) + "\n"));
    EXPECT_EQ((std::vector<int>{29, 31, 32}), phone2_.recorded());
    EXPECT_FALSE(small->is_open());
    EXPECT_EQ(0, small->commits());
    EXPECT_NE(std::string::npos, message_of("Maint_FWupd").find("Write to "));
    // A device that cannot be opened.
    small->fail_open_with(EIO);
    upload(file_of("ok.pkg", qd::devices::make_firmware_package(payload(100))));
    const std::string open_failed =
        "Unable to open firmware file descriptor " + std::to_string(EIO) + " - " + std::strerror(EIO);
    EXPECT_EQ(open_failed, message_of("Maint_FWupd"));
}

TEST_F(FirmwareTest, BlocksAreNumberedAndSummedOverAHundredPieces) {
    ESL_Debug_Manager::instance()->set_group_config("webs", {true, 4, 35}, true);
    const std::vector<uint8_t> package = qd::devices::make_firmware_package(payload(100 * 2048));
    upload(file_of("fw.pkg", package));
    EXPECT_TRUE(package == device_->received());
    const int blocks = with_site_lock([] { return fwUpdBlocks; });
    EXPECT_GE(blocks, 100);
    for (int block = 1; block <= blocks; ++block) {
        char line[32];
        std::snprintf(line, sizeof line, "Wrote block %03d (", block);
        EXPECT_TRUE(traced(line)) << line;
    }
    EXPECT_EQ(int(package.size()), with_site_lock([] { return fwUpdBytes; }));
    EXPECT_TRUE(traced("Upload total size: " + std::to_string(package.size()) + " bytes\n"));
}

TEST_F(FirmwareTest, WatchdogFiresAfterSixtySecondsWithoutAPiece) {
    const std::string token = show("Maint_FWupd");
    const std::string boundary = "----qd7boundary";
    const std::string package = text_of(qd::devices::make_firmware_package(payload(20000)));
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"fname\"; filename=\"fw.pkg\"\r\n\r\n" +
                             package + "\r\n--" + boundary + "--\r\n";
    RawClient client(webServerPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("POST /qd7upload?form=Maint_FWupd&csrf=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                            "Cookie: " + cookie_ + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    auto written = [] { return with_site_lock([] { return fwUpdBytes; }); };
    // Pieces with pauses under a minute between them: never a time-out.
    size_t sent = 0;
    for (size_t piece : {size_t(3000), size_t(3000), size_t(3000)}) {
        ASSERT_TRUE(client.send(body.substr(sent, piece)));
        sent += piece;
        // Written up to the part's head and what could begin a delimiter.
        ASSERT_TRUE(eventually([&] { return written() > 0 && size_t(written()) + 300 >= sent; }));
        clock_->advance_ms(59000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(fired());
    }
    EXPECT_TRUE(device_->is_open());
    EXPECT_EQ((std::vector<int>{29}), phone2_.recorded());
    // A pause of 61 s.
    clock_->advance_ms(2000);
    ASSERT_TRUE(eventually([&] { return fired(); }));
    ASSERT_TRUE(eventually([&] { return phone2_.waiting_reboots.load() == 1; }));
    EXPECT_EQ((std::vector<int>{29, 31, 32}), phone2_.recorded());
    EXPECT_TRUE(traced("Timeout while uploading data\n"));
    EXPECT_FALSE(phone2_.system_reboot);
    // The rest of the upload is refused; the device was never committed.
    ASSERT_TRUE(client.send(body.substr(sent)));
    client.receive();
    EXPECT_EQ(0, device_->commits());
    EXPECT_EQ("Timeout while uploading data", message_of("Maint_FWupd"));
}

TEST_F(FirmwareTest, ShowingThePageEndsAnInterruptedUpload) {
    const std::string token = show("Maint_FWupd");
    const std::string package = text_of(qd::devices::make_firmware_package(payload(20000)));
    const std::string head = "--b\r\nContent-Disposition: form-data; name=\"fname\"; filename=\"f\"\r\n\r\n";
    RawClient client(webServerPort());
    ASSERT_TRUE(client.send("POST /qd7upload?form=Maint_FWupd&csrf=" + token + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: " +
                            cookie_ + "\r\nContent-Length: 50000\r\n\r\n" + head + package.substr(0, 6000)));
    ASSERT_TRUE(eventually([&] { return device_->is_open(); }));
    // The client stops sending; the page is shown again.
    show("Maint_FWupd");
    EXPECT_FALSE(device_->is_open());
    EXPECT_FALSE(fwUpdWatchdog.armed());
    EXPECT_EQ(-1, with_site_lock([] { return fwUpdFd; }));
    EXPECT_EQ(0, device_->commits());
    clock_->advance_ms(120000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fired());
}

// The firmware page has no side menu of the site's own, and the section's
// "Maintenance" (and a login, when it was the last section) shows it again once
// it was shown: its own links lead on to every page of the site, also to those
// reached only through the protected settings' and maintenance side menus.
TEST_F(FirmwareTest, FromTheFirmwarePageEveryPageIsALinkAway) {
    {
        audio_info_WA audio;
        audio->sound_url = ""; // the audio page fetches no ring list
    }
    get("action=PSettings_Maint", cookie_);
    show("Maint_FWupd");
    // A new login lands on the section shown last: the firmware page.
    get("action=Logout", cookie_);
    const Answer login = get("", "", "127.0.0.1", "form=Login&Save=Login&password=418263");
    ASSERT_TRUE(redirects_to(login, "PSettings_Maint")) << login.body;
    const std::string set = login.headers.at("set-cookie");
    cookie_ = set.substr(0, set.find(';'));
    const std::string landed = get("action=PSettings_Maint", cookie_).body;
    ASSERT_NE(std::string::npos, landed.find("id=\"fname\"")) << landed;

    // The pages reached by following links from there (not the log-out or
    // restart entry, which end the session).
    const std::regex link("href=\"qd7config\\?action=([A-Za-z0-9_]+)\"");
    std::set<std::string> linked;
    std::vector<std::string> bodies = {landed};
    for (size_t next = 0; next < bodies.size() && next < 64; ++next) {
        const std::string body = bodies[next];
        for (std::sregex_iterator l(body.begin(), body.end(), link), end; l != end; ++l) {
            const std::string action = (*l)[1].str();
            if (action == "Logout" || action == "Reboot" || !linked.insert(action).second)
                continue;
            bodies.push_back(get("action=" + action, cookie_).body);
        }
    }
    for (const char* page : {"main", "Info", "Info_Times", "Info_Comm", "Info_Manuf", "Info_Logs",
                             "Info_Logs_RTPcurr", "Info_Logs_RTPhist", "UserSettings", "USettings_General",
                             "USettings_DateTime", "USettings_Audio", "USettings_Regional", "USettings_Restart",
                             "USettings_FD", "PSettings", "PSettings_Net", "PSettings_VLAN", "PSettings_SIP",
                             "PSettings_Names", "PSettings_Audio", "PSettings_Maint", "Maint_ChangePwd",
                             "Maint_FWupd", "Maint_BackCfg", "Maint_RestCfg"})
        EXPECT_EQ(1u, linked.count(page)) << page;
}

TEST_F(FirmwareTest, UploadsFromOutsideTheSessionReachNothing) {
    const std::string token = show("Maint_FWupd");
    const std::string file = file_of("fw.pkg", qd::devices::make_firmware_package(payload(5000)));
    struct Case {
        const char* name;
        std::string url, cookie, from;
        int status;
    } cases[] = {
        {"another address", upload_url("Maint_FWupd", token), cookie_, "127.0.0.2", 200},
        {"no cookie", upload_url("Maint_FWupd", token), "", "127.0.0.1", 200},
        {"no token", upload_url("Maint_FWupd", ""), cookie_, "127.0.0.1", 403},
        {"wrong token", upload_url("Maint_FWupd", std::string(32, 'a')), cookie_, "127.0.0.1", 403},
    };
    for (const Case& c : cases) {
        Answer answer = post_form(c.url, {"fname=@" + file}, c.cookie, c.from);
        EXPECT_EQ(c.status, answer.status) << c.name;
        EXPECT_EQ(0, device_->opens()) << c.name;
    }
    EXPECT_EQ(int(sizeof cases / sizeof cases[0]), traced_count("Mparser: upload refused\n"));
    // An upload without a length, and one longer than the device could take.
    for (const char* method : {"POST", "PUT", "PATCH", "GET"}) {
        RawClient chunked(webServerPort());
        chunked.send(std::string(method) + " /x/qd7upload?form=Maint_FWupd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
        EXPECT_EQ(411, parse_answer(chunked.receive()).status) << method;
    }
    RawClient huge(webServerPort());
    huge.send("POST /qd7upload?form=Maint_FWupd HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 17000000\r\n\r\nabc");
    EXPECT_EQ(413, parse_answer(huge.receive()).status);
    EXPECT_EQ(0, device_->opens());
}

} // namespace
