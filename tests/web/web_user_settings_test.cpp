// test-labels: unit
// The user settings pages over the real server with curl from 127.0.0.1: the
// General page with the segment LCD's contrast entry, the date and time page on
// the time service over a clock the test holds still, the regional page with its
// held choices and the country tones, the restart and factory-defaults forms
// with the flash emulator, the remembered last page, what the saved settings
// text holds afterwards, and bad input.
#include "app/qd7phone.h"
#include "sim/sim_path.h"
#include "config/config_providers.h"
#include "devices/flash_emulator.h"
#include "esl/esl_singleton.h"
#include "esl/esl_time_zone.h"
#include "devices/lcd_emulator.h"
#include "drivers/display.h"
#include "net/time_service.h"
#include "platform/sim/device_file.h"
#include "system/system_clock.h"
#include "held_time.h"
#include "web/web_user_settings.h"
#include "posted_form.h"
#include "web_settings_fixture.h"
#include "support/form_encode.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace webtest;

class CountryTones : public QD::ConfigToneProvider {
public:
    bool SetRingType(int32_t, int32_t, const void*, uint32_t) override { return true; }
    bool SetSecondCallTone(int32_t, const void*, uint32_t) override { return true; }
    bool SetClick(int32_t) override { return true; }
    bool SetHoldTone(int32_t) override { return true; }
    void SetCountryTones(int32_t index) override { rows.push_back(index); }
    std::vector<int32_t> rows;
};

// The fields of a post ("a=1&b=2") with the named one's value replaced (encoded).
std::string with_field(const std::string& fields, const std::string& name, const std::string& value) {
    std::string out;
    size_t at = 0;
    while (at <= fields.size()) {
        size_t end = fields.find('&', at);
        if (end == std::string::npos)
            end = fields.size();
        std::string pair = fields.substr(at, end - at);
        if (pair.compare(0, name.size() + 1, name + "=") == 0)
            pair = name + "=" + qdtest::form_encode(value);
        out += (out.empty() ? "" : "&") + pair;
        at = end + 1;
    }
    return out;
}

// 5 March 2008, 10:00:00 UTC.
constexpr time_t kMarch5 = 1204711200;

class UserSettingsTest : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        ESL_Singleton<QD::TimeDebugGroup>::instance(); // its zone changes traced
        ESL_Debug_Manager::instance()->set_group_config("TIME", {true, 2, 35}, true);
        QD::SetConfigToneProvider(&tones_);
        previous_clock_ = QD::SystemClock::install(&clock_);
        // A time service of the case's own: the time a case sets stays with it.
        process_service_ = g_time_service;
        service_.reset(new QD::TimeServiceImpl);
        g_time_service = service_.get();
        time_service_set_utc_offset(0, QD::TZ_SOURCE_USER_INPUT);
    }
    void TearDown() override {
        if (g_time_service->ntp_status() != QD::NTP_UNDEFINED)
            g_time_service->shutdown();
        g_time_service = process_service_;
        service_.reset();
        QD::SystemClock::install(previous_clock_);
        QD::SetConfigToneProvider(nullptr);
        SettingsPageTest::TearDown();
    }

    // Shows the Date and Time page at the service time `at`, lets the clock run
    // `wait` seconds, and posts the page as a browser does with the typed fields
    // (null: as shown) in place; the page as it was shown.
    std::string save_after_wait(time_t at, time_t wait, const char* time, const char* date,
                                const char* zone = nullptr) {
        struct timeval tv = {at, 0};
        g_time_service->set_time(&tv, QD::TIME_SOURCE_USER);
        const std::string shown = page("USettings_DateTime").body;
        clock_.advance(wait);
        std::string fields = posted_fields(shown);
        if (time)
            fields = with_field(fields, "user_time", time);
        if (date)
            fields = with_field(fields, "user_date", date);
        if (zone)
            fields = with_field(fields, "tz_shift", zone);
        EXPECT_TRUE(redirects_to(post("USettings_DateTime", fields), "USettings_DateTime"));
        return shown;
    }

    StillClock clock_{kMarch5};
    QD::SystemClock* previous_clock_ = nullptr;
    QD::TimeService* process_service_ = nullptr;
    std::unique_ptr<QD::TimeServiceImpl> service_;
    CountryTones tones_;
};

