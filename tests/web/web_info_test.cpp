// test-labels: unit
// The information pages over the real server: the times page on a time service
// whose clock the test holds (set or not, the time zone, the location), the
// communication page by the board's model on the switch emulator with the
// provisioning texts of the phone, the manufacturing page from the board's
// processor information and the simulated "eth0" address, and "Info" showing the
// page of the section shown last (not one whose data threw).
#include "config/config_guards.h"
#include "platform/devices/switch_emulator.h"
#include "ui/ui_manager.h"
#include "web/web_info.h"
#include "web/web_info_logs.h"
#include "held_time.h"
#include "web_settings_fixture.h"

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <mutex>
#include <sys/time.h>

namespace {

using namespace webtest;

// The phone's provisioning texts as the test sets them.
class ProvisionedPhone : public RecordingPhone {
public:
    QD::String GetTftpServerText() override {
        std::lock_guard<std::mutex> guard(lock_);
        return QD::String(server_.c_str());
    }
    QD::String GetProvisioningText() override {
        std::lock_guard<std::mutex> guard(lock_);
        return QD::String(file_.c_str());
    }
    void set(const std::string& server, const std::string& file) {
        std::lock_guard<std::mutex> guard(lock_);
        server_ = server;
        file_ = file;
    }

private:
    std::mutex lock_; // the server's thread reads what the test sets
    std::string server_, file_;
};

class InfoPagesTest : public SettingsPageTest {
protected:
    const char* board() const override {
        return "system type\t\t: INCA-IP\nassembly\t\t: 01446\nsw revision\t: 2.4.1\nboot version\t: 1.3\n"
               "boot build\t: 77\nhw revision\t: <B>\nmanufactured\t: 2005-03-09\n";
    }
    void SetUp() override {
        SettingsPageTest::SetUp();
        QD::SetWebPhoneProvider(&provisioned_);
        switches().reset();
        switches().install_controls();
        with_site_lock([] {
            lastInfoPage = 0;
            lastLogsPage = 0;
        });
    }
    void TearDown() override {
        SettingsPageTest::TearDown(); // the switch's thread ends with the library
        switches().remove_controls();
    }
    static qd::devices::SwitchEmulator& switches() { return qd::devices::SwitchEmulator::instance(); }

    // The text of the element with that id ("" when none).
    static std::string value(const std::string& body, const std::string& id) {
        const std::string open = "id=\"" + id + "\">";
        size_t at = body.find(open);
        if (at == std::string::npos)
            return "";
        at += open.size();
        return body.substr(at, body.find('<', at) - at);
    }
    static bool shows(const Answer& answer, const char* heading) {
        return answer.body.find(std::string("<h2>") + heading + "</h2>") != std::string::npos;
    }

