// Writing the sections of the main settings text whose records have no writer of
// their own: one "KEY=value" line per setting in the fixed order that the stored
// texts and the loaders expect (config/cfg_keys.h gives the value forms). The
// caller holds the section's read guard and passes its record. The general
// settings, the address book, the number lists and the miscellaneous settings
// write themselves (their records' Write).
#pragma once

#include "config/cfg_keys.h"
#include "config/config_records.h"

void WriteHwConfig(CfgKeySink& out, const hw_cfg& hw);
// MODE "on"/"off", then VLAN_ID_x and CIRCUITS_x of every entry in use (id 0 or
// more), then COS_SETTING.
void WriteVlanConfig(CfgKeySink& out, const vlan_cfg& vlan);
void WriteNetConfig(CfgKeySink& out, const net_cfg& net);
void WriteSipConfig(CfgKeySink& out, const sip_cfg& sip);
void WriteAudioInfo(CfgKeySink& out, const audio_cfg& audio);
