// test-labels: unit
// The global timer service of the run: the memory report every minute, counted
// on a clock the test drives. The Ethernet switch at start: its VLAN settings
// unless "-novlan", and the PC port of a two-line set.
#include "app/run_phone.h"

#include "config/config_fixture.h"
#include "core/program_options.h"
#include "drivers/ip_switch.h"
#include "platform/devices/switch_emulator.h"

#include "core/manual_timer_clock.h"
#include "core/qd_log.h"
#include "core/qd_timer.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_singleton.h"
#include "support/rtp_sender.h" // wait_until
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

class GlobalTimerTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        ESL_Singleton<QD::GlobalLog>::instance();
        ESL_Debug_Manager::instance()->set_group_config("QD7", {true, 5, 35}, true);
    }

    // Advances the clock and waits (bounded) until the reports reach `count`.
    bool reports_reach(int count) {
        for (int i = 0; i < 300; ++i) {
            if (traced_count("Memory|") >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return traced_count("Memory|") >= count;
    }

    qdtest::ScopedManualClock clock;
};

TEST_F(GlobalTimerTest, MemoryIsReportedOnceAMinuteFromOneMinuteOn) {
    QD::Timer* gtimer = StartGlobalTimer();
    clock->advance_ms(59000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0, traced_count("Memory|"));
    clock->advance_ms(1000);
    EXPECT_TRUE(reports_reach(1));
    clock->advance_ms(60000);
    EXPECT_TRUE(reports_reach(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(2, traced_count("Memory|"));
    gtimer->stop();
    clock->advance_ms(120000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(2, traced_count("Memory|"));
}

// A set whose board reports the lines of the test's board (two by default).
class SwitchStartTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        qd::devices::SwitchEmulator::instance().reset(); // every port disabled
        qd::devices::SwitchEmulator::instance().install_controls();
    }
    void TearDown() override {
        SetProgramArguments(0, nullptr);
        ConfigTest::TearDown(); // the switch's thread ends with the library
        qd::devices::SwitchEmulator::instance().remove_controls();
    }

    static void run_with(std::vector<const char*> args) {
        args.insert(args.begin(), "qd7");
        static std::vector<char*> argv;
        argv.clear();
        for (const char* a : args)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        SetProgramArguments(int(args.size()), argv.data());
        StartSwitch();
    }
    static void set_vlan_mode(int32_t mode) {
        vlan_config_WA vlan;
        vlan->mode = mode;
    }
    static bool pc_port_enabled() { return TIpSwitch::instance()->is_port_enabled(TIpSwitch::PORT_PC); }
    static bool pc_port_in_reset() {
        return (qd::devices::SwitchEmulator::instance().read_phy(TIpSwitch::PORT_PC, TIpSwitch::PHY_CONTROL) &
                TIpSwitch::PHY_RESET) != 0;
    }
    // The PHY was reset since the switch emulator's last reset.
    static bool pc_port_was_reset() { return qd::devices::SwitchEmulator::instance().phy_control_writes() > 0; }
    static bool vlans_loaded() {
        return qd::devices::SwitchEmulator::instance().read_switch(TIpSwitch::REG_VLAN_MODE) == TIpSwitch::VLAN_MODE_ON;
    }
};

TEST_F(SwitchStartTest, VlanSettingsUnlessNovlanAndThePcPortEnabledEitherWay) {
    struct Case {
        std::vector<const char*> options;
        bool vlan_loaded;
    } cases[] = {{{"-novlan"}, false}, {{}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vlan_loaded);
        qd::devices::SwitchEmulator::instance().reset();
        set_vlan_mode(1);
        run_with(c.options);
        EXPECT_EQ(c.vlan_loaded, vlans_loaded());
        // A disabled PC port is enabled, not reset.
        EXPECT_TRUE(pc_port_enabled());
        EXPECT_FALSE(pc_port_in_reset());
        EXPECT_FALSE(pc_port_was_reset());
    }
}

TEST_F(SwitchStartTest, EnabledPcPortIsResetForTenSecondsOnlyWithVlansOn) {
    TIpSwitch::instance()->enable_port(TIpSwitch::PORT_PC);
    set_vlan_mode(0);
    run_with({});
    EXPECT_FALSE(pc_port_was_reset());

    // With VLANs on, also under "-novlan": the PHY is reset over and over while
    // the start waits ten seconds of the timer clock, and released afterwards.
    set_vlan_mode(1);
    qdtest::ScopedManualClock clock;
    std::atomic<bool> done{false};
    std::thread start([&] {
        run_with({"-novlan"});
        done = true;
    });
    EXPECT_TRUE(qdtest::wait_until([] { return pc_port_was_reset(); }));
    clock->advance_ms(9000);
    const int32_t resets = qd::devices::SwitchEmulator::instance().phy_control_writes();
    EXPECT_TRUE(qdtest::wait_until([&] {
        return qd::devices::SwitchEmulator::instance().phy_control_writes() > resets + 2;
    }));
    EXPECT_FALSE(done); // still held after nine seconds
    clock->advance_ms(1000);
    start.join();
    EXPECT_FALSE(pc_port_in_reset());
    EXPECT_TRUE(pc_port_enabled());
}

class OneLineSwitchStartTest : public SwitchStartTest {
protected:
    const char* board() const override { return "system type : INCA-IP\nassembly : 01447\n"; }
};

TEST_F(OneLineSwitchStartTest, PcPortOfAOneLineSetIsLeftAlone) {
    set_vlan_mode(1);
    run_with({});
    EXPECT_FALSE(pc_port_enabled());
    EXPECT_FALSE(pc_port_in_reset());
}

} // namespace
