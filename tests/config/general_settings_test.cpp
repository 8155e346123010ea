// General settings, the country table, locations and the miscellaneous settings:
// load rules, setters, the written text, and the language change event.
// test-labels: unit
#include "config/config_guards.h"
#include "config/config_providers.h"
#include "config/i18n_event.h"
#include "core/tov_locale.h"
#include "ui/ui_manager.h"

#include "cfg_keys_fixture.h"
#include "config_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using configtest::MapKeys;
using configtest::TextSink;

// The audio manager's side of the country tones: records each row loaded.
class ToneRecorder : public QD::ConfigToneProvider {
public:
    ToneRecorder() { previous = QD::SetConfigToneProvider(this); }
    ~ToneRecorder() { QD::SetConfigToneProvider(previous); }
    bool SetRingType(int32_t, int32_t, const void*, uint32_t) override { return true; }
    bool SetSecondCallTone(int32_t, const void*, uint32_t) override { return true; }
    bool SetClick(int32_t) override { return true; }
    bool SetHoldTone(int32_t) override { return true; }
    void SetCountryTones(int32_t index) override { rows.push_back(index); }
    std::vector<int32_t> rows;
    QD::ConfigToneProvider* previous;
};

class GeneralSettingsTest : public configtest::ConfigTest {};

TEST_F(GeneralSettingsTest, EmptySectionLoadsTheDefaults) {
    ToneRecorder tones;
    general_info_WA gen;
    gen->Load(MapKeys());
    EXPECT_EQ("USA", std::string(gen->get_country().c_str()));
    EXPECT_EQ(std::vector<int32_t>{32}, tones.rows);
    EXPECT_EQ("en_US.iso88591", std::string(gen->get_language().c_str()));
    EXPECT_EQ("%H:%M", std::string(gen->GetTimeFormat().c_str()));
    EXPECT_EQ("%m-%d-%y", std::string(gen->GetDateFormat().c_str()));
    EXPECT_EQ("418263", std::string(gen->password.c_str()));
    EXPECT_EQ("-480", std::string(gen->timezone.c_str()));
    EXPECT_EQ(2, gen->clear_settings);
    EXPECT_EQ(2000, gen->display_events);
    EXPECT_EQ(3000, gen->digits_timeout);
    EXPECT_FALSE(gen->debug_sockets);
    EXPECT_FALSE(gen->utm);
    EXPECT_FALSE(gen->debug_audio);
}

struct Load_Case {
    const char* key;
    const char* value;
    std::function<std::string(general_cfg&)> field;
    const char* expected;
};

TEST_F(GeneralSettingsTest, StoredValuesFollowTheLoadRules) {
    auto country = [](general_cfg& g) { return std::string(g.get_country().c_str()); };
    auto language = [](general_cfg& g) { return std::string(g.get_language().c_str()); };
    auto time_fmt = [](general_cfg& g) { return std::string(g.GetTimeFormat().c_str()); };
    auto date_fmt = [](general_cfg& g) { return std::string(g.GetDateFormat().c_str()); };
    auto events = [](general_cfg& g) { return std::to_string(g.display_events); };
    auto digits = [](general_cfg& g) { return std::to_string(g.digits_timeout); };
    auto debug = [](general_cfg& g) { return std::to_string(g.debug_sockets); };
    const Load_Case cases[] = {
        {"COUNTRY", "usa", country, ""}, // exact names only; nothing was set before
        {"COUNTRY", "Germany", country, "Germany"},
        {"LANGUAGE", "ENGLISH", language, "en_US.iso88591"},
        {"LANGUAGE", "de_DE.iso88591", language, "de_DE.iso88591"},
        {"TIME_FMT", "%I:%M", time_fmt, "%H:%M"},
        {"TIME_FMT", "%l:%M%f", time_fmt, "%l:%M%f"},
        {"DATE_FMT", "%Y-%m-%d", date_fmt, "%Y-%m-%d"},
        {"DATE_FMT", "%y", date_fmt, "%m-%d-%y"},
        {"DISPLAY_EVENTS", "1", events, "2000"},
        {"DISPLAY_EVENTS", "5", events, "5000"},
        {"DISPLAY_EVENTS", "25", events, "10000"},
        {"DIGITS_TIMEOUT", "0", digits, "1000"},
        {"DIGITS_TIMEOUT", "-4", digits, "1000"},
        {"DIGITS_TIMEOUT", "45", digits, "30000"},
        {"DEBUG_SOCKETS", "yes please", debug, "1"},
        {"DEBUG_SOCKETS", "1", debug, "0"},
    };
    for (const Load_Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        general_cfg record; // a fresh record, as at the first load after start
        record.Load(MapKeys{{c.key, c.value}});
        EXPECT_EQ(c.expected, c.field(record));
    }
}