    ScopedHeldTime held_;
    HeldTime& time_ = *held_;
    ProvisionedPhone provisioned_;
};

TEST_F(InfoPagesTest, TimesBeforeAndAfterTheClockIsSet) {
    time_.power_on = time_.now - 65 * 60;
    time_.connected = time_.now - (2 * 86400 + 3 * 3600 + 4 * 60 + 59);
    time_.registered = time_.now - 59;
    time_.talk = 86400 + 7;
    Answer page = this->page("Info_Times");
    ASSERT_EQ(200, page.status);
    EXPECT_TRUE(shows(page, "Times")) << page.body;
    EXPECT_EQ("0 d 01 h 05 m ago", value(page.body, "power_on"));
    EXPECT_EQ("2 d 03 h 04 m ago", value(page.body, "connected"));
    EXPECT_EQ("0 d 00 h 00 m ago", value(page.body, "registered"));
    EXPECT_EQ("1 d 00 h 00 m 07 s", value(page.body, "talk_time"));
    EXPECT_EQ("[None]", value(page.body, "sel_location"));
    EXPECT_EQ(0, with_site_lock([] { return lastInfoPage; }));

    // Once set, the moments are the UI's date and time texts of their wall-clock times.
    time_.set = true;
    {
        general_info_WA general;
        general->sel_location = "<i>x";
        general->set_date_fmt("%d.%m.%Y");
        general->set_time_fmt("%H:%M");
    }
    page = this->page("Info_Times");
    const struct {
        const char* id;
        time_t when;
    } moments[] = {{"power_on", time_.power_on}, {"connected", time_.connected}, {"registered", time_.registered}};
    for (const auto& m : moments) {
        QD::String date, clock;
        QD::UIManager::instance()->GetDateTimeText(date, clock, m.when);
        ASSERT_GT(date.length(), 0u);
        EXPECT_EQ(std::string(date.c_str()) + " " + clock.c_str(), value(page.body, m.id)) << m.id;
    }
    EXPECT_EQ("1 d 00 h 00 m 07 s", value(page.body, "talk_time"));
    EXPECT_EQ("&lt;i&gt;x", value(page.body, "sel_location"));
}

// A moment that never came (no connection, no registration since the start)
// shows as the page shows what the phone does not have, before and after the
// clock is set; the moments that came show their age or time beside it.
TEST_F(InfoPagesTest, MomentsThatNeverCameShowNone) {
    time_.power_on = time_.now - 65 * 60;
    time_.connected = time_.now - 3600;
    time_.registered = time_.now - 59;
    {
        general_info_WA general;
        general->set_date_fmt("%d.%m.%Y");
        general->set_time_fmt("%H:%M");
    }
    const auto at = [](time_t when) {
        QD::String date, clock;
        QD::UIManager::instance()->GetDateTimeText(date, clock, when);
        return std::string(date.c_str()) + " " + clock.c_str();
    };
    const struct {
        bool clock_set, connected, registered;
        std::string power_on_text, connected_text, registered_text;
    } rows[] = {
        {false, false, false, "0 d 01 h 05 m ago", "[None]", "[None]"},
        {false, true, false, "0 d 01 h 05 m ago", "0 d 01 h 00 m ago", "[None]"},
        {false, true, true, "0 d 01 h 05 m ago", "0 d 01 h 00 m ago", "0 d 00 h 00 m ago"},
        {true, false, false, at(time_.power_on), "[None]", "[None]"},
        {true, true, false, at(time_.power_on), at(time_.connected), "[None]"},
        {true, true, true, at(time_.power_on), at(time_.connected), at(time_.registered)},
    };
    for (const auto& row : rows) {
        time_.set = row.clock_set;
        time_.was_connected = row.connected;
        time_.was_registered = row.registered;
        const std::string body = page("Info_Times").body;
        const std::string label = std::string("set ") + (row.clock_set ? "1" : "0") + " connected " +
                                  (row.connected ? "1" : "0") + " registered " + (row.registered ? "1" : "0");
        EXPECT_EQ(row.power_on_text, value(body, "power_on")) << label;
        EXPECT_EQ(row.connected_text, value(body, "connected")) << label;
        EXPECT_EQ(row.registered_text, value(body, "registered")) << label;
    }

    // The phone's own service in a process that neither connected nor registered.
    with_site_lock([this] { g_time_service = held_.real(); }); // given back by the fixture
    const std::string body = page("Info_Times").body;
    EXPECT_EQ("[None]", value(body, "connected"));
    EXPECT_EQ("[None]", value(body, "registered"));
    EXPECT_EQ(0u, value(body, "power_on").rfind("0 d 00 h ", 0)) << value(body, "power_on");
}

TEST_F(InfoPagesTest, PowerOnOfThePhonesOwnTimeServiceIsTheProgramsStart) {
    with_site_lock([this] { g_time_service = held_.real(); }); // given back by the fixture
    const std::string before = value(page("Info_Times").body, "power_on");
    EXPECT_EQ(0u, before.rfind("0 d 00 h ", 0)) << before;
    EXPECT_NE(std::string::npos, before.find(" m ago")) << before;

    // After a set time the moment is shown on the set day, not on 31 Dec 1999.
    general_info_WA()->set_date_fmt(general_cfg::DATE_FMT_YMD);
    struct tm noon = {};
    noon.tm_year = 2031 - 1900;
    noon.tm_mon = 6;
    noon.tm_mday = 15;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    const struct timeval set = {::mktime(&noon), 0};
    ASSERT_EQ(0, g_time_service->set_time(&set, QD::TIME_SOURCE_USER));
    const std::string after = value(page("Info_Times").body, "power_on");
    EXPECT_EQ(0u, after.rfind("2031-07-15 ", 0)) << after;
}

TEST_F(InfoPagesTest, EveryLogOutLinkEndsTheSession) {
    const std::string site = base_.substr(0, base_.rfind('/') + 1);
    const std::regex log_out("<a href=\"([^\"]*)\">Log out</a>");
    for (const char* action : {"main", "Info_Times", "Info_Comm", "Info_Manuf", "Info_Logs_RTPcurr",
                               "Info_Logs_RTPhist", "Maint_FWupd"}) {
        SCOPED_TRACE(action);
        const std::string body = page(action).body;
        std::vector<std::string> links;
        for (std::sregex_iterator l(body.begin(), body.end(), log_out), end; l != end; ++l)
            links.push_back((*l)[1].str());
        EXPECT_FALSE(links.empty()) << body;
        // Each link, followed from the page's folder as a browser does, logs out.
        for (const std::string& link : links) {
            EXPECT_EQ("qd7config?action=Logout", link);
            get("", cookie_, "127.0.0.1", "", site + link);
            EXPECT_TRUE(is_login_page(page("main"))) << link;
            cookie_ = login();
            ASSERT_FALSE(cookie_.empty());
        }
    }
}

TEST_F(InfoPagesTest, TimeZoneAsSignedHoursAndMinutes) {
    const struct {
        int minutes;
        const char* text;
    } zones[] = {{-480, "GMT-08:00"}, {0, "GMT+00:00"}, {330, "GMT+05:30"}, {-210, "GMT-03:30"}};
    for (const auto& z : zones) {
        time_service_set_utc_offset(z.minutes, QD::TZ_SOURCE_USER_INPUT);
        EXPECT_EQ(z.text, value(page("Info_Times").body, "timezone")) << z.minutes;
    }
}

TEST_F(InfoPagesTest, CommunicationPortsAndProvisioning) {
    // The LAN port follows the simulation's link file, the PC port its PHY registers.
    const struct {
        const char* lan_link; // "" link down
        uint16_t pc_status, pc_vendor;
        const char* lan, *pc;
    } ports[] = {
        {"0\n", 0x0000, 0x0018, "----", "----"},
        {"1 100 full\n", 0x0004, 0x0018, "100F", "100F"},
        {"1 100 half\n", 0x0004, 0x0008, "100H", "100H"},
        {"1 10 full\n", 0x0004, 0x0010, " 10F", " 10F"},
        {"1 10 half\n", 0x0004, 0x0000, " 10H", " 10H"},
    };
    for (const auto& p : ports) {
        SCOPED_TRACE(p.lan_link);
        write_file("/proc/sys/dev/kv/lan_link", p.lan_link);
        switches().write_phy(1, 1, p.pc_status);
        switches().write_phy(1, 31, p.pc_vendor);
        Answer page = this->page("Info_Comm");
        ASSERT_EQ(200, page.status);
        EXPECT_EQ(p.lan, value(page.body, "PL"));
        EXPECT_EQ(p.pc, value(page.body, "P1"));
    }
    EXPECT_EQ(1, with_site_lock([] { return lastInfoPage; }));

    provisioned_.set("<tftp>", "OK");
    Answer page = this->page("Info_Comm");
    EXPECT_EQ("&lt;tftp&gt;", value(page.body, "tftp_addr"));
    EXPECT_EQ("OK", value(page.body, "config_file"));
}

TEST_F(InfoPagesTest, ManufacturingDataOfTheBoard) {
    write_file("/sys/class/net/eth0/address", "00:0a:95:9d:68:1f\n");
    ASSERT_TRUE(manager()->ReadFactoryInfo());
    Answer page = this->page("Info_Manuf");
    ASSERT_EQ(200, page.status);
    EXPECT_EQ("00-0A-95-9D-68-1F", value(page.body, "mac_address"));
    EXPECT_EQ("2.4.1", value(page.body, "sw_version"));
    EXPECT_EQ("1.3.77", value(page.body, "boot_version"));
    EXPECT_EQ("&lt;B&gt;", value(page.body, "hw_version"));
    EXPECT_EQ(std::string(manager()->GetManufactureDate().c_str()), value(page.body, "manuf_date"));
    EXPECT_NE("", value(page.body, "manuf_date"));
    EXPECT_EQ(2, with_site_lock([] { return lastInfoPage; }));

    write_file("/sys/class/net/eth0/address", "not an address\n");
    EXPECT_EQ("FF-FF-FF-FF-FF-FF", value(this->page("Info_Manuf").body, "mac_address"));
}

TEST_F(InfoPagesTest, InfoShowsThePageShownLast) {
    EXPECT_TRUE(shows(page("Info"), "Times")) << "times at start";
    const struct {
        const char* shown;
        const char* heading;
        int remembered;
    } rows[] = {{"Info_Comm", "Communications", 1},       {"Info_Manuf", "Manufacture", 2},
                {"Info_Logs_RTPhist", "RTP history", 2},  {"Info_Logs", "RTP history", 3},
                {"Info_Logs_RTPcurr", "Current RTP status", 3}, {"Info_Times", "Times", 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.shown);
        EXPECT_TRUE(shows(page(r.shown), r.heading));
        EXPECT_EQ(r.remembered, with_site_lock([] { return lastInfoPage; }));
        const char* again = r.remembered == 2 ? "Manufacture"
                            : r.remembered == 1 ? "Communications"
                            : r.remembered == 0 ? "Times"
                                                : r.heading;
        EXPECT_TRUE(shows(page("Info"), again)) << "Info after " << r.shown;
    }
    EXPECT_EQ("Info", std::string(currentSection().c_str()));

    // A page whose data throws goes to the internal-error page and is not remembered.
    page("Info_Manuf");
    time_.fail = true;
    EXPECT_TRUE(redirects_to(page("Info_Times"), "IntError"));
    EXPECT_EQ(2, with_site_lock([] { return lastInfoPage; }));
    time_.fail = false;
    EXPECT_TRUE(shows(page("Info"), "Manufacture"));
}

class OneLineBoardInfoTest : public InfoPagesTest {
protected:
    const char* board() const override { return "system type\t\t: INCA-IP\nassembly\t\t: 01440\n"; }
};

TEST_F(OneLineBoardInfoTest, OtherModelsShowTheLanPortOnly) {
    write_file("/proc/sys/dev/kv/lan_link", "1 100 full\n");
    Answer page = this->page("Info_Comm");
    EXPECT_EQ("100F", value(page.body, "PL"));
    EXPECT_EQ(std::string::npos, page.body.find("id=\"P1\""));
    EXPECT_EQ(1, with_site_lock([] { return lastInfoPage; }));
}

} // namespace
