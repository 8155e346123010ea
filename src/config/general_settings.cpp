// The general settings, the country table, the locations and the miscellaneous
// settings: setters with their rules, and the sections of the settings text.
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "config/config_providers.h"
#include "config/cfg_keys.h"
#include "config/config_records.h"
#include "config/section_readers.h"
#include "config/usable_settings.h"
#include "config/i18n_event.h"
#include "core/tov_locale.h"
#include "core/ui_event_sink.h"
#include "esl/esl_singleton.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

QD::String I18nEvent::dump() const { return QD::String("I18nEvent"); }

// ---------------------------------------------------------------- GENERAL_INFO

general_cfg& general_cfg::operator=(const general_cfg& other) {
    if (this == &other)
        return *this;
    const bool own_utm = utm;
    QD::String other_country = other.get_country(), other_language = other.get_language();
    {
        ESL_Guard<ESL_Mutex> guard(mutex_);
        general_fields::operator=(other);
        country = other_country;
        language = other_language;
    }
    utm = own_utm;
    return *this;
}

bool general_cfg::operator==(const general_cfg& other) const { return tie() == other.tie(); }

QD::String general_cfg::get_country() const {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    return country;
}

QD::String general_cfg::get_language() const {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    return language;
}

bool general_cfg::set_country(const QD::String& name) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    int32_t row;
    {
        country_info_RA table;
        row = table->Find(name);
    }
    if (row < 0) {
        if (!CfgTrialRead::active())
            ESL_Singleton<QDConfigManager>::instance()->warning("unknown country '%s' ignored", name.c_str());
        return false;
    }
    QD::ConfigToneProvider* audio = CfgTrialRead::active() ? nullptr : QD::GetConfigToneProvider();
    if (audio)
        audio->SetCountryTones(row);
    country = name;
    return true;
}

bool general_cfg::set_language(const QD::String& name) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    language = name;
    if (CfgTrialRead::active())
        return true;
    // A language the phone does not have shows the default one (said in the log).
    ESL_Singleton<QD::TovLocale>::instance()->set_locale(UsableLanguage(language).c_str());
    QD::PostToUI(new I18nEvent(), true);
    return true;
}

namespace {

// Stores `format` when it is one of `accepted`; otherwise an empty field takes
// the first accepted format and any other value stays.
void set_format(QD::String& field, const char* format, std::initializer_list<const char*> accepted,
                const char* what) {
    for (const char* candidate : accepted) {
        if (format && std::strcmp(format, candidate) == 0) {
            field = candidate;
            return;
        }
    }
    if (format && *format && !CfgTrialRead::active())
        ESL_Singleton<QDConfigManager>::instance()->warning("unknown %s '%s' ignored", what, format);
    if (field.empty())
        field = *accepted.begin();
}

} // namespace

void general_cfg::set_time_fmt(const char* format) {
    set_format(time_fmt, format, {TIME_FMT_24H, TIME_FMT_12H}, "time format");
}

void general_cfg::set_date_fmt(const char* format) {
    set_format(date_fmt, format, {DATE_FMT_MDY, DATE_FMT_DMY, DATE_FMT_YMD}, "date format");
}

int32_t general_cfg::DisplayEventsFromSeconds(long seconds) {
    if (seconds < 2)
        return 2000;
    return int32_t(std::min(seconds, 10L) * 1000);
}

int32_t general_cfg::DigitsTimeoutFromSeconds(long seconds) {
    if (seconds <= 0)
        return 1000;
    return int32_t(std::min(seconds, 30L) * 1000);
}

void general_cfg::Load(const CfgKeySource& keys) {
    keys.GetKeySecret(password, "PASSWORD", DEFAULT_PASSWORD);

    QD::String text;
    keys.GetKeyString(text, "TIME_FMT", "");
    set_time_fmt(text.c_str());
    text.reset();
    keys.GetKeyString(text, "DATE_FMT", "");
    set_date_fmt(text.c_str());

    keys.GetKeyString(timezone, "TIMEZONE", DEFAULT_TIMEZONE);

    text.reset();
    keys.GetKeyString(text, "COUNTRY", DEFAULT_COUNTRY);
    set_country(text);

    text.reset();
    keys.GetKeyString(text, "LANGUAGE", DEFAULT_LANGUAGE);
    if (::strcasecmp(text.c_str(), "English") == 0)
        text = DEFAULT_LANGUAGE;
    set_language(text);

    clear_settings = int32_t(keys.GetKeyLong("CLEAR_SETTINGS", 2));
    display_events = DisplayEventsFromSeconds(keys.GetKeyLong("DISPLAY_EVENTS", 2));
    digits_timeout = DigitsTimeoutFromSeconds(keys.GetKeyLong("DIGITS_TIMEOUT", 3));
    debug_sockets = keys.GetKeyBool("DEBUG_SOCKETS", false);
    utm = keys.GetKeyBool("UTM", false);
    debug_audio = keys.GetKeyBool("DEBUG_AUDIO", false);
    // SEL_LOCATION is not read: the start-up selects a location again.
}

