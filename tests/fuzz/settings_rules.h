// The rules every settings record keeps whatever text was loaded or applied: the
// checks the settings fuzz targets share. A broken rule stops the target.
#pragma once

#include "config/config_guards.h"

namespace qdfuzz {

inline void check_rule(bool ok) {
    if (!ok)
        __builtin_trap();
}

inline void check_settings_rules() {
    {
        sip_config_RA sip;
        check_rule(sip->GetDtmfPayload() >= 96 && sip->GetDtmfPayload() <= 127);
    }
    {
        audio_info_RA audio;
        check_rule(audio->codec >= 0 && audio->codec <= 3);
        check_rule(audio->max_jitter >= 4);
    }
    {
        general_info_RA general;
        check_rule(general->display_events >= 2000 && general->display_events <= 10000 &&
                   general->display_events % 1000 == 0);
        check_rule(general->digits_timeout >= 1000 && general->digits_timeout <= 30000 &&
                   general->digits_timeout % 1000 == 0);
        const QD::String time_fmt = general->GetTimeFormat(), date_fmt = general->GetDateFormat();
        check_rule(time_fmt == general_cfg::TIME_FMT_24H || time_fmt == general_cfg::TIME_FMT_12H);
        check_rule(date_fmt == general_cfg::DATE_FMT_MDY || date_fmt == general_cfg::DATE_FMT_DMY ||
                   date_fmt == general_cfg::DATE_FMT_YMD);
        const QD::String country = general->get_country();
        check_rule(country.empty() || country_info_RA()->Find(country) >= 0);
    }
    {
        vlan_config_RA vlan;
        for (const QD::String& circuits : vlan->circuits) {
            check_rule(circuits.length() >= size_t(2 + 1)); // two-line board
            for (const char* c = circuits.c_str(); *c; ++c)
                check_rule(!(*c >= 'a' && *c <= 'z'));
        }
    }
}

} // namespace qdfuzz
