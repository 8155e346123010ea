// The hardware interface and the services the phone core uses: reset cause, keys,
// hook, codec paths and volumes, backlight, the PHY and switch registers, the
// power-up key, the display and the Ethernet switch, each against files, devices
// and emulators of a private simulation root.
// test-labels: unit
#include "drivers/abstract_hardware.h"
#include "drivers/display.h"
#include "drivers/keypad_led_devices.h"
#include "drivers/real_hardware.h"
#include "drivers/tov_inca_dsp_mgr.h"
#include "drivers/ip_switch.h"

#include "config/config_guards.h"
#include "devices/keypad_led_emulator.h"
#include "devices/lcd_emulator.h"
#include "esl/esl_exception.h"
#include "platform/devices/switch_emulator.h"

#include "inca/dsp_fixture.h"
#include "support/rtp_sender.h" // wait_until

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using qd::dsp::DspRequest;

class HardwareTest : public dsptest::DspTest {
protected:
    void SetUp() override {
        dsptest::DspTest::SetUp();
        qd::devices::SwitchEmulator::instance().reset();
        qd::devices::SwitchEmulator::instance().install_controls();
        ESL_Debug_Manager::instance()->set_group_config("hwd", {true, 5, 35}, true);
        ESL_Debug_Manager::instance()->set_group_config("Hardware", {true, 5, 35}, true);
    }
    void TearDown() override {
        dsptest::DspTest::TearDown(); // the switch's thread ends with the library
        qd::devices::SwitchEmulator::instance().remove_controls();
    }
};

TEST_F(HardwareTest, ResetCauseFromTheReportAndTheMarker) {
    struct Row {
        const char* what;
        const char* report; // null: no "/proc/kv"
        bool plant_link;
        bool power_on;
    };
    const std::string long_line = std::string(300, 'x') + "POWER_ON_RESET=1\n";
    const std::string binary = std::string("\0\x01POWER_ON_RESET=1\xff\n", 21);
    const Row rows[] = {
        {"later line", "HW=3\nSERIAL=1234\nPOWER_ON_RESET=1\n", false, true},
        {"no report", nullptr, false, false},
        {"value 0", "POWER_ON_RESET=0\n", false, false},
        {"planted link", "POWER_ON_RESET=1\n", true, false},
        {"in the middle of a long line", long_line.c_str(), false, false},
        {"after binary bytes", binary.c_str(), false, false},
    };
    make_dirs("/tmp");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ::unlink(path("/tmp/reset.conf").c_str());
        ::unlink(path("/proc/kv").c_str());
        ::unlink(path("/planted").c_str());
        if (r.report)
            write_file("/proc/kv", std::string(r.report, std::strlen(r.report) ? std::strlen(r.report) : 21));
        if (r.plant_link) {
            ASSERT_EQ(0, ::symlink(path("/planted").c_str(), path("/tmp/reset.conf").c_str()));
        }
        {
            TRealHardware first;
            EXPECT_EQ(r.power_on, first.IsPowerOnReset());
        }
        if (r.plant_link) {
            struct stat st;
            EXPECT_NE(0, ::stat(path("/planted").c_str(), &st)); // the link was not followed
            continue;
        }
        EXPECT_EQ("soft=yes", read_file("/tmp/reset.conf"));
        struct stat st;
        ASSERT_EQ(0, ::stat(path("/tmp/reset.conf").c_str(), &st));
        EXPECT_EQ(0664u, st.st_mode & 0777u);
        TRealHardware second; // the program started again
        EXPECT_FALSE(second.IsPowerOnReset());
    }
    EXPECT_TRUE(traced("file /tmp/reset.conf created\n"));
    EXPECT_TRUE(traced("open failed: file '/proc/kv'\n"));
}

TEST_F(HardwareTest, KeysAndHook) {
    auto keypad = std::make_shared<qd::devices::KeypadEmulator>();
    qd::dev::register_emulator("/dev/keypad", keypad);
    Incaip_kbd::instance()->open();
    TRealHardware hw;
    EXPECT_EQ(0, hw.GetKey()); // nothing pending
    for (int raw : {0, 34, 35, 127})
        keypad->tap(static_cast<int8_t>(raw));
    EXPECT_EQ(1, hw.GetKey());
    EXPECT_EQ(35, hw.GetKey());
    EXPECT_EQ(0, hw.GetKey());
    EXPECT_EQ(0, hw.GetKey());
    EXPECT_EQ(0, hw.GetKey());
    Incaip_kbd::instance()->close();

    EXPECT_FALSE(hw.IsOffHook()); // unreadable: on hook
    write_file("/proc/sys/dev/kv/hook", "0\n");
    EXPECT_TRUE(hw.IsOffHook());
    write_file("/proc/sys/dev/kv/hook", "1\n");
    EXPECT_FALSE(hw.IsOffHook());
}