TEST_F(UserSettingsTest, GeneralPageShowsTheSettingsAndItsFormSetsThemAndTheContrast) {
    write_file("/proc/sys/dev/kv/lcd_contrast", "0");
    std::shared_ptr<qd::devices::LcdEmulator> glass = qd::devices::install_lcd_emulator();
    std::vector<std::shared_ptr<qd::devices::FlashEmulator>> flash = qd::devices::install_flash_emulators();
    ASSERT_TRUE(glass);
    lcd_driver = QD::Display::Create(0);
    {
        hw_config_WA hw;
        hw->lcd_contrast = 12;
        general_info_WA general;
        general->display_events = 4500;
        general->digits_timeout = 3000;
        general->clear_settings = 1;
    }
    // A tag no page variable knows shows itself.
    std::string tmpl = "qd7web/template/USettings_General.html";
    std::ofstream(tmpl, std::ios::app) << "[%foo%]";

    Answer shown = page("USettings_General");
    std::string contrast = select_box(shown.body, "lcd_contrast");
    EXPECT_EQ(20, count(contrast, "<option"));
    EXPECT_NE(std::string::npos, contrast.find(option("0", "1", false) + option("1", "2", false)));
    EXPECT_NE(std::string::npos, contrast.find(option("11", "12", true)));
    EXPECT_NE(std::string::npos, contrast.find(option("19", "20", false) + "</select>"));
    std::string events = select_box(shown.body, "display_events");
    EXPECT_EQ(9, count(events, "<option"));
    EXPECT_EQ("4", selected_value(events)); // 4500 ms
    EXPECT_NE(std::string::npos, events.find(option("2", "2", false)));
    std::string digits = select_box(shown.body, "digits_timeout");
    EXPECT_EQ(30, count(digits, "<option"));
    EXPECT_EQ("3", selected_value(digits));
    EXPECT_EQ("<select size='1' name='clear_settings' id='clear_settings'>\r\n" + option("0", "Never", false) +
                  option("1", "On next power on", true) + option("2", "On each power on", false) + "</select>",
              select_box(shown.body, "clear_settings"));
    EXPECT_NE(std::string::npos, shown.body.find("<input type='submit' id='Save' name='Save' value='Update'>"));
    EXPECT_NE(std::string::npos, shown.body.find("?foo"));

    // A choice is a plain decimal number of the box's list (what the phone keeps:
    // the store reads a dialling time-out of 1 to 30 s back, events of 2 to 10 s);
    // any other is refused with a message naming the field, and the stored value
    // stays. An empty or missing field is 0.
    struct Case {
        const char* fields;
        int contrast, events, digits, clear; // expected settings afterwards
        const char* lcd_entry;               // expected kernel entry ("" unchanged)
        const char* message;                 // the page's message afterwards
    } cases[] = {
        {"Save=Update&lcd_contrast=19&display_events=7&digits_timeout=5&clear_settings=2", 20, 7000, 5000, 2, "242",
         ""},
        {"Save=Update&display_events=60&clear_settings=0", 1, 7000, 5000, 0, "0",
         "Events shown on the display: write a time from 2 to 10 seconds. Dialling time-out: write a time from 1 to "
         "30 seconds."},
        {"Save=Update&lcd_contrast=25&display_events=3&digits_timeout=4&clear_settings=3", 1, 3000, 4000, 0, "",
         "Display contrast: write an entry of the list from 0 to 19 (contrast 1 to 20). Clear settings at "
         "provisioning: write 0 (never), 1 (on next power on) or 2 (on each power on)."},
        {"Save=Update&lcd_contrast=-1&display_events=-2&digits_timeout=99999999999&clear_settings=x", 1, 3000, 4000,
         0, "",
         "Display contrast: write an entry of the list from 0 to 19 (contrast 1 to 20). Events shown on the display: "
         "write a time from 2 to 10 seconds. Dialling time-out: write a time from 1 to 30 seconds. Clear settings at "
         "provisioning: write 0 (never), 1 (on next power on) or 2 (on each power on)."},
        // As curl posts what a person types.
        {"Save=Update&lcd_contrast=0&display_events=3&digits_timeout=4abc&clear_settings=0", 1, 3000, 4000, 0, "",
         "Dialling time-out: write a time from 1 to 30 seconds."},
        {"Save=Update&lcd_contrast=0&display_events=3&digits_timeout=99999&clear_settings=0", 1, 3000, 4000, 0, "",
         "Dialling time-out: write a time from 1 to 30 seconds."},
        {"Save=Update&lcd_contrast=0&display_events=%207&digits_timeout=%2B9&clear_settings=0", 1, 3000, 4000, 0, "",
         "Events shown on the display: write a time from 2 to 10 seconds. Dialling time-out: write a time from 1 to "
         "30 seconds."},
        {"Save=Update&lcd_contrast=0&display_events=10&digits_timeout=30&clear_settings=0", 1, 10000, 30000, 0, "",
         ""},
        {"Save=Update&lcd_contrast=0&display_events=2&digits_timeout=1&clear_settings=0", 1, 2000, 1000, 0, "", ""},
        {"Save=Save&lcd_contrast=5&display_events=9", 1, 2000, 1000, 0, "", ""},
        {"lcd_contrast=5&display_events=9", 1, 2000, 1000, 0, "", ""},
    };
    for (const Case& c : cases) {
        write_file("/proc/sys/dev/kv/lcd_contrast", "unchanged");
        Answer answer = post("USettings_General", std::string("nextAction=USettings_General&") + c.fields);
        EXPECT_TRUE(redirects_to(answer, "USettings_General")) << c.fields << "\n" << answer.body;
        EXPECT_EQ(c.contrast, hw_config_RA()->lcd_contrast) << c.fields;
        {
            general_info_RA general;
            EXPECT_EQ(c.events, general->display_events) << c.fields;
            EXPECT_EQ(c.digits, general->digits_timeout) << c.fields;
            EXPECT_EQ(c.clear, general->clear_settings) << c.fields;
        }
        EXPECT_EQ(*c.lcd_entry ? c.lcd_entry : "unchanged", read_file("/proc/sys/dev/kv/lcd_contrast")) << c.fields;
        EXPECT_EQ(c.message, message_of("USettings_General")) << c.fields;
    }
    EXPECT_TRUE(traced("formUSettings_General: QUERY =form=USettings_General&csrf="));
    EXPECT_TRUE(traced("formUSettings_General: field lcd_contrast out of range: '25'"));
    EXPECT_TRUE(traced("formUSettings_General: field clear_settings out of range: '3'"));
    EXPECT_TRUE(traced("formUSettings_General: field lcd_contrast out of range: '-1'"));
    EXPECT_TRUE(traced("formUSettings_General: field display_events out of range: '-2'"));
    EXPECT_TRUE(traced("formUSettings_General: field digits_timeout out of range: '99999999999'"));
    EXPECT_TRUE(traced("formUSettings_General: field clear_settings out of range: 'x'"));
    EXPECT_TRUE(traced("formUSettings_General: field digits_timeout out of range: '4abc'"));
    // Values set beside the page that the boxes show rounded (4500 ms as 4 s) or
    // not at all (no time-out offered matches 45 s: no option selected) stay when
    // the texts the page shows for them come back.
    {
        general_info_WA general;
        general->display_events = 4500;
        general->digits_timeout = 45000;
    }
    Answer after = page("USettings_General");
    EXPECT_EQ("", selected_value(select_box(after.body, "digits_timeout")));
    EXPECT_EQ("4", selected_value(select_box(after.body, "display_events")));
    post("USettings_General", "nextAction=x&Save=Update&lcd_contrast=0&display_events=4&digits_timeout=45&"
                              "clear_settings=0");
    {
        general_info_RA general;
        EXPECT_EQ(4500, general->display_events);
        EXPECT_EQ(45000, general->digits_timeout);
    }
    EXPECT_EQ("", message_of("USettings_General"));
    {
        general_info_WA general;
        general->display_events = 3000;
        general->digits_timeout = 1000;
    }
    // The saved text holds the values in the store's units.
    std::string saved = settings_text();
    EXPECT_NE(std::string::npos, saved.find("\nLCD_CONTRAST=1\n")) << saved;
    EXPECT_NE(std::string::npos, saved.find("\nDISPLAY_EVENTS=3\n")) << saved;
    EXPECT_NE(std::string::npos, saved.find("\nDIGITS_TIMEOUT=1\n")) << saved;
    EXPECT_EQ("", raised_reboot_flags());

    delete lcd_driver;
    lcd_driver = nullptr;
    flash.clear();
    qd::dev::unregister_all_emulators();
}