TEST_F(GeneralSettingsTest, RefusedValuesKeepWhatWasSet) {
    ToneRecorder tones;
    general_cfg record;
    record.Load(MapKeys{{"COUNTRY", "Germany"}, {"TIME_FMT", "%l:%M%f"}, {"DATE_FMT", "%d-%m-%y"}});
    EXPECT_EQ(std::vector<int32_t>{9}, tones.rows);

    EXPECT_FALSE(record.set_country("germany"));
    record.set_time_fmt("%I:%M");
    record.set_date_fmt(nullptr);
    EXPECT_EQ("Germany", std::string(record.get_country().c_str()));
    EXPECT_EQ(std::vector<int32_t>{9}, tones.rows); // no tones loaded for the refused name
    EXPECT_EQ("%l:%M%f", std::string(record.GetTimeFormat().c_str()));
    EXPECT_EQ("%d-%m-%y", std::string(record.GetDateFormat().c_str()));

    EXPECT_TRUE(record.set_country("Taiwan"));
    EXPECT_EQ((std::vector<int32_t>{9, 68}), tones.rows);
}

TEST_F(GeneralSettingsTest, WrittenSectionRoundTripsAndKeepsTheMilliseconds) {
    general_cfg record;
    record.Load(MapKeys{{"COUNTRY", "UK"}, {"PASSWORD", "9876"}, {"DEBUG_AUDIO", "Yes"}, {"UTM", "YES"}});
    record.display_events = 2500;
    record.digits_timeout = 30999;
    record.sel_location = "HQ";
    TextSink out;
    record.Write(out);
    EXPECT_EQ("\n[GENERAL_INFO]\nPASSWORD=9876\nTIME_FMT=%H:%M\nDATE_FMT=%m-%d-%y\nTIMEZONE=-480\nCOUNTRY=UK\n"
              "LANGUAGE=en_US.iso88591\nCLEAR_SETTINGS=2\nDISPLAY_EVENTS=2\nDIGITS_TIMEOUT=30\nDEBUG_SOCKETS=No\n"
              "UTM=Yes\nDEBUG_AUDIO=Yes\nSEL_LOCATION=HQ\n",
              out.text);

    general_cfg again;
    again.Load(out.Keys());
    EXPECT_EQ(2000, again.display_events);
    EXPECT_TRUE(again.utm);
    EXPECT_TRUE(again.sel_location.empty()); // written, never read back
    again.sel_location = "HQ";
    again.display_events = 2500;
    again.digits_timeout = 30999;
    EXPECT_TRUE(again == record);
}

TEST_F(GeneralSettingsTest, PasswordNeverReachesTheLog) {
    trace_everything();
    {
        general_info_WA gen;
        gen->Load(MapKeys{{"PASSWORD", "7391825"}});
    }
    {
        general_info_WA gen;
        gen->password = "5550123";
    }
    const std::string trace = trace_text();
    EXPECT_NE(std::string::npos, trace.find("***WA de-structor:general_info"));
    EXPECT_EQ(std::string::npos, trace.find("7391825"));
    EXPECT_EQ(std::string::npos, trace.find("5550123"));
}

