// The VLAN and priority settings as the Ethernet switch applies them.
#pragma once

#include <cstdint>

struct IpSwitchVlanSettings {
    static constexpr int ENTRIES = 8;
    static constexpr int PORTS = 3; // LAN, PC and the phone's own port

    bool on = false; // any mode but 0
    int32_t vlan_id[ENTRIES] = {};     // negative: entry not in use
    char ports[ENTRIES][PORTS] = {};   // 'U' untagged, 'T' tagged, 'E' not a member
    int32_t cos = 0;                   // base 802.1p priority
};

// Read under the VLAN section's read guard: the mode, every entry's identifier and
// the first three letters of its membership ('E' where the text is shorter), and
// COS_SETTING.
IpSwitchVlanSettings ReadIpSwitchVlanSettings();