TEST_F(UserSettingsTest, DateAndTimeZoneAndTheUserTime) {
    // The zone box: 37 offsets, the current one selected; one not in the table is
    // an entry of its own.
    Answer shown = page("USettings_DateTime");
    std::string box = select_box(shown.body, "tz_shift");
    EXPECT_EQ(37, count(box, "<option"));
    EXPECT_NE(std::string::npos, box.find(option("0", "GMT+14:00", false)));
    EXPECT_NE(std::string::npos, box.find(option("36", "GMT-12:00", false) + "</select>"));
    EXPECT_EQ("21", selected_value(box));
    time_service_set_utc_offset(-480, QD::TZ_SOURCE_USER_INPUT);
    EXPECT_EQ("30", selected_value(select_box(page("USettings_DateTime").body, "tz_shift")));
    time_service_set_utc_offset(345, QD::TZ_SOURCE_USER_INPUT);
    EXPECT_EQ("", selected_value(select_box(page("USettings_DateTime").body, "tz_shift")));
    // Network time not asked for yet (service not started): no time known, inputs disabled.
    EXPECT_NE(std::string::npos, shown.body.find("<input type='text' name='user_time' id='user_time' disabled "
                                                 "maxlength='20' size='20'>"));
    EXPECT_NE(std::string::npos, shown.body.find("<input type='text' name='user_date' id='user_date' disabled "
                                                 "maxlength='20' size='20'>"));

    // A new zone is applied and stored; the same zone again writes nothing.
    EXPECT_TRUE(redirects_to(post("USettings_DateTime", "Save=Update&tz_shift=13&nextAction=USettings_DateTime"),
                             "USettings_DateTime"));
    EXPECT_EQ(330, time_service_utc_offset());
    EXPECT_EQ("330", std::string(general_info_RA()->timezone.c_str()));
    EXPECT_TRUE(traced("Timezone set to"));
    {
        general_info_WA general;
        general->timezone = "marker";
    }
    post("USettings_DateTime", "Save=Update&tz_shift=13&nextAction=USettings_DateTime");
    EXPECT_EQ("marker", std::string(general_info_RA()->timezone.c_str()));
    // No zone posted, one outside the table or not a number: the zone stays.
    for (const char* fields : {"Save=Update", "Save=Update&tz_shift=", "Save=Update&tz_shift=37",
                               "Save=Update&tz_shift=-1", "Save=Update&tz_shift=abc"}) {
        post("USettings_DateTime", std::string("nextAction=x&") + fields);
        EXPECT_EQ(330, time_service_utc_offset()) << fields;
    }
    EXPECT_TRUE(traced("formUSettings_DateTime: field tz_shift out of range: '37'"));
    // Posted times are ignored while network time is usable (here: not started).
    post("USettings_DateTime", "Save=Update&nextAction=x&user_time=12:30&user_date=03/05/2008");
    EXPECT_FALSE(g_time_service->is_time_set());

    // Without a time server the user may set the time, read as local time (UTC+05:30 now).
    g_time_service->init("");
    ASSERT_TRUE(g_time_service->is_ntp_unavailable());
    Answer editable = page("USettings_DateTime");
    EXPECT_NE(std::string::npos, editable.body.find("<input type='text' name='user_time' id='user_time' "
                                                    "maxlength='20' size='20'>"));
    struct Case {
        const char* time;
        const char* date;
        time_t expected; // 0: the time stays unset
        const char* error;
    } cases[] = {
        {"12:30:", "03/05/2008", 0, "Time parse error: 12:30:\n"},
        {"12:30:45 PM", "03/05/2008", 0, "Time parse error: 12:30:45 PM\n"},
        {"12:30", "13/05/2008", 0, "Date parse error: 13/05/2008"},
        {"12:30", "", 0, nullptr},
        {"", "03/05/2008", 0, nullptr},
        {"%s%s%n", "%n%n", 0, "Time parse error: %s%s%n"},
        {"12:30", "03/05/2008", 1204700400, nullptr},    // 07:00 UTC
        {"12:30:45", "03/05/2008", 1204700445, nullptr},
    };
    for (const Case& c : cases) {
        post("USettings_DateTime", std::string("Save=Update&nextAction=x&user_time=") + c.time + "&user_date=" +
                                       c.date);
        if (c.expected) {
            EXPECT_TRUE(g_time_service->is_time_set()) << c.time;
            EXPECT_EQ(c.expected, g_time_service->time(nullptr)) << c.time;
        } else {
            EXPECT_FALSE(g_time_service->is_time_set()) << c.time << " " << c.date;
        }
        if (c.error) {
            EXPECT_TRUE(traced(c.error)) << c.error;
        }
    }
    // The page shows the time set, in local time.
    Answer set = page("USettings_DateTime");
    EXPECT_NE(std::string::npos, set.body.find("name='user_time' id='user_time' value='12:30:45'"));
    EXPECT_NE(std::string::npos, set.body.find("name='user_date' id='user_date' value='03/05/2008'"));
    EXPECT_TRUE(traced("Current user time:year:108 mon:2 mday:5 hour:12 min:30 sec:45"));
    EXPECT_TRUE(traced("Updating user time:year:108 mon:2 mday:5 hour:12 min:30 sec:45"));
    EXPECT_NE(std::string::npos, settings_text().find("\nTIMEZONE=marker\n"));
}

