// test-labels: unit pty
// The setting windows of the function menu on the phone's terminal, reached
// with the Func key from the idle window: call forwarding on or off (F02) and
// its number (F03), the time zone (F04) and the date and time (F05), with what
// each stores when the menu leaves it, and what it tells call control and the
// time service.
#include "menu_rig.h"

#include "esl/esl_time_zone.h"

#include "screens/contrast_forward.h"
#include "screens/date_time_setup.h"
#include "screens/time_zone_setup.h"

#include <cstdlib>
#include <ctime>

namespace {

using menutest::MenuTest;
using menutest::Texts;
using menutest::wait_until;

class MenuSettingsTest : public MenuTest {
protected:
    void SetUp() override {
        MenuTest::SetUp();
        if (HasFatalFailure())
            return;
        time_service_set_utc_offset(0, 0); // local time is UTC
    }
    void setForwarding(int condition, const char* address) {
        sip_config_WA sip;
        sip->fwd_condition = condition;
        sip->fwd_address = address;
    }
    std::pair<int, std::string> forwarding() {
        sip_config_RA sip;
        return {sip->fwd_condition, sip->fwd_address.c_str()};
    }
    void setFormats(const char* date, const char* time_format) {
        general_info_WA general;
        general->set_date_fmt(date);
        general->set_time_fmt(time_format);
    }
    // The menu opened and stepped to function n.
    bool at(int n) { return openMenu() && stepTo(n); }
    void keys(const std::vector<int>& list) {
        for (int k : list)
            key(k);
    }
    static time_t utc(int year, int month, int day, int hour, int minute) {
        struct tm t = {};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        return timegm(&t);
    }
};

// ---------------------------------------------------------------- F02

TEST_F(MenuSettingsTest, ForwardingIsSwitchedOnlyAfterAnArrowAndOnlyToAStoredNumber) {
    const struct {
        const char* what;
        int condition;
        const char* address;
        std::vector<int> arrows;
        const char* row1; // after the arrows
        int stored;
        bool told; // BN_FWD to call control
    } rows[] = {
        {"no key", 0, "2001", {}, "OFF           ", 0, false},
        {"no key while on", 1, "2001", {}, "On            ", 1, false},
        {"on", 0, "2001", {KEY_UP}, "On            ", 1, true},
        {"off", 1, "2001", {KEY_DOWN}, "OFF           ", 0, true},
        {"on and off again", 0, "2001", {KEY_UP, KEY_DOWN}, "OFF           ", 0, true},
        {"on without a number", 0, "", {KEY_UP}, "On            ", 0, true},
        {"on to a name", 0, "20a1", {KEY_UP}, "On            ", 0, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        setForwarding(r.condition, r.address);
        ASSERT_TRUE(at(2));
        ASSERT_NE(nullptr, currentAs<QD::CallFwdOn>());
        keys(r.arrows);
        ASSERT_TRUE(settle());
        EXPECT_TRUE(shows(0, "F02 CALL F-d  "));
        EXPECT_TRUE(shows(1, r.row1));
        key('#');
        ASSERT_TRUE(closed());
        EXPECT_EQ(std::make_pair(r.stored, std::string(r.address)), forwarding());
        EXPECT_EQ(r.told ? Texts{"BN_FWD -1"} : Texts{}, menu_ops.takeButtons());
    }
}

// ---------------------------------------------------------------- F03

TEST_F(MenuSettingsTest, TheForwardingNumberIsStoredWhenItIsOne) {
    const struct {
        const char* what;
        std::vector<int> keys;
        const char* field;
        int condition;
        const char* address;
    } rows[] = {
        {"a new number replaces the old", {'5', '6', '7'}, "567", 1, "567"},
        {"down before a digit does nothing", {KEY_DOWN, KEY_DOWN}, "2001", 1, "2001"},
        {"up does nothing", {KEY_UP, '9'}, "9", 1, "9"},
        {"an emptied field", {'5', KEY_DOWN}, "", 0, "2001"},
        {"a star in it", {'5', '*', '6'}, "5*6", 0, "2001"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        setForwarding(1, "2001");
        ASSERT_TRUE(at(3));
        auto* window = currentAs<QD::CallFwdNumber>();
        ASSERT_NE(nullptr, window);
        EXPECT_TRUE(shows(0, "F03 F-d to    "));
        EXPECT_TRUE(shows(1, "2001          "));
        keys(r.keys);
        ASSERT_TRUE(settle());
        std::string field;
        ASSERT_TRUE(run([&] { field = window->number().c_str(); }));
        EXPECT_EQ(r.field, field);
        EXPECT_TRUE(shows(1, (std::string(r.field) + "              ").substr(0, 14)));
        menu_ops.takeButtons();
        key('#');
        ASSERT_TRUE(closed());
        EXPECT_EQ(std::make_pair(r.condition, std::string(r.address)), forwarding());
        EXPECT_EQ(Texts{"BN_FWD -1"}, menu_ops.takeButtons());
    }
}

TEST_F(MenuSettingsTest, AForwardingNumberWindowGoneOutsideTheMenuStoresNothingButTellsCallControl) {
    setForwarding(1, "2001");
    ASSERT_TRUE(at(3));
    key('5');
    ASSERT_TRUE(settle());
    menu_ops.takeButtons();
    auto* other = new screenstest::KeyRecorder(screen);
    ASSERT_TRUE(run([&] { other->show(); }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(std::make_pair(1, std::string("2001")), forwarding());
    EXPECT_EQ(Texts{"BN_FWD -1"}, menu_ops.takeButtons());
    ASSERT_TRUE(run([&] { other->close(); }));
}

TEST_F(MenuSettingsTest, AStoredForwardingNumberOfAnyContentIsOnlyText) {
    const std::string odd = "%s%n%d" + std::string(100, '7');
    setForwarding(1, odd.c_str());
    ASSERT_TRUE(at(3));
    EXPECT_TRUE(shows(1, odd.substr(0, 14)));
    // Left untouched it is not a number: forwarding goes off, the text stays.
    key('#');
    ASSERT_TRUE(closed());
    EXPECT_EQ(std::make_pair(0, odd), forwarding());
}

// ---------------------------------------------------------------- F04

TEST_F(MenuSettingsTest, TheTimeZoneStepsThroughTheTableAndWraps) {
    const struct {
        int start; // minutes east of UTC
        std::vector<int> arrows;
        const char* row1;
    } rows[] = {
        {-480, {}, "       -08:00 "},
        {0, {KEY_UP}, "        01:00 "},
        {0, {KEY_DOWN}, "       -01:00 "},
        {840, {}, "        14:00 "},
        {840, {KEY_UP}, "       -12:00 "},
        {-720, {KEY_DOWN}, "        14:00 "},
        {7, {}, "        00:00 "}, // not in the table: UTC
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.start);
        time_service_set_utc_offset(r.start, 0);
        ASSERT_TRUE(at(4));
        auto* window = currentAs<QD::TimeZoneSetup>();
        ASSERT_NE(nullptr, window);
        if (r.start == -480) {
            EXPECT_EQ(30, window->index());
        }
        keys(r.arrows);
        ASSERT_TRUE(settle());
        EXPECT_TRUE(shows(0, "F04 t OFFSEt  "));
        EXPECT_TRUE(shows(1, r.row1));
        // Replaced by another window, it stores nothing.
        auto* other = new screenstest::KeyRecorder(screen);
        ASSERT_TRUE(run([&] { other->show(); }));
        ASSERT_TRUE(run([&] { other->close(); }));
        ASSERT_TRUE(settle());
        EXPECT_EQ(r.start, time_service_utc_offset());
    }
    general_info_RA general;
    EXPECT_EQ("", std::string(general->timezone.c_str()));
}

TEST_F(MenuSettingsTest, AChosenTimeZoneIsAppliedAndStoredWhenTheMenuLeavesIt) {
    const int india = timezone_table_find(330);
    ASSERT_GT(india, 0);
    // One entry further west, one up gives +330.
    time_service_set_utc_offset(timezone_table_at(india + 1), 0);
    ASSERT_TRUE(at(4));
    key(KEY_UP);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(shows(1, "        05:30 "));
    func();
    ASSERT_TRUE(settle());
    EXPECT_EQ(330, time_service_utc_offset());
    EXPECT_EQ("USR-5:30", qd::tz::local_zone());
    {
        general_info_RA general;
        EXPECT_EQ("330", std::string(general->timezone.c_str()));
    }
    // Pound without an arrow touches neither.
    {
        general_info_WA general;
        general->timezone = "60";
    }
    key('#');
    ASSERT_TRUE(closed());
    ASSERT_TRUE(openMenu());
    ASSERT_TRUE(stepTo(4));
    key('#');
    ASSERT_TRUE(closed());
    EXPECT_EQ(330, time_service_utc_offset());
    general_info_RA general;
    EXPECT_EQ("60", std::string(general->timezone.c_str()));
}

// ---------------------------------------------------------------- F05

TEST_F(MenuSettingsTest, TheDateAndTimeFieldsFollowTheFormatsAndTheTime) {
    time.status = QD::NTP_NOT_SPECIFIED;
    const time_t dec13 = utc(2015, 12, 13, 9, 46); // a Sunday morning
    const struct {
        const char* what;
        const char* date;
        const char* clock;
        time_t now;
        bool set;
        const char* row0;
        const char* row1;
    } rows[] = {
        {"month first", "%m-%d-%y", "%H:%M", dec13, true, "F05  12-13-15 ", "        09:46 "},
        {"day first", "%d-%m-%y", "%H:%M", dec13, true, "F05  13-12-15 ", "        09:46 "},
        {"year first", "%Y-%m-%d", "%H:%M", dec13, true, "F05 2015-12-13", "        09:46 "},
        {"unset, month first", "%m-%d-%y", "%H:%M", dec13, false, "F05  nn-dd-YY ", "        hh:nn "},
        {"unset, year first", "%Y-%m-%d", "%H:%M", dec13, false, "F05 YYYY-nn-dd", "        hh:nn "},
        {"noon", "%d-%m-%y", "%l:%M%f", utc(2015, 12, 13, 12, 0), true, "F05  13-12-15 ", "        12:00A"},
        {"a second after noon", "%d-%m-%y", "%l:%M%f", utc(2015, 12, 13, 12, 0) + 1, true, "F05  13-12-15 ",
         "        12:00P"},
        {"afternoon", "%d-%m-%y", "%l:%M%f", utc(2015, 12, 13, 13, 5), true, "F05  13-12-15 ", "        01:05P"},
        {"after midnight", "%d-%m-%y", "%l:%M%f", utc(2015, 12, 13, 0, 30), true, "F05  13-12-15 ",
         "        00:30A"},
        {"before 2004", "%d-%m-%y", "%H:%M", utc(2001, 9, 9, 1, 46), true, "F05  09-09-04 ", "        01:46 "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        setFormats(r.date, r.clock);
        time.now = r.now;
        time.set = r.set;
        ASSERT_TRUE(at(5));
        ASSERT_NE(nullptr, currentAs<QD::DateTimeSetup>());
        EXPECT_TRUE(shows(0, r.row0));
        EXPECT_TRUE(shows(1, r.row1));
        key('#');
        ASSERT_TRUE(closed());
    }
    EXPECT_TRUE(time.taken().empty());
}

TEST_F(MenuSettingsTest, AnEnteredDateAndTimeGoesToTheTimeServiceWhenValid) {
    time.status = QD::NTP_ERRNOSYNC;
    time.now = utc(2015, 12, 13, 9, 46);
    const struct {
        const char* what;
        const char* clock;
        bool set;
        const char* typed; // digits and '*'; 'P' toggles the half of the day in the last field
        time_t stored;     // 0: nothing
        const char* log;
    } rows[] = {
        {"31 February", "%H:%M", true, "3102151030", utc(2015, 3, 3, 10, 30), "Updating user time: 2015/2/31 10:30:00"},
        {"24:00", "%H:%M", true, "1312152400", utc(2015, 12, 14, 0, 0), "Updating user time: 2015/12/13 24:00:00"},
        {"12:00 P", "%l:%M%f", true, "1312151200P", utc(2015, 12, 14, 0, 0), nullptr},
        {"12:30 P", "%l:%M%f", true, "1312151230P", utc(2015, 12, 13, 12, 30), nullptr},
        {"12:00 A", "%l:%M%f", true, "1312151200", utc(2015, 12, 13, 12, 0), nullptr},
        {"a placeholder left", "%H:%M", false, "13", 0, nullptr},
        {"a star", "%H:%M", true, "1*12151030", 0, nullptr},
        {"month 13", "%H:%M", true, "0113151030", 0, nullptr},
        {"13 o'clock in 12-hour mode", "%l:%M%f", true, "1312151300", 0, nullptr},
        {"minute 60", "%H:%M", true, "1312151060", 0, nullptr},
        {"nothing typed", "%H:%M", true, "", 0, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        setFormats("%d-%m-%y", r.clock);
        time.set = r.set;
        ASSERT_TRUE(at(5));
        auto* window = currentAs<QD::DateTimeSetup>();
        ASSERT_NE(nullptr, window);
        for (const char* c = r.typed; *c; ++c)
            key(*c == 'P' ? KEY_UP : *c);
        ASSERT_TRUE(settle());
        const size_t before = time.taken().size();
        key('#');
        ASSERT_TRUE(closed());
        const auto taken = time.taken();
        if (r.stored) {
            ASSERT_EQ(before + 1, taken.size());
            EXPECT_EQ(r.stored, taken.back().first);
            EXPECT_EQ(2, taken.back().second);
        } else {
            EXPECT_EQ(before, taken.size());
        }
        if (r.log) {
            EXPECT_TRUE(traced(r.log));
        }
    }
}

TEST_F(MenuSettingsTest, DateAndTimeKeysWithoutADigit) {
    time.status = QD::NTP_BAD_ADDRESS;
    time.now = utc(2015, 12, 13, 9, 46);
    setFormats("%d-%m-%y", "%l:%M%f");
    ASSERT_TRUE(at(5));
    auto* window = currentAs<QD::DateTimeSetup>();
    ASSERT_NE(nullptr, window);
    // Down before a digit and up outside the last field do nothing.
    key(KEY_DOWN);
    key(KEY_UP);
    ASSERT_TRUE(settle());
    EXPECT_FALSE(window->modified());
    EXPECT_TRUE(shows(0, "F05  13-12-15 "));
    // Up in the last field toggles the half of the day; left so, the time shown
    // is stored with the new half and seconds 0.
    ASSERT_TRUE(run([&] { window->driveForm(window->getForm(), REQ_LAST_FIELD); }));
    key(KEY_UP);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(window->modified());
    EXPECT_TRUE(shows(1, "        09:46P"));
    // A digit in that field changes nothing.
    key('7');
    ASSERT_TRUE(settle());
    EXPECT_TRUE(shows(1, "        09:46P"));
    key('#');
    ASSERT_TRUE(closed());
    const auto taken = time.taken();
    ASSERT_EQ(1u, taken.size());
    EXPECT_EQ(utc(2015, 12, 13, 21, 46), taken[0].first);
}

TEST_F(MenuSettingsTest, UpInTheLastFieldInTwentyFourHourModeDoesNothing) {
    time.status = QD::NTP_BAD_ADDRESS;
    setFormats("%d-%m-%y", "%H:%M");
    ASSERT_TRUE(at(5));
    auto* window = currentAs<QD::DateTimeSetup>();
    ASSERT_NE(nullptr, window);
    ASSERT_TRUE(run([&] { window->driveForm(window->getForm(), REQ_LAST_FIELD); }));
    key(KEY_UP);
    ASSERT_TRUE(settle());
    EXPECT_FALSE(window->modified());
    key('#');
    ASSERT_TRUE(closed());
    EXPECT_TRUE(time.taken().empty());
}

} // namespace
