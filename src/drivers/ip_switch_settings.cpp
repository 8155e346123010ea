#include "drivers/ip_switch_settings.h"

#include "config/config_guards.h"

IpSwitchVlanSettings ReadIpSwitchVlanSettings() {
    IpSwitchVlanSettings s;
    vlan_config_RA vlan;
    s.on = vlan->mode != 0;
    for (int i = 0; i < IpSwitchVlanSettings::ENTRIES; ++i) {
        s.vlan_id[i] = vlan->vlan_id[size_t(i)];
        const QD::String& text = vlan->circuits[size_t(i)];
        for (int p = 0; p < IpSwitchVlanSettings::PORTS; ++p)
            s.ports[i][p] = size_t(p) < text.length() ? text.c_str()[p] : 'E';
    }
    s.cos = vlan->cos_setting;
    return s;
}