// The zones a phone runs with that no entry of the table is, as its sources give
// them: the settings, DHCP and a location's zone with its summer-time rule. The
// page shows the zone, and the page posted as it is shown keeps it, rule and
// all, and the stored setting with it.
TEST_F(UserSettingsTest, TheDateAndTimePageKeepsAZoneTheTableLacks) {
    const std::string download = "http://127.0.0.1:" + std::to_string(webServerPort()) + "/qd7_flash.cfg";
    struct Running {
        int minutes;        // an offset the phone makes its zone, or
        const char* rule;   // a location's zone text
        int source;
        const char* stored; // TIMEZONE as the source leaves it
        const char* label;  // of the zone's entry, as the page writes it
        const char* after;  // the table entry the zone's entry follows: its value
        const char* after_label;
    } zones[] = {
        {345, nullptr, QD::TZ_SOURCE_PROFILE, "345", "GMT+05:45", "12", "GMT+06:00"},
        {-150, nullptr, QD::TZ_SOURCE_PROFILE, "-150", "GMT-02:30", "23", "GMT-02:00"},
        {765, nullptr, QD::TZ_SOURCE_DHCP, "", "GMT+12:45", "1", "GMT+13:00"},
        // 5 March: standard time in the north, an offset the table has.
        {0, "NST3:30NDT,M3.2.0,M11.1.0", QD::TZ_SOURCE_LOCATION, "-210", "GMT-03:30 (NST3:30NDT,M3.2.0,M11.1.0)",
         "25", "GMT-03:30"},
        // Summer time in the south, an offset the table lacks.
        {0, "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", QD::TZ_SOURCE_LOCATION, "825",
         "GMT+13:45 (&lt;+1245&gt;-12:45&lt;+1345&gt;,M9.5.0/2:45,M4.1.0/3:45)", "0", "GMT+14:00"},
    };
    for (const Running& z : zones) {
        const std::string name = z.rule ? z.rule : std::to_string(z.minutes);
        ASSERT_EQ(0, z.rule ? QD::TimeServiceImpl::set_timezone(z.rule, z.source)
                            : time_service_set_utc_offset(z.minutes, z.source))
            << name;
        {
            general_info_WA general;
            general->timezone = z.stored;
        }
        const std::string zone = qd::tz::local_zone();
        const int offset = time_service_utc_offset();
        const std::string box = select_box(page("USettings_DateTime").body, "tz_shift");
        EXPECT_EQ(38, count(box, "<option")) << name;
        EXPECT_NE(std::string::npos, box.find(option(z.after, z.after_label, false) + option("", z.label, true)))
            << name << "\n" << box;

        post("USettings_DateTime", "Save=Update&nextAction=USettings_DateTime&tz_shift=" + selected_value(box));
        EXPECT_EQ(zone, qd::tz::local_zone()) << name;
        EXPECT_EQ(offset, time_service_utc_offset()) << name;
        EXPECT_EQ(box, select_box(page("USettings_DateTime").body, "tz_shift")) << name;
        const std::string saved = get("", cookie_, "127.0.0.1", "", download).body;
        EXPECT_NE(std::string::npos, saved.find("\r\nTIMEZONE=" + std::string(z.stored) + "\r\n")) << name << saved;
    }

    // An entry of the table replaces a zone with summer time, also at the offset
    // the zone has now.
    ASSERT_EQ(0, QD::TimeServiceImpl::set_timezone("NST3:30NDT,M3.2.0,M11.1.0", QD::TZ_SOURCE_LOCATION));
    post("USettings_DateTime", "Save=Update&nextAction=USettings_DateTime&tz_shift=25");
    EXPECT_FALSE(qd::tz::local_summer_time());
    EXPECT_EQ(-210, time_service_utc_offset());
    EXPECT_EQ("-210", std::string(general_info_RA()->timezone.c_str()));
    const std::string box = select_box(page("USettings_DateTime").body, "tz_shift");
    EXPECT_EQ(37, count(box, "<option"));
    EXPECT_EQ("25", selected_value(box));
}