TEST_F(HardwareTest, CodecPathsAndVolumes) {
    install_image();
    ASSERT_EQ(0, TovIncaDspMgr::instance()->Initialize());
    TRealHardware hw;
    EXPECT_EQ(0, hw.GetCodec());
    EXPECT_EQ(9, hw.GetCodecVolume());
    emu->clear_log();
    hw.CodecVolume(2, 15); // the handset is current: stored only
    EXPECT_EQ(0u, emu->count(DspRequest::Any));
    hw.CodecSelect(2);
    EXPECT_TRUE(traced("Real:CodecSet 2\n"));
    EXPECT_EQ(2, hw.GetCodec());
    EXPECT_EQ(15, hw.GetCodecVolume());
    EXPECT_EQ(0x0383u, emu->data_word(0x01, 0)); // the speaker's preset
    EXPECT_EQ(0x1E, emu->data_word(0xD0, 14) >> 8); // skp_att at step 15 (23 dB)

    struct Refused {
        int codec, level;
        const char* line;
    };
    for (const Refused& r : {Refused{0, 21, "CodecVolume: No 0 out of range\n"},
                             Refused{5, 3, "CodecVolume: No 5 out of rage\n"},
                             Refused{-1, 3, "CodecVolume: No -1 out of rage\n"},
                             Refused{2, -1, "CodecVolume: No 2 out of range\n"}}) {
        hw.CodecVolume(r.codec, r.level);
        EXPECT_TRUE(traced(r.line)) << r.line;
    }
    EXPECT_EQ(15, hw.GetCodecVolume());
    for (int c : {4, -1}) {
        hw.CodecSelect(c);
        EXPECT_TRUE(traced("CodecSelect No " + std::to_string(c) + " out of rage\n"));
    }
    EXPECT_EQ(2, hw.GetCodec());

    hw.CodecSelect(0);
    hw.SetMicOn(true); // every codec's flag, applied to the handset
    EXPECT_TRUE(TovIncaDspMgr::instance()->get_mic_on(3));
    EXPECT_EQ(16u, (uint32_t(emu->data_word(0x68, 0)) << 16 & 0x3E00000u) >> 21);
    TovIncaDspMgr::instance()->Shutdown();
}

TEST_F(HardwareTest, BacklightAndFixedAnswers) {
    TRealHardware hw;
    EXPECT_FALSE(hw.SetBacklight(1)); // no such entry
    write_file("/proc/sys/dev/kv/lcd_backlight", "0"); // the driver's entry
    EXPECT_TRUE(hw.SetBacklight(1));
    EXPECT_EQ("1", read_file("/proc/sys/dev/kv/lcd_backlight"));
    EXPECT_EQ(0, hw.Reserved5(1, 2));
    EXPECT_EQ(0, hw.Reserved6());
    EXPECT_EQ(3, hw.Reserved10());
    EXPECT_EQ(0, hw.Reserved11());
    hw.Reserved14();
    EXPECT_FALSE(hw.IsHeadsetConnected());
    EXPECT_FALSE(hw.IsAcAdaptorOn());
    EXPECT_FALSE(hw.IsMinus48VOn());
    hw.SetLed(2, 0x50);
    EXPECT_EQ(0x40u, Incaip_led::instance()->mask(0));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(hw.Reserved12(1, 2), "false");
    EXPECT_DEATH(hw.Reserved13(1, 2), "false");
}

TEST_F(HardwareTest, PhyAndSwitchRegistersThroughTheDriversControls) {
    TRealHardware hw;
    auto& sw = qd::devices::SwitchEmulator::instance();
    hw.mii_write_reg("incaip_lan", 4, 0x01E1);
    EXPECT_EQ(0x01E1, sw.read_phy(0, 4));
    sw.write_phy(1, 1, 0x782D);
    EXPECT_EQ(0x782D, hw.mii_read_reg("incaip_pc", 1));
    hw.sw_write_reg(120, 0xDEADBEEF);
    EXPECT_EQ(0xDEADBEEFu, sw.read_switch(120));
    EXPECT_EQ(0xDEADBEEFu, hw.sw_read_reg(120));

    sw.set_phy_present(1, false);
    const uid_t euid = ::geteuid();
    std::string thrown;
    try {
        hw.mii_read_reg("incaip_pc", 1);
    } catch (const ESL_Exception& e) {
        thrown = e.message();
    }
    EXPECT_EQ("SIOCGMIIPHY on incaip_pc failed: No such device\n", thrown);
    EXPECT_EQ(euid, ::geteuid());
    try {
        hw.sw_read_reg(500);
    } catch (const ESL_Exception& e) {
        thrown = e.message();
    }
    EXPECT_EQ("sw_read_reg ioctl failed: Invalid argument\n", thrown);
    try {
        hw.sw_write_reg(121, 1);
    } catch (const ESL_Exception& e) {
        thrown = e.message();
    }
    EXPECT_EQ("sw_write_reg ioctl failed: Invalid argument\n", thrown);
}