void general_cfg::Write(CfgKeySink& out) const {
    out.WriteSectionHeader("GENERAL_INFO");
    out.WriteKeyString("PASSWORD", password);
    out.WriteKeyString("TIME_FMT", time_fmt);
    out.WriteKeyString("DATE_FMT", date_fmt);
    out.WriteKeyString("TIMEZONE", timezone);
    out.WriteKeyString("COUNTRY", get_country());
    out.WriteKeyString("LANGUAGE", get_language());
    out.WriteKeyInt("CLEAR_SETTINGS", clear_settings);
    out.WriteKeyInt("DISPLAY_EVENTS", display_events / 1000);
    out.WriteKeyInt("DIGITS_TIMEOUT", digits_timeout / 1000);
    out.WriteKeyBool("DEBUG_SOCKETS", debug_sockets);
    out.WriteKeyBool("UTM", utm);
    out.WriteKeyBool("DEBUG_AUDIO", debug_audio);
    out.WriteKeyString("SEL_LOCATION", sel_location);
}

// ---------------------------------------------------------------- country table

namespace {

const char* const tone_countries[country_cfg::COUNTRIES] = {
    "Australia",   "Austria",     "Belgium",     "Brazil",      "Canada",    "CzechRepublic", "Denmark",
    "Finland",     "France",      "Germany",     "Greece",      "HongKong",  "India",         "Indonesia",
    "Israel",      "Italy",       "Japan",       "Korea",       "Mexico",    "Netherlands",   "Norway",
    "Philippines", "China",       "Romania",     "Russia",      "Singapore", "Spain",         "Sweden",
    "Switzerland", "Thailand",    "UAE",         "UK",          "USA",       "Ireland",       "NewZealand",
    "Argentina",   "Chile",       "Luxembourg",  "Afghanistan", "Bahrain",   "Egypt",         "Iran",
    "Iraq",        "Jordan",      "Kuwait",      "Lebanon",     "Oman",      "Qatar",         "SaudiArabia",
    "Syria",       "Yemen",       "Poland",      "Hungary",     "Slovakia",  "Lithuania",     "Latvia",
    "Estonia",     "Slovenia",    "Bulgaria",    "Cyprus",      "Turkey",    "Algeria",       "Libya",
    "Morocco",     "Tunisia",     "Ukraine",     "Belarus",     "Colombia",  "Taiwan",
};

} // namespace

const char* country_cfg::CountryName(int32_t index) {
    return index >= 0 && index < COUNTRIES ? tone_countries[index] : "Unknown";
}

country_cfg::country_cfg() : _config_section(-1) {
    for (int32_t i = 0; i < COUNTRIES; ++i)
        countries[QD::String(tone_countries[i])] = i;
}

int32_t country_cfg::Find(const QD::String& name) const {
    auto it = countries.find(name);
    return it == countries.end() ? -1 : it->second;
}

bool country_cfg::exact_order::operator()(const QD::String& a, const QD::String& b) const {
    return std::strcmp(a.c_str(), b.c_str()) < 0;
}

// ---------------------------------------------------------------- LOCATIONS

void locations_cfg::Load(const CfgKeySource& keys) {
    keys.GetKeyString(default_location, "DEFAULT", nullptr);
    for (int n = 1;; ++n) {
        QD::String name, zone;
        char key[16];
        std::snprintf(key, sizeof key, "L%d", n);
        keys.GetKeyString(name, key, "");
        if (name.empty())
            break;
        std::snprintf(key, sizeof key, "T%d", n);
        keys.GetKeyString(zone, key, "");
        AddLocation(name, zone);
    }
}

void locations_cfg::AddLocation(const QD::String& location, const QD::String& value) {
    table.emplace(location, value); // an earlier entry of the same name stays
}

// ---------------------------------------------------------------- MISC_CONFIG

void misc_cfg::Load(const CfgKeySource& keys) {
    keys.GetKeyString(ping_address, "PING_ADDRESS", nullptr);
    pll_freq = int32_t(keys.GetKeyLong("PLL_FREQ", 0));
    // POWER_CYCLE is written only.
    sim_eth_fail = keys.GetKeyBool("SIM_ETH_FAIL", false);
    sim_dhcp_fail = keys.GetKeyBool("SIM_DHCP_FAIL", false);
    sim_netw_fail = keys.GetKeyBool("SIM_NETW_FAIL", false);
    sim_reg_fail = keys.GetKeyBool("SIM_REG_FAIL", false);
}

void misc_cfg::Write(CfgKeySink& out) const {
    out.WriteSectionHeader("MISC_CONFIG");
    out.WriteKeyString("PING_ADDRESS", ping_address);
    out.WriteKeyInt("PLL_FREQ", pll_freq);
    out.WriteKeyBool("POWER_CYCLE", power_cycle);
    out.WriteKeyBool("SIM_ETH_FAIL", sim_eth_fail);
    out.WriteKeyBool("SIM_DHCP_FAIL", sim_dhcp_fail);
    out.WriteKeyBool("SIM_NETW_FAIL", sim_netw_fail);
    out.WriteKeyBool("SIM_REG_FAIL", sim_reg_fail);
}

// ---------------------------------------------------------------- section readers

void ReadGeneralInfo(const CfgKeySource& keys, general_cfg& general) { general.Load(keys); }
void ReadMiscConfig(const CfgKeySource& keys, misc_cfg& misc) { misc.Load(keys); }
void ReadLocations(const CfgKeySource& keys, locations_cfg& locations) { locations.Load(keys); }