// A typed time is local time in the phone's zone, summer time included, north
// and south; on the day summer time starts, a time that never happens reads as
// standard time, as does the hour that happens twice when it ends. The page
// shows the time set, and the page posted as it is shown sets it again.
TEST_F(UserSettingsTest, ATypedTimeIsLocalTimeInThePhonesZone) {
    g_time_service->init("");
    ASSERT_TRUE(g_time_service->is_ntp_unavailable());
    struct Typed {
        const char* zone;
        const char* date;
        const char* time;
        time_t expected;
        const char* shown; // the time the page shows afterwards
    } cases[] = {
        {"EST5EDT,M3.2.0,M11.1.0", "07/15/2008", "12:00:00", 1216137600, "12:00:00"}, // 16:00 UTC
        {"EST5EDT,M3.2.0,M11.1.0", "01/15/2008", "12:00:00", 1200416400, "12:00:00"}, // 17:00 UTC
        {"EST5EDT,M3.2.0,M11.1.0", "03/09/2008", "02:30:00", 1205047800, "03:30:00"}, // 07:30 UTC
        {"EST5EDT,M3.2.0,M11.1.0", "11/02/2008", "01:30:00", 1225607400, "01:30:00"}, // 06:30 UTC
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "01/15/2008", "12:00:00", 1200358800, "12:00:00"}, // 01:00 UTC
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "07/15/2008", "12:00:00", 1216087200, "12:00:00"}, // 02:00 UTC
    };
    for (const Typed& c : cases) {
        const std::string name = std::string(c.zone) + " " + c.date + " " + c.time;
        ASSERT_EQ(0, QD::TimeServiceImpl::set_timezone(c.zone, QD::TZ_SOURCE_LOCATION));
        post("USettings_DateTime", std::string("Save=Update&nextAction=x&tz_shift=&user_time=") +
                                       qdtest::form_encode(c.time) + "&user_date=" + qdtest::form_encode(c.date));
        EXPECT_EQ(c.expected, g_time_service->time(nullptr)) << name;
        const std::string shown = page("USettings_DateTime").body;
        const std::string time = input_of(shown, "user_time"), date = input_of(shown, "user_date");
        EXPECT_NE(std::string::npos, time.find("value='" + std::string(c.shown) + "'")) << name << time;
        EXPECT_NE(std::string::npos, date.find("value='" + std::string(c.date) + "'")) << name << date;

        post("USettings_DateTime", "Save=Update&nextAction=x&tz_shift=" +
                                       selected_value(select_box(shown, "tz_shift")) + "&user_time=" +
                                       qdtest::form_encode(c.shown) + "&user_date=" + qdtest::form_encode(c.date));
        EXPECT_EQ(c.expected, g_time_service->time(nullptr)) << name;
        EXPECT_EQ(c.zone, qd::tz::local_zone()) << name;
    }
}

// Without network time the page shows the running clock in fields a person may
// edit, and the person may wait on the page before saving. Fields posted as the
// page showed them set nothing, however long the page was open (as an unchanged
// zone changes nothing); a typed field sets its part of the clock and the other
// part runs on; a time or date that does not read, one of the two alone, or a
// zone that is no entry of the list is refused with a message saying what to
// write, and the clock and the zone stay.
TEST_F(UserSettingsTest, TheDateAndTimePageSetsOnlyWhatIsTyped) {
    g_time_service->init("");
    ASSERT_TRUE(g_time_service->is_ntp_unavailable());
    const time_t base = kMarch5 + 3600; // 11:00:00 UTC, 16:30:00 at +05:30
    const time_t ran = base + 75;       // the clock after the wait on the page
    const std::string time_message =
        "Time: write the time of day as hh:mm:ss or hh:mm, from 00:00:00 to 23:59:59, such as 14:05:30.";
    const std::string date_message =
        "Date: write the date as mm/dd/yyyy, a day the month has, such as 03/05/2008 for 5 March 2008.";
    const std::string both_message =
        "Time and date: write both, the time of day as hh:mm:ss and the date as mm/dd/yyyy.";
    const std::string zone_message = "Time zone: choose a zone of the list (entries 0 to 36).";
    struct Case {
        const char* what;
        const char* time; // typed into the time field (null: posted as shown)
        const char* date; // the same for the date
        const char* zone; // posted as tz_shift (null: as shown)
        time_t expected;  // service time after the post
        int offset;       // the zone's offset afterwards
        std::string message;
    } cases[] = {
        {"the page as shown", nullptr, nullptr, nullptr, ran, 330, ""},
        {"a typed time on the date shown", "08:15:00", nullptr, nullptr, 1204685100, 330, ""}, // 02:45 UTC
        {"a typed time without seconds", "08:15", nullptr, nullptr, 1204685100, 330, ""},
        {"a typed date: the time of day runs on", nullptr, "12/31/2009", nullptr, 1262257275, 330, ""},
        {"both typed", "08:15:00", "12/31/2009", nullptr, 1262227500, 330, ""},
        {"another zone, the clock as shown", nullptr, nullptr, "21", ran, 0, ""},
        {"the zone in force", nullptr, nullptr, "13", ran, 330, ""},
        {"hour 25", "25:00:00", nullptr, nullptr, ran, 330, time_message},
        {"minute 60", "12:60", nullptr, nullptr, ran, 330, time_message},
        {"second 60", "12:30:60", nullptr, nullptr, ran, 330, time_message},
        {"an afternoon marker", "12:30:45 PM", nullptr, nullptr, ran, 330, time_message},
        {"month 13", nullptr, "13/05/2008", nullptr, ran, 330, date_message},
        {"30 February", nullptr, "02/30/2008", nullptr, ran, 330, date_message},
        {"a time in the date field", nullptr, "03/05/2008 12:00", nullptr, ran, 330, date_message},
        {"both wrong", "7 pm", "5 March", nullptr, ran, 330, time_message + " " + date_message},
        {"the time emptied", "", nullptr, nullptr, ran, 330, both_message},
        {"the date emptied", "09:00", "", nullptr, ran, 330, both_message},
        {"both emptied", "", "", nullptr, ran, 330, ""},
        {"a zone with a letter", nullptr, nullptr, "5x", ran, 330, zone_message},
        {"a zone below the list", nullptr, nullptr, "-1", ran, 330, zone_message},
        {"a zone past the list", nullptr, nullptr, "37", ran, 330, zone_message},
        {"a zone with a blank", nullptr, nullptr, " 5", ran, 330, zone_message},
        {"a bad zone and a typed time", "08:15:00", nullptr, "5x", 1204685100, 330, zone_message},
    };
    for (const Case& c : cases) {
        time_service_set_utc_offset(330, QD::TZ_SOURCE_USER_INPUT);
        const std::string shown = save_after_wait(base, 75, c.time, c.date, c.zone);
        EXPECT_NE(std::string::npos, input_of(shown, "user_time").find("value='16:30:00'")) << c.what;
        EXPECT_EQ(c.expected, g_time_service->time(nullptr)) << c.what;
        EXPECT_EQ(c.offset, time_service_utc_offset()) << c.what;
        EXPECT_EQ(c.message, message_of("USettings_DateTime")) << c.what;
    }
    EXPECT_TRUE(traced("Time parse error: 25:00:00"));
    EXPECT_TRUE(traced("Date parse error: 13/05/2008"));
    EXPECT_TRUE(traced("formUSettings_DateTime: field tz_shift out of range: '5x'"));
    // Before any time is set the page shows none; a time and date both typed set it.
    g_time_service->shutdown();
    service_.reset(new QD::TimeServiceImpl);
    g_time_service = service_.get();
    g_time_service->init("");
    const std::string empty = page("USettings_DateTime").body;
    EXPECT_EQ(std::string::npos, input_of(empty, "user_time").find("value="));
    post("USettings_DateTime", posted_fields(empty));
    EXPECT_FALSE(g_time_service->is_time_set());
    post("USettings_DateTime", with_field(posted_fields(empty), "user_time", "12:30"));
    EXPECT_FALSE(g_time_service->is_time_set());
    EXPECT_EQ(both_message, message_of("USettings_DateTime"));
    post("USettings_DateTime",
         with_field(with_field(posted_fields(empty), "user_time", "12:30"), "user_date", "03/05/2008"));
    EXPECT_TRUE(g_time_service->is_time_set());
    EXPECT_EQ(1204700400, g_time_service->time(nullptr)); // 12:30 at +05:30, 07:00 UTC
}