TEST_F(HardwareTest, DisplayContrastReachesTheLcdAndTheNullDisplayDiscards) {
    write_file("/proc/sys/dev/kv/lcd_contrast", "0"); // the driver's entry
    std::shared_ptr<qd::devices::LcdEmulator> glass = qd::devices::install_lcd_emulator();
    ASSERT_TRUE(glass);
    std::unique_ptr<QD::Display> lcd(QD::Display::Create(0));
    std::unique_ptr<QD::Display> none(QD::Display::Create(1));
    ASSERT_TRUE(lcd && none);
    EXPECT_TRUE(lcd->is_real());
    EXPECT_FALSE(none->is_real());
    lcd->set_contrast(9);
    none->set_contrast(3);
    EXPECT_EQ(9, lcd->contrast());
    EXPECT_EQ(-1, none->contrast());
    EXPECT_EQ("114", read_file("/proc/sys/dev/kv/lcd_contrast")); // 9 of 20 steps of 255
    lcd.reset();
    qd::dev::unregister_emulator("/dev/lcd");
    qd::dev::unregister_emulator("/dev/lcd_cmd");
}

TEST_F(HardwareTest, SwitchPortsEnableAndResetThroughTheirRegisters) {
    TIpSwitch* sw = TIpSwitch::instance();
    auto& regs = qd::devices::SwitchEmulator::instance();
    regs.write_switch(TIpSwitch::REG_PORT_ENABLE, 0x1); // one of the PC port's two bits
    EXPECT_FALSE(sw->is_port_enabled(TIpSwitch::PORT_PC));
    sw->enable_port(TIpSwitch::PORT_PC);
    EXPECT_TRUE(sw->is_port_enabled(TIpSwitch::PORT_PC));
    EXPECT_EQ(0x3u, regs.read_switch(TIpSwitch::REG_PORT_ENABLE));
    EXPECT_FALSE(sw->is_port_enabled(TIpSwitch::PORT_LAN));
    EXPECT_FALSE(sw->is_port_enabled(7));
    sw->enable_port(7);
    EXPECT_EQ(0x3u, regs.read_switch(TIpSwitch::REG_PORT_ENABLE));

    regs.write_phy(1, 0, 0x1140);
    sw->hold_port_in_reset(TIpSwitch::PORT_PC, 5);
    EXPECT_GE(regs.phy_control_writes(), 1);
    EXPECT_EQ(0x1140, regs.read_phy(1, 0)); // reset released, other bits kept
}

std::mutex link_changes_lock;
std::vector<bool> link_changes;

std::vector<bool> seen_link_changes() {
    std::lock_guard<std::mutex> guard(link_changes_lock);
    return link_changes;
}

TEST_F(HardwareTest, LinkFollowsTheLinkStateAndCallsTheCallbackOnChanges) {
    TIpSwitch* sw = TIpSwitch::instance();
    EXPECT_TRUE(sw->IsLinkUp());
    sw->set_link_callback([](bool up) {
        std::lock_guard<std::mutex> guard(link_changes_lock);
        link_changes.push_back(up);
    });
    write_file("/proc/sys/dev/kv/lan_link", "0\n");
    EXPECT_TRUE(qdtest::wait_until([] { return seen_link_changes().size() == 1; }));
    EXPECT_FALSE(sw->IsLinkUp());
    write_file("/proc/sys/dev/kv/lan_link", "1\n");
    EXPECT_TRUE(qdtest::wait_until([] { return seen_link_changes().size() == 2; }));
    EXPECT_EQ((std::vector<bool>{false, true}), seen_link_changes());
}

TEST_F(HardwareTest, UpdateConfigLoadsTheVlanSection) {
    {
        vlan_config_WA vlan;
        vlan->mode = 1;
        vlan->vlan_id[0] = 100;
        vlan->circuits[0] = "UTUXX";
        vlan->cos_setting = 5;
        for (size_t i = 1; i < 8; ++i)
            vlan->vlan_id[i] = -1; // slots not in use
    }
    IpSwitchVlanSettings s = ReadIpSwitchVlanSettings();
    EXPECT_TRUE(s.on);
    EXPECT_EQ(100, s.vlan_id[0]);
    EXPECT_EQ(std::string("UTU"), std::string(s.ports[0], 3));
    EXPECT_EQ(5, s.cos);
    // In the switch: VLANs on, the entry with the three ports (tagged on port 0),
    // the untagged ports' default ids, the priority of the phone's port.
    TIpSwitch::instance()->update_config();
    auto& regs = qd::devices::SwitchEmulator::instance();
    EXPECT_EQ(TIpSwitch::VLAN_MODE_ON, regs.read_switch(TIpSwitch::REG_VLAN_MODE));
    EXPECT_EQ(0x4F064u, regs.vlan_entry(0));
    EXPECT_EQ(0x5064u, regs.read_switch(TIpSwitch::REG_PVID_2));
    EXPECT_EQ(100u, regs.read_switch(TIpSwitch::REG_PVID_1));
}

} // namespace
