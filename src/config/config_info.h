// The settings model: the thirteen section records in their declaration order
// (constructed in this order, destroyed in the reverse), the modified flag of each
// save area and the factory-reset flag.
#pragma once

#include "config/config_records.h"

#include <cstdint>

class QDConfigInfo {
public:
    QDConfigInfo();
    QDConfigInfo(const QDConfigInfo&) = delete;
    QDConfigInfo& operator=(const QDConfigInfo&) = delete;

    // Area 0 or 1; area -1 (never saved) is never modified and ignored by SetModified.
    bool IsModified(int area) const;
    void SetModified(bool value, int area);

    // Set by the reset to factory defaults; while set nothing is saved any more.
    void SetFactoryReset(bool value) { __atomic_store_n(&factory_reset, uint8_t(value), __ATOMIC_RELAXED); }
    bool IsFactoryReset() const { return __atomic_load_n(&factory_reset, __ATOMIC_RELAXED) != 0; }

    uint8_t modified[2];
    hw_cfg hw_config;
    vlan_cfg vlan_config;
    dsp_cfg dsp_config;
    net_cfg net_config;
    sip_cfg sip_config;
    audio_cfg audio_info;
    general_cfg general_info;
    country_cfg country_info;
    locations_cfg locations;
    number_list_cfg dialed_numbers;
    number_list_cfg recved_numbers;
    address_book_cfg address_book;
    misc_cfg misc_config;
    uint8_t factory_reset;
};