// A page loaded before midnight and saved after it: the field left as shown is
// the one the page showed. A typed time goes with the date the page showed, a
// typed date with the running time of day.
TEST_F(UserSettingsTest, ADateLeftAsShownIsTheOneThePageShowed) {
    g_time_service->init("");
    ASSERT_TRUE(g_time_service->is_ntp_unavailable());
    time_service_set_utc_offset(330, QD::TZ_SOURCE_USER_INPUT);
    const time_t base = kMarch5 + 30570; // 18:29:30 UTC, 23:59:30 at +05:30
    const time_t ran = base + 75;        // 00:00:45 the next day
    const struct {
        const char* what;
        const char* time; // typed (null: as shown)
        const char* date;
        time_t expected;
        const char* shown_date; // the page's date afterwards
    } cases[] = {
        {"the page as shown", nullptr, nullptr, ran, "03/06/2008"},
        {"a typed time on the date shown", "08:15:00", nullptr, 1204685100, "03/05/2008"}, // 02:45 UTC on 5 March
        {"a typed time late that day", "23:59:50", nullptr, base + 20, "03/05/2008"},
        {"a typed date: the time of day runs on", nullptr, "03/07/2008", 1204828245, "03/07/2008"},
        {"both typed", "23:00:00", "03/04/2008", 1204651800, "03/04/2008"},
    };
    for (const auto& c : cases) {
        const std::string shown = save_after_wait(base, 75, c.time, c.date);
        EXPECT_NE(std::string::npos, input_of(shown, "user_date").find("value='03/05/2008'")) << c.what;
        EXPECT_EQ(c.expected, g_time_service->time(nullptr)) << c.what;
        EXPECT_EQ("", message_of("USettings_DateTime")) << c.what;
        EXPECT_NE(std::string::npos,
                  input_of(page("USettings_DateTime").body, "user_date").find(std::string("value='") + c.shown_date))
            << c.what;
    }
}

// The page writes and reads its date as mm/dd/yyyy whatever date format the
// display uses; a year of two digits is 20yy (the display's own mm-dd-yy shows
// no more). In each format, the page posted as shown sets nothing, 12/18/26 sets
// 18 December 2026, which the page and the regional page's date formats show.
TEST_F(UserSettingsTest, ATwoDigitYearIsTwentyYYInEveryDateFormat) {
    g_time_service->init("");
    ASSERT_TRUE(g_time_service->is_ntp_unavailable());
    time_service_set_utc_offset(330, QD::TZ_SOURCE_USER_INPUT);
    const time_t base = kMarch5 + 3600; // 16:30:00 at +05:30
    const time_t ran = base + 75;
    const std::string date_message =
        "Date: write the date as mm/dd/yyyy, a day the month has, such as 03/05/2008 for 5 March 2008.";
    const struct {
        const char* format; // DATE_FMT
        const char* date;   // typed (null: as shown)
        time_t expected;
        const char* shown;  // the page's date afterwards
        const char* label;  // the format's entry on the regional page afterwards
        std::string message;
    } cases[] = {
        {general_cfg::DATE_FMT_MDY, nullptr, ran, "03/05/2008", "03-05-08", ""},
        {general_cfg::DATE_FMT_MDY, "12/18/26", 1797591675, "12/18/2026", "12-18-26", ""}, // 16:31:15 at +05:30
        {general_cfg::DATE_FMT_DMY, nullptr, ran, "03/05/2008", "05-03-08", ""},
        {general_cfg::DATE_FMT_DMY, "12/18/26", 1797591675, "12/18/2026", "18-12-26", ""},
        {general_cfg::DATE_FMT_YMD, nullptr, ran, "03/05/2008", "2008-03-05", ""},
        {general_cfg::DATE_FMT_YMD, "12/18/26", 1797591675, "12/18/2026", "2026-12-18", ""},
        {general_cfg::DATE_FMT_YMD, "12/18/2026", 1797591675, "12/18/2026", "2026-12-18", ""},
        {general_cfg::DATE_FMT_YMD, "2/29/00", 951822075, "02/29/2000", "2000-02-29", ""},
        {general_cfg::DATE_FMT_MDY, "12/18/026", ran, "03/05/2008", "03-05-08", date_message},
        {general_cfg::DATE_FMT_MDY, "12/18/6", ran, "03/05/2008", "03-05-08", date_message},
        {general_cfg::DATE_FMT_MDY, "12/18/20260", ran, "03/05/2008", "03-05-08", date_message},
        {general_cfg::DATE_FMT_DMY, "18/12/26", ran, "03/05/2008", "05-03-08", date_message},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.format) + " " + (c.date ? c.date : "as shown");
        {
            general_info_WA general;
            general->set_date_fmt(c.format);
        }
        const std::string shown = save_after_wait(base, 75, nullptr, c.date);
        EXPECT_NE(std::string::npos, input_of(shown, "user_date").find("value='03/05/2008'")) << name;
        EXPECT_EQ(c.expected, g_time_service->time(nullptr)) << name;
        const std::string after = page("USettings_DateTime").body;
        EXPECT_EQ(c.message, page_message(after)) << name;
        EXPECT_NE(std::string::npos, input_of(after, "user_date").find(std::string("value='") + c.shown + "'"))
            << name << input_of(after, "user_date");
        EXPECT_NE(std::string::npos,
                  select_box(page("USettings_Regional").body, "date_fmt").find(option(c.format, c.label, true)))
            << name << "\n" << select_box(page("USettings_Regional").body, "date_fmt");
    }
}

