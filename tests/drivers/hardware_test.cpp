// The hardware services the phone core uses: hook state, codec volumes, power-on
// reset, the power-up key, the display and the Ethernet switch, each against files
// and devices of a private simulation root.
// test-labels: unit
#include "drivers/abstract_hardware.h"
#include "drivers/display.h"
#include "drivers/ip_switch.h"
#include "drivers/kbd.h"

#include "config/config_guards.h"
#include "platform/devices/switch_emulator.h"

#include "../config/config_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class HardwareTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        qd::devices::SwitchEmulator::instance().reset();
        ESL_Debug_Manager::instance()->set_group_config("hwd", {true, 5, 35}, true);
    }
};

TEST_F(HardwareTest, HookStateReadsTheEntryAndIsOneWhenUnreadable) {
    TAbstractHardware* hw = TAbstractHardware::instance();
    EXPECT_EQ(1, hw->GetHookState());
    write_file("/proc/sys/dev/kv/hook", "0\n");
    EXPECT_EQ(0, hw->GetHookState());
    write_file("/proc/sys/dev/kv/hook", "");
    EXPECT_EQ(1, hw->GetHookState());
}

TEST_F(HardwareTest, CodecVolumeSetsKnownPathsAndLogsUnknownOnes) {
    TAbstractHardware* hw = TAbstractHardware::instance();
    hw->CodecVolume(TAbstractHardware::CODEC_RINGER, 5);
    hw->CodecVolume(TAbstractHardware::CODEC_HANDSET, 2);
    EXPECT_EQ(5, hw->GetCodecVolume(3));
    EXPECT_EQ(2, hw->GetCodecVolume(0));
    EXPECT_EQ(-1, hw->GetCodecVolume(2));
    for (int32_t path : {-1, 4, 99}) {
        hw->CodecVolume(path, 7);
        EXPECT_EQ(-1, hw->GetCodecVolume(path));
    }
    const std::string trace = trace_text();
    EXPECT_NE(std::string::npos, trace.find("CodecVolume: No -1 out of range")) << trace;
    EXPECT_NE(std::string::npos, trace.find("CodecVolume: No 99 out of range")) << trace;
}

TEST_F(HardwareTest, InitializeOpensTheDevicesThatExist) {
    make_dirs("/dev");
    TAbstractHardware* hw = TAbstractHardware::instance();
    EXPECT_FALSE(hw->Initialize());
    EXPECT_NE(std::string::npos, trace_text().find("Cannot open /dev/keypad")) << trace_text();
    for (const char* dev : {"/dev/keypad", "/dev/leds", "/dev/audio"})
        write_file(dev, "");
    EXPECT_TRUE(hw->Initialize());
    EXPECT_TRUE(hw->IsInitialized());
    hw->Shutdown();
    EXPECT_FALSE(hw->IsInitialized());
}

TEST_F(HardwareTest, PowerOnResetOnlyOnTheFirstRunAfterPowerUp) {
    make_dirs("/var/run");
    EXPECT_TRUE(TAbstractHardware::instance()->IsPowerOnReset());
    EXPECT_TRUE(TAbstractHardware::instance()->IsPowerOnReset()); // same run, same answer
    TAbstractHardware restarted;                                    // the program started again
    EXPECT_FALSE(restarted.IsPowerOnReset());
}

TEST_F(HardwareTest, PowerUpKeyIsReadOnceAndZeroWhenNone) {
    write_file("/proc/sys/dev/kv/powerup_key", "22\n");
    EXPECT_EQ(22, TKBD::GetPowerUpKey());
    write_file("/proc/sys/dev/kv/powerup_key", "18\n");
    EXPECT_EQ(22, TKBD::GetPowerUpKey());
    for (const char* text : {"", "-3", "x"}) {
        write_file("/proc/sys/dev/kv/powerup_key", text);
        EXPECT_EQ(0, TKBD().power_up_key()) << text;
    }
}

TEST_F(HardwareTest, DisplayContrastReachesTheLcdAndTheNullDisplayDiscards) {
    write_file("/proc/sys/dev/kv/lcd_contrast", "0"); // the driver's entry
    std::unique_ptr<QD::Display> lcd(QD::Display::Create(false));
    std::unique_ptr<QD::Display> none(QD::Display::Create(true));
    ASSERT_TRUE(lcd && none);
    EXPECT_TRUE(lcd->is_real());
    EXPECT_FALSE(none->is_real());
    lcd->set_contrast(9);
    none->set_contrast(3);
    EXPECT_EQ(9, lcd->contrast());
    EXPECT_EQ(-1, none->contrast());
    EXPECT_EQ("9", read_file("/proc/sys/dev/kv/lcd_contrast"));
}

TEST_F(HardwareTest, SwitchPortsEnableAndResetThroughTheirRegisters) {
    TIpSwitch* sw = TIpSwitch::instance();
    auto& regs = qd::devices::SwitchEmulator::instance();
    regs.write_switch(TIpSwitch::PORT_ENABLE_REGISTER, 0x4); // one of the PC port's two bits
    EXPECT_FALSE(sw->IsPortEnabled(TIpSwitch::PORT_PC));
    sw->EnablePort(TIpSwitch::PORT_PC);
    EXPECT_TRUE(sw->IsPortEnabled(TIpSwitch::PORT_PC));
    EXPECT_EQ(0xC, regs.read_switch(TIpSwitch::PORT_ENABLE_REGISTER));
    EXPECT_FALSE(sw->IsPortEnabled(TIpSwitch::PORT_LAN));
    EXPECT_FALSE(sw->IsPortEnabled(7));
    sw->EnablePort(7);
    EXPECT_EQ(0xC, regs.read_switch(TIpSwitch::PORT_ENABLE_REGISTER));

    regs.write_phy(1, 0, 0x1140);
    sw->ResetPort(TIpSwitch::PORT_PC, 5);
    EXPECT_EQ(0x1140, regs.read_phy(1, 0)); // reset released, other bits kept
}

std::vector<bool>& link_changes() {
    static std::vector<bool> changes;
    return changes;
}

TEST_F(HardwareTest, LinkFollowsTheLinkStateAndCallsTheCallbackOnChanges) {
    link_changes().clear();
    TIpSwitch* sw = TIpSwitch::instance();
    EXPECT_TRUE(sw->IsLinkUp());
    sw->SetLinkCallback([](bool up) { link_changes().push_back(up); });
    EXPECT_FALSE(sw->PollLink());
    write_file("/proc/sys/dev/kv/lan_link", "0\n");
    EXPECT_FALSE(sw->IsLinkUp());
    EXPECT_TRUE(sw->PollLink());
    EXPECT_FALSE(sw->PollLink());
    write_file("/proc/sys/dev/kv/lan_link", "1\n");
    EXPECT_TRUE(sw->PollLink());
    EXPECT_EQ((std::vector<bool>{false, true}), link_changes());
}

TEST_F(HardwareTest, UpdateConfigLoadsTheVlanSection) {
    {
        vlan_config_WA vlan;
        vlan->mode = 1;
        vlan->vlan_id[0] = 100;
        vlan->circuits[0] = "UTUXX";
        vlan->cos_setting = 5;
    }
    TIpSwitch::instance()->update_config();
    IpSwitchVlanSettings s = TIpSwitch::instance()->applied();
    EXPECT_TRUE(s.on);
    EXPECT_EQ(100, s.vlan_id[0]);
    EXPECT_EQ(std::string("UTU"), std::string(s.ports[0], 3));
    EXPECT_EQ(5, s.cos);
}

} // namespace
