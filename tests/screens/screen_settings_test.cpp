// The screens' use of the settings: the volume window holds the save of the main
// settings while it is open; the ping screen offers the stored address.
// test-labels: unit
#include "screens/screen_settings.h"

#include "config/config_guards.h"

#include "../config/config_fixture.h"

#include <gtest/gtest.h>

namespace {

using ScreenSettingsTest = configtest::ConfigTest;

TEST_F(ScreenSettingsTest, VolumeWindowHoldsTheMainSettingsSaveWhileOpen) {
    SaveCfgThread* main_area = manager()->GetSaveThread(0);
    {
        QD::VolumeWindowSettingsWriter window;
        EXPECT_EQ(1, main_area->pending());
        hw_config_WA hw;
        hw->handset_volume = 7;
    }
    EXPECT_EQ(0, main_area->pending());
    EXPECT_EQ(0, manager()->GetSaveThread(1)->pending());
    EXPECT_TRUE(manager()->IsModified(0));
}

TEST_F(ScreenSettingsTest, PingScreenOffersTheStoredAddress) {
    EXPECT_STREQ("", QD::PingScreenDefaultAddress().c_str());
    {
        misc_config_WA misc;
        misc->ping_address = "192.0.2.7";
    }
    EXPECT_STREQ("192.0.2.7", QD::PingScreenDefaultAddress().c_str());
}

} // namespace