TEST_F(UserSettingsTest, RegionalPageHoldsThePostedChoicesAndSavesOnUpdate) {
    // The held page data does not exist yet: its view sends the browser to the page.
    EXPECT_TRUE(redirects_to(page("USettings_Regional_0"), "USettings_Regional"));
    {
        general_info_WA general;
        general->set_country("USA");
        general->set_time_fmt("%H:%M");
        general->set_date_fmt("%m-%d-%y");
    }
    tones_.rows.clear();
    Answer shown = page("USettings_Regional");
    std::string countries = select_box(shown.body, "country");
    EXPECT_EQ(69, count(countries, "<option"));
    EXPECT_EQ(0u, countries.find("<select size='1' name='country' id='country'>\r\n" +
                                 option("Afghanistan", "Afghanistan", false) + option("Algeria", "Algeria", false)));
    EXPECT_NE(std::string::npos, countries.find(option("UK", "UK", false) + option("USA", "USA", true) +
                                                option("Ukraine", "Ukraine", false) + option("Yemen", "Yemen", false) +
                                                "</select>"));
    EXPECT_EQ("<select size='1' name='date_fmt' id='date_fmt'>\r\n" + option("%m-%d-%y", "03-05-08", true) +
                  option("%d-%m-%y", "05-03-08", false) + option("%Y-%m-%d", "2008-03-05", false) + "</select>",
              select_box(shown.body, "date_fmt"));
    EXPECT_EQ("<select size='1' name='time_fmt' id='time_fmt'>\r\n" + option("%H:%M", "24 hour", true) +
                  option("%l:%M%f", "12 hour", false) + "</select>",
              select_box(shown.body, "time_fmt"));

    // Without "Update" nothing is saved, but the page shows the posted choices.
    Answer looked = post("USettings_Regional", "country=Spain&time_fmt=%25l%3A%25M%25f&date_fmt=%25Y-%25m-%25d");
    EXPECT_TRUE(redirects_to(looked, "USettings_Regional_0"));
    EXPECT_EQ("USA", std::string(general_info_RA()->get_country().c_str()));
    Answer held = page("USettings_Regional_0");
    EXPECT_EQ("Spain", selected_value(select_box(held.body, "country")));
    EXPECT_EQ("%l:%M%f", selected_value(select_box(held.body, "time_fmt")));
    EXPECT_EQ("%Y-%m-%d", selected_value(select_box(held.body, "date_fmt")));
    EXPECT_TRUE(tones_.rows.empty());

    // Saved: Spain's tones are loaded.
    post("USettings_Regional", "Save=Update&country=Spain&time_fmt=%25l%3A%25M%25f&date_fmt=%25Y-%25m-%25d");
    {
        general_info_RA general;
        EXPECT_EQ("Spain", std::string(general->get_country().c_str()));
        EXPECT_EQ("%l:%M%f", std::string(general->GetTimeFormat().c_str()));
        EXPECT_EQ("%Y-%m-%d", std::string(general->GetDateFormat().c_str()));
    }
    EXPECT_EQ(std::vector<int32_t>{26}, tones_.rows);

    // Unknown names and formats are refused by the setters; the page still shows what was posted.
    std::string big(10240, 'A');
    for (const std::string& fields :
         {std::string("Save=Update&country=Narnia&time_fmt=&date_fmt=%25s%25s%25n"),
          "Save=Update&country=" + big + "&time_fmt=" + big + "&date_fmt=" + big}) {
        EXPECT_TRUE(redirects_to(post("USettings_Regional", fields), "USettings_Regional_0"));
        general_info_RA general;
        EXPECT_EQ("Spain", std::string(general->get_country().c_str()));
        EXPECT_EQ("%l:%M%f", std::string(general->GetTimeFormat().c_str()));
        EXPECT_EQ("%Y-%m-%d", std::string(general->GetDateFormat().c_str()));
    }
    EXPECT_EQ(std::vector<int32_t>{26}, tones_.rows);
    EXPECT_TRUE(traced("unknown country 'Narnia' ignored"));
    Answer refused = page("USettings_Regional_0");
    EXPECT_EQ("", selected_value(select_box(refused.body, "country")));
    EXPECT_EQ("", selected_value(select_box(refused.body, "time_fmt")));
    // A fresh view starts from the saved settings again.
    EXPECT_EQ("Spain", selected_value(select_box(page("USettings_Regional").body, "country")));
    std::string saved = settings_text();
    EXPECT_NE(std::string::npos, saved.find("\nCOUNTRY=Spain\n")) << saved;
    EXPECT_NE(std::string::npos, saved.find("\nDATE_FMT=%Y-%m-%d\n")) << saved;
}