TEST_F(GeneralSettingsTest, CountryTableHoldsTheToneRows) {
    country_info_RA table;
    EXPECT_EQ(69u, table->countries.size());
    const std::pair<const char*, int> rows[] = {{"Australia", 0}, {"Germany", 9}, {"USA", 32},
                                                {"Taiwan", 68},   {"usa", -1},    {"", -1}};
    for (const auto& r : rows)
        EXPECT_EQ(r.second, table->Find(r.first)) << r.first;
    EXPECT_STREQ("CzechRepublic", country_cfg::CountryName(5));
    EXPECT_STREQ("Unknown", country_cfg::CountryName(69));
    EXPECT_STREQ("Unknown", country_cfg::CountryName(-1));
}

// ---------------------------------------------------------------- language event

class I18nRecorder : public QD::EventListener {
public:
    void notifyEvent(QDEvent* event) override {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(std::string(event->dump().c_str()));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
    std::mutex lock;
    std::vector<std::string> seen;
};

class Waiting : public QDEvent {
public:
    Waiting() : QDEvent(QD_UI_Event) {}
    QD::String dump() const override { return QD::String("waiting"); }
};

TEST_F(GeneralSettingsTest, LanguageChangeAppliesTheLocaleAndOvertakesQueuedEvents) {
    I18nEvent event;
    EXPECT_EQ("I18nEvent", std::string(event.dump().c_str()));
    EXPECT_EQ(11, event.GetCategory());

    QD::UIManagerImpl ui;
    I18nRecorder recorder;
    ui.AddListener(&recorder, typeid(I18nEvent));
    ui.AddListener(&recorder, typeid(Waiting));
    ui.Post(new Waiting());
    ui.Post(new Waiting());
    // A locale the C library has (one it lacks would show the default one).
    {
        general_info_WA gen;
        EXPECT_TRUE(gen->set_language("C.UTF-8"));
    }
    EXPECT_EQ("C.UTF-8", std::string(ESL_Singleton<QD::TovLocale>::instance()->get_locale().c_str()));
    ui.Initialize(nullptr);
    for (int i = 0; i < 300 && recorder.snapshot().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ((std::vector<std::string>{"I18nEvent", "waiting", "waiting"}), recorder.snapshot());
    ui.Shutdown();
}

// ---------------------------------------------------------------- locations and misc

TEST_F(GeneralSettingsTest, LocationsStopAtTheFirstMissingNameAndKeepTheFirstZone) {
    locations_cfg record;
    record.Load(MapKeys{{"DEFAULT", "HQ"},
                        {"L1", "HQ"},
                        {"T1", "-480"},
                        {"L2", "Lab"},
                        {"T2", "60"},
                        {"L3", "HQ"},
                        {"T3", "120"},
                        {"L5", "Far"},
                        {"T5", "600"}});
    EXPECT_EQ("HQ", std::string(record.default_location.c_str()));
    ASSERT_EQ(2u, record.table.size());
    EXPECT_EQ("-480", std::string(record.table[QD::String("HQ")].c_str()));
    EXPECT_EQ("60", std::string(record.table[QD::String("Lab")].c_str()));

    locations_cfg gap;
    gap.Load(MapKeys{{"L1", "HQ"}, {"T1", "-480"}, {"L3", "Lab"}, {"T3", "60"}});
    EXPECT_EQ(1u, gap.table.size());
    EXPECT_TRUE(gap.default_location.empty());
}

TEST_F(GeneralSettingsTest, MiscSectionReadsWhatItWritesExceptPowerCycle) {
    misc_cfg record;
    record.Load(MapKeys());
    EXPECT_TRUE(record.ping_address.empty());
    EXPECT_EQ(0, record.pll_freq);

    record.ping_address = "10.1.2.3";
    record.pll_freq = -1234;
    record.power_cycle = true;
    record.sim_dhcp_fail = true;
    TextSink out;
    record.Write(out);
    EXPECT_EQ("\n[MISC_CONFIG]\nPING_ADDRESS=10.1.2.3\nPLL_FREQ=-1234\nPOWER_CYCLE=Yes\nSIM_ETH_FAIL=No\n"
              "SIM_DHCP_FAIL=Yes\nSIM_NETW_FAIL=No\nSIM_REG_FAIL=No\n",
              out.text);
    misc_cfg again;
    again.Load(out.Keys());
    EXPECT_FALSE(again.power_cycle);
    again.power_cycle = true;
    EXPECT_TRUE(again == record);
}

} // namespace