TEST_F(UserSettingsTest, TheSectionShowsThePageShownLast) {
    struct Step {
        const char* action;
        const char* title; // of the page "UserSettings" shows afterwards
    } steps[] = {
        {nullptr, "General</title>"},
        {"USettings_Restart", "Restart Phone</title>"},
        {"USettings_DateTime", "Date and Time</title>"},
        {"USettings_Regional", "Regional Settings</title>"},
        {"USettings_FD", "Factory Defaults</title>"},
        {"USettings_General", "General</title>"},
    };
    for (const Step& s : steps) {
        if (s.action)
            page(s.action);
        Answer section = page("UserSettings");
        EXPECT_NE(std::string::npos, section.body.find(s.title)) << (s.action ? s.action : "start");
    }
    // The held regional view does not count as shown.
    page("USettings_Regional");
    page("USettings_Restart");
    page("USettings_Regional_0");
    EXPECT_EQ(4, with_site_lock([] { return lastUserSettingsPage; }));
    // Every page of the section lists only its own variables and the common ones.
    for (const char* action : {"USettings_General", "USettings_DateTime", "USettings_Regional", "USettings_Restart",
                               "USettings_FD"}) {
        Answer shown = page(action);
        for (size_t at = shown.body.find('?'); at != std::string::npos; at = shown.body.find('?', at + 1))
            if (std::isalpha(static_cast<unsigned char>(shown.body[at + 1]))) { // "?name": an unknown tag
                EXPECT_EQ("qd7config?", shown.body.substr(at < 9 ? 0 : at - 9, 10)) << action;
            }
        EXPECT_NE(std::string::npos, shown.body.find(getUserMode()->formToken().c_str())) << action;
    }
    EXPECT_EQ("UserSettings", std::string(currentSection().c_str()));
}

TEST_F(UserSettingsTest, RestartAndFactoryDefaultsNeedAnExactYes) {
    for (const char* form : {"USettings_Restart", "USettings_FD"}) {
        for (const char* refusal : {"&reboot=yes", "&reboot=", "", "&reboot=Yes%20"}) {
            Answer answer = post(form, std::string("nextAction=") + form + refusal);
            EXPECT_TRUE(redirects_to(answer, form)) << form << refusal;
        }
    }
    EXPECT_EQ(0, phone_.reboots.load());
    {
        general_info_WA general;
        general->sel_location = "kept";
    }
    Answer restart = post("USettings_Restart", "nextAction=USettings_Restart&reboot=Yes");
    EXPECT_TRUE(redirects_to(restart, "Reboot"));
    EXPECT_EQ("kept", std::string(general_info_RA()->sel_location.c_str()));
    // The browser follows to the reboot page, which asks the phone for the restart.
    get("action=Reboot", cookie_);
    EXPECT_TRUE(eventually([&] { return phone_.reboots.load() == 1; }));
    EXPECT_TRUE(traced("formUSettings_Restart: QUERY =form=USettings_Restart"));
}

TEST_F(UserSettingsTest, FactoryDefaultsEraseTheStoredSettingsBeforeTheRedirect) {
    qd::sim::set_exe_path(path("/bin/qd7").c_str());
    write_file("/bin/qd7.ini", "[Debug_Manager]\n");
    write_file("/bin/qd7.syslog.ini", "[Syslog]\n");
    std::vector<std::shared_ptr<qd::devices::FlashEmulator>> flash = qd::devices::install_flash_emulators();
    ASSERT_TRUE(manager()->ReadFactoryInfo());
    {
        hw_config_WA hw;
        hw->ring_volume = 3;
    }
    ASSERT_TRUE(manager()->WriteAll(0));
    std::vector<char> buffer(QDConfigManager::kSaveBufferSize);
    ASSERT_GT(manager()->LoadConfig(buffer.data(), int(buffer.size()), 0), 0);
    {
        QD7phone phone; // the site's phone provider while it exists
        Answer answer = post("USettings_FD", "nextAction=USettings_FD&reboot=Yes");
        EXPECT_TRUE(redirects_to(answer, "Reboot"));
        EXPECT_TRUE(manager()->IsFactoryReset());
        struct stat st;
        EXPECT_NE(0, ::stat(path("/bin/qd7.ini").c_str(), &st));
        EXPECT_NE(0, ::stat(path("/bin/qd7.syslog.ini").c_str(), &st));
        EXPECT_EQ(0, manager()->LoadConfig(buffer.data(), int(buffer.size()), 0));
        EXPECT_EQ(0, manager()->LoadConfig(buffer.data(), int(buffer.size()), 1));
        EXPECT_TRUE(traced("formUSettings_FD: QUERY=form=USettings_FD"));
        // Settings changed later are not written any more.
        {
            hw_config_WA hw;
            hw->ring_volume = 5;
        }
        manager()->FlushSaves();
        EXPECT_EQ(0, manager()->LoadConfig(buffer.data(), int(buffer.size()), 0));
    }
    QD::SetWebPhoneProvider(&phone_);
    manager()->SetFactoryReset(false);
    flash.clear();
    qd::dev::unregister_all_emulators();
    qd::sim::set_exe_path(nullptr);
}

} // namespace
